#include "src/shell/page_grant.hpp"

#include "src/encoding/text.hpp"

#include <array>

namespace orvek::shell {

namespace {

// The shell operations the page API calls. Launch at login, process control, the key-value store, the updater,
// window sizing, global shortcuts and file reading are not granted to pages.
constexpr std::array<std::string_view, 16> kGranted = {
    "event.emit_to",
    "event.listen",
    "event.unlisten",
    "window.hide",
    "window.show",
    "window.set_always_on_top",
    "window.set_ignore_cursor_events",
    "window.set_position",
    "window.start_dragging",
    "window.start_resize_dragging",
    "window.outer_position",
    "window.inner_size",
    "window.scale_factor",
    "dialog.open",
    "dialog.save",
    "fs.write_text_file",
};

}  // namespace

bool is_shell_operation(std::string_view cmd) { return cmd.find_first_of(".:|/") != std::string_view::npos; }

bool shell_operation_allowed(std::string_view cmd) {
  for (auto g : kGranted) {
    if (g == cmd) return true;
  }
  return false;
}

std::string not_allowed_text(std::string_view cmd) {
  return "Command " + encoding::text::quote(cmd) + " not allowed by ACL";
}

}  // namespace orvek::shell
