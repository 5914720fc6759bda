#pragma once
// The one application state of the process, the record of the meeting in progress, the session status, and the
// application handle through which threads and callbacks reach the state and the shell.
//
// Locks: every mutable field has its own lock. Take one, do the short work, release it before taking another;
// the only nesting allowed is under the meeting lock: `history_begin_meeting`, and the lock of the meetings
// being ended. No lock of the state is held across
// a service request, an engine call, a page event, an analytics capture or a wait for another thread. Locked
// sections do not throw.
//
// Process-wide state outside `AppState`, each owned by the module named and behind its own lock or atomic:
//  - the claim on the application's name on the session bus, one process per user session (main.cpp, handed
//    to `startup::run` as `RunOptions::instance`); the one start of a meeting at a time is not among them: it
//    is `AppState::session_control`;
//  - the sound test's running and cancel flags (src/audio/audio_test.cpp);
//  - the preferred microphone and the handler told of the microphone's loss (src/audio/mic.cpp);
//  - the overlays' forced-interactive flag `overlay::force_interactive` and each window's interactive regions
//    (src/overlay/regions.cpp);
//  - the marker of an engine stop the application asked for, per thread (src/core/event_sink.cpp);
//  - the analytics client, the crash reporter's client and the fatal-error handler (src/telemetry/);
//  - the HTTP agent the service client shares (src/api/http_agent.cpp), and the log's filter and sinks
//    (livecore's log, set up by src/startup/logging.cpp).

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "livecore/clock.hpp"
#include "livecore/engine.hpp"
#include "src/api/client.hpp"
#include "src/history/history.hpp"
#include "src/overlay/overlay.hpp"
#include "src/platform/audio_backend.hpp"
#include "src/platform/credential_store.hpp"
#include "src/settings/settings.hpp"
#include "src/settings/settings_store.hpp"
#include "src/shell/shell.hpp"
#include "src/telemetry/telemetry.hpp"

