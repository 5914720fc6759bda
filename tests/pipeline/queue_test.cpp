/*
 * Drives the bounded queue and the watch channel from threads, from coroutines on an io_context,
 * and from both at once. Items pass from copyable senders to one receiver, which sees the end only
 * after the last sender has gone and the buffer is empty. Tests with many producers therefore hand
 * each one its own copy and close the original, or the receive loop would not finish. The
 * coroutine tests use poll() to bring an operation to its waiting point, change the queue from
 * outside, then call run() to let it complete.
 */
#include "livecore/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using livecore::TrySend;

namespace {

// Records the result (or failure) of a spawned coroutine.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

// The returned handler keeps a reference to out, so the Outcome must outlive the io_context run
// that completes the coroutine.
template <class T>
auto record(Outcome<T>& out) {
  return [&out](std::exception_ptr e, T v) {
    out.done = true;
    out.error = e;
    if (!e) out.value = std::move(v);
  };
}

// A null pointer and any other exception both give false; only a system_error carrying
// operation_aborted counts as a cancellation.
bool aborted(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace

TEST(BoundedQueue, TrySendReportsFullAndClosedWithoutBlocking) {
  auto [tx, rx] = livecore::bounded<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), TrySend::Ok);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  // Taking 1 frees one of the two slots, so 4 fits. The later reads of 2 and 4 show that the
  // refused 3 was never stored.
  EXPECT_EQ(tx.try_send(4), TrySend::Ok);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv(), std::nullopt);

  rx.close();
  EXPECT_EQ(tx.try_send(5), TrySend::Closed);
  EXPECT_FALSE(tx.send(6));
  EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedQueue, ReceiverDrainsBufferedItemsAfterTheLastSenderIsGone) {
  auto [tx, rx] = livecore::bounded<std::string>(8);
  auto tx2 = tx;
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx2.send("b"));
  // Closing one sender leaves tx2 open. The end comes only once tx2 has been moved into a local
  // that is destroyed at the end of its block.
  tx.close();
  EXPECT_FALSE(rx.is_closed()) << "a copy of the sender is still alive";
  ASSERT_EQ(tx2.try_send("c"), TrySend::Ok);
  { auto moved = std::move(tx2); }

  EXPECT_FALSE(rx.is_closed()) << "items are still buffered";
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), "c");
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
}

TEST(BoundedQueue, CoroutineReceiverDrainsBeforeReportingTheEnd) {
  asio::io_context io;
  auto [tx, rx] = livecore::bounded<int>(4);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Ok);
  tx.close();

  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.async_recv()) got.push_back(*v);
        ended = true;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(ended);
}

TEST(BoundedQueue, ManyProducerThreadsLoseAndDuplicateNothing) {
  constexpr int kProducers = 8;
  constexpr int kEach = 4000;
  auto [tx, rx] = livecore::bounded<std::pair<int, int>>(16);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a sender copy that lives as long as its closure. Closing the original below
    // leaves these copies as the only ones, so recv() reports the end when the last producer
    // finishes.
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) {
          ASSERT_TRUE(tx.send({p, i}));
        } else {
          while (tx.try_send({p, i}) == TrySend::Full) std::this_thread::yield();
        }
      }
    });
  }
  tx.close();

  std::map<int, int> next;  // producer -> next expected item
  std::size_t total = 0;
  while (auto item = rx.recv()) {
    auto [p, i] = *item;
    // The map starts each producer at 0. With 5 expected, a lost 5 shows up as 6 and a duplicated
    // 4 as 4; order is checked per producer, since threads interleave freely.
    ASSERT_EQ(next[p], i) << "producer " << p << " item out of order, lost or duplicated";
    ++next[p];
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, static_cast<std::size_t>(kProducers * kEach));
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach);
}

