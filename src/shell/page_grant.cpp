/*
 * Answers what a page may call and which files it may touch. Shell operations are matched whole
 * against a fixed list, so a new one stays refused until it is added there. File grants sit apart
 * from that list, in two path sets under one mutex.
 */
#include "src/shell/page_grant.hpp"

#include "src/encoding/text.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>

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

// One separator anywhere is enough: "fs:read" counts as a shell operation, which the list then
// refuses, while "save_note" holds none.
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

std::string new_page_key() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may return fewer bytes than asked, or -1 when interrupted; only delivered bytes
    // move `got` on, so the key is never built from unfilled zeros.
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (auto b : bytes) {
    // High half first, so 0x0a gives "0a" and the length stays 32.
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

void PageGrants::allow_read(std::string path) {
  std::lock_guard lock(mu_);
  read_.insert(std::move(path));
}

void PageGrants::allow_write(std::string path) {
  std::lock_guard lock(mu_);
  write_.insert(std::move(path));
}

bool PageGrants::may_read(std::string_view path) const {
  std::lock_guard lock(mu_);
  return read_.contains(path);
}

bool PageGrants::may_write(std::string_view path) const {
  std::lock_guard lock(mu_);
  return write_.contains(path);
}

}  // namespace orvek::shell
