// The full-text index's upkeep and the search over it: the order of the hits, the plans that find a page of
// them, and the reads of the page's rows.

#include "src/history/search.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "livecore/log.hpp"
#include "src/encoding/text.hpp"
#include "src/history/history.hpp"
#include "src/history/rows.hpp"
#include "src/history/text.hpp"

namespace orvek::history {

namespace log = livecore::log;
using livecore::fail;

namespace {

constexpr std::string_view kIndexColumns = ORVEK_HISTORY_INDEX_COLUMNS;
// Leaf size of the full-text index. Every committed row adds a small segment to the index, and with the
// default leaf size (one database page) that segment lands next to a full leaf and splits its page; at half a
// page the small segments share pages, which cuts the pages each single-row commit writes.
constexpr int kIndexLeafBytes = 2000;

// Stores the index's leaf size in its configuration; written only when it differs, so an open usually writes
// nothing.
Result<void> set_index_leaf_size(Connection& connection) {
  auto current = connection.prepare("SELECT v FROM utterances_fts_config WHERE k = 'pgsz'");
  if (!current) return fail(current.error());
  auto row = current->step();
  if (!row) return fail(row.error());
  if (*row) {
    auto value = current->integer_or_null(0);
    if (value && *value == kIndexLeafBytes) return {};
  }
  current->reset();
  auto r = connection.execute("INSERT INTO utterances_fts(utterances_fts, rank) VALUES('pgsz', ?1)",
                              {static_cast<std::int64_t>(kIndexLeafBytes)});
  if (!r) return fail(r.error());
  return {};
}

// The text without its white space, for comparing statements written with other line breaks.
std::string without_white_space(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
  }
  return out;
}

// Whether the full-text index was made with kIndexColumns; a store made before a change of its options has it
// with the old ones (the schema creates it only when missing).
Result<bool> index_is_current(Connection& connection) {
  auto stmt = connection.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'utterances_fts'");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return true;
  auto sql = stmt->text_or_null(0);
  if (!sql) return fail(sql.error());
  const std::string want = fmt::format("CREATE VIRTUAL TABLE utterances_fts USING fts5({})", kIndexColumns);
  return sql->has_value() && without_white_space(**sql) == without_white_space(want);
}

// Makes the full-text index again with kIndexColumns and fills it from the utterances, in one transaction: a
// failure leaves the old index in place, which answers every search as before, only slower. The triggers name
// the index and carry on with the new one. Afterwards the WAL, which now holds the whole index, is copied
// into the database and truncated.
Result<void> carry_index_over(Connection& connection) {
  const std::string script = fmt::format(
      "BEGIN IMMEDIATE;\n"
      "DROP TABLE utterances_fts;\n"
      "CREATE VIRTUAL TABLE utterances_fts USING fts5({});\n"
      "INSERT INTO utterances_fts(utterances_fts, rank) VALUES('pgsz', {});\n"
      "INSERT INTO utterances_fts(utterances_fts) VALUES('rebuild');\n"
      "COMMIT;",
      kIndexColumns, kIndexLeafBytes);
  if (auto r = connection.execute_batch(script); !r) {
    (void)connection.execute_batch("ROLLBACK;");
    return r;
  }
  (void)sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  return {};
}

// ---- search ----

Result<SearchHit> read_hit(const Statement& s) {
  SearchHit h;
  TRY_ASSIGN(h.meeting_id, s.text(0));
  TRY_ASSIGN(h.started_at, s.text(1));
  TRY_ASSIGN(h.utterance_id, s.integer(2));
  TRY_ASSIGN(h.channel, s.text(3));
  TRY_ASSIGN(h.t_start_ms, s.integer(4));
  TRY_ASSIGN(h.original, s.text(5));
  TRY_ASSIGN(h.translation, s.text(6));
  return h;
}

// The search gives the hits ordered by their meeting's start (newest first), then by their place in the
// meeting, and only the first `page` of them. Doing that as one join-and-sort costs a row lookup in
// utterances and in meetings, and a copy of both texts into the sorter, for every utterance the index
// matches: with two common word prefixes, tens of thousands of them for a page of 100. So the order is
// worked out from the index first, and only the rows of the page are read:
//  0. when a term is longer than the index's prefix lists, whether the terms cut to those prefixes match
//     anything at all: an expression of common words that no row holds together is answered from the lists
//     alone, before any longer term gathers the lists of all its words;
//  1. the row ids the index matches, sorted;
//  2. the meetings, newest first;
//  3. with many matches, walking those meetings in order through the covering index on (meeting_id, ord),
//     the matching rows of each group of meetings that share a start time, until the page is full; a long
//     meeting is read in steps, and left as soon as it gave what the page lacks; when the matches are few,
//     or the walk gives up after a budget of index entries because they lie in old meetings, each match is
//     looked up and the matches sorted instead;
//  4. the rows of the page, one lookup each.

struct Ranked {
  std::string started_at;  // of the meeting
  std::int64_t ord = 0;
  std::int64_t id = 0;
};

struct MeetingStart {
  std::string id;
  std::string started_at;
};

// Up to this many matches are ordered by looking each one up: that costs less than walking the meetings
// far enough to find a page of them.
constexpr std::size_t kLookupAtMost = 1000;
// Index entries the walk may read per matched row before the lookups take over (at least kMinWalkBudget):
// reading an index entry costs a small part of a row lookup.
constexpr std::size_t kWalkEntriesPerMatch = 8;
constexpr std::size_t kMinWalkBudget = 4096;
// What a query for the matches within a stretch of rows costs the walk, in index entries.
constexpr std::size_t kRangeQueryEntries = 512;
// Rows of a meeting the walk reads in its first step, and at most in one step: a meeting whose first rows give
// the page is left after them, and a long one is read in steps that double.
constexpr std::size_t kFirstStepRows = 256;
constexpr std::size_t kMaxStepRows = 4096;

// Runs a statement that yields row ids and returns them in ascending order. A common prefix matches tens of
// thousands of rows: they are read straight off the statement (a row id is always an integer).
Result<std::vector<std::int64_t>> collect_row_ids(Connection& c, Statement& stmt) {
  std::vector<std::int64_t> ids;
  sqlite3_stmt* raw = stmt.handle();
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(raw, 0));
  if (rc != SQLITE_DONE) {
    Error e = sqlite_error(c.handle());
    stmt.reset();
    return fail(std::move(e));
  }
  stmt.reset();
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

// The expression is bound as a parameter; it never becomes part of the SQL text.
Result<std::vector<std::int64_t>> matching_rows(Connection& c, const std::string& match) {
  auto stmt = c.prepare_cached("SELECT rowid FROM utterances_fts WHERE utterances_fts MATCH ?1");
  if (!stmt) return fail(stmt.error());
  if (auto r = (*stmt)->bind_all({std::string_view(match)}); !r) return fail(r.error());
  return collect_row_ids(c, **stmt);
}

// Whether the expression matches any row.
Result<bool> matches_any(Connection& c, const std::string& match) {
  auto stmt = c.prepare_cached("SELECT rowid FROM utterances_fts WHERE utterances_fts MATCH ?1 LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (auto r = (*stmt)->bind_all({std::string_view(match)}); !r) return fail(r.error());
  auto row = (*stmt)->step();
  (*stmt)->reset();
  if (!row) return fail(row.error());
  return *row;
}

// The matches whose row ids lie in [lo, hi].
Result<std::vector<std::int64_t>> matching_rows_between(Connection& c, const std::string& match, std::int64_t lo,
                                                        std::int64_t hi) {
  auto stmt = c.prepare_cached(
      "SELECT rowid FROM utterances_fts WHERE utterances_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3");
  if (!stmt) return fail(stmt.error());
  if (auto r = (*stmt)->bind_all({std::string_view(match), lo, hi}); !r) return fail(r.error());
  return collect_row_ids(c, **stmt);
}

// Whether every term of the expression is one character long, and so read from the index's lists by first
// character as it is stored, in rising row ids.
bool only_one_character_terms(std::string_view match) {
  std::size_t pos = 0;
  while (pos < match.size()) {
    const auto end = std::min(match.find(' ', pos), match.size());
    const std::string_view term = match.substr(pos, end - pos);  // "word"*
    if (term.size() < 4 || encoding::text::count_chars(term.substr(1, term.size() - 3)) != 1) return false;
    pos = end + 1;
  }
  return true;
}

// The matches with the highest row ids, at most `count` of them, ascending.
Result<std::vector<std::int64_t>> newest_matching_rows(Connection& c, const std::string& match, std::size_t count) {
  const auto run = [&](const std::string& sql) -> Result<std::vector<std::int64_t>> {
    auto stmt = c.prepare_cached(sql);
    if (!stmt) return fail(stmt.error());
    if (auto r = (*stmt)->bind_all({std::string_view(match), static_cast<std::int64_t>(count)}); !r) {
      return fail(r.error());
    }
    return collect_row_ids(c, **stmt);
  };
  // FTS5 reads a stored list backwards at about twice the cost of reading it forwards. Several dense
  // one-character terms that few rows hold all together make it read their lists whole, so those are first
  // read forwards: when that finds fewer than `count` matches, they are all there are. Only when it finds
  // more (the matches are dense, and the backward read stops early) are the newest read backwards. Terms
  // of two and three characters have lists of their own too, but sparser ones; longer terms gather their
  // words into one list in memory for each query, which is read either way at the same cost. Both go
  // backwards at once.
  if (only_one_character_terms(match)) {
    auto oldest = run("SELECT rowid FROM utterances_fts WHERE utterances_fts MATCH ?1 LIMIT ?2");
    if (!oldest || oldest->size() < count) return oldest;
  }
  return run("SELECT rowid FROM utterances_fts WHERE utterances_fts MATCH ?1 ORDER BY rowid DESC LIMIT ?2");
}

// The part of an ascending id list that lies in [lo, hi].
std::vector<std::int64_t> ids_between(const std::vector<std::int64_t>& ids, std::int64_t lo, std::int64_t hi) {
  return {std::lower_bound(ids.begin(), ids.end(), lo), std::upper_bound(ids.begin(), ids.end(), hi)};
}

Result<std::vector<MeetingStart>> meetings_newest_first(Connection& c) {
  auto stmt = c.prepare_cached("SELECT id, started_at FROM meetings ORDER BY started_at DESC");
  if (!stmt) return fail(stmt.error());
  return collect(**stmt, +[](const Statement& s) -> Result<MeetingStart> {
    MeetingStart m;
    TRY_ASSIGN(m.id, s.text(0));
    TRY_ASSIGN(m.started_at, s.text(1));
    return m;
  });
}

// Gives the matches (ascending) among the row ids [lo, hi] of one meeting; may spend some of the walk's budget.
using MatchesBetween = std::function<Result<std::vector<std::int64_t>>(std::int64_t lo, std::int64_t hi,
                                                                       std::size_t& budget)>;

// The first `page` matches in result order by walking the meetings; none when the budget ran out first.
Result<std::optional<std::vector<Ranked>>> rank_by_walking(Connection& c, const std::vector<MeetingStart>& meetings,
                                                          std::size_t page, std::size_t budget,
                                                          const MatchesBetween& matches_between) {
  auto stmt = c.prepare_cached("SELECT id, ord FROM utterances WHERE meeting_id = ?1 ORDER BY ord");
  if (!stmt) return fail(stmt.error());
  std::vector<Ranked> ranked;
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // one step's (id, ord)
  std::size_t group_start = 0;
  for (std::size_t m = 0; m < meetings.size(); ++m) {
    if (auto r = (*stmt)->bind_all({std::string_view(meetings[m].id)}); !r) return fail(r.error());
    // The page takes from any one meeting of a group that started together at most what it lacked when the
    // group began: the meeting's rows come in their order, so those are its first matches.
    const std::size_t wanted = page - group_start;
    std::size_t found = 0;
    std::size_t step = kFirstStepRows;
    bool more = true;
    while (more && found < wanted) {
      rows.clear();
      while (rows.size() < step) {
        auto row = (*stmt)->step();
        if (!row) return fail(row.error());
        if (!*row) {
          more = false;
          break;
        }
        if (budget-- == 0) {
          (*stmt)->reset();
          return std::optional<std::vector<Ranked>>();
        }
        std::int64_t id = 0;
        std::int64_t ord = 0;
        TRY_ASSIGN(id, (*stmt)->integer(0));
        TRY_ASSIGN(ord, (*stmt)->integer(1));
        rows.emplace_back(id, ord);
      }
      if (rows.empty()) break;
      const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
      auto matches = matches_between(lo->first, hi->first, budget);
      if (!matches) return fail(matches.error());
      for (const auto& [id, ord] : rows) {
        if (found == wanted) break;
        if (std::binary_search(matches->begin(), matches->end(), id)) {
          ranked.push_back({meetings[m].started_at, ord, id});
          ++found;
        }
      }
      step = std::min(2 * step, kMaxStepRows);
    }
    (*stmt)->reset();
    // At the end of a group of meetings that started at the same time, order the group's matches by their
    // place in the meeting; once the page is full, no later group can come before them.
    if (m + 1 == meetings.size() || meetings[m + 1].started_at != meetings[m].started_at) {
      std::stable_sort(ranked.begin() + static_cast<std::ptrdiff_t>(group_start), ranked.end(),
                       [](const Ranked& a, const Ranked& b) { return a.ord < b.ord; });
      if (ranked.size() >= page) break;
      group_start = ranked.size();
    }
  }
  if (ranked.size() > page) ranked.resize(page);
  return std::optional<std::vector<Ranked>>(std::move(ranked));
}

// The first `page` matches in result order by looking each match up.
Result<std::vector<Ranked>> rank_by_lookup(Connection& c, const std::vector<std::int64_t>& ids, std::size_t page) {
  auto stmt = c.prepare_cached(
      "SELECT u.ord, m.started_at FROM utterances u JOIN meetings m ON m.id = u.meeting_id WHERE u.id = ?1");
  if (!stmt) return fail(stmt.error());
  std::vector<Ranked> ranked;
  ranked.reserve(ids.size());
  for (const auto id : ids) {
    if (auto r = (*stmt)->bind_all({id}); !r) return fail(r.error());
    auto row = (*stmt)->step();
    if (!row) return fail(row.error());
    if (!*row) continue;  // a row whose meeting is gone has no hit, as in a join
    Ranked r;
    r.id = id;
    TRY_ASSIGN(r.ord, (*stmt)->integer(0));
    TRY_ASSIGN(r.started_at, (*stmt)->text(1));
    ranked.push_back(std::move(r));
  }
  (*stmt)->reset();
  // Meetings that share a start time are one group: within it, only the place in the meeting orders.
  const auto before = [](const Ranked& a, const Ranked& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.ord < b.ord;
  };
  const auto keep = std::min(ranked.size(), page);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), before);
  ranked.resize(keep);
  return ranked;
}