TEST(BoundedQueue, ThreadsFeedACoroutineAndCoroutinesFeedAThread) {
  constexpr int kEach = 3000;
  // Threads -> coroutine. The coroutine starts waiting before any producer exists; run() must not return early.
  {
    asio::io_context io;
    auto [tx, rx] = livecore::bounded<int>(4);
    long long sum = 0;
    int count = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto v = co_await rx.async_recv()) {
            sum += *v;
            ++count;
          }
        },
        asio::detached);
    std::thread runner([&] { io.run(); });
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([tx = tx]() mutable {
        for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(tx.send(i));
      });
    }
    tx.close();
    for (auto& t : producers) t.join();
    runner.join();
    EXPECT_EQ(count, 3 * kEach);
    // Each producer sends 1 to 3000, which adds up to 4,501,500, so three give 13,504,500. A lost
    // item offset by a duplicate would keep the count right but would usually change the sum.
    EXPECT_EQ(sum, 3LL * kEach * (kEach + 1) / 2);
  }
  // Coroutines (on two io threads) -> thread.
  {
    asio::io_context io;
    auto [tx, rx] = livecore::bounded<int>(2);
    for (int p = 0; p < 4; ++p) {
      asio::co_spawn(
          io,
          [tx = tx]() mutable -> asio::awaitable<void> {
            for (int i = 1; i <= kEach; ++i) {
              if (!co_await tx.async_send(i)) co_return;
            }
          },
          asio::detached);
    }
    // The spawned closures already hold their own copies, so closing here, before io runs, does
    // not end the queue. recv() on this thread returns empty once the last coroutine has released
    // its sender.
    tx.close();
    std::thread a([&] { io.run(); });
    std::thread b([&] { io.run(); });
    long long sum = 0;
    int count = 0;
    while (auto v = rx.recv()) {
      sum += *v;
      ++count;
    }
    a.join();
    b.join();
    EXPECT_EQ(count, 4 * kEach);
    EXPECT_EQ(sum, 4LL * kEach * (kEach + 1) / 2);
  }
}

TEST(BoundedQueue, WaitingSendersAreReleasedWhenTheReceiverGoes) {
  asio::io_context io;
  auto [tx, rx] = livecore::bounded<int>(1);
  ASSERT_EQ(tx.try_send(0), TrySend::Ok);

  Outcome<bool> async_result;
  asio::co_spawn(io, tx.async_send(1), record(async_result));
  // Starts as true so that false can only have come from send().
  std::atomic<bool> thread_result{true};
  // Whether this thread is already blocked or reaches send() after the close, the result is false,
  // so the test needs no synchronisation with it.
  std::thread blocked([&, tx = tx]() mutable { thread_result = tx.send(2); });

  io.poll();
  EXPECT_FALSE(async_result.done);
  rx.close();
  io.run();
  blocked.join();
  ASSERT_TRUE(async_result.done);
  EXPECT_EQ(async_result.value, false);
  EXPECT_FALSE(thread_result);
}

TEST(BoundedQueue, CancelledReceiveTakesNoItem) {
  asio::io_context io;
  auto [tx, rx] = livecore::bounded<int>(4);
  asio::cancellation_signal cancel;

  Outcome<std::optional<int>> first;
  asio::co_spawn(io, rx.async_recv(), asio::bind_cancellation_slot(cancel.slot(), record(first)));
  io.poll();
  ASSERT_FALSE(first.done);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  // run() leaves the context stopped when it runs out of work; without restart() the second run()
  // would return at once.
  io.restart();
  ASSERT_TRUE(first.done);
  EXPECT_TRUE(aborted(first.error));

  ASSERT_EQ(tx.try_send(7), TrySend::Ok);
  Outcome<std::optional<int>> second;
  asio::co_spawn(io, rx.async_recv(), record(second));
  io.run();
  EXPECT_EQ(second.value, std::optional<int>(7));
}

TEST(BoundedQueue, CancelledSideEffectFreeWaitsEndWithoutAnException) {
  // A race cancels its losers every time it is won: on the engine's per-frame path that must cost no exception.
  asio::io_context io;
  auto [tx, rx] = livecore::bounded<int>(1);
  auto [wtx, wrx] = livecore::watch<int>(0);
  (void)tx;
  (void)wtx;
  struct Wait {
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr error;
  } queue_wait, watch_wait;
  auto spawn = [&io](Wait& w, asio::awaitable<void> wait) {
    asio::co_spawn(io, std::move(wait), asio::bind_cancellation_slot(w.cancel.slot(), [&w](std::exception_ptr e) {
                     w.done = true;
                     w.error = e;
                   }));
  };
  spawn(queue_wait, rx.async_wait());
  spawn(watch_wait, wrx.wait_for_change());
  io.poll();
  ASSERT_FALSE(queue_wait.done || watch_wait.done);
  queue_wait.cancel.emit(asio::cancellation_type::terminal);
  watch_wait.cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(queue_wait.done && watch_wait.done);
  // async_recv() above ends a cancellation with operation_aborted; these waits carry no item, so
  // they just return.
  EXPECT_FALSE(queue_wait.error);
  EXPECT_FALSE(watch_wait.error);
}

