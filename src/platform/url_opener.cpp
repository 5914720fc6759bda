#include "src/platform/url_opener.hpp"

#include <fmt/format.h>

#include "src/platform/process_spawn.hpp"

namespace orvek::platform {

livecore::Result<void> XdgUrlOpener::open_url(std::string_view url) {
  const auto program = find_program("xdg-open");
  if (!program) {
    return livecore::fail(livecore::Error("xdg-open was not found on PATH").context("could not launch the browser"));
  }
  auto code = run_and_wait({program->string(), std::string(url)});
  if (!code) return livecore::fail(code.error().context("could not launch the browser"));
  if (*code != 0) return livecore::fail(fmt::format("the browser did not start (exit {})", *code));
  return {};
}

}  // namespace orvek::platform
