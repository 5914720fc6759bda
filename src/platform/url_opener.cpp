/*
 * Looks up xdg-open, runs it with the address as its one argument and maps the outcome of the
 * bounded wait to success or an error.
 */
#include "src/platform/url_opener.hpp"

#include <fmt/format.h>

#include "src/platform/process_spawn.hpp"

namespace orvek::platform {

livecore::Result<void> XdgUrlOpener::open_url(std::string_view url) {
  const auto program = find_program("xdg-open");
  if (!program) {
    return livecore::fail(livecore::Error("xdg-open was not found on PATH").context("could not launch the browser"));
  }
  auto code = run_and_wait_for({program->string(), std::string(url)}, wait_);
  if (!code) return livecore::fail(code.error().context("could not launch the browser"));
  // No exit code means the opener outlived the wait, which passes as success; exit 3 fails.
  if (*code && **code != 0) return livecore::fail(fmt::format("the browser did not start (exit {})", **code));
  return {};  // handed on, or still running the browser in the foreground

}

}  // namespace orvek::platform
