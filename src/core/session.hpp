#pragma once
// Session control: the one start routine, the ways a meeting stops, the meeting end at the service on a thread
// of its own, pause and resume, the sound test that excludes a start, and which overlay window is visible.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/app_state.hpp"

namespace orvek::app {

inline constexpr std::string_view kAlreadyRunning = "already running";
inline constexpr std::string_view kSoundTestBusy = "busy: sound test in progress";
inline constexpr std::string_view kSoundTestSessionBusy = "busy: stop the session before running the sound test";
inline constexpr std::string_view kNoSessionRunning = "no session is running";
inline constexpr std::string_view kQuitting = "Orvek is quitting";
inline constexpr std::string_view kCallSilentCode = "call_silent";
inline constexpr std::string_view kCallSilentMessage =
    "Nothing was heard on either channel for five minutes; the call was ended.";

// Starts a meeting: the service's meeting, the engine session, the history row, analytics, the overlays.
// Refuses a second start while one is in progress or a live meeting runs ("already running"), and every start
// once the end of the application has begun ("Orvek is quitting"); a meeting the service opens after that began
// is ended at once, and the end of the application waits for that. A start the end overtakes later on (its
// engine session stopped by the end) answers the same and ends its meeting after that session's drain.
livecore::Result<void> begin_session(const App& app, AppState& state, std::string target_lang,
                                     std::optional<std::string> source_lang, std::optional<std::string> preset_id);

// The command's stop: engine, pause flag, forced interactivity, overlays, meeting end (not waited for), "stopped".
void stop_session(const App& app, AppState& state);
// Takes the active meeting out and ends it on a thread of its own (nothing when no meeting was active), kept in
// `AppState::meeting_ends` until it is over. The end request waits for `drain`, the last sending of the engine
// session the caller stopped.
void end_session(const App& app, AppState& state, livecore::StopDrain drain = {});
// The stop after five minutes of silence in the meeting `meeting_id`; nothing when another meeting is active.
void silence_stop(const App& app, std::optional<std::string> meeting_id);
// The stop of a session that ended without a stop of the application's: the service ended it, a fatal session
// error or the microphone lost for good. Run for the latest engine session on a thread of its own (the engine
// may not be called from its event sink or a capture thread). The first report of a session's end stops it,
// later ones do nothing; a report that comes while that session's start still runs leaves the stop to the start.
void stop_ended_session(const App& app);
// The same on the calling thread, for the engine session numbered `session` (nothing for an older one).
void ended_session_stop(const App& app, std::uint64_t session);
// The tray item "quit": from here on no meeting starts; hide the main window, the overlays and the tray icon,
// stop the engine, end the meeting, wait for it, for the ends of meetings stopped earlier and for a start still
// waiting on the service, exit with code 0. The wait covers each end's drain (bounded by its own deadline), then
// the ends themselves until one deadline, `meeting_end_wait` after the first wait's drains were over: a second
// Quit, the exit event or a closed main window that follow wait no longer than that.
void quit_app(const App& app);
// The shell's exit event: the same as `quit_app` up to the exit, then analytics shut down.
void on_exit_event(const App& app);
// Once the end of the application has begun: how long it may still wait for its meeting ends at most; none
// before. Reads the state only (any thread).
std::optional<std::chrono::milliseconds> end_wait_left(const App& app);

void pause_session(const App& app, AppState& state);
void resume_session(const App& app, AppState& state);
// Starts the sound test. Refused while a session runs or a start is in progress ("busy: stop the session before
// running the sound test"); a start refuses in its turn while the test runs.
livecore::Result<void> audio_test_start(const App& app, AppState& state);
// Asks the engine for a suggestion now (the page's button and the global shortcut).
void request_suggestion(AppState& state, std::optional<std::string> hint);
// Shows "overlay" while a session runs with `transcript` on and "prompter" with `prompter` on; hides the others.
void sync_overlay_windows(const App& app);
// Both session watches count from now (called when a pause ends).
void restart_watches(const App& app);

// Stops the engine session as a stop the application asked for; what the stop left sending.
livecore::StopDrain stop_engine(AppState& state);

}  // namespace orvek::app