namespace orvek::app {

// Log target of the application core's records.
inline constexpr std::string_view kLogTarget = "orvek_desktop_lib";
// The version the application reports.
inline constexpr std::string_view kAppVersion = "0.1.4";

// A value behind its own lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  // Runs f(T&) under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  [[nodiscard]] T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Stores `value` and gives back what was there.
  T exchange(T value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The meeting in progress.
struct ActiveMeeting {
  std::string meeting_id;
  std::string source_lang;  // "auto" when none was chosen
  std::string target_lang;
  std::string preset_name;
  livecore::Clock::time_point started_at{};
  std::uint32_t utterances = 0;
  std::uint32_t suggestions_shown = 0;
  std::uint32_t suggestions_accepted = 0;
  bool preset_used = false;
  bool quota_warning_sent = false;
  bool quota_exceeded_sent = false;
  bool recorded = false;
  bool first_transcript_sent = false;
};

// The session status as the engine last reported it; values as the engine's `SessionState`.
enum class EngineStatus : std::uint8_t { Idle = 0, Connecting = 1, Listening = 2, Reconnecting = 3, Stopped = 4 };

// "idle", "connecting", "listening", "reconnecting", "stopped".
std::string_view status_name(EngineStatus status);
// The text pages and tray see: the name, or "paused" while listening and paused.
std::string status_text(EngineStatus status, bool paused);

// One entry of the recent session errors.
struct RecentError {
  std::string at;    // UTC, RFC 3339 with whole seconds and "Z"
  std::string code;  // a machine token, or "unknown"
  friend bool operator==(const RecentError&, const RecentError&) = default;
};

// How long `quit` and the exit event wait for the meeting ends, unless told otherwise.
inline constexpr std::chrono::milliseconds kMeetingEndWait{12000};

inline constexpr std::size_t kRecentErrorsMax = 10;
inline constexpr std::size_t kLocalSttMax = 32;

// Appends the entry, keeping the newest `kRecentErrorsMax`.
void push_recent_error(std::deque<RecentError>& queue, RecentError entry);
// Appends the duration, keeping the newest `kLocalSttMax`.
void push_local_stt(std::deque<std::uint32_t>& queue, std::uint32_t ms);
// "YYYY-MM-DDThh:mm:ssZ".
std::string utc_seconds_text(std::chrono::system_clock::time_point at);

// A permission state as last reported to analytics: "unknown", "granted", "denied", ….
struct PermissionState {
  std::string value = "unknown";
  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

struct ReportedPermissions {
  PermissionState microphone;
  PermissionState system_audio;
};

// A meeting end at work on a thread of its own: the drain it waits for first, and its completion.
struct MeetingEndWork {
  livecore::StopDrain drain;
  std::shared_future<void> done;  // ready once the end has finished (or was abandoned)
};

// What session control keeps about the engine sessions it runs (see session.hpp).
struct SessionControl {
  bool starting = false;      // a start runs, from its first check to its end
  std::uint64_t session = 0;  // the number of the latest engine session begun
  bool ended = false;         // the stop of that session, ended without a stop of the application's, is claimed
  bool closing = false;       // the end of the application has begun: no meeting starts any more
  // The drain of the engine session the end of the application stopped. A start that had begun that session
  // but not yet stored its meeting sends the meeting's end after it; the end waits for it with the others.
  livecore::StopDrain end_drain;
};

struct AppState {
  // Set once at construction.
  std::shared_ptr<livecore::Engine> engine;
  std::shared_ptr<api::ApiClient> api;
  std::string api_base;
  std::string google_client_id;
  std::string google_client_secret;
  std::shared_ptr<history::History> history;
  // Why the history lives in memory for this run (its file could not be opened); none while it is the file.
  std::optional<std::string> history_in_memory;
  std::shared_ptr<telemetry::Telemetry> telemetry;

  // Each behind its own lock.
  Locked<std::optional<ActiveMeeting>> meeting;
  // Recorded meetings taken out of `meeting` by their end whose history still takes the service's late answers
  // (the engine's drain after the stop); the meeting-end worker lets each go once the drain is over.
  Locked<std::set<std::string>> meetings_ending;
  // The meeting ends still at work, and the starts still at work (which may open a meeting that must be ended),
  // which quit and exit wait for; the finished ones are let go as new ones come.
  Locked<std::vector<MeetingEndWork>> meeting_ends;
  // The one deadline of the end of the application's wait for `meeting_ends`, set by the first wait whose drains
  // are over; every later way of ending (a second Quit, the exit event) waits until it at most.
  Locked<std::optional<std::chrono::steady_clock::time_point>> end_deadline;
  Locked<settings::Settings> settings;
  Locked<std::map<std::string, std::string>> presets;  // preset id → name
  Locked<std::optional<std::string>> local_model;
  Locked<std::deque<std::uint32_t>> local_stt_ms;
  Locked<std::deque<RecentError>> recent_errors;
  Locked<ReportedPermissions> reported_permissions;
  Locked<EngineStatus> status{EngineStatus::Idle};
  Locked<bool> paused{false};
  // The status text last shown to the pages ("listening", "error:audio_lost", …).
  Locked<std::string> shown_status{std::string("idle")};
  Locked<SessionControl> session_control;
  // The meeting whose user was last told that it is not being saved.
  Locked<std::string> history_told_for;
};

class AppEventSink;

// What every thread and callback holds: the shell, the state once `setup_app` handed it over, and the
// process-wide pieces the application's operations share. Shared by reference counting; the state is looked up
// on each use.
class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  explicit AppHandle(std::shared_ptr<shell::Shell> shell,
                     std::shared_ptr<livecore::Clock> clock = livecore::system_clock());

  [[nodiscard]] shell::Shell& shell() const { return *shell_; }
  [[nodiscard]] const std::shared_ptr<shell::Shell>& shell_ptr() const { return shell_; }
  // The monotonic clock of the watchdogs and meeting durations.
  [[nodiscard]] const std::shared_ptr<livecore::Clock>& clock() const { return clock_; }

  // The state, or none before `setup_app` handed it over.
  [[nodiscard]] std::shared_ptr<AppState> state() const;
  // Hands the state over (once).
  void manage(std::shared_ptr<AppState> state);

  // What the overlay and settings operations reach of the application.
  [[nodiscard]] overlay::OverlayApp overlay_app() const;
  [[nodiscard]] settings::SettingsApp settings_app() const;

  // Emits to every window through `events()`; the error when the event was refused or could not be delivered.
  livecore::Result<void> emit(std::string_view event, std::string payload_json) const;
  // Where every page event of the application goes: the broadcaster start-up sets (the name check in front of
  // the shell), else the shell's own.
  void set_events(std::shared_ptr<platform::EventBroadcaster> events);
  [[nodiscard]] std::shared_ptr<platform::EventBroadcaster> events() const;

  // How long `quit` and the exit event wait for the meeting end.
  void set_meeting_end_wait(std::chrono::milliseconds wait) { meeting_end_wait_ = wait; }
  [[nodiscard]] std::chrono::milliseconds meeting_end_wait() const { return meeting_end_wait_; }
  // Whether `overlay_create` starts the hit-test thread (tests without a pointer leave it off).
  void set_overlay_hit_test(bool on) { overlay_hit_test_ = on; }

  // The sound system the capture sources, the device list and the sound test use.
  void set_audio_backend(std::shared_ptr<platform::AudioBackend> backend);
  [[nodiscard]] std::shared_ptr<platform::AudioBackend> audio_backend() const;
  // Where sign-in tokens and own provider keys are kept.
  void set_credential_store(std::shared_ptr<platform::CredentialStore> store);
  [[nodiscard]] std::shared_ptr<platform::CredentialStore> credential_store() const;

  // The engine event sink installed by `setup_app`.
  void set_event_sink(std::shared_ptr<AppEventSink> sink);
  [[nodiscard]] std::shared_ptr<AppEventSink> event_sink() const;

 private:
  std::shared_ptr<shell::Shell> shell_;
  std::shared_ptr<livecore::Clock> clock_;
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<AppEventSink> sink_;
  std::shared_ptr<platform::EventBroadcaster> events_;
  std::shared_ptr<platform::AudioBackend> audio_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::chrono::milliseconds meeting_end_wait_{kMeetingEndWait};
  bool overlay_hit_test_ = true;
};

using App = std::shared_ptr<AppHandle>;

}  // namespace orvek::app
