#pragma once
// Bounded multi-producer queue and latest-value signal, shared between plain threads and Boost.Asio coroutines.
//
//   auto [tx, rx] = livecore::bounded<Command>(64);
//   tx.try_send(cmd);                       // never blocks: Ok, Full or Closed
//   co_await tx.async_send(cmd);            // waits for room; false when the receiver is gone
//   while (auto cmd = co_await rx.async_recv()) { ... }   // drains what is buffered, then nullopt
//
//   auto [wtx, wrx] = livecore::watch<State>(State::Idle);
//   wtx.send(State::Connected);
//   while (co_await wrx.changed()) use(wrx.borrow());
//
// The queue closes when the last Sender is destroyed or closed; the receiver still gets every item buffered
// before that. Destroying the Receiver makes every sender see Closed and drops what is buffered.
//
// Coroutine waits honour Asio per-operation cancellation: a cancelled receive, send or `changed` throws
// operation_aborted and takes no item. To wait for one of several sources (an `||` race), race the
// side-effect-free waits (Receiver::async_wait, WatchReceiver::wait_for_change) and then take from the winner: an
// operation that finds an item at once takes it before a race could cancel it. A race cancels every loser each
// time it is won, so these two waits end without an exception when cancelled (a coroutine that goes on
// awaiting after its own cancellation still meets operation_aborted at its next co_await). A coroutine suspended in a wait keeps its executor's
// work count up, so io_context::run() does not return while a thread may still feed it.
//
// With g++ 12, pass a named value to async_send inside co_await (`co_await tx.async_send(std::move(m))`), never
// a temporary built in the same expression (`tx.async_send(T{...})`): that compiler destroys such a temporary
// while the coroutine still uses what it owned.

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace livecore {

enum class TrySend { Ok, Full, Closed };

namespace detail {

// Coroutines parked on a shared state. Every function is called with the owner's mutex held, except fire().
class AsyncWaiters {
 public:
  using Wake = std::move_only_function<void(boost::system::error_code)>;

  std::uint64_t add(Wake wake) {
    const std::uint64_t id = ++last_id_;
    waiting_.emplace_back(id, std::move(wake));
    return id;
  }

  // Removes one waiter (on cancellation); false when it was already woken.
  bool take(std::uint64_t id, Wake& out) {
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const auto& w) { return w.first == id; });
    if (it == waiting_.end()) return false;
    out = std::move(it->second);
    waiting_.erase(it);
    return true;
  }

  // Moves every waiter into `out`; the caller fires them after unlocking.
  void take_all(std::vector<Wake>& out) {
    for (auto& w : waiting_) out.push_back(std::move(w.second));
    waiting_.clear();
  }

  static void fire(std::vector<Wake>& wakes) {
    for (auto& w : wakes) w(boost::system::error_code{});
    wakes.clear();
  }

 private:
  std::uint64_t last_id_ = 0;
  std::vector<std::pair<std::uint64_t, Wake>> waiting_;
};

// Suspends the calling coroutine until `ready(core)` holds (checked under core->mu) and the waiter list of
// `list` is woken, or the operation is cancelled; either way it returns without throwing.
template <class Core, class Ready>
boost::asio::awaitable<void> wait_until(std::shared_ptr<Core> core, AsyncWaiters Core::*list, Ready ready) {
  namespace asio = boost::asio;
  auto initiation = [core, list, ready](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto complete = [work](auto h, boost::system::error_code ec) {
      asio::post(work, [h = std::move(h), ec]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(ec);
      });
    };
    std::unique_lock lock(core->mu);
    if (ready(*core)) {
      lock.unlock();
      complete(std::move(handler), {});
      return;
    }
    const std::uint64_t id = ((*core).*list).add(
        [complete, h = std::move(handler)](boost::system::error_code ec) mutable { complete(std::move(h), ec); });
    lock.unlock();
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Core>(core), list, id](asio::cancellation_type) {
        auto c = weak.lock();
        if (!c) return;
        AsyncWaiters::Wake wake;
        {
          std::lock_guard g(c->mu);
          if (!((*c).*list).take(id, wake)) return;
        }
        wake(asio::error::operation_aborted);
      });
    }
  };
  // The error code (operation_aborted on cancellation) is taken as a value: thrown, it would cost an exception
  // per lost race.
  (void)co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                      void(boost::system::error_code)>(std::move(initiation),
                                                                       asio::as_tuple(asio::use_awaitable));
}

// Throws operation_aborted when cancellation was requested for the calling coroutine.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

