#include "src/history/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvek::history {

namespace {

// Decodes the code point at offset i and advances i; an ill-formed sequence yields a negative value.
UChar32 next_code_point(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(p, pos, length, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

bool is_word_char(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'';
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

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

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    const bool space = is_space(next_code_point(text, i));
    if (!space) end = i;
  }
  return text.substr(begin, end - begin);
}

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
    const bool word = is_word_char(next_code_point(query, i));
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
