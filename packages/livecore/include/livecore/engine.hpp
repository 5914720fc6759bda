#pragma once
// The engine: the one object through which the host drives live meetings.
//
// It owns an asynchronous runtime of its own (two threads named "orvek-core"), the configuration, the table of
// registered audio sources, the host's EventSink, an optional on-device recogniser and at most one running
// session. Starting a session connects the session WebSocket, starts the relay and the event loop, builds one
// ChannelPipeline per registered source and starts every source with its pipeline as the sink. Stopping it
// stops the sources first (each pipeline hands its last frame and SegmentEnd to the still-open command queue),
// then closes the command queue so that the WebSocket task sends what is left and closes the connection before
// it ends (within the drain deadline); what the service answers meanwhile reaches the host's sink as late
// answers (EventSink::on_late_event). The stop's result lets the host wait for all of that.
//
// Every operation takes the engine lock for its whole duration and may be called from any thread. The sink
// receives State(Connecting) and State(Stopped) on the thread that starts or stops the session, with the engine
// lock held, and during a stop the flushed pipelines' Segment events arrive on the capture threads while the
// stopping thread waits for them: the sink must never call back into the engine, and the caller of
// stop_session must not hold a lock that the sink takes.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "livecore/audio.hpp"
#include "livecore/error.hpp"
#include "livecore/events.hpp"
#include "livecore/local_stt.hpp"
#include "livecore/protocol.hpp"
#include "livecore/relay.hpp"
#include "livecore/thread_name.hpp"
#include "livecore/ws.hpp"

namespace livecore {

struct EngineConfig {
  std::string ws_url;                      // base of the session WebSocket address
  std::string client_version;              // copied into SessionStart
  std::string target_lang;                 // target of the language pair
  std::optional<std::string> source_lang;  // source of the language pair; absent = detect
  std::uint32_t silence_end_ms = 300;      // silence that ends a speech segment
  // How long, after a stop, the WebSocket task may take to send what the sources flushed and close the
  // connection before it is told to shut down.
  std::chrono::milliseconds drain_deadline{10000};
};

// What a stop leaves running: the stopped session's WebSocket task sending the sources' last audio and then
// closing the connection, and the service's late answers on their way to the host, bounded by the drain
// deadline. A default one has nothing to wait for. Copies wait for the same drain.
class StopDrain {
 public:
  StopDrain() = default;
  // Blocks until that task has ended and every late answer has reached the host, or the drain deadline has
  // passed (the task is then told to shut down); true when the drain was over in time.
  bool wait() const;
  // When the drain gives up at the latest (none for a stop that left nothing sending).
  [[nodiscard]] std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  friend class Engine;
  StopDrain(WatchReceiver<ConnectionState> state, TaskHandle event_loop, std::chrono::steady_clock::time_point deadline)
      : state_(std::move(state)), event_loop_(std::move(event_loop)), deadline_(deadline) {}
  std::optional<WatchReceiver<ConnectionState>> state_;
  TaskHandle event_loop_;
  std::chrono::steady_clock::time_point deadline_{};
};

// The session address: `ws_url` without its trailing slashes, then "?token=" and the token unchanged.
std::string session_ws_url(std::string_view ws_url, std::string_view ws_token);

// The WebSocket task's configuration for one session.
WsConfig make_ws_config(const EngineConfig& config, const std::string& meeting_id, std::string_view ws_token,
                        bool local_stt);

class Engine {
 public:
  // `start_thread` makes the threads a session needs (the local recognition workers); empty: spawn_named.
  explicit Engine(EngineConfig config, ThreadStarter start_thread = {});
  // Stops a running session without emitting State(Stopped), lets the last audio go out (bounded by the drain
  // deadline) and stops the runtime.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stores the source under the channel (0 Speaker, 1 Mic). A source stored there before is released; a
  // source registered during a session is started by the next one.
  void register_source(std::uint8_t channel, std::unique_ptr<AudioSource> source);
  // Installs or replaces the sink; a running session keeps the one it started with.
  void set_event_sink(std::shared_ptr<EventSink> sink);
  // Installs, replaces or clears the recogniser; takes effect at the next session.
  void set_local_stt(std::shared_ptr<LocalStt> stt);
  void set_ws_url(std::string ws_url);
  // Replaces the languages; in a running session also queues SetLanguages.
  void set_languages(std::optional<std::string> source, std::string target);
  // Offers the control to a running session's command queue without waiting; dropped silently otherwise.
  void send_control(proto::Control control);
  // Writes the running session's paused flag; nothing without a session.
  void set_paused(bool paused);
  void request_suggestion(std::optional<std::string> hint);
  void regenerate(std::string id, std::int32_t mode);
  void set_features(bool translation, bool prompter, bool prompter_auto);
  void pause();
  void resume();

  // Fails with "session already running" while one runs (nothing else happens), or, after undoing the start,
  // with a source's own error or "cannot start a thread: ..." when a thread of the session cannot be created.
  Result<void> start_session(const std::string& meeting_id, std::string_view ws_token);
  // Stops every registered source, ends the session (if any) and emits State(Stopped). The session's WebSocket
  // task goes on sending what the sources flushed and then closes the connection: the result waits for that.
  // Without a running session the result waits for the drain of the session stopped last, while it lasts, so
  // that of two stops at the same moment the one that finds nothing left to stop still waits for the drain.
  StopDrain stop_session();
  [[nodiscard]] bool is_running() const;

  struct Session;
  struct Draining;

 private:
  void send_control_locked(proto::Control control);
  void set_paused_locked(bool paused);
  void stop_sources_locked(const std::vector<std::uint8_t>* only);
  // With `drain`, the drain of the ended session.
  StopDrain end_session_locked(std::unique_ptr<Session> session, bool drain);
  void wait_for_drains();

  ThreadStarter start_thread_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;

  mutable std::mutex mu_;  // the engine lock
  EngineConfig config_;
  std::map<std::uint8_t, std::unique_ptr<AudioSource>> sources_;
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<LocalStt> local_stt_;
  std::unique_ptr<Session> session_;
  // Sessions that were stopped and whose WebSocket task may still be sending the last audio.
  std::vector<std::shared_ptr<Draining>> draining_;
};

}  // namespace livecore
