#include "livecore/engine.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <system_error>

#include "livecore/guard.hpp"
#include "livecore/pipeline.hpp"
#include "livecore/relay.hpp"
#include "livecore/thread_name.hpp"

namespace livecore {

namespace asio = boost::asio;

namespace {

constexpr int kRuntimeThreads = 2;

// Stands between a session's event loop and the host's sink. Until the start has succeeded it holds the loop's
// first emission back (so an undone start reports nothing beyond State(Connecting)). Once the session is
// stopped, server messages pass only as late answers of the session's meeting (the service's answers to audio
// sent before the stop) and state changes not at all; once closed it drops everything. Stopping and closing
// wait until a live emission in progress has left the host's sink.
class SessionGate final : public EventSink {
 public:
  SessionGate(std::shared_ptr<EventSink> sink, std::string meeting_id)
      : sink_(std::move(sink)), meeting_id_(std::move(meeting_id)) {}

  void on_event(EngineEvent ev) override {
    Mode mode = Mode::Held;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return mode_ != Mode::Held; });
      mode = mode_;
      if (mode == Mode::Closed) return;
      if (mode == Mode::Late && std::holds_alternative<event::State>(ev)) return;
      ++(mode == Mode::Open ? live_busy_ : late_busy_);
    }
    if (mode == Mode::Open) {
      emit_engine_event(sink_, std::move(ev));
    } else if (sink_) {
      sink_->on_late_event(meeting_id_, std::move(ev));
    }
    std::lock_guard g(mu_);
    --(mode == Mode::Open ? live_busy_ : late_busy_);
    cv_.notify_all();
  }

  void open() {
    std::lock_guard g(mu_);
    if (mode_ == Mode::Held) mode_ = Mode::Open;
    cv_.notify_all();
  }

  // Returns once no live event can reach the host's sink through this gate any more; late answers still can.
  void stop() {
    std::unique_lock lock(mu_);
    if (mode_ != Mode::Closed) mode_ = Mode::Late;
    cv_.notify_all();
    cv_.wait(lock, [&] { return live_busy_ == 0; });
  }

  // Returns once nothing more can reach the host's sink through this gate.
  void close() {
    std::unique_lock lock(mu_);
    mode_ = Mode::Closed;
    cv_.notify_all();
    cv_.wait(lock, [&] { return live_busy_ == 0 && late_busy_ == 0; });
  }

 private:
  enum class Mode { Held, Open, Late, Closed };
  std::shared_ptr<EventSink> sink_;
  const std::string meeting_id_;
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::Held;
  int live_busy_ = 0;
  int late_busy_ = 0;
};

bool ws_task_ended(const WatchReceiver<ConnectionState>& state) {
  return state.sender_gone() || state.borrow() == ConnectionState::Ended;
}

}  // namespace

struct Engine::Session {
  WsClient ws;
  TaskHandle event_loop;
  std::shared_ptr<SessionGate> gate;
  std::shared_ptr<std::atomic<bool>> paused;
};

// A stopped session whose WebSocket task still sends what the sources flushed. The shutdown sender stays alive
// until the deadline: dropping it would count as a shutdown for the task.
struct Engine::Draining {
  WatchReceiver<ConnectionState> state;
  WatchSender<bool> shutdown;
  TaskHandle event_loop;
  std::chrono::steady_clock::time_point deadline;
  std::unique_ptr<asio::steady_timer> timer;

  // Whether the task has ended and the event loop has handed the host everything.
  [[nodiscard]] bool over() const { return ws_task_ended(state) && event_loop.finished(); }

  void cut_short() {
    shutdown.send(true);
    event_loop.abort();
    timer->cancel();
  }
};

std::string session_ws_url(std::string_view ws_url, std::string_view ws_token) {
  while (ws_url.ends_with('/')) ws_url.remove_suffix(1);
  std::string url(ws_url);
  url += "?token=";
  url += ws_token;
  return url;
}

WsConfig make_ws_config(const EngineConfig& config, const std::string& meeting_id, std::string_view ws_token,
                        bool local_stt) {
  proto::SessionStart start;
  start.meeting_id = meeting_id;
  start.client_version = config.client_version;
  start.flags.local_stt = local_stt;
  start.languages = proto::LanguagePair{config.source_lang, config.target_lang};
  WsConfig ws;
  ws.url = session_ws_url(config.ws_url, ws_token);
  ws.session_start = proto::ClientMessage{std::move(start)};
  ws.initial_backoff = std::chrono::milliseconds(500);
  ws.max_backoff = std::chrono::seconds(8);
  ws.connect_timeout = std::chrono::seconds(10);
  ws.idle_timeout = std::chrono::seconds(45);
  ws.send_timeout = std::chrono::seconds(10);
  ws.outbox_cap = 1500;
  return ws;
}

