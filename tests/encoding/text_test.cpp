// The UTF-8 toolkit: white-space trimming by the Unicode property, lossy decoding with one replacement for each
// invalid sequence, validation and character-safe cutting.

#include <gtest/gtest.h>

#include <string>

#include "livecore/text.hpp"

namespace livecore::text {
namespace {

TEST(TextTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00a0\u3000 Ann Lee \u2003\n", "Ann Lee"},
      {"x", "x"},
      {"\u0085x\u2028\u205f", "x"},
      {"\u200bx", "\u200bx"},  // a zero-width space is not white space
      {"\u180ex", "\u180ex"},  // nor, since Unicode 6.3, the Mongolian vowel separator
      {" \xff ", "\xff"},      // a broken sequence is not white space and stays as it is
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST(TextTest, DecodesLossilyWithOneReplacementForEachInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"h\u00e9 \u4e2d\U0001F44D", "h\u00e9 \u4e2d\U0001F44D"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xE2\x82", r},                             // cut short at the end
      {"\xE2\x82x", r + "x"},                      // cut short by a character
      {"\xF0\x9F\x91", r},                         // a four-byte form cut short
      {"\xC0\xAF", r + r},                         // an overlong form
      {"\xED\xA0\x80", r + r + r},                 // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},         // past U+10FFFF
      {"\x80\x80", r + r},                         // lone continuation bytes
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decode_lossy(in), out) << in;
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
  }
}

TEST(TextTest, CutsAndCountsWholeCharacters) {
  EXPECT_EQ(count_chars("h\u00e9\U0001F44D"), 3u);
  EXPECT_EQ(cut_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(cut_chars("\U0001F44Dx", 1), "\U0001F44D");
  EXPECT_EQ(cut_chars("abc", 0), "");
  EXPECT_EQ(cut_chars("abc", 5), "abc");
}

TEST(TextTest, QuotedOutsideInputIsCutOnACharacterBoundary) {
  EXPECT_EQ(kQuotedChars, 200u);
  struct Case {
    std::string in, out;
  };
  std::string e300, e200;
  for (int i = 0; i < 300; ++i) e300 += "\u00e9";
  for (int i = 0; i < 200; ++i) e200 += "\u00e9";
  const Case cases[] = {
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(10 * 1024 * 1024, 'a'), std::string(200, 'a')},
      {e300, e200},
      {std::string(199, 'a') + "\U0001F44D\U0001F44D", std::string(199, 'a') + "\U0001F44D"},
      // Bytes that are not UTF-8 are quoted as U+FFFD, one for each broken sequence.
      {"ab\xff" "c\xe2\x82", "ab\uFFFDc\uFFFD"},
      {std::string(300, '\xff'), [] {
         std::string r;
         for (int i = 0; i < 200; ++i) r += "\uFFFD";
         return r;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in.substr(0, 20);
  EXPECT_EQ(quote("abcdef", 3), "abc");
}

TEST(TextTest, QuotedControlCharactersAreEscaped) {
  struct Case {
    std::string in, out;
  };
  std::string nuls, escaped;
  for (int i = 0; i < 300; ++i) nuls += '\0';
  for (int i = 0; i < 200; ++i) escaped += "\\u{0000}";
  const Case cases[] = {
      {std::string("a\0b", 3), "a\\u{0000}b"},
      {"\x1b[2Jred\r", "\\u{001B}[2Jred\\u{000D}"},
      {"tab\tand\nline", "tab\tand\nline"},  // kept: the log writes a line feed escaped itself
      {"\x7f \u0085 \u009f \u00a0", "\\u{007F} \\u{0085} \\u{009F} \u00a0"},
      // Characters that turn the text around: "exe.txt" would read as "txt.exe".
      {"report\u202Etxt.exe", "report\\u{202E}txt.exe"},
      {"\u061C\u200E\u200F\u202A\u2066\u2069\u200D", "\\u{061C}\\u{200E}\\u{200F}\\u{202A}\\u{2066}\\u{2069}\u200D"},
      // The cut counts the input's characters.
      {nuls, escaped},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
  // On one line (a message on the terminal) tab and line feed are escaped too.
  EXPECT_EQ(quote_line("tab\tand\nline\x1b"), "tab\\u{0009}and\\u{000A}line\\u{001B}");
}

}  // namespace
}  // namespace livecore::text
