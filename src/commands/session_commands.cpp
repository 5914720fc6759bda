// The meeting from the page: start, stop, pause and resume, the engine's status, the languages of the running
// session and the suggestions asked for by hand. Start and the stops are the session control's own routines
// (src/core/session.hpp), which the tray, the call detection and the watchdogs share.

#include "src/core/session.hpp"
#include "src/commands/bodies.hpp"

namespace orvek::commands::bodies {

namespace {

// "shorter" → 1, "longer" → 2, anything else → 3: the engine's regeneration modes.
std::int32_t regenerate_mode(std::string_view mode) {
  if (mode == "shorter") return 1;
  if (mode == "longer") return 2;
  return 3;
}

}  // namespace

Outcome start_session(const Call& call, const Args& args) {
  if (!call.state) return state_not_ready();
  // An empty source language is passed on as it is; only an absent or null one means "detect".
  auto started = app::begin_session(call.env.app, *call.state, args.text("targetLang"), args.opt_text("sourceLang"),
                                    args.opt_text("presetId"));
  if (!started) return refusal(started.error());
  return answer_null();
}

Outcome stop_session(const Call& call, const Args&) {
  if (!call.state) return answer_null();  // nothing runs yet
  app::stop_session(call.env.app, *call.state);
  return answer_null();
}

Outcome pause_session(const Call& call, const Args&) {
  if (!call.state) return answer_null();  // nothing runs yet
  app::pause_session(call.env.app, *call.state);
  return answer_null();
}

Outcome resume_session(const Call& call, const Args&) {
  if (!call.state) return answer_null();  // nothing runs yet
  app::resume_session(call.env.app, *call.state);
  return answer_null();
}

Outcome engine_state(const Call& call, const Args&) {
  if (!call.state) return answer_json("\"idle\"");
  auto& state = *call.state;
  const bool session = state.engine && state.engine->is_running();
  const std::string status =
      session && state.paused.get() ? std::string("paused") : std::string(app::status_name(state.status.get()));
  return answer_json(json::dump(json::Json(status)));
}

Outcome set_session_languages(const Call& call, const Args& args) {
  if (!call.state) return state_not_ready();
  auto& engine = *call.state->engine;
  if (!engine.is_running()) return livecore::fail(std::string(app::kNoSessionRunning));
  std::optional<std::string> source = args.opt_text("sourceLang");
  if (source && source->empty()) source.reset();
  engine.set_languages(std::move(source), args.text("targetLang"));
  return answer_null();
}

Outcome regenerate(const Call& call, const Args& args) {
  if (!call.state) return answer_null();  // no session to ask
  call.state->engine->regenerate(args.text("id"), regenerate_mode(args.text("mode")));
  return answer_null();
}

Outcome request_suggestion(const Call& call, const Args& args) {
  if (!call.state) return answer_null();  // no session to ask
  app::request_suggestion(*call.state, args.opt_text("hint"));
  return answer_null();
}

}  // namespace orvek::commands::bodies