template <class T>
struct QueueCore {
  explicit QueueCore(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::condition_variable readable_cv;  // item, or the last sender gone
  std::condition_variable writable_cv;  // room, or the receiver gone
  AsyncWaiters readers;
  AsyncWaiters writers;

  [[nodiscard]] bool closed() const { return senders == 0; }
  [[nodiscard]] bool can_read() const { return !items.empty() || senders == 0; }
  [[nodiscard]] bool can_write() const { return items.size() < capacity || !receiver_alive; }

  // Pushes under the lock; returns the waiters to wake.
  void push_locked(T value, std::vector<AsyncWaiters::Wake>& wake) {
    items.push_back(std::move(value));
    readers.take_all(wake);
    readable_cv.notify_one();
  }

  // The last sender is gone: the receiver drains what is buffered, then sees the end.
  void last_sender_gone_locked(std::vector<AsyncWaiters::Wake>& wake) {
    readers.take_all(wake);
    readable_cv.notify_all();
  }

  std::optional<T> pop_locked(std::vector<AsyncWaiters::Wake>& wake) {
    if (items.empty()) return std::nullopt;
    std::optional<T> v(std::move(items.front()));
    items.pop_front();
    writers.take_all(wake);
    writable_cv.notify_one();
    return v;
  }
};

template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}

  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::condition_variable changed_cv;
  AsyncWaiters waiters;

  void last_sender_gone_locked(std::vector<AsyncWaiters::Wake>& wake) {
    waiters.take_all(wake);
    changed_cv.notify_all();
  }
};

