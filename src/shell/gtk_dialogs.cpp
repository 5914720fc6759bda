/*
 * Shows GTK's native open and save dialogs without blocking and hands the answer to a callback.
 * Each call puts the callback on the heap and passes it to the "response" handler, which takes it
 * back, copies the chosen paths, gives up the dialog and only then calls it. File filters are
 * turned into glob patterns that ignore the case of letters.
 */
#include "src/shell/gtk_dialogs.hpp"

#include <cctype>
#include <filesystem>
#include <memory>

#include "livecore/guard.hpp"

namespace orvek::shell {

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Boxes the callback so that it fits the single pointer a GTK signal carries. The response handler
// owns and frees it.
template <class Done>
struct DialogState {
  Done done;
};

}  // namespace

// Only a lone "*" is passed through as the pattern for every file. Otherwise each letter becomes a
// pair and the rest is kept: "mp4" gives "*.[mM][pP]4", and "tar.gz" gives
// "*.[tT][aA][rR].[gG][zZ]".
std::string extension_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  std::string out = "*.";
  // Unsigned, because std::isalpha is undefined for the negative values a plain char can hold.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      // In brackets a glob character stands for itself: "a?" gives "*.[aA][?]".
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void show_open_dialog(GtkWindow* parent, OpenDialogOptions options, OpenDialogDone done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Open", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  add_filters(chooser, options.filters);
  auto* state = new DialogState<OpenDialogDone>{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     // Takes ownership first, so the state is freed even when the callback throws.
                     // The handler can therefore run only once for a dialog.
                     std::unique_ptr<DialogState<OpenDialogDone>> s(static_cast<DialogState<OpenDialogDone>*>(data));
                     (void)livecore::run_guarded("open dialog", [&] {
                       // Stays empty for every response but accept, so closing the dialog counts
                       // as cancelling.
                       std::optional<std::vector<std::string>> paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         paths.emplace();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f != nullptr; f = f->next) {
                           paths->emplace_back(static_cast<char*>(f->data));
                         }
                         // The strings were copied above; this frees both the list and GTK's own
                         // strings.
                         g_slist_free_full(files, g_free);
                       }
                       // Drops the reference made at creation, before the callback, so a throw
                       // there cannot leak the dialog.
                       g_object_unref(d);
                       if (s->done) s->done(std::move(paths));
                     });
                   }),
                   state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_save_dialog(GtkWindow* parent, SaveDialogOptions options, SaveDialogDone done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options.filters);
  if (!options.default_path.empty()) {
    const std::filesystem::path p(options.default_path);
    // Only an absolute path sets the folder: "/home/a/notes.txt" opens "/home/a" and suggests
    // "notes.txt", while "out/notes.txt" only suggests the name.
    if (p.has_parent_path() && p.is_absolute()) {
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    }
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  }
  auto* state = new DialogState<SaveDialogDone>{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<DialogState<SaveDialogDone>> s(static_cast<DialogState<SaveDialogDone>*>(data));
                     (void)livecore::run_guarded("save dialog", [&] {
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // GTK gives null when the choice has no local file name; the callback
                         // then sees the same as a cancel.
                         if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = file;
                           g_free(file);
                         }
                       }
                       g_object_unref(d);
                       if (s->done) s->done(std::move(path));
                     });
                   }),
                   state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace orvek::shell
