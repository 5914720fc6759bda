#pragma once
// The redacted tail of the log file that a support ticket carries, and the shared character-count cutter.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::telemetry {

inline constexpr std::string_view kTruncatedMarker = "\u2026[truncated]";  // 12 characters
inline constexpr std::size_t kLogLineChars = 500;
inline constexpr std::size_t kLogTailLines = 50;
inline constexpr std::uintmax_t kLogTailBytes = 262'144;

// The text itself when it has at most `limit` characters, else its first (limit - 12) characters followed by
// "…[truncated]" (the marker alone when the limit is below 12). Never cuts inside a character.
std::string truncate_chars(std::string_view text, std::size_t limit);

// The newest `count` lines, oldest first, each redacted, with the home directory shown as "~", and cut to
// 500 characters.
std::vector<std::string> collect_log_tail(const std::vector<std::string>& lines, std::size_t count,
                                          std::string_view home_dir);

// The lines of the log file's last 256 KiB: a file larger than that loses its first (possibly partial) line;
// bytes are decoded as UTF-8 with U+FFFD for invalid sequences; lines split at "\n" (one "\r" before it
// dropped). Nothing when the file cannot be opened or read.
std::optional<std::vector<std::string>> read_log_lines(const std::filesystem::path& path);

// Splits decoded text into lines as `read_log_lines` does.
std::vector<std::string> split_log_lines(std::string_view text);

}  // namespace orvek::telemetry
