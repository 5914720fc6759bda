// The history screen's commands: thin adapters over the meeting history store.

#include "src/commands/bodies.hpp"
#include "src/commands/records.hpp"
#include "src/history/history.hpp"

namespace orvek::commands::bodies {

namespace {

// Expands to a return and a declaration, so it fits only in a function that returns Outcome, as a
// statement of its own and once in a scope. After it the body can use `store`, a reference into
// the state that `call` keeps alive.
#define ORVEK_NEED_HISTORY(call)                                  \
  if (!(call).state || !(call).state->history) return state_not_ready(); \
  history::History& store = *(call).state->history

// Turns a result without a value into an answer: `null` on success, else the store's error as the
// refusal.
Outcome done(const livecore::Result<void>& r) {
  if (!r) return refusal(r.error());
  return answer_null();
}

}  // namespace

Outcome history_list(const Call& call, const Args& args) {
  ORVEK_NEED_HISTORY(call);
  // Left-out arguments reach the store as empty optionals; no default is chosen here.
  auto items = history::history_list_page(store, args.opt_unsigned32("limit"), args.opt_text("cursor"));
  if (!items) return refusal(items.error());
  return answer_json(records::meeting_items_json(*items));
}

Outcome history_get(const Call& call, const Args& args) {
  ORVEK_NEED_HISTORY(call);
  auto detail = history::history_meeting_detail(store, args.text("id"));
  if (!detail) return refusal(detail.error());
  // Two layers are tested in turn: the outer one is a failed read, refused above, and the inner
  // one a read that found no meeting, which is answered with `null` and is no error.
  if (!*detail) return answer_null();
  return answer_json(json::dump(records::meeting_detail(**detail)));
}

Outcome history_search(const Call& call, const Args& args) {
  ORVEK_NEED_HISTORY(call);
  auto hits = history::history_search_fts(store, args.text("q"), args.opt_unsigned32("limit"));
  if (!hits) return refusal(hits.error());
  return answer_json(records::search_hits_json(*hits));
}

Outcome history_delete(const Call& call, const Args& args) {
  ORVEK_NEED_HISTORY(call);
  return done(history::history_delete_meeting(store, args.text("id")));
}

Outcome history_clear(const Call& call, const Args&) {
  ORVEK_NEED_HISTORY(call);
  return done(history::history_clear_all(store));
}

Outcome history_name_speaker(const Call& call, const Args& args) {
  ORVEK_NEED_HISTORY(call);
  return done(
      history::history_set_speaker_name(store, args.text("meetingId"), args.text("speaker"), args.text("name")));
}

Outcome history_export(const Call& call, const Args& args) {
  ORVEK_NEED_HISTORY(call);
  // A missing `translation` counts as true.
  auto text = history::history_export_text(store, args.text("id"), args.text("format"),
                                           args.opt_boolean("translation").value_or(true));
  if (!text) return refusal(text.error());
  // An answer has to be JSON text, so the export is dumped as a JSON string. A line break in it
  // becomes \n and a quote mark becomes \".
  return answer_json(json::dump(json::Json(std::move(*text))));
}

Outcome history_set_accepted(const Call& call, const Args& args) {
  ORVEK_NEED_HISTORY(call);
  const bool accepted = args.boolean("accepted");
  // The store is written first: when that fails, the refusal leaves before the counter is touched.
  if (auto r = history::history_set_suggestion_accepted(store, args.integer("id"), accepted); !r) {
    return refusal(r.error());
  }
  // Every acceptance counts for the meeting in progress, whichever meeting the suggestion belongs to.
  if (accepted) {
    // With no meeting in progress nothing is counted. Taking an acceptance back does not lower the
    // count, because this step runs only for `accepted` true.
    call.state->meeting.with([](std::optional<app::ActiveMeeting>& m) {
      if (m) ++m->suggestions_accepted;
    });
  }
  return answer_null();
}

}  // namespace orvek::commands::bodies
