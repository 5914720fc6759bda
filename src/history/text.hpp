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

}  // namespace orvek::history
