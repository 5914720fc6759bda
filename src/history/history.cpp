#include "src/history/history.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <system_error>

#include "livecore/log.hpp"
#include "src/history/text.hpp"

namespace orvek::history {

namespace log = livecore::log;
using livecore::fail;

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

CREATE VIRTUAL TABLE IF NOT EXISTS utterances_fts USING fts5(
  original, translation, content='utterances', content_rowid='id'
);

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

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
constexpr std::int64_t kMmapBytes = std::int64_t{256} << 20;
// Leaf size of the full-text index. Every committed row adds a small segment to the index, and with the
// default leaf size (one database page) that segment lands next to a full leaf and splits its page; at half a
// page the small segments share pages, which cuts the pages each single-row commit writes.
constexpr int kIndexLeafBytes = 2000;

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

// Switches the journal to WAL; true when the database now uses it.
bool journal_mode_wal(Connection& connection) {
  auto stmt = connection.prepare("PRAGMA journal_mode = WAL");
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto mode = stmt->text(0);
  return mode && *mode == "wal";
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
    const std::string_view trimmed = trim_unicode(line);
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
void checkpoint_wal(Connection& connection) {
  int log_frames = 0;
  int checkpointed = 0;
  const int rc = sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                           &checkpointed);
  if (rc != SQLITE_OK) {
    log::warn(kLogTarget, "history: wal checkpoint after delete failed",
              {{"error", sqlite_error(connection.handle()).message}});
  }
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

History::History(Connection connection, std::shared_ptr<const WallClock> clock)
    : connection_(std::move(connection)), pending_(0, SeededHash()), clock_(std::move(clock)) {
  if (!clock_) clock_ = system_wall_clock();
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
  if (journal_mode_wal(*connection)) {
    // In WAL mode a commit need not wait for the disk: the file stays consistent, and only the last commits
    // before a power failure can be lost. Waiting would cap the per-statement writes of a running meeting.
    (void)connection->execute_batch("PRAGMA synchronous = NORMAL;");
  }
  // A search joins every hit to its utterance and meeting rows. A store of some 100,000 utterances outgrows
  // SQLite's default 2 MiB page cache, and wide searches then copy the same pages back from the OS one read
  // at a time; mapping the file lets them read in place. (A larger page cache does the same for searches but
  // slows the writes: each checkpoint makes this connection drop and refill it.)
  (void)connection->execute_batch(fmt::format("PRAGMA mmap_size = {};", kMmapBytes));
  return history_migrate(std::move(*connection), std::move(clock));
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
  const std::string_view trimmed = trim_unicode(name);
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
      checkpoint_wal(c);
    }
    return {};
  });
}

Result<void> history_clear_all(History& history) {
  return history.with_connection([&](Connection& c) -> Result<void> {
    if (auto r = c.execute_batch("DELETE FROM meetings;"); !r) return r;
    scrub_deleted_text(c);
    if (auto r = c.execute_batch("VACUUM;"); !r) {
      log::warn(kLogTarget, "history: vacuum after clear failed", {{"error", r.error().message}});
    }
    checkpoint_wal(c);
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
  return history.with_connection([&](Connection& c) -> Result<std::vector<SearchHit>> {
    // The hits are fed to the ordering newest row first (the index gives them in either order; the LIMIT -1
    // keeps SQLite from folding the subquery, and with it that order, into the join). Meetings are usually
    // recorded in order, so once the first page is full most older hits fall behind its last row and are
    // dropped after one comparison instead of being inserted and evicted. The ORDER BY and LIMIT alone decide
    // which rows come back and in what order.
    auto stmt = c.prepare_cached(
        "SELECT u.meeting_id, m.started_at, u.id, u.channel, u.t_start_ms, u.original, u.translation "
        "FROM (SELECT rowid AS id FROM utterances_fts WHERE utterances_fts MATCH ?1 ORDER BY rowid DESC LIMIT -1) f "
        "JOIN utterances u ON u.id = f.id JOIN meetings m ON m.id = u.meeting_id "
        "ORDER BY m.started_at DESC, u.ord LIMIT ?2");
    if (!stmt) return fail(stmt.error());
    // The expression is bound as a parameter; it never becomes part of the SQL text.
    if (auto r = (*stmt)->bind_all({std::string_view(match), static_cast<std::int64_t>(page)}); !r) {
      return fail(r.error());
    }
    return collect(**stmt, read_hit);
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
