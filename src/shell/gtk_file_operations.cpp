// The page's file operations: the open and save dialogs, whose answers become the asking document's grants, and
// the write of a text file that a save dialog granted.

#include "src/encoding/text.hpp"
#include "src/shell/gtk_dialogs.hpp"
#include "src/shell/gtk_shell_impl.hpp"
#include "src/shell/page_files.hpp"

namespace orvek::shell {

namespace {

using json = nlohmann::json;

// Reads leniently: what has the wrong type is skipped and never fails the call. For example,
// [{"name": "PDF", "extensions": ["pdf", 3]}, 7] gives one filter, "PDF", with the single
// extension "pdf". A filter without a name is kept with an empty one.
std::vector<FileFilter> read_filters(const json& args) {
  std::vector<FileFilter> out;
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    FileFilter filter;
    if (auto n = f.find("name"); n != f.end() && n->is_string()) filter.name = n->get<std::string>();
    if (auto e = f.find("extensions"); e != f.end() && e->is_array()) {
      for (const auto& ext : *e) {
        if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

}  // namespace

// Returns true once the command is recognised, also when it is refused, and false to let
// shell_operation reject it. A dialog's reply comes later, after this has returned.
bool GtkShell::Impl::file_operation(View& v, std::string_view cmd, const json& args,
                                    const std::shared_ptr<Reply>& reply) {
  if (cmd == "dialog.open") {
    OpenDialogOptions o;
    o.multiple = flag_arg(args, "multiple");
    o.filters = read_filters(args);
    // The paths go to the document that asked; after a reload that is a grant no page holds.
    show_open_dialog(
        GTK_WINDOW(v.window), std::move(o), [reply, grants = v.grants](std::optional<std::vector<std::string>> paths) {
          if (paths) {
            // Granted before the reply, so the page can use the paths as soon as it has them.
            for (const auto& p : *paths) grants->allow_read(p);
          }
          // A cancel resolves with null and is no error. File names need not be UTF-8; bytes that
          // are not are replaced in the JSON, where dump would otherwise throw.
          reply->resolve(paths ? json(*paths).dump(-1, ' ', false, json::error_handler_t::replace) : "null");
        });
    return true;
  }
  if (cmd == "dialog.save") {
    SaveDialogOptions o;
    // A missing or non-string path leaves the dialog without a suggestion.
    if (auto d = args.find("defaultPath"); d != args.end() && d->is_string()) o.default_path = d->get<std::string>();
    o.filters = read_filters(args);
    // Holds the grants and not the view, so a late answer does not touch it.
    show_save_dialog(GTK_WINDOW(v.window), std::move(o), [reply, grants = v.grants](std::optional<std::string> path) {
      if (path) grants->allow_write(*path);
      reply->resolve(path ? json(*path).dump(-1, ' ', false, json::error_handler_t::replace) : "null");
    });
    return true;
  }
  if (cmd == "fs.write_text_file") {
    auto p = args.find("path");
    auto c = args.find("contents");
    // Both must be strings; empty contents are accepted.
    if (p == args.end() || !p->is_string() || c == args.end() || !c->is_string()) {
      return refused(reply, "invalid file write");
    }
    const std::string path = p->get<std::string>();
    // The path comes from the page, so it is checked against the document's grants before anything
    // is written.
    if (!v.grants->may_write(path)) return refused(reply, "forbidden path: " + encoding::text::quote(path));
    return answered(reply, write_granted_file(path, c->get<std::string>()));
  }
  return false;
}

}  // namespace orvek::shell
