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

#include "livecore/guard.hpp"
#include "livecore/log.hpp"
#include "src/encoding/text.hpp"
#include "src/history/rows.hpp"
#include "src/history/search.hpp"

namespace orvek::history {

namespace log = livecore::log;
using livecore::fail;

// Beyond the schema and its two pragmas, the store is tuned in code, and a change to the schema or to the
// opening must keep these in mind:
//  - a store on disk runs with synchronous = NORMAL in WAL mode and maps up to 256 MiB of the file for reads
//    (history_open);
//  - the full-text index keeps its leaf size at half a page (kIndexLeafBytes in search.cpp, in the index's own
//    config table, written by history_migrate when it differs);
//  - the full-text index is defined by ORVEK_HISTORY_INDEX_COLUMNS (search.hpp); a store whose index was made
//    with another definition has it made again and filled from the utterances once, when it is opened
//    (carry_index_over in search.cpp);
//  - Connection::execute keeps each statement text compiled for reuse, so a schema change on an open
//    connection must go through SQLite's own re-preparing (it does, for statements prepared with _v2);
//  - searches read through a second, read-only connection, and the WAL is copied into the database by a
//    third connection on a thread of its own (no automatic checkpoint on commit); both exist only for a store
//    on disk in WAL mode, and the in-memory store does all of it on its one connection;
//  - a deletion merges the index and truncates the WAL afterwards so that deleted text does not linger.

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

CREATE VIRTUAL TABLE IF NOT EXISTS utterances_fts USING fts5()sql" ORVEK_HISTORY_INDEX_COLUMNS R"sql();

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

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;
constexpr std::int64_t kMmapBytes = std::int64_t{256} << 20;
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

Result<api::TranscriptLine> read_transcript_line(const Statement& s) {
  api::TranscriptLine line;
  TRY_ASSIGN(line.channel, s.text(0));
  TRY_ASSIGN(line.text, s.text(1));
  TRY_ASSIGN(line.t_start_ms, s.integer(2));
  TRY_ASSIGN(line.t_end_ms, s.integer(3));
  return line;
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
      : connection_(std::move(connection)),
        hold_writes_(std::move(hold_writes)),
        thread_(livecore::guarded("wal checkpoint", [this] { run(); })) {}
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
    if (pages >= kWalCheckpointPages) {
      (void)livecore::run_guarded("wal hook", [&] { static_cast<WalCheckpointer*>(self)->request(); });
    }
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
      guard_.pass([&] { copy_wal(); });
      lock.lock();
    }
  }

  void copy_wal() {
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
  livecore::LoopGuard guard_{"wal checkpoint"};  // a copy that throws is logged, and the next one runs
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
  update_index(connection);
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
