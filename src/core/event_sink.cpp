/*
 * Handles each engine event on the thread that delivers it: `on_event` holds the application for
 * the duration of the call and passes the event to its handler. Handlers change shared state under
 * short locks, write history next and emit the page's JSON at the end. History writes for the
 * running meeting go through `recorded_meeting_id`, which checks the recording setting and creates
 * the meeting's row on demand; failures go to `report_history_unsaved`. A fatal error, a lost
 * microphone and a stop nobody here asked for all lead to `stop_ended_session`. The two watches
 * have a mutex each, and the two are not held together.
 */
#include "src/core/event_sink.hpp"

#include <array>
#include <cmath>
#include <set>
#include <thread>
#include <type_traits>

#include "livecore/guard.hpp"
#include "livecore/log.hpp"
#include "src/core/payloads.hpp"
#include "src/core/session.hpp"
#include "src/encoding/text.hpp"
#include "src/telemetry/events.hpp"

namespace orvek::app {

namespace log = livecore::log;
using livecore::SessionState;

namespace {

// Being listed here is not enough to end a session: `on_error` also requires the error to be not
// retryable.
constexpr std::array<std::string_view, 8> kFatalCodes = {
    "audio_lost",       "meeting_ended",     "quota_exceeded",    "hello_expected",
    "meeting_mismatch", "byok_key_required", "permission_denied", "session_unauthorized"};

// One flag per thread, so a requested stop on one thread does not hide a "stopped" state delivered
// on another.
thread_local bool t_requested_stop = false;

// A failed emit is logged and dropped, so the handler that called it carries on as if the page had
// received the event.
void emit_or_warn(const App& app, std::string_view event, std::string payload) {
  auto r = app->emit(event, std::move(payload));
  if (!r) log::warn(kLogTarget, "emit failed", {{"error", r.error().chain()}});
}

// Read from the settings at each call, so a change made during a meeting applies from the next
// event on.
bool recording_on(AppState& state) {
  return state.settings.with([](const settings::Settings& s) { return s.features.recording; });
}

// While the history lives in memory, a meeting is told so once it shows as started: at its "listening", or at
// its first line when the meeting was handed over only after that.
void tell_if_history_in_memory(const App& app, AppState& state) {
  // `history_in_memory` holds the reason as text, which becomes the cause shown to the user.
  if (!state.history_in_memory || !recording_on(state)) return;
  // The id is copied out so that the meeting lock is free again before the report takes other
  // locks and emits.
  const auto meeting_id =
      state.meeting.with([](const std::optional<ActiveMeeting>& m) { return m ? m->meeting_id : std::string(); });
  if (!meeting_id.empty()) report_history_unsaved(app, state, meeting_id, *state.history_in_memory);
}

// With recording on and a meeting active: the meeting id once its history row exists. A row that cannot be
// written is told to the user.
std::optional<std::string> recorded_meeting_id(const App& app, AppState& state) {
  if (!recording_on(state)) return std::nullopt;
  tell_if_history_in_memory(app, state);
  // Filled in under the meeting lock but reported after it is released. With no history open at
  // all, `ensure_meeting_row` returns false and leaves this empty, so nothing is reported from
  // here.
  std::optional<livecore::Error> failure;
  std::string meeting_id;
  auto recorded = state.meeting.with([&](std::optional<ActiveMeeting>& m) -> std::optional<std::string> {
    if (!m) return std::nullopt;
    // Kept outside the result because a failed row returns nothing, yet the report still needs to
    // name the meeting.
    meeting_id = m->meeting_id;
    if (!ensure_meeting_row(state, *m, &failure)) return std::nullopt;
    return m->meeting_id;
  });
  if (failure) report_history_unsaved(app, state, meeting_id, failure->chain());
  return recorded;
}

void history_failed(const App& app, AppState& state, std::string_view meeting_id, const livecore::Error& e) {
  log::warn(kLogTarget, "history write failed", {{"error", e.chain()}});
  report_history_unsaved(app, state, meeting_id, e.chain());
}

// Holds values above the signed range at INT64_MAX: 9223372036854775808 becomes
// 9223372036854775807 instead of turning negative.
std::int64_t as_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

}  // namespace

// The earlier value is saved so that scopes can nest: leaving an inner one restores true, and only
// leaving the outermost one restores false.
RequestedStop::RequestedStop() : previous_(t_requested_stop) { t_requested_stop = true; }
RequestedStop::~RequestedStop() { t_requested_stop = previous_; }
bool RequestedStop::active() { return t_requested_stop; }

bool is_fatal_error_code(std::string_view code) {
  for (auto c : kFatalCodes) {
    if (c == code) return true;
  }
  return false;
}

std::string_view channel_name(std::uint32_t service_channel) { return service_channel == 2 ? "mic" : "speaker"; }

std::size_t engine_channel(std::uint32_t service_channel) { return service_channel == 2 ? kMicIndex : kSpeakerIndex; }

// Any other text, such as "error:audio_lost", gives no title, and `set_tray_status` passes that
// absence on to the shell.
std::optional<std::string> tray_title_for(std::string_view status_text) {
  if (status_text == "paused") return std::string("‖ Orvek");
  if (status_text == "listening") return std::string("● Orvek");
  if (status_text == "connecting" || status_text == "reconnecting") return std::string("… Orvek");
  return std::nullopt;
}

std::uint32_t round_elapsed_ms(double elapsed_ms) {
  // NaN must be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(elapsed_ms)) return 0;
  const double r = std::round(elapsed_ms);
  if (r <= 0.0) return 0;
  // The limits are compared as doubles before the cast, since casting an out-of-range double is
  // undefined. So 2.5 gives 3, 0.4 and -7 give 0, and 5000000000 gives 4294967295.
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

bool ensure_meeting_row(AppState& state, ActiveMeeting& meeting, std::optional<livecore::Error>* failure) {
  // The flag makes repeated calls cheap. It is set only after a successful write, so a failed row
  // is tried again at the next event that needs it.
  if (meeting.recorded) return true;
  if (!state.history) return false;
  // "auto" is not a language, so the row gets an empty source language in its place.
  const std::string source = meeting.source_lang == "auto" ? std::string() : meeting.source_lang;
  auto r = history::history_begin_meeting(*state.history, meeting.meeting_id, source, meeting.target_lang,
                                          meeting.preset_name);
  if (!r) {
    log::warn(kLogTarget, "history: meeting not recorded", {{"error", r.error().chain()}});
    if (failure != nullptr) *failure = r.error();
    return false;
  }
  meeting.recorded = true;
  return true;
}

// ---------------- shared operations ----------------

livecore::Result<void> report_session_error(const App& app, const ErrorPayload& error) {
  // Without a state there is nowhere to remember the error, but the page is still told.
  if (auto state = app->state()) {
    // Only the time and a code go into the recent errors; the message is left out. A code that
    // `machine_token` gives no result for is kept as "unknown".
    RecentError entry{utc_seconds_text(std::chrono::system_clock::now()),
                      telemetry::machine_token(error.code).value_or("unknown")};
    state->recent_errors.with([&](std::deque<RecentError>& q) { push_recent_error(q, std::move(entry)); });
  }
  return app->emit("error", error_payload(error.code, error.message, error.retryable));
}

void report_history_unsaved(const App& app, AppState& state, std::string_view meeting_id, std::string_view cause) {
  // The check and the update share one lock, so two threads failing for the same meeting cannot
  // both report it. Only the latest id is remembered, and it is stored before the emit, so an emit
  // that fails is not repeated.
  const bool told = state.history_told_for.with([&](std::string& last) {
    if (last == meeting_id) return true;
    last = std::string(meeting_id);
    return false;
  });
  if (told) return;
  const std::string message = "Meetings are not being saved: " + encoding::text::quote(cause);
  if (auto r = report_session_error(app, ErrorPayload{std::string(kHistoryUnavailableCode), message, false}); !r) {
    log::warn(kLogTarget, "emit failed", {{"error", r.error().chain()}});
  }
}

void set_tray_status(const App& app, std::string_view status_text) {
  // Stored before the emit, so code that reacts to the "state" event already finds the new text
  // here.
  if (auto state = app->state()) state->shown_status.set(std::string(status_text));
  (void)app->emit("state", state_payload(status_text));
  (void)app->shell().set_tray_title(tray_title_for(status_text));
}

void forget_utterance(const App& app, std::string_view utterance_id) {
  auto state = app->state();
  if (!state || !state->history) return;
  // This goes through the same path as a write, so it may create the meeting's row even when there
  // is no utterance to delete.
  auto meeting_id = recorded_meeting_id(app, *state);
  if (!meeting_id) return;
  auto r = history::history_forget_utterance(*state->history, *meeting_id, utterance_id);
  if (!r) history_failed(app, *state, *meeting_id, r.error());
}

void on_mic_status(const App& app, bool lost) {
  const std::string code = lost ? "audio_lost" : "audio_restarted";
  log::warn(kLogTarget, "system audio capture event", {{"code", code}});
  // The status and the error go out before the stop begins. A restart keeps the current status and
  // is reported as retryable.
  if (lost) set_tray_status(app, "error:audio_lost");
  (void)report_session_error(app, ErrorPayload{code, "", !lost});
  // A microphone given up for good ends the session: nothing more is captured or sent for it.
  if (lost) stop_ended_session(app);
}

// ---------------- the sink ----------------

AppEventSink::AppEventSink(const App& app)
    : app_(app), watchdog_(app->clock()->now()), silence_(app->clock()->now()) {}

StallWatchdog AppEventSink::watchdog() const {
  std::lock_guard lock(watchdog_mu_);
  return watchdog_;
}

SilenceWatch AppEventSink::silence() const {
  std::lock_guard lock(silence_mu_);
  return silence_;
}

void AppEventSink::restart_watches() {
  auto app = app_.lock();
  if (!app) return;
  // One instant serves both watches, so they start counting from the same moment.
  const auto now = app->clock()->now();
  {
    // The inner scope releases this lock before the silence lock is taken. Keeping them apart
    // means no lock order has to be respected elsewhere.
    std::lock_guard lock(watchdog_mu_);
    watchdog_.restart(now);
  }
  std::lock_guard lock(silence_mu_);
  silence_.restart(now);
}

void AppEventSink::on_event(livecore::EngineEvent event) {
  // The sink holds only a weak reference; this one keeps the application alive until the event is
  // handled. An event that arrives after the application is gone is dropped.
  App app = app_.lock();
  if (!app) return;
  auto state = app->state();
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, livecore::event::Transcript>) {
          on_transcript(app, state, e);
        } else if constexpr (std::is_same_v<E, livecore::event::Translation>) {
          on_translation(app, state, e);
        } else if constexpr (std::is_same_v<E, livecore::event::Suggestion>) {
          on_suggestion(app, state, e);
        } else if constexpr (std::is_same_v<E, livecore::event::Quota>) {
          on_quota(app, state, e);
        } else if constexpr (std::is_same_v<E, livecore::event::Error>) {
          on_error(app, e);
        } else if constexpr (std::is_same_v<E, livecore::event::Latency>) {
          on_latency(app, state, e);
        } else if constexpr (std::is_same_v<E, livecore::event::State>) {
          on_state(app, state, e.state);
        } else if constexpr (std::is_same_v<E, livecore::event::Level>) {
          on_level(app, state, e);
        } else if constexpr (std::is_same_v<E, livecore::event::LocalTranscript>) {
          if (state) {
            // Queued for `on_latency`, which uses it when the service reports no recognition time
            // of its own.
            const auto ms = round_elapsed_ms(e.elapsed_ms);
            state->local_stt_ms.with([&](std::deque<std::uint32_t>& q) { push_local_stt(q, ms); });
          }
        }
        // Segment: nothing.
      },
      event);
}

