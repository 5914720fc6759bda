#include "src/core/session.hpp"

#include <future>
#include <set>
#include <thread>
#include <utility>

#include "livecore/guard.hpp"
#include "livecore/log.hpp"
#include "src/core/event_sink.hpp"
#include "src/core/payloads.hpp"
#include "src/audio/audio_test.hpp"
#include "src/history/local_time.hpp"
#include "src/overlay/regions.hpp"
#include "src/settings/settings_store.hpp"
#include "src/telemetry/events.hpp"

namespace orvek::app {

namespace log = livecore::log;

namespace {

struct MeetingEndJob {
  App app;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<history::History> history;
  std::string meeting_id;
  std::uint64_t duration_sec = 0;
  bool send_transcript = false;
  livecore::StopDrain drain;  // the engine session's last sending, which goes before the end
  std::promise<void> done;    // dropped when the job ends, which wakes a waiter
};

void meeting_end_thread(MeetingEndJob job) {
  // The service ends the meeting only after its last audio and the socket's close reached it, and no reconnect
  // to the ended meeting follows; the drain gives up at its own deadline. The service's late answers are in the
  // history by then, and so in the transcript sent.
  (void)job.drain.wait();
  if (auto state = job.app->state()) {
    state->meetings_ending.with([&](std::set<std::string>& ending) { ending.erase(job.meeting_id); });
  }
  std::optional<std::vector<api::TranscriptLine>> transcript;
  if (job.send_transcript && job.history) {
    auto lines = history::history_transcript_lines(*job.history, job.meeting_id);
    if (lines && !lines->empty()) transcript = std::move(*lines);
  }
  if (!job.api) return;
  auto r = job.api->api_end_meeting(job.meeting_id, job.duration_sec, transcript);
  if (!r) {
    log::warn(kLogTarget, "end meeting failed (server bills on WS close)", {{"error", r.error().chain()}});
    return;
  }
  log::info(kLogTarget, "meeting ended",
            {{"meeting", job.meeting_id},
             {"secs", job.duration_sec},
             {"minutes_billed", r->minutes_billed},
             {"summary", !r->summary.empty()}});
  if (r->summary.empty()) return;
  if (job.history) {
    auto stored = history::history_set_summary(*job.history, job.meeting_id, r->summary);
    if (!stored) {
      log::warn(kLogTarget, "history: summary not stored", {{"error", stored.error().chain()}});
      if (auto state = job.app->state()) {
        report_history_unsaved(job.app, *state, job.meeting_id, stored.error().chain());
      }
    }
  }
  (void)job.app->emit("summary", summary_payload(job.meeting_id, r->summary));
}

std::uint64_t whole_seconds(livecore::Clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The stop every way of ending a session shares: engine, pause flag, forced interactivity, overlays, and the
// meeting end, not waited for.
void stop_steps(const App& app, AppState& state) {
  auto drain = stop_engine(state);
  state.paused.set(false);
  auto overlays = app->overlay_app();
  (void)overlay::set_interactive(overlays, false);
  overlay::hide_overlays(overlays);
  end_session(app, state, std::move(drain));
}

// Lets go of the meeting ends that have finished.
void drop_finished(std::vector<MeetingEndWork>& ends) {
  std::erase_if(ends, [](const MeetingEndWork& e) {
    return e.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
}

// Keeps a meeting end at work for quit and exit to wait for.
void track_meeting_end(AppState& state, livecore::StopDrain drain, std::shared_future<void> done) {
  state.meeting_ends.with([&](std::vector<MeetingEndWork>& ends) {
    drop_finished(ends);
    ends.push_back({std::move(drain), std::move(done)});
  });
}

// Holds the state's `starting` flag for one start, so that a second start at the same moment is refused instead
// of opening a second meeting at the service, and none starts once the end of the application has begun. The
// start counts among the work that end waits for until the guard goes (it may get a meeting to end); it is put
// there before the check, so an end that begins after the check finds it. `finish` releases the flag and tells
// whether the session begun meanwhile was ended from outside, or the end of the application began, whose stop
// then falls to the start.
class StartGuard {
 public:
  enum class Outcome { Owned, Busy, Closing, Finished };

  explicit StartGuard(AppState& state) : state_(state) {
    track_meeting_end(state_, {}, at_work_.get_future().share());
    outcome_ = state_.session_control.with([](SessionControl& c) {
      if (c.closing) return Outcome::Closing;
      return std::exchange(c.starting, true) ? Outcome::Busy : Outcome::Owned;
    });
  }
  ~StartGuard() { (void)finish(); }
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;
  [[nodiscard]] Outcome outcome() const { return outcome_; }
  // Whether the end of the application has begun.
  [[nodiscard]] bool closing() const {
    return state_.session_control.with([](const SessionControl& c) { return c.closing; });
  }
  bool finish() {
    if (outcome_ != Outcome::Owned) return false;
    outcome_ = Outcome::Finished;
    return state_.session_control.with([](SessionControl& c) {
      c.starting = false;
      return c.ended || c.closing;
    });
  }

 private:
  AppState& state_;
  Outcome outcome_ = Outcome::Busy;
  std::promise<void> at_work_;  // dropped with the guard, which tells the end of the application the start is over
};

// Ends at the service a meeting it opened that never ran here (the engine refused its start, or the end of the
// application had begun), on a thread of its own that the end of the application waits for.
void end_unopened_meeting(AppState& state, std::string meeting_id) {
  std::promise<void> ended;  // dropped when the thread ends, which wakes a waiter
  track_meeting_end(state, {}, ended.get_future().share());
  std::thread(livecore::guarded("meeting end", [api = state.api, id = std::move(meeting_id), ended = std::move(ended)] {
    auto r = api->api_end_meeting(id, 0, std::nullopt);
    if (!r) log::warn(kLogTarget, "end meeting failed (server bills on WS close)", {{"error", r.error().chain()}});
  })).detach();
}

// Quit and exit take the application off the screen before they wait: the main window, the overlays and the
// tray icon, so that nobody faces a window that no longer answers.
void leave_screen(const App& app) {
  if (auto windows = app->shell().windows(); windows && windows->has_window(shell::kMainWindow)) {
    (void)windows->hide(shell::kMainWindow);
  }
  overlay::hide_overlays(app->overlay_app());
  (void)app->shell().hide_tray();
}

// The meeting ends and starts still at work.
std::vector<MeetingEndWork> unfinished_ends(AppState& state) {
  return state.meeting_ends.with([](std::vector<MeetingEndWork>& at_work) {
    drop_finished(at_work);
    return at_work;
  });
}

// Waits for every meeting end still at work: each one's drain, then the ends themselves until the one deadline
// of the end of the application, the meeting-end wait counted from when the first waiter's drains were over. A
// start still at work may add the end of the meeting the service gave it: the list is read again until nothing
// is at work or the deadline has passed.
void wait_for_meeting_ends(const App& app, AppState& state) {
  auto ends = unfinished_ends(state);
  if (ends.empty()) return;
  if (auto deadline = state.end_deadline.get(); deadline && std::chrono::steady_clock::now() >= *deadline) return;
  log::info(kLogTarget, "waiting for meeting ends", {{"count", ends.size()}});
  (void)state.session_control.with([](const SessionControl& c) { return c.end_drain; }).wait();
  for (const auto& end : ends) (void)end.drain.wait();
  const auto until = state.end_deadline.with([&](std::optional<std::chrono::steady_clock::time_point>& deadline) {
    if (!deadline) deadline = std::chrono::steady_clock::now() + app->meeting_end_wait();
    return *deadline;
  });
  while (!ends.empty() && std::chrono::steady_clock::now() < until) {
    for (const auto& end : ends) (void)end.done.wait_until(until);
    ends = unfinished_ends(state);
  }
}

// The end of the application: no meeting starts from here on, the application goes off the screen, the meeting
// in progress is stopped, and every meeting end still at work is waited for (the one begun here, those of
// earlier stops, and those of starts still waiting on the service).
void end_meetings_for_exit(const App& app, AppState& state) {
  state.session_control.with([](SessionControl& c) { c.closing = true; });
  leave_screen(app);
  auto drain = stop_engine(state);
  // The session stopped here may be a start's that has not stored its meeting yet: that start ends the meeting
  // after this drain, and the wait below counts it.
  state.session_control.with([&](SessionControl& c) {
    if (drain.deadline() > c.end_drain.deadline()) c.end_drain = drain;
  });
  end_session(app, state, std::move(drain));
  wait_for_meeting_ends(app, state);
}

}  // namespace

livecore::StopDrain stop_engine(AppState& state) {
  if (!state.engine) return {};
  RequestedStop requested;
  return state.engine->stop_session();
}

livecore::Result<void> begin_session(const App& app, AppState& state, std::string target_lang,
                                     std::optional<std::string> source_lang, std::optional<std::string> preset_id) {
  // One start at a time, and none beside a live meeting. A session the engine still holds after it stopped
  // or failed for good ("stopped", "error:…") is stopped first, so that the user can start anew.
  StartGuard guard(state);
  if (guard.outcome() == StartGuard::Outcome::Closing) return livecore::fail(std::string(kQuitting));
  if (guard.outcome() != StartGuard::Outcome::Owned) return livecore::fail(std::string(kAlreadyRunning));
  if (state.engine && state.engine->is_running()) {
    const auto status = state.status.get();
    const auto shown = state.shown_status.get();
    if (status != EngineStatus::Stopped && !shown.starts_with("error:")) {
      return livecore::fail(std::string(kAlreadyRunning));
    }
    stop_steps(app, state);
    set_tray_status(app, "stopped");
  }
  // The sound test holds the devices a session would capture from.
  if (audio::audio_test_running()) return livecore::fail(std::string(kSoundTestBusy));
  // The service opens the meeting first: it bills it and gives the session its address and token. An empty
  // source language means "detect", as an absent one does.
  if (source_lang && source_lang->empty()) source_lang.reset();
  std::optional<std::string_view> source_view;
  if (source_lang) source_view = *source_lang;
  std::optional<std::string_view> preset_view;
  if (preset_id) preset_view = *preset_id;
  auto meeting = state.api->api_start_meeting(target_lang, source_view, preset_view);
  if (!meeting) return livecore::fail(meeting.error().message);
  // The end of the application began while the service opened the meeting: it is ended at once, and nothing of
  // it opens here.
  if (guard.closing()) {
    log::info(kLogTarget, "meeting opened while quitting: ended", {{"meeting", meeting->meeting_id}});
    end_unopened_meeting(state, meeting->meeting_id);
    return livecore::fail(std::string(kQuitting));
  }
  // The engine takes the meeting's languages, which may differ from the settings' ones.
  state.engine->set_languages(source_lang, target_lang);
  // The service may name its own session address; a loopback one (a test service behind a proxy) is ignored
  // and the configured address stays.
  const std::string& ws = meeting->ws_url;
  if (ws.size() >= 2 && ws.starts_with("ws") && ws.find("127.0.0.1") == std::string::npos) {
    state.engine->set_ws_url(ws);
  }
  // A new meeting never starts paused.
  state.paused.set(false);
  // On-device recognition is not part of this build: a local model chosen earlier is let go, and the cloud
  // recognises.
  if (auto model = state.local_model.exchange(std::nullopt)) {
    state.engine->set_local_stt(nullptr);
    const auto mode = state.settings.with([](const settings::Settings& s) { return s.ai.stt_mode; });
    log::info(kLogTarget, "speech recognition: cloud",
              {{"mode", mode}, {"reason", "on-device recognition is not part of this build"}});
  }
  // A start that fails leaves nothing running: the status is "stopped" and the service's meeting is ended.
  // The session's number goes first, so that an end of this session reported from outside names it.
  state.session_control.with([](SessionControl& c) {
    ++c.session;
    c.ended = false;
  });
  if (auto started = state.engine->start_session(meeting->meeting_id, meeting->ws_token); !started) {
    state.status.set(EngineStatus::Stopped);
    set_tray_status(app, "stopped");
    end_unopened_meeting(state, meeting->meeting_id);
    return livecore::fail(started.error().message);
  }
  // The preset's name as the preset list last gave it, for the history and analytics.
  std::string preset_name;
  if (preset_id) {
    preset_name = state.presets.with([&](const std::map<std::string, std::string>& cache) {
      auto it = cache.find(*preset_id);
      return it == cache.end() ? std::string() : it->second;
    });
  }
  // Recorded only with the "recording" switch on; a history that refuses the row leaves the meeting unrecorded
  // and running.
  const bool recording = state.settings.with([](const settings::Settings& s) { return s.features.recording; });
  bool recorded = false;
  if (recording && state.history) {
    auto r = history::history_begin_meeting(*state.history, meeting->meeting_id, source_lang.value_or(""), target_lang,
                                            preset_name);
    if (r) {
      recorded = true;
    } else {
      log::warn(kLogTarget, "history: meeting not recorded", {{"error", r.error().chain()}});
    }
  }
  // The meeting in progress, which the event sink, the stops and the suggestion counts read.
  ActiveMeeting active;
  active.meeting_id = meeting->meeting_id;
  active.source_lang = source_lang.value_or("auto");
  active.target_lang = target_lang;
  active.preset_name = preset_name;
  active.started_at = app->clock()->now();
  active.preset_used = preset_id.has_value();
  active.recorded = recorded;
  telemetry::Properties props;
  telemetry::add_string_property(props, "target_lang", active.target_lang);
  telemetry::add_string_property(props, "source_lang", active.source_lang);
  telemetry::add_bool_property(props, "preset_used", active.preset_used);
  state.meeting.set(std::move(active));
  // Analytics: the first session of this installation once, then every session.
  if (state.telemetry) {
    if (settings::store_flag_once(app->settings_app(), settings::kFirstSessionReportedKey)) {
      telemetry::telemetry_capture(*state.telemetry, "first_session_started", props);
    }
    telemetry::telemetry_capture(*state.telemetry, "session_started", std::move(props));
  }
  // The switches may have changed since the last session.
  const auto features = state.settings.with([](const settings::Settings& s) { return s.features; });
  state.engine->set_features(features.translation, features.prompter, features.prompter_auto);
  // The overlays show now that a session runs.
  sync_overlay_windows(app);
  // The service may have ended the session (or a fatal error may have) before the meeting was stored, or the end
  // of the application began after the check above: the stop was left to this start, which runs it now.
  if (guard.finish()) {
    stop_steps(app, state);
    set_tray_status(app, "stopped");
    if (guard.closing()) return livecore::fail(std::string(kQuitting));
  }
  return {};
}

void end_session(const App& app, AppState& state, livecore::StopDrain drain) {
  // A recorded meeting goes on taking the service's late answers until the drain is over; it is named for them
  // in the same step that takes it out, so that none falls between the two.
  auto meeting = state.meeting.with([&](std::optional<ActiveMeeting>& m) {
    auto taken = std::exchange(m, std::nullopt);
    if (taken && taken->recorded) {
      state.meetings_ending.with([&](std::set<std::string>& ending) { ending.insert(taken->meeting_id); });
    }
    return taken;
  });
  if (!meeting) return;
  const auto elapsed = whole_seconds(app->clock()->now() - meeting->started_at);
  if (state.telemetry) {
    telemetry::Properties p;
    telemetry::add_int_property(p, "duration_sec", static_cast<std::int64_t>(elapsed));
    telemetry::add_string_property(p, "target_lang", meeting->target_lang);
    telemetry::add_string_property(p, "source_lang", meeting->source_lang);
    telemetry::add_bool_property(p, "preset_used", meeting->preset_used);
    telemetry::add_int_property(p, "utterances", meeting->utterances);
    telemetry::add_int_property(p, "suggestions_shown", meeting->suggestions_shown);
    telemetry::add_int_property(p, "suggestions_accepted", meeting->suggestions_accepted);
    telemetry::telemetry_capture(*state.telemetry, "session_ended", std::move(p));
  }
  if (meeting->recorded && state.history) {
    auto r = history::history_end_meeting(*state.history, meeting->meeting_id, static_cast<std::int64_t>(elapsed));
    if (!r) {
      log::warn(kLogTarget, "history: meeting end not recorded", {{"error", r.error().chain()}});
      report_history_unsaved(app, state, meeting->meeting_id, r.error().chain());
    }
  }
  const bool send_for_summary =
      state.settings.with([](const settings::Settings& s) { return s.privacy.send_transcript_for_summary; });
  MeetingEndJob job;
  job.app = app;
  job.api = state.api;
  job.history = state.history;
  job.meeting_id = meeting->meeting_id;
  job.duration_sec = elapsed;
  job.send_transcript = meeting->recorded && send_for_summary;
  job.drain = drain;
  track_meeting_end(state, std::move(drain), job.done.get_future().share());
  std::thread(livecore::guarded("meeting end", [job = std::move(job)]() mutable {
    meeting_end_thread(std::move(job));
  })).detach();
}

void stop_session(const App& app, AppState& state) {
  stop_steps(app, state);
  set_tray_status(app, "stopped");
}

void silence_stop(const App& app, std::optional<std::string> meeting_id) {
  auto state = app->state();
  if (state) {
    const auto active = state->meeting.with([](const std::optional<ActiveMeeting>& m) -> std::optional<std::string> {
      if (!m) return std::nullopt;
      return m->meeting_id;
    });
    if (active != meeting_id) return;  // that meeting is over; a newer one goes on
  }
  (void)report_session_error(app, ErrorPayload{std::string(kCallSilentCode), std::string(kCallSilentMessage), false});
  if (state) stop_steps(app, *state);
  set_tray_status(app, "stopped");
}

void ended_session_stop(const App& app, std::uint64_t session) {
  auto state = app->state();
  if (!state) return;
  // The first report of this session's end claims its stop; while its start still runs, the start does it.
  const bool run_now = state->session_control.with([&](SessionControl& c) {
    if (c.session != session || c.ended) return false;
    c.ended = true;
    return !c.starting;
  });
  if (!run_now) return;
  stop_steps(app, *state);
  set_tray_status(app, "stopped");
}

void stop_ended_session(const App& app) {
  auto state = app->state();
  if (!state) return;
  const auto session = state->session_control.with([](const SessionControl& c) { return c.session; });
  std::thread(livecore::guarded("session stop", [app, session] { ended_session_stop(app, session); })).detach();
}

void quit_app(const App& app) {
  if (auto state = app->state()) end_meetings_for_exit(app, *state);
  app->shell().exit(0);
}

void on_exit_event(const App& app) {
  auto state = app->state();
  if (!state) return;
  end_meetings_for_exit(app, *state);
  if (state->telemetry) telemetry::telemetry_shutdown(*state->telemetry);
}

std::optional<std::chrono::milliseconds> end_wait_left(const App& app) {
  auto state = app->state();
  if (!state || !state->session_control.with([](const SessionControl& c) { return c.closing; })) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  auto until = state->end_deadline.get();
  if (!until) {
    // The drains are still at work: the wait ends at the latest a meeting-end wait after the last of them.
    const auto own = state->session_control.with([](const SessionControl& c) { return c.end_drain; });
    auto latest = std::max(now, own.deadline());
    for (const auto& end : unfinished_ends(*state)) latest = std::max(latest, end.drain.deadline());
    until = latest + app->meeting_end_wait();
  }
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(*until - now, std::chrono::steady_clock::duration{}));
}

void pause_session(const App& app, AppState& state) {
  state.engine->pause();
  state.paused.set(true);
  set_tray_status(app, "paused");
}

void resume_session(const App& app, AppState& state) {
  // Only a pause is ended: a resume with nothing paused leaves the engine, the status and the watches' counts
  // as they are (else a page calling it would keep a silent call from ever ending).
  if (!state.paused.get()) return;
  state.engine->resume();
  // The counts restart before the flag lets levels reach the watches again, so no sample is counted against
  // the paused time.
  restart_watches(app);
  state.paused.set(false);
  set_tray_status(app, "listening");
}

void restart_watches(const App& app) {
  if (auto sink = app->event_sink()) sink->restart_watches();
}

void request_suggestion(AppState& state, std::optional<std::string> hint) {
  state.engine->request_suggestion(std::move(hint));
}

livecore::Result<void> audio_test_start(const App& app, AppState& state) {
  if (state.engine && state.engine->is_running()) return livecore::fail(std::string(kSoundTestSessionBusy));
  audio::AudioTestApp test;
  test.backend = app->audio_backend();
  test.events = app->events();
  std::weak_ptr<AppHandle> weak = app;
  test.session_running = [weak] {
    auto handle = weak.lock();
    auto s = handle ? handle->state() : nullptr;
    return s && s->engine && s->engine->is_running();
  };
  auto telemetry = state.telemetry;
  test.telemetry = [telemetry] { return telemetry; };
  // A start that waits on the service counts as a running session. The test starts under the lock of the start
  // flag, so a start that comes at the same moment finds the test running and is refused in its turn.
  return state.session_control.with([&](const SessionControl& control) -> livecore::Result<void> {
    if (control.closing) return livecore::fail(std::string(kQuitting));
    if (control.starting) return livecore::fail(std::string(kSoundTestSessionBusy));
    if (auto r = audio::start_audio_test(test); !r) return std::unexpected(r.error());
    return {};
  });
}

void sync_overlay_windows(const App& app) {
  if (!app->state()) return;
  overlay::sync_overlay_windows(app->overlay_app());
}

}  // namespace orvek::app
