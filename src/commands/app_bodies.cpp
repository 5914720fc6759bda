// Adapters from the command table to the shell's bodies: each reads its arguments by position and hands them on.

#include "src/app/command_bodies.hpp"
#include "src/app/session.hpp"
#include "src/commands/bodies.hpp"
#include "src/shell/shell.hpp"

namespace orvek::commands::bodies {

namespace {

// The state every body here needs; a call made before start-up has ended is refused.
#define ORVEK_NEED_STATE(call)                                                            \
  if (!(call).state) return livecore::fail(std::string(kStateNotReady));                 \
  app::AppState& state = *(call).state

// Hands the error on whole, where `refusal` would rebuild it from its message alone; a success has
// no value to carry and becomes the null answer.
Outcome from(livecore::Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return answer_null();
}

// The null answer on success is only a marker: callers test the outcome, go on when it holds, and
// return it unchanged when it is the refusal.
Outcome need_models(const Call& call) {
  if (!call.env.models) return livecore::fail(std::string(kStateNotReady));
  return answer_null();
}

}  // namespace

// The macro has to come first, because it leaves with the refusal and also declares the `state`
// that the following line uses. The other bodies that open with it depend on the same order.
Outcome get_settings(const Call& call, const Args&) {
  ORVEK_NEED_STATE(call);
  return answer_json(app::get_settings(state));
}

Outcome set_settings(const Call& call, const Args& args) {
  ORVEK_NEED_STATE(call);
  return from(app::set_settings(call.env.app, state, args.settings(0)));
}

// Answers with the features that app::set_feature hands back, not with null; they may be
// dereferenced only after the failure check.
Outcome set_feature(const Call& call, const Args& args) {
  ORVEK_NEED_STATE(call);
  auto features = app::set_feature(call.env.app, state, args.text(0), args.boolean(1));
  if (!features) return std::unexpected(features.error());
  return answer_json(features->serialize());
}

Outcome set_stealth(const Call& call, const Args& args) {
  ORVEK_NEED_STATE(call);
  return from(app::set_stealth(call.env.app, state, args.boolean(0)));
}

// Works on the calling window alone, so it needs no state and is not refused before start-up.
Outcome overlay_set_regions(const Call& call, const Args& args) {
  app::overlay_set_regions(call.window, args.rects(0));
  return answer_null();
}

Outcome save_overlay_bounds(const Call& call, const Args&) {
  ORVEK_NEED_STATE(call);
  return from(app::save_overlay_bounds(call.env.app, state, call.window));
}

Outcome reset_overlay_layout(const Call& call, const Args&) {
  ORVEK_NEED_STATE(call);
  return from(app::reset_overlay_layout(call.env.app, state));
}

// Only the app handle is needed, so there is no state check; a refusal can come from the routine
// itself.
Outcome set_overlay_interactive(const Call& call, const Args& args) {
  return from(app::set_overlay_interactive(call.env.app, args.boolean(0)));
}

// Without a state the answer is idle, not a refusal. answer_json takes finished JSON text, so the
// literal carries its own quotes, which json::dump adds in the other case.
Outcome engine_state(const Call& call, const Args&) {
  if (!call.state) return answer_json("\"idle\"");
  return answer_json(json::dump(json::Json(app::engine_state(*call.state))));
}

Outcome stt_status(const Call& call, const Args&) {
  ORVEK_NEED_STATE(call);
  return answer_json(app::stt_status(state));
}

// The models come from the call's environment and not from the state, so this can answer while the
// state is still missing.
Outcome models_status(const Call& call, const Args&) {
  if (auto ready = need_models(call); !ready) return ready;
  return answer_json(app::models_status(*call.env.models));
}

// Needs the state and the models. Both checks refuse with the same text and run before anything is
// deleted.
Outcome models_delete(const Call& call, const Args& args) {
  ORVEK_NEED_STATE(call);
  if (auto ready = need_models(call); !ready) return ready;
  return from(app::models_delete(state, *call.env.models, args.text(0)));
}

Outcome models_download(const Call& call, const Args& args) {
  if (auto ready = need_models(call); !ready) return ready;
  return from(call.env.models->start_model_download(args.text(0)));
}

// The fixed answer is reached only when the start succeeded; a failure goes to the page instead.
Outcome audio_test_start(const Call& call, const Args&) {
  ORVEK_NEED_STATE(call);
  if (auto r = app::audio_test_start(call.env.app, state); !r) return std::unexpected(r.error());
  return answer_json(R"({"started":true})");
}

Outcome open_permission_settings(const Call&, const Args& args) {
  return from(app::open_permission_settings(args.text(0)));
}

Outcome auth_logout(const Call& call, const Args&) {
  ORVEK_NEED_STATE(call);
  app::auth_logout(call.env.app, state);
  return answer_null();
}

// The one body here that ends in no_answer(), not in a null or JSON answer.
Outcome restart_app(const Call& call, const Args&) {
  call.env.app->shell().restart();
  return no_answer();
}

Outcome open_external(const Call&, const Args& args) { return from(app::open_external(args.text(0))); }

// Without a state the report is dropped and the page still gets null, so a failure during start-up
// does not cause a second one here.
Outcome report_error(const Call& call, const Args& args) {
  if (call.state) app::report_error(*call.state, args.text(0), args.opt_text(1), args.opt_text(2), args.opt_json(3));
  return answer_null();
}

Outcome track_upgrade_clicked(const Call& call, const Args& args) {
  if (call.state) app::track_upgrade_clicked(*call.state, args.text(0));
  return answer_null();
}

// ---- session control

Outcome regenerate(const Call& call, const Args& args) {
  // Null tells the page only that the request was handed on; no result of the routine is looked
  // at.
  ORVEK_NEED_STATE(call);
  app::regenerate(state, args.text(0), args.text(1));
  return answer_null();
}

Outcome stop_session(const Call& call, const Args&) {
  ORVEK_NEED_STATE(call);
  app::stop_session(call.env.app, state);
  return answer_null();
}

Outcome pause_session(const Call& call, const Args&) {
  ORVEK_NEED_STATE(call);
  app::pause_session(call.env.app, state);
  return answer_null();
}

Outcome resume_session(const Call& call, const Args&) {
  ORVEK_NEED_STATE(call);
  app::resume_session(call.env.app, state);
  return answer_null();
}

// An absent text is passed on as std::nullopt, which keeps it distinct from an empty one.
Outcome request_suggestion(const Call& call, const Args& args) {
  ORVEK_NEED_STATE(call);
  app::request_suggestion(state, args.opt_text(0));
  return answer_null();
}

// Unlike the other session controls here, this one can still fail after the state check, since its
// result goes through `from`. Only the second text may be absent.
Outcome set_session_languages(const Call& call, const Args& args) {
  ORVEK_NEED_STATE(call);
  return from(app::set_session_languages(state, args.text(0), args.opt_text(1)));
}

}  // namespace orvek::commands::bodies
