#pragma once
// UTF-8 text helpers shared by the subsystems. Every length here counts
// characters (Unicode scalar values), never bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace livecore::text {

// The Unicode White_Space property (25 code points).
bool is_white_space(char32_t c) noexcept;

// Decodes the character starting at `pos` of valid UTF-8 and advances `pos` past it. On a malformed
// sequence it returns U+FFFD and advances past the bytes that belong to the broken sequence.
char32_t next_char(std::string_view s, std::size_t& pos) noexcept;

// Removes White_Space characters from both ends.
std::string_view trim_white_space(std::string_view s) noexcept;

// Number of characters: every byte that is not a continuation byte (10xxxxxx) starts one.
std::size_t count_chars(std::string_view s) noexcept;

// Decodes bytes as UTF-8, each invalid sequence (its maximal valid prefix) becoming one U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The longest prefix of valid UTF-8 text that holds at most `max_chars` characters; never cuts a character.
std::string_view cut_chars(std::string_view s, std::size_t max_chars) noexcept;

// How many characters of outside input a log field or a refusal text quotes.
inline constexpr std::size_t kQuotedChars = 200;

// Whether `quote` writes the character as an escape: the C0 controls but tab and line feed, DEL, the C1 controls
// and the characters that reorder bidirectional text (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069).
bool is_control_in_quote(char32_t c) noexcept;

// Outside input as a log field or a refusal text quotes it: its first `max_chars` characters, never cut inside a
// character; bytes that are not UTF-8 become U+FFFD, one for each broken sequence, and each control character
// (`is_control_in_quote`) is written as "\u{XXXX}", its code point in at least four hexadecimal digits, so that
// it can neither act on a terminal nor turn the text around. The one cutter for such quotes.
std::string quote(std::string_view text, std::size_t max_chars = kQuotedChars);
// The same for a text that must stay on one line (a message on the terminal): tab and line feed are escaped too.
std::string quote_line(std::string_view text, std::size_t max_chars = kQuotedChars);

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace livecore::text
