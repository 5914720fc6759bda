/*
 * Settles on one printable name for this computer from two sources and a fixed fallback. The host
 * name is fetched first and handed, with the machine-info path, to the selection step, which takes
 * it as an argument and so does not ask the system itself. Both sources pass the same test: valid
 * UTF-8 and not blank.
 */
#include "src/api/device_name.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>

#include "src/encoding/text.hpp"
#include "src/platform/platform_constants.hpp"

namespace orvek::api {

namespace {

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  // Leaving here keeps `substr` from being called with npos, which would throw for a blank string.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The value of an environment-style assignment, its quotes removed (machine-info is a shell-compatible file).
std::string unquote(std::string_view value) {
  value = trim(value);
  // The length test stops a lone quote from serving as both opening and closing quote.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Inside double quotes a backslash gives way to the character after it, so "a\"b" becomes
      // a"b; a backslash at the very end is kept.
      if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

std::string computer_name_from(const std::filesystem::path& machine_info, std::string_view host_name) {
  // A name is used when it is text and not blank.
  const auto usable = [](std::string_view name) {
    return encoding::text::is_valid_utf8(name) && !trim(name).empty();
  };
  std::ifstream in(machine_info);
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view l = trim(line);
    if (!l.starts_with("PRETTY_HOSTNAME=")) continue;
    std::string name = unquote(l.substr(std::string_view("PRETTY_HOSTNAME=").size()));
    // A blank or non-UTF-8 value does not end the search: a later assignment may still supply the
    // name.
    if (usable(name)) return std::string(trim(name));
  }
  if (usable(host_name)) return std::string(trim(host_name));
  return std::string(platform::kFallbackComputerName);
}

std::string computer_name() {
  char host[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zeroed buffer keeps a terminator even if the name is cut short.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return computer_name_from(std::string(platform::kMachineInfoFile), host);
}

}  // namespace orvek::api