void AppEventSink::on_late_event(const std::string& meeting_id, livecore::EngineEvent event) {
  App app = app_.lock();
  if (!app) return;
  auto state = app->state();
  // Unlike the handlers for the running session, this path never creates a meeting row: it only
  // adds to a meeting that is already recorded.
  if (!state || !state->history || !recording_on(*state)) return;
  // The meeting is still the active one (its stop has not taken it out yet) or among those being ended; both
  // are read under the meeting lock, under which the end moves it from the one to the other.
  const bool recorded = state->meeting.with([&](const std::optional<ActiveMeeting>& m) {
    if (m && m->meeting_id == meeting_id) return m->recorded;
    return state->meetings_ending.with(
        [&](const std::set<std::string>& ending) { return ending.contains(meeting_id); });
  });
  if (!recorded) return;
  livecore::Result<void> written;
  // Only final results are stored. Any other event leaves `written` as it was initialised, so
  // nothing is written for it.
  if (const auto* t = std::get_if<livecore::event::Transcript>(&event); t && t->is_final) {
    if (t->text.empty()) {
      written = history::history_forget_utterance(*state->history, meeting_id, t->utterance_id);
    } else {
      written = history::history_record_utterance(*state->history, meeting_id, t->utterance_id,
                                                  channel_name(t->channel), as_i64(t->t_start), as_i64(t->t_end),
                                                  t->text, t->speaker);
    }
  } else if (const auto* tr = std::get_if<livecore::event::Translation>(&event); tr && tr->is_final) {
    written = history::history_record_translation(*state->history, meeting_id, tr->utterance_id, tr->text);
  }
  if (!written) history_failed(app, *state, meeting_id, written.error());
}

