#pragma once
// What a page may call: every application command (snake_case names, checked by the router alone), and of the
// shell's own operations (dotted names) only those of the grant the three windows share.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace orvek::shell {

// Whether a command name names one of the shell's own operations ("window.hide", "dialog.open", …) rather than an
// application command.
[[nodiscard]] bool is_shell_operation(std::string_view cmd);

// Whether the grant allows the shell operation.
[[nodiscard]] bool shell_operation_allowed(std::string_view cmd);

// "Command {cmd} not allowed by ACL" (the name quoted at most 200 characters long)
[[nodiscard]] std::string not_allowed_text(std::string_view cmd);

// A new secret for a window's page script: 32 hexadecimal digits from the system's random source. The script the
// shell injects into a page's top frame sends it with every message; a message without it (from a frame inside
// the page) is not answered.
[[nodiscard]] std::string new_page_key();

// The refusal of a message that does not come from the page's own script.
inline constexpr std::string_view kNotThePage = "only the page itself may call the shell";
// The refusal of an event a page sends to a window other than its own.
inline constexpr std::string_view kOwnWindowOnly = "a page sends events to its own window only";

// The files the shell gave one document of a window's page: the paths its save dialog returned (which it may
// write) and those its open dialog returned or that were dropped on its window (which it may read). Paths match
// exactly as they were given. Each new document of a window starts with a grant of its own and nothing in it; a
// dialog that answers after its document has gone adds to a grant no page holds. Thread-safe.
class PageGrants {
 public:
  void allow_read(std::string path);
  void allow_write(std::string path);
  [[nodiscard]] bool may_read(std::string_view path) const;
  [[nodiscard]] bool may_write(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> read_;
  std::set<std::string, std::less<>> write_;
};

}  // namespace orvek::shell
