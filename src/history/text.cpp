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

// Whether the index's tokenizer (unicode61, whose tables are those of Unicode 6.1) surely keeps the character in
// a word: ASCII letters and digits, and the letters and numbers Unicode 6.1 already had.
bool is_known_word_char(char32_t ch) {
  const auto c = static_cast<UChar32>(ch);
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) return false;
  UVersionInfo age;
  u_charAge(c, age);
  return age[0] < 6 || (age[0] == 6 && age[1] <= 1);
}

// Calls f(word) for each term ("word"*) of an expression of fts_match_terms.
template <class F>
void for_each_term_word(std::string_view match, F&& f) {
  std::size_t pos = 0;
  while (pos < match.size()) {
    const auto end = std::min(match.find(' ', pos), match.size());
    const std::string_view term = match.substr(pos, end - pos);
    if (term.size() >= 3) f(term.substr(1, term.size() - 3));
    pos = end + 1;
  }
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

std::string fts_indexed_prefix_terms(std::string_view match) {
  std::string out;
  bool cut = false;
  for_each_term_word(match, [&](std::string_view word) {
    std::size_t at = 0;
    std::size_t chars = 0;
    bool known = true;
    while (at < word.size() && chars < kIndexedPrefixChars) {
      const char32_t ch = encoding::text::next_char(word, at);
      known = known && is_known_word_char(ch);
      ++chars;
    }
    if (at < word.size()) {
      // A term cut to a prefix matches every row the whole term matches, and reads the prefix's own list. One
      // whose first characters the tokenizer might take apart is left out: an AND of fewer terms matches more.
      if (!known) return;
      word = word.substr(0, at);
      cut = true;
    }
    if (!out.empty()) out += ' ';
    out += '"';
    out.append(word);
    out += "\"*";
  });
  // A cut term holds a word for the index, so the expression never consists of terms without one (the index
  // skips such a term beside others, but alone it matches nothing).
  return cut ? out : std::string();
}

bool fts_terms_have_lists(std::string_view match) {
  bool all = true;
  for_each_term_word(match, [&](std::string_view word) {
    all = all && encoding::text::count_chars(word) <= kIndexedPrefixChars;
  });
  return all;
}

}  // namespace orvek::history
