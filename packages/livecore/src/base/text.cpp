/*
 * Decodes, checks, trims, cuts and quotes UTF-8 text that may be malformed. sequence_length judges
 * the bytes at one position, and next_char, decode_lossy and is_valid_utf8 step through a string
 * by its answer; a broken sequence counts as one U+FFFD. The counting and cutting functions look
 * only at lead bytes, so they fit text that is already valid, which is why quoting decodes first.
 */
#include "livecore/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace livecore::text {

bool is_white_space(char32_t c) noexcept {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

namespace {

// Length of the valid UTF-8 sequence at `pos` (1-4), or 0 when the bytes there are not one. `valid_prefix`
// receives how many bytes of a broken sequence were still plausible (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& valid_prefix) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  valid_prefix = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // Only the second byte's range depends on the lead byte. The narrower ranges shut out overlong
  // forms (E0, F0), surrogates (ED) and values above 0x10FFFF (F4). For E2 82 41 the third byte
  // fails: the result is 0 with valid_prefix 2, so the caller skips two bytes and reads 41 as "A".
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    valid_prefix = i + 1;
  }
  return need + 1;
}

}  // namespace

// `pos` must be below s.size(). It always moves forward by at least one byte, so loops built on
// this function end.
char32_t next_char(std::string_view s, std::size_t& pos) noexcept {
  std::size_t prefix = 1;
  const std::size_t len = sequence_length(s, pos, prefix);
  if (len == 0) {
    pos += prefix;
    return 0xFFFD;
  }
  const auto b0 = static_cast<unsigned char>(s[pos]);
  char32_t c = 0;
  if (len == 1) {
    c = b0;
  } else {
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // E2 82 AC gives 2, then 0x82, then 0x20AC.
    c = b0 & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  }
  pos += len;
  return c;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t p = start;
    if (!is_white_space(next_char(s, p))) break;
    start = p;
  }
  s.remove_prefix(start);
  // Trailing: find the end of the last non-white character.
  std::size_t end = 0;
  // Scans forwards, as characters are decoded from their lead byte. Text that is all white space
  // leaves `end` at 0 and gives an empty view; broken bytes read as U+FFFD and are kept.
  std::size_t p = 0;
  while (p < s.size()) {
    const char32_t c = next_char(s, p);
    if (!is_white_space(c)) end = p;
  }
  return s.substr(0, end);
}

std::size_t count_chars(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char ch : s) {
    // Continuation bytes (10xxxxxx) are skipped, so each character counts once, by its lead byte.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Expects a code point of at most 0x10FFFF. 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t prefix = 1;
    const std::size_t len = sequence_length(bytes, pos, prefix);
    if (len == 0) {
      // U+FFFD in UTF-8. It may be longer than the bytes it replaces, so the result can outgrow
      // the reserved size.
      out += "\xEF\xBF\xBD";
      pos += prefix;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t valid_prefix = 0;
    const std::size_t n = sequence_length(bytes, pos, valid_prefix);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string_view cut_chars(std::string_view s, std::size_t max_chars) noexcept {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Reached at the lead byte of the first character too many, so no character is split: "aéb"
    // cut to 2 gives the three bytes of "aé".
    if (chars == max_chars) return s.substr(0, i);
    ++chars;
  }
  return s;
}

// Covers the C0 and C1 controls and the bidirectional formatting characters, which can change the
// order in which surrounding text is displayed. Tab and line feed are left to the caller.
bool is_control_in_quote(char32_t c) noexcept {
  if (c < 0x20) return c != '\t' && c != '\n';
  if (c >= 0x7F && c <= 0x9F) return true;
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

namespace {

std::string quote_escaping(std::string_view text, std::size_t max_chars, bool line_breaks) {
  // No character takes more than four bytes, and a broken sequence at least one: what lies past this many bytes
  // is never quoted, so only the head of a long input is decoded.
  const std::size_t head = max_chars > text.size() / 4 ? text.size() : max_chars * 4;
  // With 100 bytes and max_chars 10, 40 bytes are decoded. A character split at byte 40 has at
  // least 37 bytes before it, hence at least ten characters, so the cut removes its replacement.
  // Dividing the size in the test above keeps max_chars * 4 from overflowing.
  const std::string decoded = decode_lossy(text.substr(0, head));
  const std::string_view cut = cut_chars(decoded, max_chars);
  std::string out;
  out.reserve(cut.size());
  std::size_t pos = 0;
  while (pos < cut.size()) {
    const std::size_t start = pos;
    const char32_t c = next_char(cut, pos);
    if (is_control_in_quote(c) || (line_breaks && (c == U'\n' || c == U'\t'))) {
      out += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(cut.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

std::string quote(std::string_view text, std::size_t max_chars) { return quote_escaping(text, max_chars, false); }

std::string quote_line(std::string_view text, std::size_t max_chars) { return quote_escaping(text, max_chars, true); }

}  // namespace livecore::text
