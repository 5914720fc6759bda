// The writes a running meeting makes as the service's events come in, and its end.

#include "src/history/history.hpp"

namespace orvek::history {

namespace {

// The subquery gives a new utterance the next place in its own meeting: 1 when there are no rows,
// since COALESCE turns the NULL maximum into 0, and 3 after places 1 and 2. A repeat of the same
// utterance takes the conflict branch, which leaves ord and translation out, so a corrected text
// keeps its place and the translation it already has.
constexpr std::string_view kUtteranceUpsert =
    "INSERT INTO utterances(meeting_id, utterance_id, ord, channel, t_start_ms, t_end_ms, original, speaker)\n"
    "             VALUES(?1, ?2, (SELECT COALESCE(MAX(ord), 0) + 1 FROM utterances WHERE meeting_id = ?1), ?3, ?4, "
    "?5, ?6, ?7)\n"
    "             ON CONFLICT(meeting_id, utterance_id) DO UPDATE SET\n"
    "                 channel = excluded.channel, t_start_ms = excluded.t_start_ms,\n"
    "                 t_end_ms = excluded.t_end_ms, original = excluded.original,\n"
    "                 speaker = excluded.speaker";
// Works in either order with the utterance upsert: a translation that comes first makes the row
// and takes the place in the meeting, and the original fills in its own columns later without
// touching the translation.
constexpr std::string_view kTranslationUpsert =
    "INSERT INTO utterances(meeting_id, utterance_id, ord, translation)\n"
    "             VALUES(?1, ?2, (SELECT COALESCE(MAX(ord), 0) + 1 FROM utterances WHERE meeting_id = ?1), ?3)\n"
    "             ON CONFLICT(meeting_id, utterance_id) DO UPDATE SET translation = excluded.translation";
constexpr std::string_view kUtteranceRowLookup =
    "SELECT id FROM utterances WHERE meeting_id = ?1 AND utterance_id = ?2";
// The utterance_id bound here is the row's integer id in utterances, not the service's text id.
// There is no conflict clause for repeats of the same suggestion.
constexpr std::string_view kSuggestionInsert =
    "INSERT INTO suggestions(meeting_id, utterance_id, text_target, text_native)\n"
    "             VALUES(?1, ?2, ?3, ?4)";
// The other rows keep their ord. With places 1, 2 and 3, deleting 2 makes the next utterance 4,
// while deleting 3 makes it 3 again.
constexpr std::string_view kUtteranceDelete = "DELETE FROM utterances WHERE meeting_id = ?1 AND utterance_id = ?2";
// The duration only grows: with 120 stored, ending with 90 keeps 120 and ending with 150 stores
// 150. The end time is overwritten either way.
constexpr std::string_view kMeetingEndUpdate =
    "UPDATE meetings SET ended_at = ?2, duration_sec = MAX(duration_sec, ?3) WHERE id = ?1";

// Drops the count of changed rows, so an update or delete that finds no row is a success for the
// callers.
Result<void> execute(History& history, std::string_view sql, std::initializer_list<Param> params) {
  auto r = history.with_connection([&](Connection& c) { return c.execute(sql, params); });
  if (!r) return std::unexpected(r.error());
  return {};
}

// The local row id of the meeting's utterance, if it is stored.
Result<std::optional<std::int64_t>> utterance_row(Connection& c, std::string_view meeting_id,
                                                  std::string_view utterance_id) {
  auto stmt = c.prepare_cached(std::string(kUtteranceRowLookup));
  if (!stmt) return std::unexpected(stmt.error());
  auto* st = *stmt;
  if (auto b = st->bind_all({meeting_id, utterance_id}); !b) return std::unexpected(b.error());
  auto has = st->step();
  // The statement belongs to the connection's cache and outlives this call, so it is reset on each
  // path after the step; left on a row, it would hold its read open.
  if (!has || !*has) {
    st->reset();
    if (!has) return std::unexpected(has.error());
    // An utterance that is not stored is a successful, empty result, which the caller can tell
    // from a failed read.
    return std::optional<std::int64_t>();
  }
  // The id is read before the reset, since the row's columns are gone after it.
  auto id = st->integer(0);
  st->reset();
  if (!id) return std::unexpected(id.error());
  return std::optional<std::int64_t>(*id);
}

}  // namespace

Result<void> history_record_utterance(History& history, std::string_view meeting_id, std::string_view utterance_id,
                                      std::string_view channel, std::int64_t t_start_ms, std::int64_t t_end_ms,
                                      std::string_view original, std::string_view speaker) {
  return execute(history, kUtteranceUpsert,
                 {meeting_id, utterance_id, channel, t_start_ms, t_end_ms, original, speaker});
}

Result<void> history_record_translation(History& history, std::string_view meeting_id,
                                        std::string_view utterance_id, std::string_view translation) {
  return execute(history, kTranslationUpsert, {meeting_id, utterance_id, translation});
}

// The lookup and the insert run in one with_connection call, on the same connection. A suggestion
// is stored even when its utterance is unknown: with an empty id, or one that has no row, it is
// linked to NULL.
Result<void> history_record_suggestion(History& history, std::string_view meeting_id, std::string_view utterance_id,
                                       std::string_view text_target, std::string_view text_native) {
  return history.with_connection([&](Connection& c) -> Result<void> {
    std::optional<std::int64_t> row;
    if (!utterance_id.empty()) {
      auto found = utterance_row(c, meeting_id, utterance_id);
      if (!found) return std::unexpected(found.error());
      row = *found;
    }
    const Param row_param = row ? Param(*row) : Param(nullptr);
    auto ins = c.execute(kSuggestionInsert, {meeting_id, row_param, text_target, text_native});
    if (!ins) return std::unexpected(ins.error());
    return {};
  });
}

Result<void> history_forget_utterance(History& history, std::string_view meeting_id, std::string_view utterance_id) {
  return execute(history, kUtteranceDelete, {meeting_id, utterance_id});
}

Result<void> history_end_meeting(History& history, std::string_view meeting_id, std::int64_t duration_sec) {
  // The pending suggestions go first, so they are dropped even when the update below fails.
  history.with_pending([](PendingSuggestions& pending) noexcept { pending.clear(); });
  // Kept in a named string because the parameter below is only a view of it.
  const std::string ended_at = local_time_now(history.clock());
  return execute(history, kMeetingEndUpdate, {meeting_id, std::string_view(ended_at), duration_sec});
}

}  // namespace orvek::history