void AppEventSink::on_transcript(const App& app, const std::shared_ptr<AppState>& state,
                                 const livecore::event::Transcript& t) {
  {
    // Partial and empty texts count as well, so this comes before any test of the content. The
    // service's channel 2 becomes index 1 here.
    std::lock_guard lock(watchdog_mu_);
    watchdog_.on_text(engine_channel(t.channel));
  }
  // A final result without text takes back the utterance, so a row stored for it earlier has to
  // go.
  if (t.is_final && t.text.empty()) forget_utterance(app, t.utterance_id);
  if (state && !t.text.empty()) {
    struct First {
      std::string target, source;
      bool preset_used;
    };
    // The flag is tested and set under one lock, so a meeting sends this at most once. The fields
    // are copied so that the analytics call runs outside the lock. The flag is set even when there
    // is no telemetry.
    auto first = state->meeting.with([](std::optional<ActiveMeeting>& m) -> std::optional<First> {
      if (!m || m->first_transcript_sent) return std::nullopt;
      m->first_transcript_sent = true;
      return First{m->target_lang, m->source_lang, m->preset_used};
    });
    if (first && state->telemetry) {
      telemetry::Properties p;
      telemetry::add_string_property(p, "target_lang", first->target);
      telemetry::add_string_property(p, "source_lang", first->source);
      telemetry::add_bool_property(p, "preset_used", first->preset_used);
      telemetry::telemetry_capture(*state->telemetry, "first_transcript", std::move(p));
    }
  }
  if (state && t.is_final && !t.text.empty()) {
    if (auto meeting_id = recorded_meeting_id(app, *state); meeting_id && state->history) {
      const std::string_view channel = channel_name(t.channel);
      auto r = history::history_record_utterance(*state->history, *meeting_id, t.utterance_id, channel,
                                                 as_i64(t.t_start), as_i64(t.t_end), t.text, t.speaker);
      if (!r) history_failed(app, *state, *meeting_id, r.error());
    }
    // Counted whether or not the history took the utterance, so recording being off does not
    // affect the number.
    state->meeting.with([](std::optional<ActiveMeeting>& m) {
      if (m) ++m->utterances;
    });
  }
  emit_or_warn(app, "transcript",
               transcript_payload(t.utterance_id, channel_name(t.channel), t.text, t.lang, t.is_final, t.speaker));
}

