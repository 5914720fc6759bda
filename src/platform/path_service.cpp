/*
 * Builds the data folder's path from environment variables read on each call, without touching the
 * disk.
 */
#include "src/platform/path_service.hpp"

#include <cstdlib>

#include "src/platform/platform_constants.hpp"

namespace orvek::platform {

livecore::Result<std::filesystem::path> XdgPathService::app_data_dir() const {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value falls through to HOME.
  if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return livecore::fail("app data dir: HOME is not set");
  return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
}

}  // namespace orvek::platform
