/*
 * Feeds the engine's event loop by hand and compares what reaches an event sink, then checks the
 * counts a throttled warning writes. The tests built on Loop push server messages into one sender
 * and connection states into the other, close or abort, wait on the handle and only then read the
 * complete list of events. Two tests put the relay task in front of the loop, one fed from a plain
 * queue and one from a fake service over a real connection. Whether the context starts before or
 * after the sends decides how much the loop finds waiting, and several tests depend on that order.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>
#include <thread>

#include "livecore/log.hpp"
#include "livecore/relay.hpp"
#include "livecore/throttled_log.hpp"
#include "support/fake_ws_service.hpp"

namespace asio = boost::asio;
namespace proto = livecore::proto;
using livecore::ConnectionState;
using livecore::EngineEvent;
using livecore::SessionState;
using namespace std::chrono_literals;

namespace {

// Written from the thread that runs the context and read from the test's thread, hence the mutex.
// events() returns a copy, so a comparison works on a snapshot while the loop may still be adding
// to the list.
class RecordingSink : public livecore::EventSink {
 public:
  void on_event(EngineEvent event) override {
    std::lock_guard g(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<EngineEvent> events() const {
    std::lock_guard g(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<EngineEvent> events_;
};

EngineEvent state(SessionState s) { return livecore::event::State{s}; }

// Derives the fields from i so that a lost, swapped or reordered message shows in the comparison.
// transcript(3) has channel 0, is not final and runs from 3000 to 3500.
proto::Transcript transcript(int i) {
  proto::Transcript t;
  t.utterance_id = "u-" + std::to_string(i);
  t.channel = static_cast<std::uint32_t>(i % 3);
  t.text = "text " + std::to_string(i);
  t.lang = "en";
  t.is_final = i % 2 == 0;
  t.t_start = 1000u * static_cast<unsigned>(i);
  t.t_end = t.t_start + 500;
  t.speaker = "S" + std::to_string(i);
  return t;
}

// The event loop on its own context, fed by hand.
struct Loop {
  // Declared first and so destroyed last, after the handle and the senders.
  asio::io_context io;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<std::atomic<bool>> continuous = std::make_shared<std::atomic<bool>>(false);
  livecore::Sender<proto::ServerMessage> relay_tx;
  livecore::WatchSender<ConnectionState> state_tx;
  livecore::TaskHandle handle;
  std::thread runner;

  explicit Loop(bool with_sink = true) {
    auto [tx, rx] = livecore::bounded<proto::ServerMessage>(livecore::kRelayQueueCapacity);
    auto [stx, srx] = livecore::watch<ConnectionState>(ConnectionState::Initial);
    relay_tx = std::move(tx);
    state_tx = std::move(stx);
    // Without a sink the loop gets a null pointer. The member `sink` still exists, so a test can
    // ask it for events and find none.
    std::shared_ptr<livecore::EventSink> s = with_sink ? sink : nullptr;
    // The context does not run until start(), which lets a test queue messages, publish states and
    // close senders before the loop takes them up.
    handle = livecore::spawn_abortable(
        io.get_executor(), [s, srx = std::move(srx), rx = std::make_shared<decltype(rx)>(std::move(rx)),
                            flag = continuous]() mutable {
          // Both receivers are moved into the coroutine, so this function is good for one call and
          // the loop alone then holds the queue's receiving end.
          return livecore::engine_event_loop(s, std::move(srx), std::move(*rx), flag);
        });
  }
  void start() {
    runner = std::thread([this] { io.run(); });
  }
  // Also runs when a test leaves early. The abort needs a running context to take effect, so a
  // loop that was not started is started here; the thread must be joined because destroying a
  // joinable std::thread terminates the process.
  ~Loop() {
    handle.abort();
    if (!runner.joinable()) start();
    runner.join();
  }
};

// Borrows the wait helper of a fake service that nothing connects to. False means that the
// condition did not come true in the time the helper allows.
bool eventually(const std::function<bool()>& condition) {
  orvek::testing::FakeWsService waiter;
  return waiter.wait_until(condition);
}

}  // namespace

TEST(EventLoop, ServerMessagesBecomeEventsInOrderWithTheirFields) {
  Loop loop;
  loop.start();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(loop.relay_tx.send(proto::ServerMessage{transcript(i)}));
  const proto::Suggestion suggestion{"s-1", std::nullopt, "target", "native", true};
  const proto::Latency latency{"u-1", 1, 2, 3, 4, 5};
  ASSERT_TRUE(loop.relay_tx.send(proto::ServerMessage{proto::Translation{"u-1", "bonjour", true}}));
  ASSERT_TRUE(loop.relay_tx.send(proto::ServerMessage{suggestion}));
  ASSERT_TRUE(loop.relay_tx.send(proto::ServerMessage{proto::Quota{-3, true}}));
  ASSERT_TRUE(loop.relay_tx.send(proto::ServerMessage{proto::Error{"e", true, "m"}}));
  ASSERT_TRUE(loop.relay_tx.send(proto::ServerMessage{latency}));
  ASSERT_TRUE(loop.relay_tx.send(proto::ServerMessage{}));  // no content: nothing
  // What is already queued is still delivered after the close. Waiting for the loop to end makes
  // the list below complete. No state was published, so no State event is expected, not even
  // Stopped.
  loop.relay_tx.close();
  loop.handle.wait();

  std::vector<EngineEvent> expected;
  for (int i = 0; i < 10; ++i) expected.emplace_back(transcript(i));
  expected.emplace_back(proto::Translation{"u-1", "bonjour", true});
  expected.emplace_back(suggestion);
  expected.emplace_back(proto::Quota{-3, true});
  expected.emplace_back(proto::Error{"e", true, "m"});
  expected.emplace_back(latency);
  EXPECT_EQ(loop.sink->events(), expected) << "the loop also ends on the closed relay queue";
}

TEST(EventLoop, SessionReadyOnlySetsTheContinuousAudioFlag) {
  for (bool with_sink : {true, false}) {
    SCOPED_TRACE(with_sink);
    livecore::log::Capture capture;
    Loop loop(with_sink);
    loop.start();
    ASSERT_TRUE(loop.relay_tx.send(proto::ServerMessage{proto::SessionReady{true}}));
    // The flag starts as false and ends as false, so it has to be seen as true in between. Without
    // this wait the final check would also pass for a loop that ignores SessionReady.
    ASSERT_TRUE(eventually([&] { return loop.continuous->load(); }));
    ASSERT_TRUE(loop.relay_tx.send(proto::ServerMessage{proto::SessionReady{false}}));
    loop.relay_tx.close();
    loop.handle.wait();
    EXPECT_FALSE(loop.continuous->load());
    EXPECT_TRUE(loop.sink->events().empty());
    auto ready = capture.find("server session ready", "livecore::engine");
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0].field("continuous"), "true");
    EXPECT_EQ(ready[1].field("continuous"), "false");
  }
}

TEST(EventLoop, ConnectionChangesBecomeStateEventsUntilEnded) {
  Loop loop;
  loop.start();
  const std::vector<std::pair<ConnectionState, SessionState>> steps{
      {ConnectionState::Connected, SessionState::Connected},
      {ConnectionState::Reconnecting, SessionState::Reconnecting},
      {ConnectionState::Connected, SessionState::Connected}};
  std::vector<EngineEvent> expected;
  for (auto [published, emitted] : steps) {
    loop.state_tx.send(published);
    expected.push_back(state(emitted));
    // The watch channel keeps only the newest value. Waiting for the event before the next
    // publication keeps Connected and Reconnecting from merging into one; the list grows to 1, 2
    // and then 3 events.
    ASSERT_TRUE(eventually([&] { return loop.sink->events().size() == expected.size(); }));
  }
  EXPECT_EQ(loop.sink->events(), expected);

  // Ended: the messages still on their way are emitted first, State(Stopped) last, once the relay queue closes.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(loop.relay_tx.send(proto::ServerMessage{transcript(i)}));
    expected.push_back(transcript(i));
  }
  loop.state_tx.send(ConnectionState::Ended);
  // Sent after Ended was published and still expected before Stopped: it is the closed queue that
  // lets the loop finish, not the Ended state by itself.
  ASSERT_TRUE(loop.relay_tx.send(proto::ServerMessage{transcript(5)}));
  expected.push_back(transcript(5));
  loop.relay_tx.close();
  loop.handle.wait();
  // The full list is 3 states, 6 transcripts and this Stopped, 10 events in all.
  expected.push_back(state(SessionState::Stopped));
  EXPECT_EQ(loop.sink->events(), expected);
}

// A refusal for good: the WebSocket task hands its Error over, publishes Ended and goes. However the two reach
// the loop, the host gets the Error and then State(Stopped); the ready signal and the closed queue are both
// taken in every order over the runs.
TEST(EventLoop, ErrorBeforeTheEndIsEmittedBeforeStopped) {
  const proto::Error error{"meeting_ended", false, "this meeting has already ended"};
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    Loop loop;
    // Even runs have a live loop that may wake between any two of the four calls below. Odd runs
    // start it afterwards, when the error, the state and both closes are all waiting.
    if (run % 2 == 0) loop.start();
    ASSERT_TRUE(loop.relay_tx.send(proto::ServerMessage{error}));
    loop.state_tx.send(ConnectionState::Ended);
    loop.state_tx.close();
    loop.relay_tx.close();
    if (run % 2 == 1) loop.start();
    loop.handle.wait();
    EXPECT_EQ(loop.sink->events(), (std::vector<EngineEvent>{error, state(SessionState::Stopped)}));
  }
}

// The relay queue closes while the last publication is still unseen: State(Stopped) still comes, whichever of
// the two the loop looks at first.
TEST(EventLoop, ClosedRelayQueueStillReportsTheLastState) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    Loop loop;
    // Queue and state are both settled before the start, so the loop's first look finds a closed,
    // empty queue and an Ended it has not reported yet.
    loop.relay_tx.close();
    loop.state_tx.send(ConnectionState::Ended);
    loop.start();
    loop.handle.wait();
    EXPECT_EQ(loop.sink->events(), (std::vector<EngineEvent>{state(SessionState::Stopped)}));
  }
}

TEST(EventLoop, SlowLoopSeesOnlyTheNewestStateAndEndsWhenTheSenderGoes) {
  Loop loop;
  loop.state_tx.send(ConnectionState::Connected);
  // Replaces Connected before the loop has looked, so that state is not reported.
  loop.state_tx.send(ConnectionState::Reconnecting);
  // The relay queue stays open here, so the loop has to end because of the closed state sender.
  // Ended was not published, and so no Stopped follows.
  loop.state_tx.close();
  loop.start();
  loop.handle.wait();
  EXPECT_EQ(loop.sink->events(), (std::vector<EngineEvent>{state(SessionState::Reconnecting)}));
}

TEST(EventLoop, AbortEndsTheRelayAtItsNextHandOver) {
  asio::io_context io;
  auto [ws_tx, ws_rx] = livecore::bounded<proto::ServerMessage>(livecore::kServerQueueCapacity);
  auto [relay_tx, relay_rx] = livecore::bounded<proto::ServerMessage>(livecore::kRelayQueueCapacity);
  auto [state_tx, state_rx] = livecore::watch<ConnectionState>(ConnectionState::Initial);
  auto sink = std::make_shared<RecordingSink>();
  // The relay gets a strand of its own, apart from the event loop, and is not covered by the
  // handle that is aborted below.
  asio::co_spawn(asio::make_strand(io), livecore::engine_relay_task(std::move(ws_rx), std::move(relay_tx)),
                 asio::detached);
  // This scope keeps the shared pointer to the end, but the receiver inside it is moved into the
  // loop. The queue therefore closes when the loop goes, not when the test returns.
  auto relay_queue = std::make_shared<decltype(relay_rx)>(std::move(relay_rx));
  auto handle = livecore::spawn_abortable(io.get_executor(), [&, relay_queue, state_rx]() mutable {
    return livecore::engine_event_loop(sink, std::move(state_rx), std::move(*relay_queue),
                                       std::make_shared<std::atomic<bool>>(false));
  });
  std::thread runner([&] { io.run(); });

  ASSERT_TRUE(ws_tx.send(proto::ServerMessage{transcript(1)}));
  ASSERT_TRUE(eventually([&] { return sink->events().size() == 1; }));
  // Ends only the event loop, and with it the receiver of the relay queue. The relay is waiting on
  // its other queue and does not notice until it has a message to pass on.
  handle.abort();
  handle.wait();
  EXPECT_FALSE(ws_tx.is_closed()) << "the relay still waits for a message";
  // Wakes the relay, whose send into the closed queue fails. It then ends and drops its receiver,
  // which is what ws_tx.is_closed() shows.
  ASSERT_TRUE(ws_tx.send(proto::ServerMessage{transcript(2)}));
  ASSERT_TRUE(eventually([&] { return ws_tx.is_closed(); })) << "the relay ended at the failed hand-over";
  EXPECT_EQ(sink->events().size(), 1u);
  // The loop and the relay have both ended, so the context runs out of work and run() returns.
  runner.join();
}

TEST(EventLoop, FromTheServiceToTheSink) {
  orvek::testing::FakeWsService service;
  asio::io_context io;
  livecore::WsConfig cfg;
  cfg.url = service.url() + "?token=t";
  cfg.session_start = proto::ClientMessage{proto::SessionStart{"m", "1", {}, {std::nullopt, "ru"}}};
  auto client = livecore::spawn_ws_client(io.get_executor(), cfg);
  auto [relay_tx, relay_rx] = livecore::bounded<proto::ServerMessage>(livecore::kRelayQueueCapacity);
  // Two threads run this context, and the strand keeps the relay's steps from overlapping.
  asio::co_spawn(asio::make_strand(io),
                 livecore::engine_relay_task(std::move(client.server_messages), std::move(relay_tx)), asio::detached);
  auto sink = std::make_shared<RecordingSink>();
  auto relay_queue = std::make_shared<decltype(relay_rx)>(std::move(relay_rx));
  auto handle = livecore::spawn_abortable(io.get_executor(), [&, relay_queue]() mutable {
    return livecore::engine_event_loop(sink, client.state, std::move(*relay_queue),
                                       std::make_shared<std::atomic<bool>>(false));
  });
  std::thread a([&] { io.run(); });
  std::thread b([&] { io.run(); });

  ASSERT_TRUE(service.wait_until([&] { return service.connections() == 1; }));
  service.send(proto::ServerMessage{transcript(3)});
  // The two events are the Connected state and the transcript. Shutting down earlier could end the
  // session before the transcript has come through.
  ASSERT_TRUE(service.wait_until([&] { return sink->events().size() >= 2; }));
  client.shutdown.send(true);
  // The shutdown passes down the chain: the client ends and closes its messages, the relay ends
  // and closes its queue, and the loop emits Stopped and ends.
  handle.wait();
  client.commands.close();
  a.join();
  b.join();
  EXPECT_EQ(sink->events(), (std::vector<EngineEvent>{state(SessionState::Connected), EngineEvent(transcript(3)),
                                                      state(SessionState::Stopped)}));
}

TEST(ThrottledWarning, WritesAtMostOneLineASecondWithTheCount) {
  livecore::log::Capture capture;
  auto clock = std::make_shared<livecore::ManualClock>();
  {
    // Lives in a block of its own because its destructor writes the count still held back, which
    // is the third line expected below.
    livecore::ThrottledWarning warning("livecore::engine", "outbound full, dropping frame", clock);
    for (int i = 0; i < 100; ++i) {
      warning.hit();
      clock->advance(9ms);  // 100 hits in 0.9 s
    }
    // The loop leaves the clock at 100 × 9 ms = 900 ms, and this brings it to 1000 ms. Hit 1 was
    // written at 0 ms; hits 2 to 100, from 9 to 891 ms, were held back.
    clock->advance(100ms);
    warning.hit();  // a second after the first line
    // This hit and the next fall into the same second as the line just written, so they are held
    // back: count 2.
    warning.hit();
    warning.hit();
  }
  auto lines = capture.find("outbound full, dropping frame", "livecore::engine");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].field("count"), "1");
  EXPECT_EQ(lines[1].field("count"), "100") << "99 held back plus this one";
  EXPECT_EQ(lines[2].field("count"), "2") << "what was held back when it went";
  EXPECT_EQ(lines[0].level, livecore::log::Level::Warn);
}