void AppEventSink::on_translation(const App& app, const std::shared_ptr<AppState>& state,
                                  const livecore::event::Translation& t) {
  // Only the final text is stored; partial ones go to the page alone.
  if (state && t.is_final && state->history) {
    if (auto meeting_id = recorded_meeting_id(app, *state)) {
      auto r = history::history_record_translation(*state->history, *meeting_id, t.utterance_id, t.text);
      if (!r) history_failed(app, *state, *meeting_id, r.error());
    }
  }
  emit_or_warn(app, "translation", translation_payload(t.utterance_id, t.text, t.is_final));
}

void AppEventSink::on_suggestion(const App& app, const std::shared_ptr<AppState>& state,
                                 const livecore::event::Suggestion& s) {
  if (state && state->history) {
    if (auto meeting_id = recorded_meeting_id(app, *state)) {
      // Chunks are joined per suggestion id until one arrives with `done`: "Hel" and then "lo"
      // with `done` give one row, "Hello". The finished entry is handed out of the callback, so
      // the database write happens after it returns.
      auto finished = state->history->with_pending(
          [&](history::PendingSuggestions& pending) -> std::optional<history::PendingSuggestion> {
            auto& entry = pending[s.id];
            // A chunk without an utterance id leaves an id from an earlier chunk in place.
            if (s.utterance_id && !s.utterance_id->empty()) entry.utterance_id = *s.utterance_id;
            entry.text_target += s.chunk_target;
            entry.text_native += s.chunk_native;
            if (!s.done) return std::nullopt;
            // Extracting removes the entry from the map, so its texts can be moved out and a later
            // chunk with the same id starts empty.
            auto node = pending.extract(s.id);
            return std::move(node.mapped());
          });
      // A suggestion that ended with both texts empty leaves no row.
      if (finished && (!finished->text_target.empty() || !finished->text_native.empty())) {
        auto r = history::history_record_suggestion(*state->history, *meeting_id, finished->utterance_id,
                                                    finished->text_target, finished->text_native);
        if (!r) history_failed(app, *state, *meeting_id, r.error());
      }
    }
  }
  if (state && s.done) {
    state->meeting.with([](std::optional<ActiveMeeting>& m) {
      if (m) ++m->suggestions_shown;
    });
  }
  emit_or_warn(app, "suggestion", suggestion_payload(s.id, s.utterance_id, s.chunk_target, s.chunk_native, s.done));
}