// The search's statements, inside the caller's read transaction.
Result<std::vector<SearchHit>> search_in_read(Connection& c, const std::string& match, std::uint32_t page,
                                              const History& history) {
  // Terms longer than the prefix lists gather every word they stand for: when even the terms cut to those
  // prefixes match nothing, neither do the terms themselves.
  bool may_match = true;
  if (const std::string cut = fts_indexed_prefix_terms(match); !cut.empty()) {
    TRY_ASSIGN(may_match, matches_any(c, cut));
  }
  // The newest matches first: when they are all there are, each is looked up. Otherwise the meetings are
  // walked newest first, and a meeting's matches are taken from these newest ones as far as they reach (they
  // are every match above the lowest of them), so a common word costs no more than a rare one. Below them,
  // terms with lists of their own are asked for the matches of each stretch of rows the walk reads; longer
  // terms, which would gather their words again for each stretch, have all their matches read once instead.
  // A walk that runs out of budget (the matches lie in old meetings) falls back to reading them all.
  std::vector<std::int64_t> newest;
  if (may_match) TRY_ASSIGN(newest, newest_matching_rows(c, match, kLookupAtMost + 1));
  history.run_search_hook();
  if (newest.empty()) return std::vector<SearchHit>();
  std::optional<std::vector<std::int64_t>> all;  // every match, once read
  std::optional<std::vector<Ranked>> ranked;
  if (newest.size() > kLookupAtMost) {
    auto meetings = meetings_newest_first(c);
    if (!meetings) return fail(meetings.error());
    const std::int64_t reach = newest.front();
    const bool own_lists = fts_terms_have_lists(match);
    const MatchesBetween from_index = [&](std::int64_t lo, std::int64_t hi,
                                          std::size_t& budget) -> Result<std::vector<std::int64_t>> {
      if (lo >= reach) return ids_between(newest, lo, hi);
      if (!all && own_lists) {
        budget -= std::min(budget, kRangeQueryEntries);
        return matching_rows_between(c, match, lo, hi);
      }
      if (!all) TRY_ASSIGN(all, matching_rows(c, match));
      return ids_between(*all, lo, hi);
    };
    const auto budget = std::max(kMinWalkBudget, kWalkEntriesPerMatch * newest.size());
    TRY_ASSIGN(ranked, rank_by_walking(c, *meetings, page, budget, from_index));
    if (!ranked) {
      if (!all) TRY_ASSIGN(all, matching_rows(c, match));
      const MatchesBetween from_all = [&](std::int64_t lo, std::int64_t hi,
                                          std::size_t&) -> Result<std::vector<std::int64_t>> {
        return ids_between(*all, lo, hi);
      };
      TRY_ASSIGN(ranked, rank_by_walking(c, *meetings, page, kWalkEntriesPerMatch * all->size(), from_all));
    }
  }
  if (!ranked) TRY_ASSIGN(ranked, rank_by_lookup(c, all ? *all : newest, page));
  auto stmt = c.prepare_cached(
      "SELECT u.meeting_id, m.started_at, u.id, u.channel, u.t_start_ms, u.original, u.translation "
      "FROM utterances u JOIN meetings m ON m.id = u.meeting_id WHERE u.id = ?1");
  if (!stmt) return fail(stmt.error());
  std::vector<SearchHit> hits;
  hits.reserve(ranked->size());
  for (const auto& r : *ranked) {
    if (auto b = (*stmt)->bind_all({r.id}); !b) return fail(b.error());
    auto row = collect(**stmt, read_hit);
    if (!row) return fail(row.error());
    for (auto& hit : *row) hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace

void update_index(Connection& connection) {
  if (auto current = index_is_current(connection); current && !*current) {
    if (auto r = carry_index_over(connection); !r) {
      log::warn(kLogTarget, "history: full-text index kept with its old options", {{"error", r.error().message}});
    } else {
      log::info(kLogTarget, "history: full-text index made again with new options");
    }
  }
  // The index works with any leaf size, so a store that cannot take the setting is used as it is.
  (void)set_index_leaf_size(connection);
}

Result<std::vector<SearchHit>> history_search_fts(History& history, std::string_view query,
                                                  std::optional<std::uint32_t> limit) {
  const std::string match = fts_match_terms(query);
  if (match.empty()) return std::vector<SearchHit>();
  const auto page = effective_limit(limit, 100);
  return history.with_reader([&](Connection& c) -> Result<std::vector<SearchHit>> {
    // One read transaction, so the statements below see one state of the store.
    if (auto r = c.execute_batch("BEGIN;"); !r) return fail(r.error());
    auto hits = search_in_read(c, match, page, history);
    (void)c.execute_batch("COMMIT;");
    return hits;
  });
}

}  // namespace orvek::history
