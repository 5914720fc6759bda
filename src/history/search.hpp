#pragma once
// The full-text index over the utterance texts: its definition, which the schema creates it with, and bringing
// the index of an existing store up to that definition. The search itself is history_search_fts (history.hpp).

#include "src/history/sqlite.hpp"

// The full-text index's columns and options, as the text inside fts5(...). Besides the words, the index keeps a
// list per prefix of one, two and three characters (kIndexedPrefixChars in text.hpp): a prefix term that short
// reads that one list instead of gathering every word that starts with it.
#define ORVEK_HISTORY_INDEX_COLUMNS \
  "original, translation, content='utterances', content_rowid='id', prefix='1', prefix='2', prefix='3'"

namespace orvek::history {

// Makes the index again with ORVEK_HISTORY_INDEX_COLUMNS when the store's was made with other options (logged;
// a failure keeps the old index), and sets its leaf size. Runs at every open, after the schema.
void update_index(Connection& connection);

}  // namespace orvek::history
