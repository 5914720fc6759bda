#pragma once
// The meeting history: one SQLite database (history.db, or an in-memory fallback) with an FTS5 index over
// the utterance texts, the records the history screen reads, and the operations on them.
//
// `History` is shared by reference counting. Its connection sits behind one lock that every operation holds
// for its whole duration; the pending-suggestion map sits behind a second lock, and no operation holds both.
// A store on disk also has a read-only connection of its own for searches, behind a third lock: in WAL mode
// it reads beside the writer, so however long a search takes, the writes of a running meeting never wait
// for it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "livecore/error.hpp"
#include "src/api/records.hpp"
#include "src/history/local_time.hpp"
#include "src/history/sqlite.hpp"

namespace orvek::history {

inline constexpr std::string_view kLogTarget = "orvek_desktop_lib::history";

// What the service has streamed so far for one suggestion that is not done yet.
struct PendingSuggestion {
  std::string text_target;
  std::string text_native;
  std::string utterance_id;  // the service's utterance id the suggestion answers; empty when none
};

// A string hash with a random seed per map.
struct SeededHash {
  SeededHash();
  std::size_t operator()(std::string_view key) const noexcept;
  std::uint64_t seed;
};

using PendingSuggestions = std::unordered_map<std::string, PendingSuggestion, SeededHash>;

class History {
 public:
  History(Connection connection, std::shared_ptr<const WallClock> clock);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Runs f(Connection&) under the connection lock and returns its result.
  template <class F>
  decltype(auto) with_connection(F&& f) {
    std::lock_guard lock(connection_mutex_);
    return std::forward<F>(f)(connection_);
  }

  // Runs f(Connection&) on the connection searches read through, and returns its result: the read-only
  // connection under its own lock when the store has one, else the connection under the connection lock.
  template <class F>
  decltype(auto) with_reader(F&& f) {
    if (!reader_.is_open()) return with_connection(std::forward<F>(f));
    std::lock_guard lock(reader_mutex_);
    return std::forward<F>(f)(reader_);
  }

  // Gives the store its read-only connection for searches; only before the history is shared.
  void attach_reader(Connection reader) { reader_ = std::move(reader); }
  [[nodiscard]] bool has_reader() const { return reader_.is_open(); }

  // Copies the WAL into the database on a thread of its own with the given connection, each time the
  // writes have added enough to it, so that no write waits for the copy and its flush to disk. Only before
  // the history is shared; the connection must be to the same file, in WAL mode.
  void attach_checkpointer(Connection connection);

  // Runs f() while no search reads and no background copy of the WAL runs; for the WAL checkpoint that must
  // find nobody else in the WAL.
  void without_readers(const std::function<void()>& f);

  // Called by every search once its read has begun, before it returns; tests use it to act while a search
  // holds its read. Set it only while no search runs.
  void set_search_hook(std::function<void()> hook) { search_hook_ = std::move(hook); }
  void run_search_hook() const {
    if (search_hook_) search_hook_();
  }

  // Runs f(PendingSuggestions&) under the pending-suggestion lock and returns its result.
  template <class F>
  decltype(auto) with_pending(F&& f) {
    std::lock_guard lock(pending_mutex_);
    return std::forward<F>(f)(pending_);
  }

  [[nodiscard]] const WallClock& clock() const { return *clock_; }

 private:
  std::mutex connection_mutex_;
  Connection connection_;
  std::mutex pending_mutex_;
  PendingSuggestions pending_;
  std::shared_ptr<const WallClock> clock_;
  // Declared after the connection, so they close first.
  std::mutex reader_mutex_;
  Connection reader_;
  std::function<void()> search_hook_;
  std::unique_ptr<class WalCheckpointer> checkpointer_;
};

// ---- records ----

struct MeetingLangs {
  std::string source;  // empty: detected automatically
  std::string target;
};

struct MeetingItem {
  std::string id;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::int64_t duration_sec = 0;
  MeetingLangs langs;
  std::string preset_name;
  std::string summary;
  std::string first_line;
};

struct UtteranceRow {
  std::int64_t id = 0;
  std::int64_t ord = 0;
  std::string channel;
  std::int64_t t_start_ms = 0;
  std::int64_t t_end_ms = 0;
  std::string original;
  std::string translation;
  std::string speaker;
  std::string speaker_name;
};

struct SuggestionRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> utterance_id;
  std::string text_target;
  std::string text_native;
  bool accepted = false;
};

// One meeting in full: its list item, then every utterance in order and every suggestion by id.
struct MeetingDetail {
  MeetingItem meeting;
  std::vector<UtteranceRow> utterances;
  std::vector<SuggestionRow> suggestions;
};

struct SearchHit {
  std::string meeting_id;
  std::string started_at;
  std::int64_t utterance_id = 0;  // the local row id
  std::string channel;
  std::int64_t t_start_ms = 0;
  std::string original;
  std::string translation;
};

// ---- opening ----

