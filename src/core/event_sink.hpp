#pragma once
// The engine's event sink: engine events become page events, history writes, meeting counters, analytics,
// the tray status and the input of the session watchdogs. Also the operations the sink shares with the rest
// of the shell: the session-error reporter, the tray status, forgetting an utterance and the microphone status.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "livecore/events.hpp"
#include "src/core/app_state.hpp"
#include "src/core/watchdogs.hpp"

namespace orvek::app {

struct ErrorPayload {
  std::string code;
  std::string message;
  bool retryable = false;
};

// Codes of session errors that, reported as not retryable, turn the tray status into "error:{code}".
bool is_fatal_error_code(std::string_view code);
// "mic" for the service's channel 2, "speaker" for any other.
std::string_view channel_name(std::uint32_t service_channel);
// The engine's channel index for a service channel number: 2 (microphone) is 1, any other is 0.
std::size_t engine_channel(std::uint32_t service_channel);
// The tray title for a status text: "‖ Orvek", "● Orvek", "… Orvek", or none.
std::optional<std::string> tray_title_for(std::string_view status_text);
// Milliseconds of a local recognition, rounded half away from zero and held to 0…4294967295 (NaN gives 0).
std::uint32_t round_elapsed_ms(double elapsed_ms);

class AppEventSink final : public livecore::EventSink, public std::enable_shared_from_this<AppEventSink> {
 public:
  // The watches start at the clock's current instant.
  explicit AppEventSink(const App& app);

  void on_event(livecore::EngineEvent event) override;
  // The service's answers to a stopped session's last audio: final transcripts and translations go to the
  // history of that meeting while it is recorded and still being ended (so into the transcript its end sends);
  // the pages, counters and watchdogs are done with the session and see nothing of them.
  void on_late_event(const std::string& meeting_id, livecore::EngineEvent event) override;

  // Both watches count from now (after a resume): the paused time counts towards neither.
  void restart_watches();
  // Copies, for tests.
  [[nodiscard]] StallWatchdog watchdog() const;
  [[nodiscard]] SilenceWatch silence() const;

 private:
  void on_transcript(const App& app, const std::shared_ptr<AppState>& state, const livecore::event::Transcript& t);
  void on_translation(const App& app, const std::shared_ptr<AppState>& state, const livecore::event::Translation& t);
  void on_suggestion(const App& app, const std::shared_ptr<AppState>& state, const livecore::event::Suggestion& s);
  void on_quota(const App& app, const std::shared_ptr<AppState>& state, const livecore::event::Quota& q);
  void on_error(const App& app, const livecore::event::Error& e);
  void on_latency(const App& app, const std::shared_ptr<AppState>& state, const livecore::event::Latency& l);
  void on_state(const App& app, const std::shared_ptr<AppState>& state, livecore::SessionState s);
  void on_level(const App& app, const std::shared_ptr<AppState>& state, const livecore::event::Level& l);

  std::weak_ptr<AppHandle> app_;
  mutable std::mutex watchdog_mu_;
  StallWatchdog watchdog_;
  mutable std::mutex silence_mu_;
  SilenceWatch silence_;
  std::mutex levels_mu_;
  std::array<float, 2> last_levels_{0.0f, 0.0f};
  std::array<bool, 2> level_reported_{false, false};  // since the last "levels" sent
};

// Records the error among the recent errors (when the state exists) and emits "error"; the emit's outcome.
livecore::Result<void> report_session_error(const App& app, const ErrorPayload& error);
// The code of the session error that tells the user meetings are not being saved.
inline constexpr std::string_view kHistoryUnavailableCode = "history_unavailable";
// Tells the user, once per meeting, that the meeting is not being saved to the history: the session error
// "history_unavailable" with the text "Meetings are not being saved: {cause}" (the cause cut to 200 characters),
// not retryable, so the page offers no new start and the tray stays as it is. Later calls for the same meeting
// do nothing. The caller keeps its own log record.
void report_history_unsaved(const App& app, AppState& state, std::string_view meeting_id, std::string_view cause);
// Emits "state" and sets the tray title; failures are ignored.
void set_tray_status(const App& app, std::string_view status_text);
// Deletes the utterance's history row of the running meeting (when recording).
void forget_utterance(const App& app, std::string_view utterance_id);
// The microphone thread's report: restarted (false) or given up (true); given up, the session is stopped.
void on_mic_status(const App& app, bool lost);

// Ensures the meeting's history row while the caller holds the meeting lock; whether the row exists. A failure
// to write the row is logged and, with `failure`, handed back.
bool ensure_meeting_row(AppState& state, ActiveMeeting& meeting, std::optional<livecore::Error>* failure = nullptr);

// Marks the calling thread as running a stop the application asked for: the engine's "stopped" state that the
// stop emits on this thread is not taken for a stop of the service's making.
class RequestedStop {
 public:
  RequestedStop();
  ~RequestedStop();
  RequestedStop(const RequestedStop&) = delete;
  RequestedStop& operator=(const RequestedStop&) = delete;
  static bool active();

 private:
  bool previous_;
};

}  // namespace orvek::app