Engine::Engine(EngineConfig config, ThreadStarter start_thread)
    : start_thread_(std::move(start_thread)), work_(asio::make_work_guard(io_)), config_(std::move(config)) {
  // The constructor returns once both threads run under their names.
  std::latch named(kRuntimeThreads);
  for (int i = 0; i < kRuntimeThreads; ++i) {
    threads_.push_back(spawn_named("orvek-core", [this, &named] {
      named.count_down();
      // A handler that throws leaves `run`, which goes on with the others (logged once for each kind of error).
      LoopGuard guard("engine runtime");
      bool stopped = false;
      while (!stopped) stopped = guard.pass([this] { io_.run(); });
    }));
  }
  named.wait();
}

Engine::~Engine() {
  {
    std::lock_guard g(mu_);
    stop_sources_locked(nullptr);
    if (session_) (void)end_session_locked(std::move(session_), true);
  }
  wait_for_drains();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  // Sources go before the runtime's handlers: destroying a source stops its capture.
  std::lock_guard g(mu_);
  sources_.clear();
  draining_.clear();
}

void Engine::register_source(std::uint8_t channel, std::unique_ptr<AudioSource> source) {
  std::unique_ptr<AudioSource> old;
  std::lock_guard g(mu_);
  old = std::exchange(sources_[channel], std::move(source));
  // `old` is destroyed here, under the lock, which stops its capture if it runs.
}

void Engine::set_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard g(mu_);
  sink_ = std::move(sink);
}

void Engine::set_local_stt(std::shared_ptr<LocalStt> stt) {
  std::lock_guard g(mu_);
  local_stt_ = std::move(stt);
}

void Engine::set_ws_url(std::string ws_url) {
  std::lock_guard g(mu_);
  config_.ws_url = std::move(ws_url);
}

void Engine::set_languages(std::optional<std::string> source, std::string target) {
  std::lock_guard g(mu_);
  config_.source_lang = std::move(source);
  config_.target_lang = std::move(target);
  if (session_) {
    send_control_locked(proto::Control{proto::SetLanguages{proto::LanguagePair{config_.source_lang, config_.target_lang}}});
  }
}

void Engine::send_control_locked(proto::Control control) {
  if (!session_) return;
  // Full, closed or not: the caller is not told.
  (void)session_->ws.commands.try_send(proto::ClientMessage{std::move(control)});
}

void Engine::send_control(proto::Control control) {
  std::lock_guard g(mu_);
  send_control_locked(std::move(control));
}

void Engine::set_paused_locked(bool paused) {
  if (session_) session_->paused->store(paused);
}

void Engine::set_paused(bool paused) {
  std::lock_guard g(mu_);
  set_paused_locked(paused);
}

void Engine::request_suggestion(std::optional<std::string> hint) {
  send_control(proto::Control{proto::RequestSuggestion{std::move(hint), std::nullopt}});
}

void Engine::regenerate(std::string id, std::int32_t mode) {
  send_control(proto::Control{proto::Regenerate{std::move(id), mode}});
}

void Engine::set_features(bool translation, bool prompter, bool prompter_auto) {
  send_control(proto::Control{proto::SetFeatures{translation, prompter, !prompter_auto}});
}

void Engine::pause() {
  set_paused(true);
  send_control(proto::Control{proto::Pause{true}});
}

void Engine::resume() {
  set_paused(false);
  send_control(proto::Control{proto::Resume{true}});
}

bool Engine::is_running() const {
  std::lock_guard g(mu_);
  return session_ != nullptr;
}

Result<void> Engine::start_session(const std::string& meeting_id, std::string_view ws_token) {
  std::lock_guard g(mu_);
  if (session_) return fail("session already running");

  const EngineConfig config = config_;
  const std::shared_ptr<LocalStt> stt = local_stt_;
  const std::shared_ptr<EventSink> sink = sink_;
  WsConfig ws_config = make_ws_config(config, meeting_id, ws_token, stt != nullptr);

  emit_engine_event(sink, event::State{SessionState::Connecting});

  auto session = std::make_unique<Session>();
  session->ws = spawn_ws_client(io_.get_executor(), std::move(ws_config));

  // The relay becomes the only reader of the server-message queue; the client keeps an empty, closed one.
  auto [relay_tx, relay_rx] = bounded<proto::ServerMessage>(kRelayQueueCapacity);
  auto server_messages = std::move(session->ws.server_messages);
  session->ws.server_messages = Receiver<proto::ServerMessage>{};
  spawn_abortable(io_.get_executor(),
                  [from_ws = std::make_shared<Receiver<proto::ServerMessage>>(std::move(server_messages)),
                   to_loop = std::make_shared<Sender<proto::ServerMessage>>(std::move(relay_tx))]() {
                    return engine_relay_task(std::move(*from_ws), std::move(*to_loop));
                  });

  PipelineShared shared;  // continuous-audio flag, paused flag and echo state of this session
  session->paused = shared.paused;
  session->gate = std::make_shared<SessionGate>(sink, meeting_id);
  session->event_loop = spawn_abortable(
      io_.get_executor(),
      [gate = std::shared_ptr<EventSink>(session->gate), state = session->ws.state,
       relay = std::make_shared<Receiver<proto::ServerMessage>>(std::move(relay_rx)),
       continuous = shared.continuous]() mutable {
        return engine_event_loop(gate, std::move(state), std::move(*relay), continuous);
      });

  std::vector<std::uint8_t> started;
  std::optional<Error> failure;
  for (auto& [channel, source] : sources_) {
    if (!source) continue;
    // A session whose WebSocket task has already ended (refused for good while an earlier source was
    // starting) gets no more captures; the host still learns from the task why the session ended.
    if (session->ws.commands.is_closed()) break;
    // A thread that cannot be created (a recognition worker here, a capture thread inside a source's start)
    // fails the start like a source that refuses.
    try {
      auto pipeline = std::make_unique<ChannelPipeline>(channel, config.silence_end_ms, session->ws.commands, sink);
      pipeline = spawn_local_stt(std::move(pipeline), stt, config.source_lang, start_thread_);
      pipeline->set_shared(shared);
      auto r = source->start(std::move(pipeline));
      if (!r) {
        failure = std::move(r.error());
        break;
      }
    } catch (const std::system_error& e) {
      failure = Error{"cannot start a thread: " + e.code().message()};
      break;
    }
    started.push_back(channel);
  }

  if (failure) {
    session->gate->close();
    stop_sources_locked(&started);
    (void)end_session_locked(std::move(session), false);
    return fail(std::move(*failure));
  }

  session->gate->open();
  session_ = std::move(session);
  return {};
}