void AppEventSink::on_quota(const App& app, const std::shared_ptr<AppState>& state, const livecore::event::Quota& q) {
  if (state) {
    enum class Send { None, Exceeded, Warning };
    // The choice is made under the meeting lock and sent after it. Running out wins over the
    // warning: with `warn` set, 5 minutes left sends the warning, 3 sends nothing more, 0 sends
    // "quota_exceeded" and -1 nothing again.
    const Send send = state->meeting.with([&](std::optional<ActiveMeeting>& m) {
      if (!m) return Send::None;
      if (q.minutes_left <= 0) {
        if (m->quota_exceeded_sent) return Send::None;
        m->quota_exceeded_sent = true;
        return Send::Exceeded;
      }
      if (q.warn && !m->quota_warning_sent) {
        m->quota_warning_sent = true;
        return Send::Warning;
      }
      return Send::None;
    });
    if (state->telemetry && send == Send::Exceeded) {
      telemetry::telemetry_capture(*state->telemetry, "quota_exceeded", {});
    } else if (state->telemetry && send == Send::Warning) {
      telemetry::Properties p;
      telemetry::add_int_property(p, "minutes_left", q.minutes_left);
      telemetry::telemetry_capture(*state->telemetry, "quota_warning", std::move(p));
    }
  }
  // The page gets each quota event, including repeats and those that arrive with no meeting
  // active.
  emit_or_warn(app, "quota", quota_payload(q.minutes_left, q.warn));
}

void AppEventSink::on_error(const App& app, const livecore::event::Error& e) {
  log::warn(kLogTarget, "session error shown to the user",
            {{"code", encoding::text::quote(e.code)},
             {"retryable", e.retryable},
             {"message", encoding::text::quote(e.message)}});
  // Both conditions count: a listed code marked retryable is shown to the user but leaves the
  // session and the tray status alone.
  const bool fatal = !e.retryable && is_fatal_error_code(e.code);
  if (fatal) set_tray_status(app, "error:" + e.code);
  auto r = report_session_error(app, ErrorPayload{e.code, e.message, e.retryable});
  if (!r) log::warn(kLogTarget, "emit failed", {{"error", r.error().chain()}});
  // The session cannot go on: it is stopped and its meeting ended, as when the service ends it.
  if (fatal) stop_ended_session(app);
}

void AppEventSink::on_latency(const App& app, const std::shared_ptr<AppState>& state,
                              const livecore::event::Latency& l) {
  std::uint32_t stt = l.stt_ms;
  // Zero stands for no time from the service. With 300 ms of translation and a local queue of 120,
  // 90, the page gets 120 for recognition and 420 in total, and 90 stays queued. A non-zero value
  // leaves the queue untouched.
  if (stt == 0 && state) {
    stt = state->local_stt_ms.with([](std::deque<std::uint32_t>& q) -> std::uint32_t {
      if (q.empty()) return 0;
      const auto v = q.front();
      q.pop_front();
      return v;
    });
  }
  emit_or_warn(app, "latency",
               latency_payload(saturating_add(l.translate_ms, stt), stt, l.translate_ms, l.suggest_ttft_ms));
}

