#pragma once
// The full-text match expression of the history's search. White-space trimming and UTF-8 handling come from
// src/encoding/text.hpp.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvek::history {

// The most terms a search matches; each term adds a pass over its part of the index.
inline constexpr std::size_t kMaxMatchTerms = 16;

// The FTS5 match expression for a search box text: every word becomes a quoted prefix term ("word"*), the
// terms joined by single spaces, so every word must match as a word prefix. A word is a maximal run of ASCII
// letters and digits, the apostrophe, and characters that are Alphabetic or numeric (Nd, Nl, No); everything
// else separates words. A word that repeats an earlier one (ASCII letters in any case) is left out, and so is
// every word after the first kMaxMatchTerms. Words never hold a double quote, so the terms need no escaping.
// Empty when the text has no word.
std::string fts_match_terms(std::string_view query);

// The longest prefix, in characters, that the index keeps a list of its own for (its prefix options): a term of
// up to this many characters reads one stored list, like a whole word, where a longer one gathers the lists of
// every word it is a prefix of.
inline constexpr std::size_t kIndexedPrefixChars = 3;

// A looser expression for `match` (an expression of fts_match_terms) that the index answers from stored lists
// alone: each term longer than kIndexedPrefixChars is cut to its first kIndexedPrefixChars characters when they
// are all letters or digits the index's tokenizer knows as such (those of Unicode 6.1), and left out otherwise;
// shorter terms stay as they are. Every row `match` matches, this expression matches too. Empty when no term was
// cut (it would cost as much as `match` itself).
std::string fts_indexed_prefix_terms(std::string_view match);

// Whether every term of `match` (an expression of fts_match_terms) is at most kIndexedPrefixChars characters
// long, and so read from a stored list of its own.
bool fts_terms_have_lists(std::string_view match);

}  // namespace orvek::history
