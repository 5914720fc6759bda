/*
 * Builds the refusal for an unhandled command, passing its name through quote.
 */
#include "src/shell/invocation.hpp"

#include "src/encoding/text.hpp"

namespace orvek::shell {

std::string command_not_found(std::string_view command) {
  return "Command " + encoding::text::quote(command) + " not found";
}

}  // namespace orvek::shell
