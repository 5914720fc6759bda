/*
 * Sets up the process's log at start-up. install_logging reads the environment, finds a folder,
 * rotates and opens the file, and adds it as an output before it calls init with the level. A
 * missing folder or failed open only costs the file: init still runs, and the caller gets no path.
 */
#include "src/startup/logging.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace orvek::startup {

namespace fs = std::filesystem;

livecore::log::Level log_filter_from(const char* value) {
  if (value == nullptr) return livecore::log::Level::Info;
  return livecore::log::parse_level(value).value_or(livecore::log::Level::Info);
}

std::optional<fs::path> log_folder_from(const char* xdg_state_home, const char* home) {
  const fs::path tail = fs::path("app.orvek.desktop") / "logs";
  if (xdg_state_home != nullptr && *xdg_state_home != '\0' && fs::path(xdg_state_home).is_absolute()) {
    return fs::path(xdg_state_home) / tail;
  }
  if (home == nullptr) return std::nullopt;
  return fs::path(home) / ".local" / "state" / tail;
}

livecore::Result<std::FILE*> open_log_file(const fs::path& folder) {
  std::error_code ec;
  // create_directories fails on an empty path, so the current directory stands in for it.
  fs::create_directories(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return livecore::fail("create " + folder.string() + ": " + ec.message());
  const fs::path file = folder / kLogFileName;
  const auto size = fs::file_size(file, ec);
  // A file not there yet sets `ec` and skips the move; one of exactly 5,242,880 bytes stays, and a
  // larger one replaces an older orvek.log.1.
  if (!ec && size > kLogRotateBytes) {
    fs::rename(file, folder / kOldLogFileName, ec);  // a failure leaves the file as it is
  }
  std::FILE* f = std::fopen(file.c_str(), "a");
  if (f == nullptr) return livecore::fail("open " + file.string() + ": " + std::strerror(errno));
  return f;
}

std::optional<fs::path> install_logging() {
  const auto level = log_filter_from(std::getenv(std::string(kLogFilterVar).c_str()));
  std::optional<fs::path> path;
  if (auto folder = log_folder_from(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"))) {
    if (auto file = open_log_file(*folder)) {
      livecore::log::add_file_output(*file);
      path = *folder / kLogFileName;
    }
  }
  livecore::log::init(level);
  return path;
}

}  // namespace orvek::startup