TEST(BoundedQueue, RacingWaitsOnTwoQueuesLoseNothing) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kEach = 3000;
  asio::io_context io;
  auto [tx_a, rx_a] = livecore::bounded<int>(3);
  auto [tx_b, rx_b] = livecore::bounded<int>(3);
  int got_a = 0;
  int got_b = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          // The race cancels the losing wait. That costs no item, because async_wait() only
          // reports and the items are taken by try_recv() below.
          co_await (rx_a.async_wait() || rx_b.async_wait());
          auto a = rx_a.try_recv();
          auto b = rx_b.try_recv();
          got_a += a ? 1 : 0;
          got_b += b ? 1 : 0;
          // The closed checks come after both reads fail. An item that arrives in between keeps
          // is_closed() false, and the loop goes round again to fetch it.
          if (!a && !b && rx_a.is_closed() && rx_b.is_closed()) co_return;
        }
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  std::thread pa([tx = std::move(tx_a)]() mutable {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(i));
  });
  std::thread pb([tx = std::move(tx_b)]() mutable {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(i));
  });
  pa.join();
  pb.join();
  runner.join();
  EXPECT_EQ(got_a, kEach);
  EXPECT_EQ(got_b, kEach);
}

TEST(Watch, EverySendIsAChangeAndTheEndFollowsTheLastPublication) {
  asio::io_context io;
  auto [wtx, wrx] = livecore::watch<int>(0);
  EXPECT_FALSE(wrx.has_changed());
  EXPECT_EQ(wrx.borrow(), 0);

  // Copied before the sends, so it has seen none of them; at the end its four missed sends
  // collapse into one change holding 9.
  auto other = wrx;  // keeps its own record of what it has seen
  EXPECT_TRUE(wtx.send(5));
  EXPECT_TRUE(wtx.send(5));
  EXPECT_TRUE(wrx.has_changed());

  std::vector<int> seen;
  bool ended = false;
  // rx is copied after two sends that wrx has not seen, so the first changed() completes without
  // waiting.
  asio::co_spawn(
      io,
      [&, rx = wrx]() mutable -> asio::awaitable<void> {
        while (co_await rx.changed()) seen.push_back(rx.borrow());
        ended = true;
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(seen, (std::vector<int>{5})) << "changes coalesce into the latest value";
  EXPECT_FALSE(ended);

  wtx.send(5);  // the same value again still wakes the receiver
  io.poll();
  EXPECT_EQ(seen, (std::vector<int>{5, 5}));

  wtx.send(9);
  wtx.close();
  io.run();
  EXPECT_EQ(seen, (std::vector<int>{5, 5, 9})) << "the last publication is seen before the end";
  EXPECT_TRUE(ended);

  EXPECT_TRUE(other.has_changed());
  EXPECT_TRUE(other.wait_changed());
  EXPECT_EQ(other.borrow(), 9);
  EXPECT_FALSE(other.wait_changed());
  EXPECT_TRUE(other.sender_gone());
}

TEST(Watch, NothingIsStoredWithoutAReceiver) {
  auto [wtx, wrx] = livecore::watch<std::string>("a");
  EXPECT_TRUE(wtx.send("b"));
  { auto gone = std::move(wrx); }
  EXPECT_EQ(wtx.receiver_count(), 0u);
  EXPECT_FALSE(wtx.send("c"));
  // The refused c did not replace the value.
  EXPECT_EQ(wtx.borrow(), "b");
}

TEST(Watch, ThreadWaiterWakesOnSendAndOnSenderGone) {
  auto [wtx, wrx] = livecore::watch<int>(0);
  std::vector<int> seen;
  std::thread waiter([&, rx = wrx]() mutable {
    while (rx.wait_changed()) seen.push_back(rx.borrow());
  });
  for (int i = 1; i <= 3; ++i) wtx.send(i);
  wtx.close();
  waiter.join();
  ASSERT_FALSE(seen.empty()) << "publications made before the wait still count as unseen";
  // The waiter may see 1, 2 and 3 or skip to a later value, depending on timing; only the last one
  // is certain.
  EXPECT_EQ(seen.back(), 3);
}