// The sending handle both kinds share: copies are counted, and giving up the last one tells the core.
template <class Core>
class SenderHandle {
 public:
  SenderHandle() = default;
  SenderHandle(const SenderHandle& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard g(core_->mu);
      ++core_->senders;
    }
  }
  SenderHandle(SenderHandle&& other) noexcept : core_(std::move(other.core_)) {}
  SenderHandle& operator=(const SenderHandle& other) {
    if (this != &other) {
      SenderHandle copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderHandle& operator=(SenderHandle&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~SenderHandle() { close(); }

  // Gives up this handle.
  void close() noexcept {
    if (!core_) return;
    std::vector<AsyncWaiters::Wake> wake;
    {
      std::lock_guard g(core_->mu);
      if (--core_->senders == 0) core_->last_sender_gone_locked(wake);
    }
    AsyncWaiters::fire(wake);
    core_.reset();
  }

 protected:
  explicit SenderHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity);

// The sending half of a bounded queue. Copyable; the queue closes when the last copy is destroyed or closed.
template <class T>
class Sender : public detail::SenderHandle<detail::QueueCore<T>> {
  using Base = detail::SenderHandle<detail::QueueCore<T>>;
  using Base::core_;

 public:
  Sender() = default;

  // Gives up this sender. When it was the last one the queue closes: the receiver drains what is buffered,
  // then sees the end.
  using Base::close;

  // Never blocks. The value is dropped when the result is not Ok.
  TrySend try_send(T value) {
    if (!core_) return TrySend::Closed;
    std::vector<detail::AsyncWaiters::Wake> wake;
    {
      std::lock_guard g(core_->mu);
      if (!core_->receiver_alive) return TrySend::Closed;
      if (core_->items.size() >= core_->capacity) return TrySend::Full;
      core_->push_locked(std::move(value), wake);
    }
    detail::AsyncWaiters::fire(wake);
    return TrySend::Ok;
  }

  // Blocks the calling thread until there is room. False when the receiver is gone.
  bool send(T value) {
    if (!core_) return false;
    std::vector<detail::AsyncWaiters::Wake> wake;
    {
      std::unique_lock lock(core_->mu);
      core_->writable_cv.wait(lock, [&] { return core_->can_write(); });
      if (!core_->receiver_alive) return false;
      core_->push_locked(std::move(value), wake);
    }
    detail::AsyncWaiters::fire(wake);
    return true;
  }

  // Waits in the calling coroutine until there is room. False when the receiver is gone.
  boost::asio::awaitable<bool> async_send(T value) {
    if (!core_) co_return false;
    auto core = core_;
    for (;;) {
      bool pushed = false;
      std::vector<detail::AsyncWaiters::Wake> wake;
      {
        std::lock_guard g(core->mu);
        if (!core->receiver_alive) co_return false;
        if (core->items.size() < core->capacity) {
          core->push_locked(std::move(value), wake);
          pushed = true;
        }
      }
      if (pushed) {
        detail::AsyncWaiters::fire(wake);
        co_return true;
      }
      co_await detail::wait_until(core, &detail::QueueCore<T>::writers,
                                  [](const detail::QueueCore<T>& c) { return c.can_write(); });
      co_await detail::throw_if_cancelled();
    }
  }

  // Whether the receiver is gone.
  [[nodiscard]] bool is_closed() const {
    if (!core_) return true;
    std::lock_guard g(core_->mu);
    return !core_->receiver_alive;
  }

  [[nodiscard]] std::size_t capacity() const { return core_ ? core_->capacity : 0; }

  // Items buffered now.
  [[nodiscard]] std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard g(core_->mu);
    return core_->items.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : Base(std::move(core)) {}
};

// The receiving half of a bounded queue. Move-only; destroying it makes every sender see Closed.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Gives up the receiver: senders see Closed from now on and what is buffered is dropped.
  void close() noexcept {
    if (!core_) return;
    std::vector<detail::AsyncWaiters::Wake> wake;
    std::deque<T> dropped;
    {
      std::lock_guard g(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
      core_->writers.take_all(wake);
      core_->writable_cv.notify_all();
    }
    detail::AsyncWaiters::fire(wake);
    core_.reset();
  }

  // The next buffered item, without waiting.
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::vector<detail::AsyncWaiters::Wake> wake;
    std::optional<T> v;
    {
      std::lock_guard g(core_->mu);
      v = core_->pop_locked(wake);
    }
    detail::AsyncWaiters::fire(wake);
    return v;
  }

  // Blocks the calling thread for the next item; nullopt once every sender is gone and the buffer is drained.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::vector<detail::AsyncWaiters::Wake> wake;
    std::optional<T> v;
    {
      std::unique_lock lock(core_->mu);
      core_->readable_cv.wait(lock, [&] { return core_->can_read(); });
      v = core_->pop_locked(wake);
    }
    detail::AsyncWaiters::fire(wake);
    return v;
  }

  // Like recv(), but gives up after `timeout` (nullopt; tell a time-out from the end with is_closed()).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::nullopt;
    std::vector<detail::AsyncWaiters::Wake> wake;
    std::optional<T> v;
    {
      std::unique_lock lock(core_->mu);
      core_->readable_cv.wait_for(lock, timeout, [&] { return core_->can_read(); });
      v = core_->pop_locked(wake);
    }
    detail::AsyncWaiters::fire(wake);
    return v;
  }

  // Waits in the calling coroutine for the next item; nullopt once every sender is gone and the buffer is
  // drained.
  boost::asio::awaitable<std::optional<T>> async_recv() {
    if (!core_) co_return std::nullopt;
    auto core = core_;
    for (;;) {
      std::vector<detail::AsyncWaiters::Wake> wake;
      std::optional<T> v;
      bool done = false;
      {
        std::lock_guard g(core->mu);
        v = core->pop_locked(wake);
        done = v.has_value() || core->closed();
      }
      if (done) {
        detail::AsyncWaiters::fire(wake);
        co_return v;
      }
      co_await detail::wait_until(core, &detail::QueueCore<T>::readers,
                                  [](const detail::QueueCore<T>& c) { return c.can_read(); });
      co_await detail::throw_if_cancelled();
    }
  }

  // Waits in the calling coroutine until an item is buffered or the queue is closed; takes nothing.
  boost::asio::awaitable<void> async_wait() {
    if (!core_) co_return;
    co_await detail::wait_until(core_, &detail::QueueCore<T>::readers,
                                [](const detail::QueueCore<T>& c) { return c.can_read(); });
  }

  // Every sender is gone and nothing is buffered.
  [[nodiscard]] bool is_closed() const {
    if (!core_) return true;
    std::lock_guard g(core_->mu);
    return core_->closed() && core_->items.empty();
  }

  // Every sender is gone; items may still be buffered.
  [[nodiscard]] bool senders_gone() const {
    if (!core_) return true;
    std::lock_guard g(core_->mu);
    return core_->closed();
  }

  [[nodiscard]] std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard g(core_->mu);
    return core_->items.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::QueueCore<T>> core_;
};

// A queue holding at most `capacity` items (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

// Publishes the latest value. Copyable; receivers see the sender gone when the last copy is destroyed or closed.
template <class T>
class WatchSender : public detail::SenderHandle<detail::WatchCore<T>> {
  using Base = detail::SenderHandle<detail::WatchCore<T>>;
  using Base::core_;

 public:
  WatchSender() = default;

  // Gives up this sender; when it was the last one, receivers see the sender gone.
  using Base::close;