// The schema run at every open; every object is created only when missing.
extern const char* const history_schema;

// Opens or creates the store at path (creating missing folders), in WAL mode. Errors: "mkdir {dir}",
// "open {path}", "history schema", "history migrations", each over the underlying error.
Result<std::shared_ptr<History>> history_open(const std::filesystem::path& path,
                                              std::shared_ptr<const WallClock> clock = system_wall_clock());
// An empty store in memory with the same schema.
Result<std::shared_ptr<History>> history_open_in_memory(std::shared_ptr<const WallClock> clock = system_wall_clock());
// Runs the schema and the column migrations on an open connection and wraps it.
Result<std::shared_ptr<History>> history_migrate(Connection connection,
                                                 std::shared_ptr<const WallClock> clock = system_wall_clock());

// ---- operations ----

// Clears the pending suggestions, then inserts the meeting row with the current local time as its start, or,
// when it exists, replaces only its languages and preset name.
Result<void> history_begin_meeting(History& history, std::string_view meeting_id, std::string_view source_lang,
                                   std::string_view target_lang, std::string_view preset_name);
Result<void> history_set_summary(History& history, std::string_view meeting_id, std::string_view summary);
// Stores the trimmed name for the meeting's speaker label; an empty trimmed name removes it.
Result<void> history_set_speaker_name(History& history, std::string_view meeting_id, std::string_view speaker,
                                      std::string_view name);
Result<void> history_set_suggestion_accepted(History& history, std::int64_t suggestion_id, bool accepted);
// Deletes the meeting with its rows and scrubs the deleted text from the index and the WAL.
Result<void> history_delete_meeting(History& history, std::string_view meeting_id);
// Deletes every meeting, scrubs and compacts the file; a failed compaction is only logged.
Result<void> history_clear_all(History& history);

// ---- the records of a running meeting ----
// `utterance_id` is the service's id of an utterance, unique within its meeting; a new utterance takes the next
// order number of the meeting.

// Inserts the utterance, or replaces its channel, times, original and speaker (its translation stays).
Result<void> history_record_utterance(History& history, std::string_view meeting_id, std::string_view utterance_id,
                                      std::string_view channel, std::int64_t t_start_ms, std::int64_t t_end_ms,
                                      std::string_view original, std::string_view speaker);
// Sets the utterance's translation, inserting the utterance when its original has not come yet.
Result<void> history_record_translation(History& history, std::string_view meeting_id,
                                        std::string_view utterance_id, std::string_view translation);
// Inserts a finished suggestion, linked to the row of the utterance it answers when that row exists (an empty
// `utterance_id`, or one not stored, leaves it unlinked).
Result<void> history_record_suggestion(History& history, std::string_view meeting_id, std::string_view utterance_id,
                                       std::string_view text_target, std::string_view text_native);
// Removes the utterance (the service withdrew it); an unknown one is no error.
Result<void> history_forget_utterance(History& history, std::string_view meeting_id, std::string_view utterance_id);
// Clears the pending suggestions and stamps the meeting's end with the current local time; its duration becomes
// `duration_sec` unless a longer one is stored.
Result<void> history_end_meeting(History& history, std::string_view meeting_id, std::int64_t duration_sec);

// Newest first (start time text descending, later insert first on ties); with a cursor, only meetings that
// started strictly before it. Limit: 50 when none, at least 1, at most 500.
Result<std::vector<MeetingItem>> history_list_page(History& history, std::optional<std::uint32_t> limit,
                                                   std::optional<std::string> cursor);
Result<std::optional<MeetingDetail>> history_meeting_detail(History& history, std::string_view meeting_id);
// Utterances whose original or translation holds every word of the query as a word prefix. Limit: 100 when
// none, at least 1, at most 500. A query without words gives an empty list and leaves the database alone.
Result<std::vector<SearchHit>> history_search_fts(History& history, std::string_view query,
                                                  std::optional<std::uint32_t> limit);
// The meeting's utterances with a non-empty original, in order.
Result<std::vector<api::TranscriptLine>> history_transcript_lines(History& history, std::string_view meeting_id);

// The preview line of a meeting: the first non-blank summary line without its leading '#', '*', '-' and
// spaces; else the meeting's first non-empty original; else empty. Expects the connection lock to be held.
Result<std::string> history_first_line(Connection& connection, std::string_view summary, std::string_view meeting_id);

// ---- the end of the program ----

// Copies the WAL into the database file and empties it, holding the writes, the searches and the background
// copy off meanwhile, so that the file alone holds every meeting: the program ends without closing the store.
// The store stays usable; a failure is logged.
void history_checkpoint(History& history);

// ---- export ----

// The meeting as plain text (format exactly "txt") or Markdown (any other format). Fails with
// "meeting not found" for an unknown id.
Result<std::string> history_export_text(History& history, std::string_view meeting_id, std::string_view format,
                                        bool include_translation);

}  // namespace orvek::history
