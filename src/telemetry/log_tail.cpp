/*
 * Reads the end of the log file and prepares it for a support ticket. read_log_lines loads at most
 * the last stretch of the file, decodes it and splits it; collect_log_tail then picks the newest
 * lines and redacts and shortens each.
 */
#include "src/telemetry/log_tail.hpp"

#include "src/encoding/text.hpp"
#include "src/telemetry/redaction.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace orvek::telemetry {

std::string truncate_chars(std::string_view input, std::size_t limit) {
  if (encoding::text::count_chars(input) <= limit) return std::string(input);
  // With a limit of 500, a text of 501 characters keeps 488 and gains the 12 of the marker.
  const std::size_t keep = limit >= 12 ? limit - 12 : 0;
  const std::string_view head = encoding::text::cut_chars(input, keep);
  std::string out;
  out.reserve(head.size() + kTruncatedMarker.size());
  out.append(head);
  out.append(kTruncatedMarker);
  return out;
}

std::vector<std::string> collect_log_tail(const std::vector<std::string>& lines, std::size_t count,
                                          std::string_view home_dir) {
  std::vector<std::string> out;
  if (count == 0) return out;
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  out.reserve(std::min(lines.size(), count));
  for (std::size_t i = first; i < lines.size(); ++i) {
    // The cut comes last: a long token shortened first could fall below the length at which
    // redaction recognizes it.
    out.push_back(truncate_chars(replace_home_dir(redact_line(lines[i]), home_dir), kLogLineChars));
  }
  return out;
}

std::vector<std::string> split_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // A final line feed adds no empty line, but empty lines between others are kept: "a\r\n\nb"
  // gives "a", "" and "b".
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::optional<std::vector<std::string>> read_log_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // When the size cannot be read, the file is taken from its start.
  const bool cut = !ec && size > kLogTailBytes;
  if (cut) {
    in.seekg(static_cast<std::streamoff>(size - kLogTailBytes));
    if (!in) return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  // The last, partly filled read fails but still delivers bytes, so gcount decides too.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  if (in.bad()) return std::nullopt;
  std::vector<std::string> lines = split_log_lines(encoding::text::decode_lossy(bytes));
  // The seek can land inside a line or a character, so the first line goes even if it happens to
  // be whole.
  if (cut && !lines.empty()) lines.erase(lines.begin());
  return lines;
}

}  // namespace orvek::telemetry
