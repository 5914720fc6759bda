/*
 * Carries server messages and connection states to an event sink, and runs coroutines that can be
 * aborted and waited for from other threads. Messages pass through a relay channel to the event
 * loop, which takes one item per turn from that channel or from the watched state. Spawned
 * coroutines get their own strand and a handle that shares its state with the completion handler.
 * Aborting is only a request, so a caller that needs the task gone must wait afterwards.
 */
#include "livecore/relay.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <random>

#include "livecore/log.hpp"

namespace livecore {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> engine_relay_task(Receiver<proto::ServerMessage> from_ws,
                                        Sender<proto::ServerMessage> to_event_loop) {
  while (auto message = co_await from_ws.async_recv()) {
    if (!co_await to_event_loop.async_send(std::move(*message))) co_return;
  }
}

namespace {

// The event of the same name as the message; nothing for SessionReady and for a message without content.
std::optional<EngineEvent> event_for(proto::ServerMessage message) {
  return std::visit(
      [](auto&& m) -> std::optional<EngineEvent> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, std::monostate> || std::is_same_v<M, proto::SessionReady>) {
          return std::nullopt;
        } else {
          return EngineEvent(std::move(m));
        }
      },
      std::move(message.msg));
}

}  // namespace

asio::awaitable<void> engine_event_loop(std::shared_ptr<EventSink> sink, WatchReceiver<ConnectionState> state,
                                        Receiver<proto::ServerMessage> relay,
                                        std::shared_ptr<std::atomic<bool>> continuous_audio) {
  auto emit_state = [&](ConnectionState value) {
    // SessionState numbers lie one above those of ConnectionState, so value 0 becomes 1;
    // reordering either enum breaks this cast.
    emit_engine_event(sink, event::State{static_cast<SessionState>(static_cast<std::uint8_t>(value) + 1)});
  };
  // Once the WebSocket task has ended, what it handed over before (a refusal's Error among it) is still on its
  // way through the relay: the loop emits all of it before State(Stopped).
  bool ended = false;
  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    bool handled = false;
    // A random source goes first, so a busy one cannot starve the other: first = 1 polls the
    // state, then the relay.
    const unsigned first = rng() % 2;
    for (unsigned i = 0; i < 2 && !handled; ++i) {
      if ((first + i) % 2 == 0) {
        // Skipping an open, empty queue here means that an empty try_recv below stands for a
        // closed and drained one.
        if (relay.size() == 0 && !relay.is_closed()) continue;
        auto message = relay.try_recv();
        if (!message) {
          // Closed and drained: the WebSocket task has ended, and its last publication comes last.
          if (ended || state.has_changed()) emit_state(state.borrow_and_update());
          co_return;
        }
        handled = true;
        if (const auto* ready = std::get_if<proto::SessionReady>(&message->msg)) {
          continuous_audio->store(ready->continuous_audio);
          log::info("livecore::engine", "server session ready", {{"continuous", ready->continuous_audio}});
          continue;
        }
        if (auto event = event_for(std::move(*message))) emit_engine_event(sink, std::move(*event));
      } else {
        if (ended) continue;
        if (!state.has_changed()) {
          if (state.sender_gone()) co_return;  // every publication was seen
          continue;
        }
        handled = true;
        if (state.borrow() == ConnectionState::Ended) {
          ended = true;  // emitted once the relay queue is drained
          continue;
        }
        emit_state(state.borrow_and_update());
      }
    }
    if (handled) continue;
    if (ended) {
      // Ended is already noted and the state branch is skipped from then on, so only the relay can
      // bring more work.
      co_await relay.async_wait();
    } else {
      // The first wait to finish cancels the other; which one won does not matter, since the next
      // pass polls both.
      co_await (relay.async_wait() || state.wait_for_change());
    }
  }
}

// mu guards done; signal is not thread-safe, so abort posts its emit to the strand the task runs
// on.
struct TaskHandle::State {
  asio::cancellation_signal signal;
  asio::any_io_executor strand;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

// Blocks the calling thread, so calling it on the only thread that serves the task's executor
// would never return while the task is unfinished.
void TaskHandle::wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool TaskHandle::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->done; });
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard g(state_->mu);
  return state_->done;
}

TaskHandle spawn_abortable(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> make_task) {
  auto state = std::make_shared<TaskHandle::State>();
  state->strand = asio::make_strand(executor);
  TaskHandle handle;
  handle.state_ = state;
  // make_task is gone once this function returns, so its coroutine must keep what it needs in its
  // own parameters or locals, not in the closure's captures.
  asio::co_spawn(state->strand, make_task(),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   // Runs after a return, an exception or a cancellation alike; the exception is
                   // not passed on, so waiters learn only that the task is over.
                   std::lock_guard g(state->mu);
                   state->done = true;
                   state->cv.notify_all();
                 }));
  return handle;
}

}  // namespace livecore
