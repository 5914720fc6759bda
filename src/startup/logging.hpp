#pragma once
// The process's logging: the level filter from ORVEK_LOG, the log folder and its file with the start-up
// rotation, standard output (coloured unless NO_COLOR is set to a non-empty value).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "livecore/error.hpp"
#include "livecore/log.hpp"

namespace orvek::startup {

inline constexpr std::string_view kLogFilterVar = "ORVEK_LOG";
inline constexpr std::string_view kLogFileName = "orvek.log";
inline constexpr std::string_view kOldLogFileName = "orvek.log.1";
// A log file larger than this is moved aside at start-up.
inline constexpr std::uintmax_t kLogRotateBytes = 5'242'880;

// The level filter: ORVEK_LOG as a level name ("trace", "debug", "info", "warn", "error", "off", any case);
// "info" when the variable is absent or does not name a level.
livecore::log::Level log_filter_from(const char* value);

// $XDG_STATE_HOME/app.orvek.desktop/logs when XDG_STATE_HOME is absolute, else $HOME/.local/state/…/logs (a
// relative folder when HOME is empty); none when HOME is unset.
std::optional<std::filesystem::path> log_folder_from(const char* xdg_state_home, const char* home);

// Creates the folder, moves an "orvek.log" larger than 5,242,880 bytes to "orvek.log.1", and opens "orvek.log"
// for appending. The error of creating the folder or opening the file.
livecore::Result<std::FILE*> open_log_file(const std::filesystem::path& folder);

// The start of start-up: filter, log file (when a folder is known and opens), standard output. The path of
// the log file, when there is one.
std::optional<std::filesystem::path> install_logging();

}  // namespace orvek::startup
