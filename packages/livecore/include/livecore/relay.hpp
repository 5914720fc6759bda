#pragma once
// The two small tasks between the WebSocket task and the host: the relay moves decoded server messages to a
// second bounded queue, and the event loop turns those messages and the connection state into EngineEvents.
// Also the handle with which the engine aborts a task it spawned.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "livecore/events.hpp"
#include "livecore/protocol.hpp"
#include "livecore/queue.hpp"
#include "livecore/ws.hpp"

namespace livecore {

inline constexpr std::size_t kRelayQueueCapacity = 256;

// Hands one event to the sink; without a sink the event is dropped.
inline void emit_engine_event(const std::shared_ptr<EventSink>& sink, EngineEvent event) {
  if (sink) sink->on_event(std::move(event));
}

// Copies messages from the WebSocket task's queue to the relay queue, waiting for room, until the first is
// closed and drained or the second's receiver is gone.
boost::asio::awaitable<void> engine_relay_task(Receiver<proto::ServerMessage> from_ws,
                                               Sender<proto::ServerMessage> to_event_loop);

// Emits one event per server message (SessionReady only sets `continuous_audio`) and one State event per
// connection change, until the relay queue is closed and drained or the state's sender is gone with every
// publication seen. When the state reads Ended, the messages still on their way through the relay are emitted
// first and State(Stopped) last. Spawn it on a strand; abort it through a TaskHandle.
boost::asio::awaitable<void> engine_event_loop(std::shared_ptr<EventSink> sink,
                                               WatchReceiver<ConnectionState> state,
                                               Receiver<proto::ServerMessage> relay,
                                               std::shared_ptr<std::atomic<bool>> continuous_audio);

// A task spawned on its own strand that can be aborted between two of its waits.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to end at its next wait (or now, when it waits). Callable from any thread.
  void abort() const;
  // Blocks until the task has ended. Do not call it from the task's own executor.
  void wait() const;
  // The same, giving up at `deadline`; whether the task has ended.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  [[nodiscard]] bool finished() const;

  struct State;

 private:
  friend TaskHandle spawn_abortable(const boost::asio::any_io_executor& executor,
                                    std::function<boost::asio::awaitable<void>()> make_task);
  std::shared_ptr<State> state_;
};

// Spawns the coroutine made by `make_task` on a new strand of `executor`.
TaskHandle spawn_abortable(const boost::asio::any_io_executor& executor,
                           std::function<boost::asio::awaitable<void>()> make_task);

}  // namespace livecore
