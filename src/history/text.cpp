#include "src/history/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "src/encoding/text.hpp"

namespace orvek::history {

namespace {

// Whether the character belongs to a word. U+FFFD, which the decoder gives for an ill-formed sequence, is a
// symbol and so separates words.
bool is_word_char(char32_t ch) {
  const auto c = static_cast<UChar32>(ch);
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'';
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Whether two words are one term for the index. Only ASCII letters are compared without case: the index folds
// them for certain, and a word dropped as a repeat that the index would have told apart would change the
// results.
bool same_term(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string fts_match_terms(std::string_view query) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  auto close_word = [&](std::size_t word_end) {
    const std::string_view word = query.substr(word_start, word_end - word_start);
    if (words.size() < kMaxMatchTerms &&
        std::none_of(words.begin(), words.end(), [&](std::string_view w) { return same_term(w, word); })) {
      words.push_back(word);
    }
  };
  while (i < query.size()) {
    const std::size_t at = i;
    const bool word = is_word_char(encoding::text::next_char(query, i));
    if (word && !in_word) {
      word_start = at;
      in_word = true;
    } else if (!word && in_word) {
      close_word(at);
      in_word = false;
    }
  }
  if (in_word) close_word(query.size());
  std::string out;
  for (const auto word : words) {
    if (!out.empty()) out += ' ';
    out += '"';
    out.append(word);
    out += "\"*";
  }
  return out;
}

}  // namespace orvek::history
