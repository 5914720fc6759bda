#pragma once
// What a page may call: every application command (snake_case names, checked by the router alone), and of the
// shell's own operations (dotted names) only those of the grant the three windows share.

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

}  // namespace orvek::shell
