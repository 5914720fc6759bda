#include "src/history/history.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <random>
#include <thread>
#include <utility>
#include <system_error>

#include "livecore/log.hpp"
#include "src/encoding/text.hpp"
#include "src/history/text.hpp"

namespace orvek::history {

namespace log = livecore::log;
using livecore::fail;

// Beyond the schema and its two pragmas, the store is tuned in code, and a change to the schema or to the
// opening must keep these in mind:
//  - a store on disk runs with synchronous = NORMAL in WAL mode and maps up to 256 MiB of the file for reads
//    (history_open);
//  - the full-text index keeps its leaf size at half a page (kIndexLeafBytes, in the index's own config table,
//    written by history_migrate when it differs);
//  - the full-text index is defined by kIndexColumns; a store whose index was made with another definition has
//    it made again and filled from the utterances once, when it is opened (carry_index_over);
//  - Connection::execute keeps each statement text compiled for reuse, so a schema change on an open
//    connection must go through SQLite's own re-preparing (it does, for statements prepared with _v2);
//  - searches read through a second, read-only connection, and the WAL is copied into the database by a
//    third connection on a thread of its own (no automatic checkpoint on commit); both exist only for a store
//    on disk in WAL mode, and the in-memory store does all of it on its one connection;
//  - a deletion merges the index and truncates the WAL afterwards so that deleted text does not linger.

// The full-text index's columns and options. Besides the words, the index keeps a list per first character
// (prefix='1'): a one-letter prefix term reads that one list instead of gathering every word that starts with
// the letter.
#define ORVEK_INDEX_COLUMNS "original, translation, content='utterances', content_rowid='id', prefix='1'"

const char* const history_schema = R"sql(
PRAGMA foreign_keys = ON;
-- The file holds what was said on a call, and a deletion has to remove it: deleted content is overwritten
-- in the file instead of staying readable there.
PRAGMA secure_delete = ON;

CREATE TABLE IF NOT EXISTS meetings (
  id           TEXT PRIMARY KEY,
  started_at   TEXT NOT NULL,
  ended_at     TEXT,
  duration_sec INTEGER NOT NULL DEFAULT 0,
  source_lang  TEXT NOT NULL DEFAULT '',
  target_lang  TEXT NOT NULL DEFAULT '',
  preset_name  TEXT NOT NULL DEFAULT '',
  summary      TEXT NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS utterances (
  id           INTEGER PRIMARY KEY,
  meeting_id   TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  utterance_id TEXT NOT NULL DEFAULT '',
  speaker      TEXT NOT NULL DEFAULT '',
  ord          INTEGER NOT NULL,
  channel      TEXT NOT NULL DEFAULT 'speaker',
  t_start_ms   INTEGER NOT NULL DEFAULT 0,
  t_end_ms     INTEGER NOT NULL DEFAULT 0,
  original     TEXT NOT NULL DEFAULT '',
  translation  TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS utterances_key ON utterances(meeting_id, utterance_id);
CREATE INDEX IF NOT EXISTS utterances_ord ON utterances(meeting_id, ord);

CREATE TABLE IF NOT EXISTS suggestions (
  id           INTEGER PRIMARY KEY,
  meeting_id   TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  utterance_id INTEGER,
  text_target  TEXT NOT NULL DEFAULT '',
  text_native  TEXT NOT NULL DEFAULT '',
  accepted     INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS suggestions_meeting ON suggestions(meeting_id);

CREATE TABLE IF NOT EXISTS speaker_names (
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  speaker    TEXT NOT NULL,
  name       TEXT NOT NULL,
  PRIMARY KEY (meeting_id, speaker)
);

CREATE VIRTUAL TABLE IF NOT EXISTS utterances_fts USING fts5()sql" ORVEK_INDEX_COLUMNS R"sql();

CREATE TRIGGER IF NOT EXISTS utterances_ai AFTER INSERT ON utterances BEGIN
  INSERT INTO utterances_fts(rowid, original, translation) VALUES (new.id, new.original, new.translation);
END;
CREATE TRIGGER IF NOT EXISTS utterances_ad AFTER DELETE ON utterances BEGIN
  INSERT INTO utterances_fts(utterances_fts, rowid, original, translation)
    VALUES ('delete', old.id, old.original, old.translation);
END;
CREATE TRIGGER IF NOT EXISTS utterances_au AFTER UPDATE ON utterances BEGIN
  INSERT INTO utterances_fts(utterances_fts, rowid, original, translation)
    VALUES ('delete', old.id, old.original, old.translation);
  INSERT INTO utterances_fts(rowid, original, translation) VALUES (new.id, new.original, new.translation);
END;
)sql";

namespace {

// Moves the value of a Result into lhs, or returns its error from the enclosing function.
#define TRY_ASSIGN(lhs, expr)                     \
  do {                                            \
    auto try_result_ = (expr);                    \
    if (!try_result_) return fail(try_result_.error()); \
    (lhs) = std::move(*try_result_);              \
  } while (false)

constexpr std::string_view kIndexColumns = ORVEK_INDEX_COLUMNS;
#undef ORVEK_INDEX_COLUMNS

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
constexpr std::int64_t kMmapBytes = std::int64_t{256} << 20;
// Leaf size of the full-text index. Every committed row adds a small segment to the index, and with the
// default leaf size (one database page) that segment lands next to a full leaf and splits its page; at half a
// page the small segments share pages, which cuts the pages each single-row commit writes.
constexpr int kIndexLeafBytes = 2000;
// WAL length, in pages, from which a commit asks for the WAL to be copied into the database (SQLite's own
// default for its checkpoint on commit).
constexpr int kWalCheckpointPages = 1000;

struct ExpectedColumn {
  const char* table;
  const char* column;
  const char* declaration;
};

// Columns added after the first release; a database created before gets them appended.
constexpr ExpectedColumn kExpectedColumns[] = {
    {"utterances", "speaker", "TEXT NOT NULL DEFAULT ''"},
};

Result<void> add_missing_column(Connection& connection, const ExpectedColumn& expected) {
  auto info = connection.prepare(fmt::format("PRAGMA table_info({})", expected.table));
  if (!info) return fail(info.error());
  bool found = false;
  for (;;) {
    auto row = info->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto name = info->text(1);
    if (!name) return fail(name.error());
    if (*name == expected.column) found = true;
  }
  if (found) return {};
  return connection.execute_batch(
      fmt::format("ALTER TABLE {} ADD COLUMN {} {};", expected.table, expected.column, expected.declaration));
}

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

// Switches the journal to WAL; true when the database now uses it.
bool journal_mode_wal(Connection& connection) {
  auto stmt = connection.prepare("PRAGMA journal_mode = WAL");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto mode = stmt->text(0);
  return mode && *mode == "wal";
}

// The read-only connection for searches, mapped like the writer's.
Result<Connection> open_reader(const std::string& path) {
  auto reader = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!reader) return fail(reader.error());
  if (auto r = reader->set_busy_timeout(kBusyTimeoutMs); !r) return fail(r.error());
  (void)reader->execute_batch(fmt::format("PRAGMA mmap_size = {};", kMmapBytes));
  return reader;
}

std::uint32_t effective_limit(std::optional<std::uint32_t> limit, std::uint32_t fallback) {
  return std::clamp<std::uint32_t>(limit.value_or(fallback), 1, 500);
}

constexpr const char* kMeetingColumns =
    "id, started_at, ended_at, duration_sec, source_lang, target_lang, preset_name, summary";

Result<MeetingItem> read_meeting(const Statement& s) {
  MeetingItem m;
  TRY_ASSIGN(m.id, s.text(0));
  TRY_ASSIGN(m.started_at, s.text(1));
  TRY_ASSIGN(m.ended_at, s.text_or_null(2));
  TRY_ASSIGN(m.duration_sec, s.integer(3));
  TRY_ASSIGN(m.langs.source, s.text(4));
  TRY_ASSIGN(m.langs.target, s.text(5));
  TRY_ASSIGN(m.preset_name, s.text(6));
  TRY_ASSIGN(m.summary, s.text(7));
  return m;
}

Result<UtteranceRow> read_utterance(const Statement& s) {
  UtteranceRow u;
  TRY_ASSIGN(u.id, s.integer(0));
  TRY_ASSIGN(u.ord, s.integer(1));
  TRY_ASSIGN(u.channel, s.text(2));
  TRY_ASSIGN(u.t_start_ms, s.integer(3));
  TRY_ASSIGN(u.t_end_ms, s.integer(4));
  TRY_ASSIGN(u.original, s.text(5));
  TRY_ASSIGN(u.translation, s.text(6));
  TRY_ASSIGN(u.speaker, s.text(7));
  TRY_ASSIGN(u.speaker_name, s.text(8));
  return u;
}

Result<SuggestionRow> read_suggestion(const Statement& s) {
  SuggestionRow r;
  std::int64_t accepted = 0;
  TRY_ASSIGN(r.id, s.integer(0));
  TRY_ASSIGN(r.utterance_id, s.integer_or_null(1));
  TRY_ASSIGN(r.text_target, s.text(2));
  TRY_ASSIGN(r.text_native, s.text(3));
  TRY_ASSIGN(accepted, s.integer(4));
  r.accepted = accepted != 0;
  return r;
}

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

Result<api::TranscriptLine> read_transcript_line(const Statement& s) {
  api::TranscriptLine line;
  TRY_ASSIGN(line.channel, s.text(0));
  TRY_ASSIGN(line.text, s.text(1));
  TRY_ASSIGN(line.t_start_ms, s.integer(2));
  TRY_ASSIGN(line.t_end_ms, s.integer(3));
  return line;
}

// Steps the bound statement to its end, reading each row with read; resets it afterwards.
template <class Row>
Result<std::vector<Row>> collect(Statement& s, Result<Row> (*read)(const Statement&)) {
  std::vector<Row> rows;
  for (;;) {
    auto row = s.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto value = read(s);
    if (!value) {
      s.reset();
      return fail(value.error());
    }
    rows.push_back(std::move(*value));
  }
  s.reset();
  return rows;
}

// The summary's first line that is not blank, trimmed and without its leading '#', '*', '-' and spaces.
std::optional<std::string> summary_first_line(std::string_view summary) {
  std::size_t pos = 0;
  while (pos <= summary.size()) {
    const std::size_t lf = summary.find('\n', pos);
    std::string_view line = summary.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = encoding::text::trim_white_space(line);
    if (!trimmed.empty()) {
      const std::size_t start = trimmed.find_first_not_of("#*- ");
      return std::string(start == std::string_view::npos ? std::string_view() : trimmed.substr(start));
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return std::nullopt;
}

// After a deletion, deleted text can linger in two places that secure_delete does not reach: the full-text
// index segments (the delete trigger only adds tombstones) and older WAL frames. The first is cleared by
// merging the index, the second by checkpointing the WAL into the database and truncating it. Failures are
// logged: the deletion itself stands.
void scrub_deleted_text(Connection& connection) {
  if (auto r = connection.execute_batch("INSERT INTO utterances_fts(utterances_fts) VALUES('optimize');"); !r) {
    log::warn(kLogTarget, "history: index merge after delete failed", {{"error", r.error().message}});
  }
}

// Copies the WAL into the database and truncates it to zero bytes.
void checkpoint_wal_now(Connection& connection) {
  int log_frames = 0;
  int checkpointed = 0;
  const int rc = sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                           &checkpointed);
  if (rc != SQLITE_OK) {
    log::warn(kLogTarget, "history: wal checkpoint after delete failed",
              {{"error", sqlite_error(connection.handle()).message}});
  }
}

// Copies the WAL into the database and truncates it. A search still reading inside the WAL would keep the
// truncation from happening, so searches are held off meanwhile.
void checkpoint_wal(History& history, Connection& connection) {
  history.without_readers([&] { checkpoint_wal_now(connection); });
}

// ---- search ----

// The search gives the hits ordered by their meeting's start (newest first), then by their place in the
// meeting, and only the first `page` of them. Doing that as one join-and-sort costs a row lookup in
// utterances and in meetings, and a copy of both texts into the sorter, for every utterance the index
// matches: with two common word prefixes, tens of thousands of them for a page of 100. So the order is
// worked out from the index first, and only the rows of the page are read:
//  1. the row ids the index matches, sorted;
//  2. the meetings, newest first;
//  3. with many matches, walking those meetings in order through the covering index on (meeting_id, ord),
//     the matching rows of each group of meetings that share a start time, until the page is full; when the
//     matches are few, or the walk gives up after a budget of index entries because they lie in old meetings,
//     each match is looked up and the matches sorted instead;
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
// What a query for the matches within one meeting's rows costs the walk, in index entries: for a common
// prefix, SQLite gathers the words it stands for each time.
constexpr std::size_t kRangeQueryEntries = 512;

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
  // more (the matches are dense, and the backward read stops early) are the newest read backwards. Longer
  // terms gather their words into one list in memory for each query, which is read either way at the same
  // cost, so they go backwards at once.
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
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // one meeting's (id, ord)
  std::size_t group_start = 0;
  for (std::size_t m = 0; m < meetings.size(); ++m) {
    if (auto r = (*stmt)->bind_all({std::string_view(meetings[m].id)}); !r) return fail(r.error());
    rows.clear();
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return fail(row.error());
      if (!*row) break;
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
    (*stmt)->reset();
    if (!rows.empty()) {
      const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
      auto matches = matches_between(lo->first, hi->first, budget);
      if (!matches) return fail(matches.error());
      for (const auto& [id, ord] : rows) {
        if (std::binary_search(matches->begin(), matches->end(), id)) {
          ranked.push_back({meetings[m].started_at, ord, id});
        }
      }
    }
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
  // The newest matches first: when they are all there are, each is looked up. Otherwise the meetings are
  // walked newest first, and a meeting's matches are taken from these newest ones as far as they reach (they
  // are every match above the lowest of them), so a common word costs no more than a rare one. A walk that
  // runs out of budget (the matches lie in old meetings) falls back to reading them all.
  auto newest = newest_matching_rows(c, match, kLookupAtMost + 1);
  if (!newest) return fail(newest.error());
  history.run_search_hook();
  if (newest->empty()) return std::vector<SearchHit>();
  std::optional<std::vector<Ranked>> ranked;
  if (newest->size() > kLookupAtMost) {
    auto meetings = meetings_newest_first(c);
    if (!meetings) return fail(meetings.error());
    const std::int64_t reach = newest->front();
    const MatchesBetween from_newest = [&](std::int64_t lo, std::int64_t hi,
                                           std::size_t& budget) -> Result<std::vector<std::int64_t>> {
      if (lo >= reach) return ids_between(*newest, lo, hi);
      budget -= std::min(budget, kRangeQueryEntries);
      return matching_rows_between(c, match, lo, hi);
    };
    const auto budget = std::max(kMinWalkBudget, kWalkEntriesPerMatch * newest->size());
    TRY_ASSIGN(ranked, rank_by_walking(c, *meetings, page, budget, from_newest));
    if (!ranked) {
      TRY_ASSIGN(*newest, matching_rows(c, match));
      const auto& all = *newest;
      const MatchesBetween from_all = [&](std::int64_t lo, std::int64_t hi,
                                          std::size_t&) -> Result<std::vector<std::int64_t>> {
        return ids_between(all, lo, hi);
      };
      TRY_ASSIGN(ranked, rank_by_walking(c, *meetings, page, kWalkEntriesPerMatch * all.size(), from_all));
    }
  }
  if (!ranked) TRY_ASSIGN(ranked, rank_by_lookup(c, *newest, page));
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

// ---- History ----

SeededHash::SeededHash() : seed(std::random_device{}() | (static_cast<std::uint64_t>(std::random_device{}()) << 32)) {}

std::size_t SeededHash::operator()(std::string_view key) const noexcept {
  // FNV-1a started from the seed, then a final avalanche.
  std::uint64_t h = seed ^ 0xcbf29ce484222325ULL;
  for (const unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

// The background WAL copy. A commit adds its pages to the WAL; SQLite's own checkpoint, run by the commit
// that takes the WAL past its limit, copies the WAL into the database and flushes both to disk while the
// writer waits, and with it every write of a running meeting behind the connection lock. Here the commit only
// signals, and this thread makes the copy with its own connection. A passive copy never blocks the writer,
// which goes on appending to the WAL meanwhile. The writer starts the WAL over only once everything in it
// has been copied, which under a steady stream of commits never happens by itself, and a WAL that only grows
// makes every read slower. So once the WAL has grown large, after copying the bulk beside the writer, the
// thread copies the few pages that arrived meanwhile while holding the writes off (given as hold_writes), and
// the next commit starts the WAL over.
class WalCheckpointer {
 public:
  using HoldWrites = std::function<void(const std::function<void()>&)>;
  WalCheckpointer(Connection connection, HoldWrites hold_writes)
      : connection_(std::move(connection)), hold_writes_(std::move(hold_writes)), thread_([this] { run(); }) {}
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  ~WalCheckpointer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // The writer's WAL hook: called after each commit with the pages now in the WAL.
  static int on_commit(void* self, sqlite3*, const char*, int pages) {
    if (pages >= kWalCheckpointPages) static_cast<WalCheckpointer*>(self)->request();
    return SQLITE_OK;
  }

  // Runs f() while no copy runs.
  void paused(const std::function<void()>& f) {
    std::lock_guard lock(work_mutex_);
    f();
  }

 private:
  void request() {
    {
      std::lock_guard lock(mutex_);
      due_ = true;
    }
    wake_.notify_one();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || due_; });
      if (stop_) return;
      due_ = false;
      lock.unlock();
      // Each pass beside the writer leaves what was committed during it, usually less each time.
      int frames = 0;
      for (int pass = 0; pass < kBulkPasses; ++pass) {
        std::lock_guard work(work_mutex_);
        if (!copy(frames)) break;
      }
      // Holding the writes off costs them the copy's flushes to disk, which can take hundreds of milliseconds on
      // a busy disk, so it is kept for a WAL that has grown large: a live meeting commits a few rows a second,
      // and a copy nearly always finds the gap that lets the WAL start over; only a long burst of commits gets
      // here.
      if (frames >= kRestartFrames) {
        hold_writes_([&] {
          std::lock_guard work(work_mutex_);
          copy(frames);
        });
      }
      lock.lock();
    }
  }

  // One passive copy of the WAL; false when it could not run. frames: the WAL's length in frames.
  bool copy(int& frames) {
    int copied = 0;
    const int rc =
        sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    // A copy that could not run (the file busy) is tried again after the next commits.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      log::warn(kLogTarget, "history: wal checkpoint failed", {{"error", sqlite_error(connection_.handle()).message}});
    }
    return rc == SQLITE_OK;
  }

  static constexpr int kBulkPasses = 3;
  static constexpr int kRestartFrames = 64 * kWalCheckpointPages;  // some 256 MiB

  Connection connection_;
  HoldWrites hold_writes_;
  std::mutex work_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything it uses is in place
};

History::History(Connection connection, std::shared_ptr<const WallClock> clock)
    : connection_(std::move(connection)), pending_(0, SeededHash()), clock_(std::move(clock)) {
  if (!clock_) clock_ = system_wall_clock();
}

History::~History() {
  if (checkpointer_ && connection_.is_open()) sqlite3_wal_hook(connection_.handle(), nullptr, nullptr);
}

void History::attach_checkpointer(Connection connection) {
  checkpointer_ = std::make_unique<WalCheckpointer>(std::move(connection), [this](const std::function<void()>& f) {
    std::lock_guard lock(connection_mutex_);
    f();
  });
  sqlite3_wal_hook(connection_.handle(), &WalCheckpointer::on_commit, checkpointer_.get());
}

void History::without_readers(const std::function<void()>& f) {
  const auto hold_off_copies = [&] {
    if (checkpointer_) {
      checkpointer_->paused(f);
    } else {
      f();
    }
  };
  if (!reader_.is_open()) return hold_off_copies();
  std::lock_guard lock(reader_mutex_);
  hold_off_copies();
}

// ---- opening ----

Result<std::shared_ptr<History>> history_migrate(Connection connection, std::shared_ptr<const WallClock> clock) {
  if (auto r = connection.execute_batch(history_schema); !r) {
    connection.close();
    return fail(r.error().context("history schema"));
  }
  for (const auto& expected : kExpectedColumns) {
    if (auto r = add_missing_column(connection, expected); !r) return fail(r.error().context("history migrations"));
  }
  if (auto current = index_is_current(connection); current && !*current) {
    if (auto r = carry_index_over(connection); !r) {
      log::warn(kLogTarget, "history: full-text index kept with its old options", {{"error", r.error().message}});
    } else {
      log::info(kLogTarget, "history: full-text index made again with new options");
    }
  }
  // The index works with any leaf size, so a store that cannot take the setting is used as it is.
  (void)set_index_leaf_size(connection);
  return std::make_shared<History>(std::move(connection), std::move(clock));
}

Result<std::shared_ptr<History>> history_open(const std::filesystem::path& path,
                                              std::shared_ptr<const WallClock> clock) {
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(livecore::Error(ec.message()).context(fmt::format("mkdir {}", dir.string())));
  }
  auto connection = Connection::open(path.string(), kOpenFlags);
  if (!connection) return fail(connection.error().context(fmt::format("open {}", path.string())));
  if (auto r = connection->set_busy_timeout(kBusyTimeoutMs); !r) {
    return fail(r.error().context(fmt::format("open {}", path.string())));
  }
  // A database whose journal mode cannot be changed is used as it is.
  const bool wal = journal_mode_wal(*connection);
  if (wal) {
    // In WAL mode a commit need not wait for the disk: the file stays consistent, and only the last commits
    // before a power failure can be lost. Waiting would cap the per-statement writes of a running meeting.
    (void)connection->execute_batch("PRAGMA synchronous = NORMAL;");
  }
  // A store of some 100,000 utterances outgrows SQLite's default 2 MiB page cache, and wide reads then copy
  // the same pages back from the OS one read at a time; mapping the file lets them read in place. (The search
  // connection maps it too.)
  (void)connection->execute_batch(fmt::format("PRAGMA mmap_size = {};", kMmapBytes));
  auto history = history_migrate(std::move(*connection), std::move(clock));
  if (!history) return history;
  // Searches read through a connection of their own, which WAL lets read beside the writer. Without WAL, or
  // when it cannot be opened, they share the connection.
  if (wal) {
    if (auto reader = open_reader(path.string())) (*history)->attach_reader(std::move(*reader));
    // Without a connection of its own for the copies, SQLite's checkpoint on commit stays in place.
    // (A connection finds the WAL only once it has read the database.)
    if (auto copier = Connection::open(path.string(), kOpenFlags)) {
      if (copier->set_busy_timeout(kBusyTimeoutMs) && journal_mode_wal(*copier)) {
        (*history)->attach_checkpointer(std::move(*copier));
      }
    }
  }
  return history;
}

Result<std::shared_ptr<History>> history_open_in_memory(std::shared_ptr<const WallClock> clock) {
  auto connection = Connection::open(":memory:", kOpenFlags);
  if (!connection) return fail(connection.error().context("open :memory:"));
  if (auto r = connection->set_busy_timeout(kBusyTimeoutMs); !r) return fail(r.error().context("open :memory:"));
  return history_migrate(std::move(*connection), std::move(clock));
}

// ---- writes ----

Result<void> history_begin_meeting(History& history, std::string_view meeting_id, std::string_view source_lang,
                                   std::string_view target_lang, std::string_view preset_name) {
  history.with_pending([](PendingSuggestions& pending) noexcept { pending.clear(); });
  const std::string started_at = local_time_now(history.clock());
  return history.with_connection([&](Connection& c) -> Result<void> {
    auto r = c.execute(
        "INSERT INTO meetings(id, started_at, source_lang, target_lang, preset_name) VALUES(?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(id) DO UPDATE SET source_lang = excluded.source_lang, target_lang = excluded.target_lang, "
        "preset_name = excluded.preset_name",
        {meeting_id, std::string_view(started_at), source_lang, target_lang, preset_name});
    if (!r) return fail(r.error());
    return {};
  });
}

Result<void> history_set_summary(History& history, std::string_view meeting_id, std::string_view summary) {
  return history.with_connection([&](Connection& c) -> Result<void> {
    auto r = c.execute("UPDATE meetings SET summary = ?2 WHERE id = ?1", {meeting_id, summary});
    if (!r) return fail(r.error());
    return {};
  });
}

Result<void> history_set_speaker_name(History& history, std::string_view meeting_id, std::string_view speaker,
                                      std::string_view name) {
  const std::string_view trimmed = encoding::text::trim_white_space(name);
  return history.with_connection([&](Connection& c) -> Result<void> {
    auto r = trimmed.empty()
                 ? c.execute("DELETE FROM speaker_names WHERE meeting_id = ?1 AND speaker = ?2", {meeting_id, speaker})
                 : c.execute("INSERT INTO speaker_names(meeting_id, speaker, name) VALUES(?1, ?2, ?3) "
                             "ON CONFLICT(meeting_id, speaker) DO UPDATE SET name = excluded.name",
                             {meeting_id, speaker, trimmed});
    if (!r) return fail(r.error());
    return {};
  });
}

Result<void> history_set_suggestion_accepted(History& history, std::int64_t suggestion_id, bool accepted) {
  return history.with_connection([&](Connection& c) -> Result<void> {
    auto r = c.execute("UPDATE suggestions SET accepted = ?2 WHERE id = ?1",
                       {suggestion_id, static_cast<std::int64_t>(accepted ? 1 : 0)});
    if (!r) return fail(r.error());
    return {};
  });
}

Result<void> history_delete_meeting(History& history, std::string_view meeting_id) {
  return history.with_connection([&](Connection& c) -> Result<void> {
    auto r = c.execute("DELETE FROM meetings WHERE id = ?1", {meeting_id});
    if (!r) return fail(r.error());
    if (*r > 0) {
      scrub_deleted_text(c);
      checkpoint_wal(history, c);
    }
    return {};
  });
}

Result<void> history_clear_all(History& history) {
  return history.with_connection([&](Connection& c) -> Result<void> {
    if (auto r = c.execute_batch("DELETE FROM meetings;"); !r) return r;
    scrub_deleted_text(c);
    history.without_readers([&] {
      if (auto r = c.execute_batch("VACUUM;"); !r) {
        log::warn(kLogTarget, "history: vacuum after clear failed", {{"error", r.error().message}});
      }
      checkpoint_wal_now(c);
    });
    return {};
  });
}

// ---- reads ----

Result<std::string> history_first_line(Connection& connection, std::string_view summary,
                                       std::string_view meeting_id) {
  if (auto line = summary_first_line(summary)) return std::move(*line);
  auto stmt = connection.prepare_cached(
      "SELECT original FROM utterances WHERE meeting_id = ?1 AND original <> '' ORDER BY ord LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (auto r = (*stmt)->bind_all({meeting_id}); !r) return fail(r.error());
  auto first = collect(**stmt, +[](const Statement& s) { return s.text(0); });
  if (!first) return fail(first.error());
  return first->empty() ? std::string() : std::move(first->front());
}

Result<std::vector<MeetingItem>> history_list_page(History& history, std::optional<std::uint32_t> limit,
                                                   std::optional<std::string> cursor) {
  const auto page = effective_limit(limit, 50);
  return history.with_connection([&](Connection& c) -> Result<std::vector<MeetingItem>> {
    auto stmt = c.prepare_cached(fmt::format("SELECT {} FROM meetings WHERE ?1 IS NULL OR started_at < ?1 "
                                             "ORDER BY started_at DESC, rowid DESC LIMIT ?2",
                                             kMeetingColumns));
    if (!stmt) return fail(stmt.error());
    const Param cursor_param = cursor ? Param(std::string_view(*cursor)) : Param(nullptr);
    if (auto r = (*stmt)->bind_all({cursor_param, static_cast<std::int64_t>(page)}); !r) return fail(r.error());
    auto items = collect(**stmt, read_meeting);
    if (!items) return fail(items.error());
    for (auto& item : *items) {
      TRY_ASSIGN(item.first_line, history_first_line(c, item.summary, item.id));
    }
    return items;
  });
}

Result<std::optional<MeetingDetail>> history_meeting_detail(History& history, std::string_view meeting_id) {
  return history.with_connection([&](Connection& c) -> Result<std::optional<MeetingDetail>> {
    MeetingDetail detail;
    auto header = c.prepare_cached(fmt::format("SELECT {} FROM meetings WHERE id = ?1", kMeetingColumns));
    if (!header) return fail(header.error());
    if (auto r = (*header)->bind_all({meeting_id}); !r) return fail(r.error());
    auto meetings = collect(**header, read_meeting);
    if (!meetings) return fail(meetings.error());
    if (meetings->empty()) return std::optional<MeetingDetail>();
    detail.meeting = std::move(meetings->front());
    TRY_ASSIGN(detail.meeting.first_line, history_first_line(c, detail.meeting.summary, detail.meeting.id));

    auto utterances = c.prepare_cached(
        "SELECT u.id, u.ord, u.channel, u.t_start_ms, u.t_end_ms, u.original, u.translation, u.speaker, "
        "coalesce(n.name, '') FROM utterances u "
        "LEFT JOIN speaker_names n ON n.meeting_id = u.meeting_id AND n.speaker = u.speaker "
        "WHERE u.meeting_id = ?1 ORDER BY u.ord");
    if (!utterances) return fail(utterances.error());
    if (auto r = (*utterances)->bind_all({meeting_id}); !r) return fail(r.error());
    TRY_ASSIGN(detail.utterances, collect(**utterances, read_utterance));

    auto suggestions = c.prepare_cached(
        "SELECT id, utterance_id, text_target, text_native, accepted FROM suggestions WHERE meeting_id = ?1 "
        "ORDER BY id");
    if (!suggestions) return fail(suggestions.error());
    if (auto r = (*suggestions)->bind_all({meeting_id}); !r) return fail(r.error());
    TRY_ASSIGN(detail.suggestions, collect(**suggestions, read_suggestion));
    return std::optional<MeetingDetail>(std::move(detail));
  });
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

Result<std::vector<api::TranscriptLine>> history_transcript_lines(History& history, std::string_view meeting_id) {
  return history.with_connection([&](Connection& c) -> Result<std::vector<api::TranscriptLine>> {
    auto stmt = c.prepare_cached(
        "SELECT channel, original, t_start_ms, t_end_ms FROM utterances WHERE meeting_id = ?1 AND original <> '' "
        "ORDER BY ord");
    if (!stmt) return fail(stmt.error());
    if (auto r = (*stmt)->bind_all({meeting_id}); !r) return fail(r.error());
    return collect(**stmt, read_transcript_line);
  });
}

}  // namespace orvek::history