  // Publishes a value; every call counts as a change, also when the value repeats. While no receiver exists
  // the value is not stored and the result is false.
  bool send(T value) {
    if (!core_) return false;
    std::vector<detail::AsyncWaiters::Wake> wake;
    {
      std::lock_guard g(core_->mu);
      if (core_->receivers == 0) return false;
      core_->value = std::move(value);
      ++core_->version;
      core_->waiters.take_all(wake);
      core_->changed_cv.notify_all();
    }
    detail::AsyncWaiters::fire(wake);
    return true;
  }

  [[nodiscard]] T borrow() const {
    std::lock_guard g(core_->mu);
    return core_->value;
  }

  [[nodiscard]] std::size_t receiver_count() const {
    if (!core_) return 0;
    std::lock_guard g(core_->mu);
    return core_->receivers;
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : Base(std::move(core)) {}
};

// Reads the latest value. Copyable; each copy keeps its own record of which publications it has seen (a copy
// starts with what its original had seen).
template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& other) : core_(other.core_), seen_(other.seen_) {
    if (core_) {
      std::lock_guard g(core_->mu);
      ++core_->receivers;
    }
  }
  WatchReceiver(WatchReceiver&& other) noexcept : core_(std::move(other.core_)), seen_(other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) {
      WatchReceiver copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // The latest value; does not mark it seen.
  [[nodiscard]] T borrow() const {
    std::lock_guard g(core_->mu);
    return core_->value;
  }

  // The latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard g(core_->mu);
    seen_ = core_->version;
    return core_->value;
  }

  // A publication this receiver has not seen yet.
  [[nodiscard]] bool has_changed() const {
    if (!core_) return false;
    std::lock_guard g(core_->mu);
    return core_->version != seen_;
  }

  // Whether every sender is gone.
  [[nodiscard]] bool sender_gone() const {
    if (!core_) return true;
    std::lock_guard g(core_->mu);
    return core_->senders == 0;
  }

  // Waits in the calling coroutine for an unseen publication and marks it seen: true. False once every sender
  // is gone and every publication was seen.
  boost::asio::awaitable<bool> changed() {
    if (!core_) co_return false;
    auto core = core_;
    const std::uint64_t seen = seen_;
    co_await detail::wait_until(core, &detail::WatchCore<T>::waiters, [seen](const detail::WatchCore<T>& c) {
      return c.version != seen || c.senders == 0;
    });
    co_await detail::throw_if_cancelled();
    co_return mark_seen();
  }

  // Waits in the calling coroutine for an unseen publication or the sender gone; marks nothing seen.
  boost::asio::awaitable<void> wait_for_change() {
    if (!core_) co_return;
    const std::uint64_t seen = seen_;
    co_await detail::wait_until(core_, &detail::WatchCore<T>::waiters, [seen](const detail::WatchCore<T>& c) {
      return c.version != seen || c.senders == 0;
    });
  }

  // The same for plain threads: blocks until an unseen publication or the sender gone.
  bool wait_changed() {
    if (!core_) return false;
    {
      std::unique_lock lock(core_->mu);
      core_->changed_cv.wait(lock, [&] { return core_->version != seen_ || core_->senders == 0; });
    }
    return mark_seen();
  }

  // Like wait_changed(), giving up after `timeout` (false).
  template <class Rep, class Period>
  bool wait_changed_for(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return false;
    {
      std::unique_lock lock(core_->mu);
      core_->changed_cv.wait_for(lock, timeout, [&] { return core_->version != seen_ || core_->senders == 0; });
    }
    return mark_seen();
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}

  bool mark_seen() {
    std::lock_guard g(core_->mu);
    if (core_->version == seen_) return false;
    seen_ = core_->version;
    return true;
  }

  void release() noexcept {
    if (!core_) return;
    {
      std::lock_guard g(core_->mu);
      --core_->receivers;
    }
    core_.reset();
  }

  std::shared_ptr<detail::WatchCore<T>> core_;
  std::uint64_t seen_ = 0;
};

// A latest-value signal holding `initial` (counted as already seen).
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
  return {WatchSender<T>(core), WatchReceiver<T>(core)};
}

// Names for the two kinds as a whole: BoundedQueue<T>::make(n), Watch<T>::make(v).
template <class T>
struct BoundedQueue {
  using sender_type = Sender<T>;
  using receiver_type = Receiver<T>;
  static std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) { return bounded<T>(capacity); }
};

template <class T>
struct Watch {
  using sender_type = WatchSender<T>;
  using receiver_type = WatchReceiver<T>;
  static std::pair<WatchSender<T>, WatchReceiver<T>> make(T initial) { return watch<T>(std::move(initial)); }
};

}  // namespace livecore