void Engine::stop_sources_locked(const std::vector<std::uint8_t>* only) {
  if (only != nullptr) {
    for (std::uint8_t channel : *only) {
      auto it = sources_.find(channel);
      if (it != sources_.end() && it->second) it->second->stop();
    }
    return;
  }
  for (auto& [channel, source] : sources_) {
    if (source) source->stop();
  }
}

// Ends the session's tasks. With `drain`, the WebSocket task first sends what is left in the command queue
// (the sources are stopped already, so their last frames and segment ends are in it) and closes the connection,
// passing on what the service still answers before its Close (late answers for the host), and the shutdown
// signal only bounds how long that may take; without it, the task is told to shut down at once.
StopDrain Engine::end_session_locked(std::unique_ptr<Session> session, bool drain) {
  WsClient ws = std::move(session->ws);
  if (!drain) {
    // Nothing reaches the host from the event loop from here on, and no emission is still in progress.
    session->gate->close();
    ws.commands.close();
    ws.shutdown.send(true);
    session->event_loop.abort();
    return {};
  }
  // No live event reaches the host from the event loop from here on, and none is still in progress.
  session->gate->stop();
  ws.commands.close();  // the pipelines' copies went with the stopped sources: the queue closes

  // Finished drains need no deadline any more.
  std::erase_if(draining_, [](const std::shared_ptr<Draining>& d) {
    if (!d->over()) return false;
    d->timer->cancel();
    return true;
  });

  auto d = std::make_shared<Draining>();
  d->state = std::move(ws.state);
  d->shutdown = std::move(ws.shutdown);
  d->event_loop = session->event_loop;
  d->deadline = std::chrono::steady_clock::now() + config_.drain_deadline;
  d->timer = std::make_unique<asio::steady_timer>(io_, d->deadline);
  d->timer->async_wait([shutdown = d->shutdown, loop = d->event_loop](const boost::system::error_code& ec) mutable {
    if (ec) return;
    shutdown.send(true);
    loop.abort();
  });
  StopDrain result(d->state, d->event_loop, d->deadline);
  draining_.push_back(std::move(d));
  return result;
}

StopDrain Engine::stop_session() {
  std::lock_guard g(mu_);
  stop_sources_locked(nullptr);
  StopDrain drain;
  if (session_) {
    drain = end_session_locked(std::move(session_), true);
  } else if (!draining_.empty()) {
    // Stopped already (another stop came first): the last stopped session may still be sending, and whoever
    // waits on this stop waits for that, not for nothing.
    const auto& last = draining_.back();
    if (!last->over()) {
      drain = StopDrain(last->state, last->event_loop, last->deadline);
    }
  }
  emit_engine_event(sink_, event::State{SessionState::Stopped});
  return drain;
}

bool StopDrain::wait() const {
  if (!state_) return true;
  WatchReceiver<ConnectionState> state = *state_;
  while (!ws_task_ended(state)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) return false;
    state.wait_changed_for(std::min<std::chrono::steady_clock::duration>(deadline_ - now, std::chrono::milliseconds(50)));
  }
  // What the task passed on before it ended, late answers among it, still goes through the relay and the event
  // loop: the drain is over once the loop has handed all of it to the host.
  return event_loop_.wait_until(deadline_);
}

void Engine::wait_for_drains() {
  std::vector<std::shared_ptr<Draining>> drains;
  {
    std::lock_guard g(mu_);
    drains = draining_;
  }
  for (auto& d : drains) {
    (void)StopDrain(d->state, d->event_loop, d->deadline).wait();
    d->cut_short();
    d->event_loop.wait();
  }
}

}  // namespace livecore
