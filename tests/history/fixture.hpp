#pragma once
// Helpers for the history tests: a store with a hand-driven wall clock, and the writes a running meeting makes
// (utterances, translations, suggestions) through the store's own functions, and a meeting end with given values.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/history/history.hpp"
#include "src/history/text.hpp"

namespace orvek::history::testing {

using namespace std::chrono_literals;

// 2026-12-15T15:50:12Z, shown at +03:00.
inline WallClock::time_point fixed_instant() { return WallClock::time_point(1'797'349'812s); }

inline std::shared_ptr<ManualWallClock> manual_clock() {
  return std::make_shared<ManualWallClock>(fixed_instant(), 3h);
}

// The value of a result, or a test failure carrying the error.
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().chain());
  return std::move(*r);
}
inline void must(const Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().chain());
}

inline void add_utterance(History& h, std::string_view meeting, std::string_view utterance, std::string_view channel,
                          std::int64_t start, std::int64_t end, std::string_view text, std::string_view speaker = "") {
  auto r = history_record_utterance(h, meeting, utterance, channel, start, end, text, speaker);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
}

inline void add_translation(History& h, std::string_view meeting, std::string_view utterance,
                            std::string_view translation) {
  auto r = history_record_translation(h, meeting, utterance, translation);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
}

// Stores a finished suggestion; returns its row id. utterance: the service's utterance id, or none.
inline std::int64_t add_suggestion(History& h, std::string_view meeting, std::optional<std::string_view> utterance,
                                   std::string_view target, std::string_view native) {
  auto r = history_record_suggestion(h, meeting, utterance.value_or(""), target, native);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
  return h.with_connection([](Connection& c) -> std::int64_t { return sqlite3_last_insert_rowid(c.handle()); });
}

// Sets the end of a meeting to the given values (the store's own end takes the clock and keeps a longer duration).
inline void end_meeting(History& h, std::string_view meeting, std::string_view ended_at, std::int64_t duration) {
  auto r = h.with_connection([&](Connection& c) {
    return c.execute("UPDATE meetings SET ended_at = ?2, duration_sec = ?3 WHERE id = ?1", {meeting, ended_at, duration});
  });
  ASSERT_TRUE(r.has_value()) << r.error().chain();
}

// The row ids a search must give: the plain join of the index's matches with their rows and meetings, ordered by
// the meeting's start (newest first), then by the place in the meeting.
inline std::vector<std::int64_t> reference_search(Connection& c, std::string_view query, std::int64_t limit) {
  auto stmt = c.prepare(
      "SELECT u.id FROM utterances_fts f JOIN utterances u ON u.id = f.rowid JOIN meetings m ON m.id = u.meeting_id "
      "WHERE utterances_fts MATCH ?1 ORDER BY m.started_at DESC, u.ord LIMIT ?2");
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().chain());
  const std::string match = fts_match_terms(query);
  EXPECT_TRUE(stmt->bind_all({std::string_view(match), limit}).has_value());
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().chain());
    if (!row || !*row) break;
    ids.push_back(*stmt->integer(0));
  }
  return ids;
}

inline std::vector<std::int64_t> search_ids(History& h, std::string_view query, std::uint32_t limit) {
  std::vector<std::int64_t> ids;
  for (const auto& hit : must(history_search_fts(h, query, limit))) ids.push_back(hit.utterance_id);
  return ids;
}

// Runs a query that yields one integer.
inline std::int64_t count(History& h, std::string_view sql) {
  return h.with_connection([&](Connection& c) -> std::int64_t {
    auto stmt = c.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().chain());
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return *stmt->integer(0);
  });
}

}  // namespace orvek::history::testing