void AppEventSink::on_state(const App& app, const std::shared_ptr<AppState>& state, SessionState s) {
  // Both watches are reset when connecting starts, before the new status is stored, so `on_level`
  // does not feed them with the old counts once the session is listening.
  if (s == SessionState::Connecting) {
    const auto now = app->clock()->now();
    {
      std::lock_guard lock(watchdog_mu_);
      watchdog_.reset(now);
    }
    std::lock_guard lock(silence_mu_);
    silence_.reset(now);
  }
  // The cast relies on both enums using the same numbers for the same states from 0 to 4; a higher
  // value falls back to 0.
  const auto status = static_cast<EngineStatus>(static_cast<std::uint8_t>(s) <= 4 ? static_cast<std::uint8_t>(s) : 0);
  bool paused = false;
  if (state) {
    state->status.set(status);
    paused = state->paused.get();
  }
  set_tray_status(app, status_text(status, paused));
  if (s == SessionState::Connected && state) tell_if_history_in_memory(app, *state);

  // The session ended without a stop of ours (the service closed the meeting, the sign-in lapsed): run the stop
  // path on a thread of its own; the sink must not call back into the engine.
  if (s == SessionState::Stopped && !RequestedStop::active()) stop_ended_session(app);
}

void AppEventSink::on_level(const App& app, const std::shared_ptr<AppState>& state, const livecore::event::Level& l) {
  // Asked again before each watch, because a pause or a stop from another thread can come in
  // between. Levels outside a live session feed neither watch.
  auto live = [&] {
    return state && state->status.get() == EngineStatus::Listening && !state->paused.get();
  };
  const std::size_t channel = l.channel == livecore::kChannelMic ? kMicIndex : kSpeakerIndex;
  if (live()) {
    std::optional<WatchdogAlarm> alarm;
    {
      std::lock_guard lock(watchdog_mu_);
      // The alarm is taken out of the locked scope so that logging and emitting do not hold up
      // other users of the watchdog.
      alarm = watchdog_.feed(channel, l.level, app->clock()->now());
    }
    if (alarm) {
      log::warn(kLogTarget, "watchdog: the call looks stuck", {{"code", alarm_code(*alarm)}});
      (void)report_session_error(
          app, ErrorPayload{std::string(alarm_code(*alarm)), std::string(alarm_message(*alarm)), true});
    }
  }
  if (live()) {
    bool fired = false;
    {
      std::lock_guard lock(silence_mu_);
      // Levels of both channels go into the same watch, so it judges the call as a whole and not
      // one side of it.
      fired = silence_.feed(l.level, app->clock()->now());
    }
    if (fired) {
      log::info(kLogTarget, "no sound on either channel; ending the call");
      // The id is read now, so it names the silent meeting even if another one is active by the
      // time the thread runs.
      auto meeting_id = state->meeting.with(
          [](const std::optional<ActiveMeeting>& m) -> std::optional<std::string> {
            if (!m) return std::nullopt;
            return m->meeting_id;
          });
      // The captured `app` keeps the application alive for as long as the detached thread runs.
      std::thread(livecore::guarded("silence stop", [app, meeting_id] { silence_stop(app, meeting_id); })).detach();
    }
  }
  // Both channels' levels go out together, once each has reported since the last "levels" (a channel that reports
  // again first sends what there is): the page redraws its meters once for both, not once for each.
  std::array<float, 2> levels;
  {
    std::lock_guard lock(levels_mu_);
    // Read before the flag is set below. Speaker then mic sends on the mic's report. Speaker 0.2
    // then speaker 0.3 sends 0.3 with the mic's last known level, and both flags are cleared, so
    // the next report opens a new round.
    const bool again = level_reported_[channel];
    last_levels_[channel] = l.level;
    level_reported_[channel] = true;
    if (!again && !(level_reported_[kMicIndex] && level_reported_[kSpeakerIndex])) return;
    level_reported_ = {false, false};
    levels = last_levels_;
  }
  // Index 0 is the speaker and 1 the microphone, which must match the parameter order of
  // `levels_payload`.
  emit_or_warn(app, "levels", levels_payload(levels[0], levels[1]));
}

}  // namespace orvek::app
