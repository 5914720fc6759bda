/*
 * Runs the WebSocket client task against a fake service on the local machine and checks how it
 * connects, retries, replays, closes and logs. Session owns the context, the client and two
 * threads; a test sends through the command queue, watches the connection state and the received
 * messages, and ends the task by the shutdown signal or by closing the queue. The service records
 * frames by connection, counted from 1, and log::Capture holds the lines from which waits and
 * failures are read. A test that needs a certain first answer sets it on the service before it
 * creates the Session, since the task starts connecting right away.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <functional>
#include <thread>

#include "livecore/log.hpp"
#include "livecore/ws.hpp"
#include "support/fake_ws_service.hpp"

namespace asio = boost::asio;
namespace proto = livecore::proto;
using livecore::ConnectionState;
using orvek::testing::FakeWsService;
using orvek::testing::ReceivedFrame;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kWs = "livecore::ws";
constexpr std::string_view kWait = "ws waiting before reconnecting";

// The same value goes into config() and into the expected lists, where it has to be the first
// message of a connection.
proto::ClientMessage session_start() {
  proto::SessionStart s;
  s.meeting_id = "m-1";
  s.client_version = "1.2.3";
  s.languages.target = "ru";
  return proto::ClientMessage{s};
}

proto::ClientMessage control(decltype(proto::Control::cmd) cmd) { return proto::ClientMessage{proto::Control{std::move(cmd)}}; }

// Each frame can be told from its neighbours by its sequence number, its time and its fill byte:
// frame(200) has t_ms 4000 and 640 bytes of 72, as 200 & 0x7f is 72. The mask keeps the value
// within a signed char.
proto::ClientMessage frame(std::uint32_t seq) {
  proto::AudioFrame f;
  f.channel = 2;
  f.seq = seq;
  f.pcm = std::string(640, static_cast<char>(seq & 0x7f));
  f.t_ms = seq * 20;
  return proto::ClientMessage{f};
}

livecore::WsConfig config(std::string url) {
  livecore::WsConfig c;
  c.url = std::move(url);
  c.session_start = session_start();
  // Back-offs of 1 to 16 ms make retries quick and reach the cap after four doublings. The
  // time-outs below are in seconds, so that they stay out of the way unless a test shortens them.
  c.initial_backoff = 1ms;
  c.max_backoff = 16ms;
  c.connect_timeout = 5s;
  c.idle_timeout = 30s;
  c.send_timeout = 5s;
  return c;
}

// Runs one WebSocket task on a two-thread context, as the engine does.
class Session {
 public:
  // The client is spawned before the threads start because run() returns at once on a context
  // without work. This relies on the member order: io_, then client_, then threads_.
  explicit Session(livecore::WsConfig cfg) : client_(livecore::spawn_ws_client(io_.get_executor(), std::move(cfg))) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The shutdown reaches the task in whatever it is waiting for, and the closed queue tells it
  // that no more commands will come. The threads are joined before client_ and io_ are destroyed,
  // since they still use both until run() returns.
  ~Session() {
    client_.shutdown.send(true);
    client_.commands.close();
    for (auto& t : threads_) t.join();
  }

  livecore::WsClient& client() { return client_; }

  // Waits for the task to end; true when it did.
  bool ended() {
    // Receives and throws away messages until one call brings nothing, which means either a
    // closed, empty queue or 20 s of silence; is_closed() tells the two apart. A test that cares
    // about a message has to receive it before calling ended().
    while (client_.server_messages.recv_for(20s)) {
    }
    return client_.server_messages.is_closed();
  }

 private:
  asio::io_context io_;
  livecore::WsClient client_;
  std::vector<std::thread> threads_;
};

// The lengths of the reconnect waits so far, in milliseconds and in log order. A record without
// the field shows up as -1, which no expectation accepts.
std::vector<long> waits(const livecore::log::Capture& capture) {
  std::vector<long> out;
  for (const auto& r : capture.find(kWait, kWs)) out.push_back(std::stol(r.field("ms").value_or("-1")));
  return out;
}

std::vector<proto::ClientMessage> binary_messages(const std::vector<ReceivedFrame>& frames) {
  std::vector<proto::ClientMessage> out;
  for (const auto& f : frames) {
    if (f.kind == ReceivedFrame::Kind::Binary) {
      // A frame that cannot be decoded fails the test but does not stop it; the frame is left out
      // of the result.
      EXPECT_TRUE(f.message.has_value()) << "a frame the reference decoder rejects";
      if (f.message) out.push_back(*f.message);
    }
  }
  return out;
}

// The opcodes of the complete client frames (masked, as a client sends them) in `raw`, in order.
std::vector<int> client_opcodes(const std::string& raw) {
  // `raw` has to begin at a frame boundary. A frame that is still incomplete at the end is left
  // out, so the function can be called again while bytes are arriving.
  std::vector<int> out;
  std::size_t at = 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(raw[i])); };
  while (at + 2 <= raw.size()) {
    std::uint64_t length = byte(at + 1) & 0x7f;
    std::size_t header = 2;
    // Lengths up to 125 stand in the 7 bits themselves. 126 means that the next 2 bytes hold the
    // length, 127 the next 8, most significant first. With 126 followed by 01 00 the payload has
    // 256 bytes and the header 2 + 2 + 4 = 8, so the next frame starts 264 bytes on.
    if (length == 126 || length == 127) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (at + 2 + extra > raw.size()) break;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(at + 2 + i);
      header += extra;
    }
    header += 4;  // the masking key
    // Compared by subtraction because a 64-bit length taken from the wire could overflow a sum.
    // The first test guards the second: without a whole header, the second subtraction would wrap
    // around.
    if (raw.size() - at < header || raw.size() - at - header < length) break;
    // The low four bits hold the opcode, the high ones the final-frame and reserved flags: 0x82
    // gives 2, 0x88 gives 8.
    out.push_back(static_cast<int>(byte(at) & 0x0f));
    at += header + static_cast<std::size_t>(length);
  }
  return out;
}

}  // namespace

TEST(WsSession, RefusalForGoodEndsWithOneErrorAndNoFurtherAttempt) {
  struct Case {
    unsigned status;
    const char* code;
    const char* message;
  };
  for (const Case& c : {Case{401, "session_unauthorized", "the server no longer accepts this session"},
                        Case{410, "meeting_ended", "this meeting has already ended"}}) {
    SCOPED_TRACE(c.status);
    livecore::log::Capture capture;
    FakeWsService service;
    service.refuse_upgrades(c.status);
    Session session(config(service.url() + "?token=t"));
    auto& client = session.client();

    // Taken by hand because ended() discards what it receives.
    auto first = client.server_messages.recv_for(20s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->msg, (decltype(first->msg){proto::Error{c.code, false, c.message}}));
    ASSERT_TRUE(session.ended()) << "nothing follows the error";
    EXPECT_EQ(client.state.borrow(), ConnectionState::Ended);
    EXPECT_EQ(service.upgrade_requests(), 1);
    auto refused = capture.find("ws: the server refused the session for good", kWs);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field("code"), c.code);
    // A final refusal has a log line of its own and is not reported as a failed connection as
    // well.
    EXPECT_EQ(capture.count("ws connect failed", kWs), 0u);
  }
}

TEST(WsSession, OtherRefusalsAreRetried) {
  for (unsigned status : {403u, 500u}) {
    SCOPED_TRACE(status);
    livecore::log::Capture capture;
    FakeWsService service;
    service.refuse_upgrades(status);
    Session session(config(service.url() + "?token=t"));
    ASSERT_TRUE(service.wait_until([&] { return service.upgrade_requests() >= 3; }));
    auto failed = capture.find("ws connect failed", kWs);
    // Three requests guarantee only two logged failures, since the service counts a request before
    // the task has seen its answer and written the line.
    ASSERT_GE(failed.size(), 2u);
    EXPECT_NE(failed[0].field("error").value_or("").find(std::to_string(status)), std::string::npos);

    // Status 0 lifts the refusal, and the next retry connects. This shows that the task was still
    // trying and had not given up.
    service.refuse_upgrades(0);
    ASSERT_TRUE(service.wait_until([&] { return service.connections() == 1; }));
    ASSERT_TRUE(service.wait_until([&] { return session.client().state.borrow() == ConnectionState::Connected; }));
  }
}

TEST(WsSession, BackoffDoublesToItsCapAgainstAClosedPort) {
  livecore::log::Capture capture;
  // Nothing listens on this port, so an attempt fails by itself and needs no answer from a
  // service.
  Session session(config("ws://127.0.0.1:" + std::to_string(orvek::testing::closed_local_port()) + "/ws?token=t"));
  FakeWsService clock_only;  // only its wait helper is used
  ASSERT_TRUE(clock_only.wait_until([&] { return waits(capture).size() >= 7; }));
  auto w = waits(capture);
  // More waits may have been logged since the condition was met; only the first seven are
  // compared. The wait after 8 ms is 16 ms, and the next doubling to 32 is held at the cap of 16.
  w.resize(7);
  EXPECT_EQ(w, (std::vector<long>{1, 2, 4, 8, 16, 16, 16}));
  EXPECT_GE(capture.count("ws connect failed", kWs), 6u);
}

TEST(WsSession, BackoffStartsAgainAfterAGoodConnection) {
  livecore::log::Capture capture;
  FakeWsService service;
  service.refuse_upgrades(503);
  Session session(config(service.url() + "?token=t"));
  // Three waits show that the back-off has grown to 4 ms, so that a later 1 can only come from a
  // fresh start.
  ASSERT_TRUE(service.wait_until([&] { return waits(capture).size() >= 3; }));
  service.refuse_upgrades(0);
  ASSERT_TRUE(service.wait_until([&] {
    return service.connections() == 1 && session.client().state.borrow() == ConnectionState::Connected;
  }));
  // Taken while connected, when no wait is being added. before.size() is therefore the index of
  // the first wait after the connection ends.
  const auto before = waits(capture);
  EXPECT_EQ((std::vector<long>(before.begin(), before.begin() + 3)), (std::vector<long>{1, 2, 4}));

  service.close();  // the server ends the connection
  ASSERT_TRUE(service.wait_until([&] { return waits(capture).size() > before.size(); }));
  EXPECT_EQ(waits(capture)[before.size()], 1);
  EXPECT_EQ(capture.count("ws closed by server", kWs), 1u);
  ASSERT_TRUE(service.wait_until([&] { return service.connections() == 2; }));
}

TEST(WsSession, PeerThatDropsEveryConnectionIsRetriedWithGrowingWaits) {
  livecore::log::Capture capture;
  FakeWsService service;
  // Keeps the task offline while the outbox below fills up.
  service.refuse_upgrades(503);
  auto cfg = config(service.url() + "?token=t");
  cfg.max_backoff = 64ms;
  Session session(cfg);
  // A large outbox, so that sending it into a dropped connection fails for certain.
  for (std::uint32_t i = 0; i < 1500; ++i) ASSERT_TRUE(session.client().commands.send(frame(i)));
  // An empty queue means that the task has taken the frames over and holds them itself, to be sent
  // on the next connection.
  ASSERT_TRUE(service.wait_until([&] { return session.client().commands.size() == 0; }));

  // Set before the refusal is lifted; otherwise a connection could succeed in between and start
  // the back-off again.
  service.drop_after_handshake(true);
  const std::size_t waits_before = waits(capture).size();
  service.refuse_upgrades(0);
  // Four connections have at least three waits between them, which is the number asked for below.
  ASSERT_TRUE(service.wait_until([&] { return service.connections() >= 4; }));
  const auto w = waits(capture);
  const std::vector<long> after(w.begin() + static_cast<long>(waits_before), w.end());
  ASSERT_GE(after.size(), 3u) << "every dropped connection is followed by a wait";
  for (long ms : after) EXPECT_GT(ms, 1) << "the wait did not start again after a connection that failed at once";
}

TEST(WsSession, ReconnectReplaysSessionStartLatestControlsThenNewestOutbox) {
  FakeWsService service;
  service.refuse_upgrades(503);
  Session session(config(service.url() + "?token=t"));
  auto& commands = session.client().commands;

  const proto::LanguagePair first{std::nullopt, "de"};
  const proto::LanguagePair second{std::string("en"), "fr"};
  const proto::SetFeatures features{true, false, true};
  // Superseded by the Resume below: the two share one remembered setting, and only the later one
  // is replayed.
  ASSERT_TRUE(commands.send(control(proto::Pause{true})));
  ASSERT_TRUE(commands.send(control(proto::SetLanguages{first})));
  // A one-time request, like the Regenerate below. Neither is in the expected replay, unlike the
  // settings around them.
  ASSERT_TRUE(commands.send(control(proto::RequestSuggestion{std::string("hint"), std::nullopt})));
  ASSERT_TRUE(commands.send(control(features)));
  ASSERT_TRUE(commands.send(control(proto::Resume{true})));
  ASSERT_TRUE(commands.send(control(proto::Regenerate{"s-1", 2})));
  // Older than the 2000 frames that follow, and so not among the newest 1500 messages that are
  // expected back.
  ASSERT_TRUE(commands.send(proto::ClientMessage{proto::LocalTranscript{1, "local", 0, 10, true}}));
  ASSERT_TRUE(commands.send(control(proto::SetLanguages{second})));
  for (std::uint32_t i = 0; i < 2000; ++i) ASSERT_TRUE(commands.send(frame(i)));
  ASSERT_TRUE(commands.send(proto::ClientMessage{proto::SegmentEnd{2, 0, 40000}}));
  // The task has to take in the whole queue while still offline; lifting the refusal earlier could
  // let part of it go out directly instead of through the outbox.
  ASSERT_TRUE(service.wait_until([&] { return commands.size() == 0; }));
  service.refuse_upgrades(0);

  // The settings come back as Resume, languages, features, although the features were sent before
  // the Resume and the second language pair: the replay does not follow the order of the latest
  // sends.
  std::vector<proto::ClientMessage> expected{session_start(), control(proto::Resume{true}),
                                             control(proto::SetLanguages{second}), control(features)};
  // Frames 501 to 1999 are 1499 messages, and the SegmentEnd makes 1500. Frames 0 to 500, the
  // oldest, are expected to be gone.
  for (std::uint32_t i = 501; i < 2000; ++i) expected.push_back(frame(i));
  expected.push_back(proto::ClientMessage{proto::SegmentEnd{2, 0, 40000}});
  ASSERT_TRUE(service.wait_until([&] { return service.messages_of(1).size() >= expected.size(); }));
  const auto got = binary_messages(service.frames_of(1));
  ASSERT_EQ(got.size(), expected.size());
  // Stops at the first difference, since one missing message would shift all that follow and fill
  // the output.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "message " << i;
  EXPECT_EQ(service.request_targets().back(), "/ws?token=t");

  // A control sent while connected is remembered for later connections too.
  const proto::SetFeatures later{false, true, false};
  ASSERT_TRUE(commands.send(control(later)));
  ASSERT_TRUE(service.wait_until([&] { return service.messages_of(1).size() == expected.size() + 1; }));
  service.drop();
  // Only SessionStart and the three settings come again. The 1500 messages went out on the first
  // connection and are not repeated on the second.
  ASSERT_TRUE(service.wait_until([&] { return service.messages_of(2).size() >= 4; }));
  EXPECT_EQ(service.messages_of(2), (std::vector<proto::ClientMessage>{session_start(), control(proto::Resume{true}),
                                                                       control(proto::SetLanguages{second}),
                                                                       control(later)}));
}

TEST(WsSession, ShutdownWhileConnectedSendsOneClose) {
  FakeWsService service;
  Session session(config(service.url() + "?token=t"));
  ASSERT_TRUE(service.wait_until([&] { return service.messages_of(1).size() == 1; }));
  session.client().shutdown.send(true);
  ASSERT_TRUE(session.ended());
  EXPECT_EQ(session.client().state.borrow(), ConnectionState::Ended);
  // Once the service has seen the connection end, no more frames can arrive on it, so the count of
  // Close frames is final.
  ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == 1; }));
  const auto frames = service.frames_of(1);
  const auto closes = std::count_if(frames.begin(), frames.end(),
                                    [](const ReceivedFrame& f) { return f.kind == ReceivedFrame::Kind::Close; });
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(service.connections(), 1);
}

// A closed command queue is the end of the session: what it still held goes out, then the closing handshake
// (a Close without a code, which the service sees as 1005, not the 1006 of a connection that just ends).
TEST(WsSession, ClosedCommandQueueSendsWhatItHeldThenCloses) {
  FakeWsService service;
  Session session(config(service.url() + "?token=t"));
  ASSERT_TRUE(service.wait_until([&] { return service.messages_of(1).size() == 1; }));
  // The queue is closed right behind this frame, so the task may see both at the same time; the
  // frame still has to go out before the Close.
  ASSERT_TRUE(session.client().commands.send(frame(7)));
  session.client().commands.close();
  ASSERT_TRUE(session.ended());
  EXPECT_EQ(session.client().state.borrow(), ConnectionState::Ended);
  ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == 1; }));
  const auto frames = service.frames_of(1);
  ASSERT_EQ(frames.size(), 3u) << "SessionStart, the frame, the Close";
  EXPECT_EQ(frames[1].message, frame(7));
  EXPECT_EQ(frames[2].kind, ReceivedFrame::Kind::Close);
  EXPECT_EQ(service.close_code(1), 1005);
  EXPECT_EQ(service.connections(), 1);
}

// The service's Close is answered (with its own code), and the task connects again.
TEST(WsSession, TheServicesCloseIsAnswered) {
  FakeWsService service;
  Session session(config(service.url() + "?token=t"));
  ASSERT_TRUE(service.wait_until([&] { return service.messages_of(1).size() == 1; }));
  service.close();
  // Waiting for the second connection as well shows that a Close from the service ends the
  // connection but not the session.
  ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == 1 && service.connections() == 2; }));
  EXPECT_EQ(service.close_code(1), 1000);
}

// A service that sends its Close but never ends the TCP connection (here a deaf one, which answers nothing and
// keeps reading): the task answers the Close and, within the send timeout, takes the connection as closed by
// the service and connects again, rather than waiting for the idle time-out.
TEST(WsSession, ServicesCloseWithoutItsTcpEndIsNotWaitedOutUntilTheIdleTimeout) {
  livecore::log::Capture capture;
  FakeWsService service;
  service.deaf(true);
  auto cfg = config(service.url() + "?token=t");
  cfg.send_timeout = 1s;
  // Far longer than the test waits, so a second connection can only come from the 1 s send
  // timeout.
  cfg.idle_timeout = 1h;
  Session session(cfg);
  // Waits until a complete frame, the SessionStart, has reached the service, judged from the raw
  // bytes. The Close sent next therefore meets a connection already in use.
  ASSERT_TRUE(service.wait_until([&] { return !client_opcodes(service.raw_received()).empty(); }));
  service.close_keep_reading();
  ASSERT_TRUE(service.wait_until([&] { return service.connections() == 2; }));
  EXPECT_EQ(capture.count("ws closed by server", kWs), 1u);
  EXPECT_EQ(capture.count("ws read error", kWs), 0u);
  // The first connection carried SessionStart, then the answer to the Close (before the second one began).
  const auto opcodes = client_opcodes(service.raw_received());
  ASSERT_GE(opcodes.size(), 2u);
  // In the WebSocket protocol opcode 0x2 is a binary message and 0x8 a Close. Only the first two
  // are checked, because the bytes of the second connection may follow.
  EXPECT_EQ(opcodes[0], 0x2);
  EXPECT_EQ(opcodes[1], 0x8);
}

// A stop while the task waits to reconnect: the queue closes with the last audio in it. The task connects
// again at once (not after the back-off), sends SessionStart and everything kept, and ends.
TEST(WsSession, QueueClosedDuringBackoffIsDeliveredOnOneMoreConnection) {
  FakeWsService service;
  service.refuse_upgrades(503);
  auto cfg = config(service.url() + "?token=t");
  // With a wait this long, a prompt second attempt can only be caused by the closing of the queue.
  cfg.initial_backoff = 60s;
  cfg.max_backoff = 60s;
  Session session(cfg);
  auto& client = session.client();
  // The first attempt has been refused by now and the task is in its back-off, which is the moment
  // this test is about.
  ASSERT_TRUE(service.wait_until([&] { return client.state.borrow() == ConnectionState::Reconnecting; }));

  std::vector<proto::ClientMessage> kept;
  for (std::uint32_t i = 0; i < 20; ++i) kept.push_back(frame(i));
  kept.push_back(proto::ClientMessage{proto::SegmentEnd{2, 0, 400}});
  for (const auto& m : kept) ASSERT_TRUE(client.commands.send(m));
  // Lifted before the queue is closed, because the close sets off the extra attempt at once and a
  // second refusal would send the task back into a 60 s wait.
  service.refuse_upgrades(0);
  client.commands.close();

  ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == 1; }))
      << "no connection within the 60 s back-off";
  ASSERT_TRUE(session.ended());
  EXPECT_EQ(client.state.borrow(), ConnectionState::Ended);
  std::vector<proto::ClientMessage> expected{session_start()};
  expected.insert(expected.end(), kept.begin(), kept.end());
  EXPECT_EQ(binary_messages(service.frames_of(1)), expected);
  // One refused request and one that delivered everything.
  EXPECT_EQ(service.upgrade_requests(), 2);
}

// The same while the service stays away: one attempt at once, the next only after the back-off, and the
// shutdown signal still ends the wait.
TEST(WsSession, QueueClosedDuringBackoffTriesOnceAtOnceThenWaits) {
  FakeWsService service;
  service.refuse_upgrades(503);
  auto cfg = config(service.url() + "?token=t");
  cfg.initial_backoff = 60s;
  cfg.max_backoff = 60s;
  Session session(cfg);
  auto& client = session.client();
  ASSERT_TRUE(service.wait_until([&] { return client.state.borrow() == ConnectionState::Reconnecting; }));
  ASSERT_TRUE(client.commands.send(frame(1)));
  client.commands.close();
  // The second request is the immediate attempt that the closed queue brings about; the service
  // refuses it like the first.
  ASSERT_TRUE(service.wait_until([&] { return service.upgrade_requests() == 2; }));
  // The condition is never true, so this is a plain pause of 200 ms in which a wrong third attempt
  // would show up.
  service.wait_until([] { return false; }, 200ms);
  EXPECT_EQ(service.upgrade_requests(), 2);
  EXPECT_FALSE(client.server_messages.is_closed()) << "the task still waits";
  // The frame has still not been delivered, and the shutdown ends the task all the same.
  client.shutdown.send(true);
  ASSERT_TRUE(session.ended());
  EXPECT_EQ(client.state.borrow(), ConnectionState::Ended);
}

// With nothing kept, a queue closed during the back-off still ends the task at once.
TEST(WsSession, QueueClosedDuringBackoffWithNothingKeptEnds) {
  FakeWsService service;
  service.refuse_upgrades(503);
  auto cfg = config(service.url() + "?token=t");
  cfg.initial_backoff = 60s;
  Session session(cfg);
  auto& client = session.client();
  ASSERT_TRUE(service.wait_until([&] { return client.state.borrow() == ConnectionState::Reconnecting; }));
  client.commands.close();
  ASSERT_TRUE(session.ended());
  // A SessionStart alone is not worth another connection: the refused first request stays the only
  // one.
  EXPECT_EQ(service.upgrade_requests(), 1);
}

// The shutdown comes while a closed queue still holds messages (a drain that ran past its deadline): whichever
// the task sees first, the messages go out before it ends. The context runs by hand so that both are ready
// when the task wakes.
TEST(WsSession, ClosedQueueIsDrainedBeforeTheShutdownIsTaken) {
  FakeWsService service;
  // Which of two ready events the task takes first may differ from run to run, so the case is
  // repeated.
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    // Each round has a new context and client but shares the service, so the round number is also
    // the number of its connection.
    asio::io_context io;
    auto client = livecore::spawn_ws_client(io.get_executor(), config(service.url() + "?token=t"));
    // Runs the context on this thread in slices of 5 ms and looks at the condition between them.
    // Outside this function and the run_for below, the client makes no progress.
    auto run_until = [&](const std::function<bool()>& done) {
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (!done() && std::chrono::steady_clock::now() < limit) io.run_for(5ms);
      return done();
    };
    ASSERT_TRUE(run_until([&] { return !service.messages_of(round).empty(); }));
    // The task waits in its connected loop; nothing runs until the context does again.
    io.run_for(5ms);
    // The context stands still during these calls, so the 30 frames, the closed queue and the
    // shutdown are all in place when the task wakes.
    for (std::uint32_t i = 0; i < 30; ++i) ASSERT_TRUE(client.commands.send(frame(i)));
    client.commands.close();
    client.shutdown.send(true);
    ASSERT_TRUE(run_until([&] {
      return client.state.borrow() == ConnectionState::Ended && service.ended_connections() == round;
    }));
    std::size_t frames = 0;
    // Adds 1 for each audio frame; the SessionStart of the same connection is not counted.
    for (const auto& m : service.messages_of(round)) frames += std::holds_alternative<proto::AudioFrame>(m.msg);
    ASSERT_EQ(frames, 30u);
  }
}

TEST(WsSession, BadFramesAreSkippedAndTheConnectionKept) {
  livecore::log::Capture capture;
  FakeWsService service;
  Session session(config(service.url() + "?token=t"));
  ASSERT_TRUE(service.wait_until([&] { return service.connections() == 1; }));
  proto::Transcript t;
  t.utterance_id = "u-1";
  t.channel = 2;
  t.text = "hello";
  t.is_final = true;
  // Bytes that do not parse as a server message. Like the text frame after them, they must neither
  // reach the host nor end the connection.
  service.send_binary(std::string("\x0a\xff\xff\xff", 4));
  service.send_text("not for us");
  service.send(proto::ServerMessage{proto::Error{"quota", true, "almost out"}});
  service.send(proto::ServerMessage{t});

  auto& received = session.client().server_messages;
  auto first = received.recv_for(20s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->msg, (decltype(first->msg){proto::Error{"quota", true, "almost out"}}));
  auto second = received.recv_for(20s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->msg, (decltype(second->msg){t}));

  // The error and the transcript were sent after the unusable frames and have arrived, so those
  // frames have been dealt with and the count is final.
  EXPECT_EQ(capture.count("bad server frame", kWs), 1u);
  auto error = capture.find("server error", kWs);
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].field("code"), "quota");
  EXPECT_EQ(error[0].field("msg"), "almost out");

  // A service that sends a huge error frame: the host still gets it whole, the log line quotes each field cut to
  // 200 characters with its control characters escaped.
  const std::string code = "\x1b[31m" + std::string(1 << 20, 'c');
  const std::string message = std::string(1 << 20, 'm') + "\n";
  // Both fields are over a mebibyte long, and each has a control character: the code at its start,
  // the message at its end.
  service.send(proto::ServerMessage{proto::Error{code, false, message}});
  auto huge = received.recv_for(20s);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->msg, (decltype(huge->msg){proto::Error{code, false, message}}));
  error = capture.find("server error", kWs);
  ASSERT_EQ(error.size(), 2u);
  // The cut is counted before the escaping: the escape character, the 4 characters of `[31m` and
  // 195 letters make 200. The logged text is longer, as the first of them is written out as eight
  // characters.
  EXPECT_EQ(error[1].field("code"), "\\u{001B}[31m" + std::string(195, 'c'));
  // The line break stands after the first 200 characters, so the cut removes it and nothing is
  // left to escape.
  EXPECT_EQ(error[1].field("msg"), std::string(200, 'm'));
  EXPECT_EQ(service.connections(), 1);
  EXPECT_EQ(session.client().state.borrow(), ConnectionState::Connected);
}

TEST(WsSession, SilentServerIsGivenUpAfterTheIdleTimeout) {
  livecore::log::Capture capture;
  FakeWsService service;
  auto cfg = config(service.url() + "?token=t");
  cfg.idle_timeout = 300ms;
  Session session(cfg);
  // The service sends nothing on its own, so the first connection runs into the time-out and a
  // second one follows.
  ASSERT_TRUE(service.wait_until([&] { return service.connections() >= 2; }));
  auto idle = capture.find("ws: nothing heard from the server; reconnecting", kWs);
  ASSERT_GE(idle.size(), 1u);
  // The field holds whole seconds, and 300 ms comes out as 0.
  EXPECT_EQ(idle[0].field("secs"), "0");
}

TEST(WsSession, TlsVerifiesTheChainAndTheHostName) {
  struct Case {
    const char* name;
    const char* certificate_names;
    bool trust;
    bool connects;
  };
  // The three cases separate the two checks: the first passes both, the second has the right
  // address but an unknown issuer, and the third has a known issuer but names that do not cover
  // the address dialled.
  for (const Case& c : {Case{"trusted", "IP:127.0.0.1", true, true},
                        Case{"untrusted", "IP:127.0.0.1", false, false},
                        Case{"other host", "DNS:elsewhere.example,IP:10.1.2.3", true, false}}) {
    SCOPED_TRACE(c.name);
    livecore::log::Capture capture;
    FakeWsService service(FakeWsService::Options{true, c.certificate_names});
    // OpenSSL takes its default CA file from this variable. It is set before the Session exists,
    // since the task starts connecting at once, and it is cleared in the other case so that an
    // earlier round does not leak in.
    if (c.trust) {
      ::setenv("SSL_CERT_FILE", service.ca_file().c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    Session session(config(service.url() + "?token=t"));
    if (c.connects) {
      ASSERT_TRUE(service.wait_until([&] { return service.messages_of(1).size() == 1; }));
      EXPECT_EQ(service.messages_of(1)[0], session_start());
    } else {
      // Two failures show that a rejected certificate is retried like any other failed connection.
      ASSERT_TRUE(service.wait_until([&] { return capture.count("ws connect failed", kWs) >= 2; }));
      // The service counts no connection because the attempt stops at the TLS handshake, before
      // any WebSocket upgrade.
      EXPECT_EQ(service.connections(), 0);
      EXPECT_NE(capture.find("ws connect failed", kWs)[0].field("error").value_or("").find("certificate"),
                std::string::npos);
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

TEST(WsSession, TheTokenNeverReachesTheLog) {
  const std::string token = "sEcReT-t0ken";
  // Outlives the blocks below, so the check at the end covers the lines of all the sessions,
  // including those written while they shut down.
  livecore::log::Capture capture;
  {
    FakeWsService service;
    service.refuse_upgrades(403);
    Session session(config(service.url() + "?token=" + token));
    ASSERT_TRUE(service.wait_until([&] { return service.upgrade_requests() >= 2; }));
    // The token does travel in the request, so its absence from the log is not just a sign that it
    // was not used.
    EXPECT_EQ(service.request_targets()[0], "/ws?token=" + token);
    // Switches to a final refusal, so the log line for that case is covered as well.
    service.refuse_upgrades(401);
    ASSERT_TRUE(session.ended());
  }
  {
    FakeWsService service(FakeWsService::Options{true, "IP:127.0.0.1"});
    ::unsetenv("SSL_CERT_FILE");
    Session session(config(service.url() + "?token=" + token));
    // The capture is shared, so this total and the next one include the failures of the blocks
    // before.
    ASSERT_TRUE(service.wait_until([&] { return capture.count("ws connect failed", kWs) >= 4; }));
  }
  {
    Session closed(config("ws://127.0.0.1:" + std::to_string(orvek::testing::closed_local_port()) + "/ws?token=" + token));
    // An http address instead of a ws one: an address the client cannot use may not be quoted with
    // its token either.
    Session malformed(config("http://127.0.0.1/ws?token=" + token));
    FakeWsService waiter;
    ASSERT_TRUE(waiter.wait_until([&] { return capture.count("ws connect failed", kWs) >= 8; }));
  }
  // Without this the loop below would pass on an empty log.
  ASSERT_FALSE(capture.records().empty());
  for (const auto& r : capture.records()) {
    // Checks the finished line, so that a token in a field counts as much as one in the message.
    EXPECT_EQ(livecore::log::format_line(r).find(token), std::string::npos) << livecore::log::format_line(r);
  }
}

// After the stop's Close the service may still answer audio it had: what comes before its own Close is passed
// on, in order, and the task ends with that Close.
TEST(WsSession, AnswersBeforeTheServicesCloseArePassedOn) {
  FakeWsService service;
  const proto::Transcript last{"u-9", 1, "and that is the last sentence", "en", true, 600, 2100, "S1"};
  const proto::Translation translated{"u-9", "и это последняя фраза", true};
  // The answers are held until the client's Close arrives, so they reach the task after it has
  // sent its last frame.
  service.answer_close_with({proto::ServerMessage{last}, proto::ServerMessage{translated}});
  Session session(config(service.url() + "?token=t"));
  auto& client = session.client();
  ASSERT_TRUE(service.wait_until([&] { return service.messages_of(1).size() == 1; }));
  ASSERT_TRUE(client.commands.send(frame(1)));
  // Starts the closing: the frame goes out, then the Close, and the two answers come back before
  // the service's own Close.
  client.commands.close();

  auto first = client.server_messages.recv_for(20s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->msg, (decltype(first->msg){last}));
  auto second = client.server_messages.recv_for(20s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->msg, (decltype(second->msg){translated}));
  ASSERT_TRUE(session.ended());
  EXPECT_EQ(client.state.borrow(), ConnectionState::Ended);
  EXPECT_EQ(service.close_code(1), 1005);
  EXPECT_EQ(service.connections(), 1);
}

// A service that never answers the stop's Close holds the task no longer than the send timeout, or than the
// shutdown signal that ends a stop's drain.
TEST(WsSession, TheWaitForTheServicesCloseIsBounded) {
  struct Case {
    const char* what;
    std::chrono::milliseconds send_timeout;
    bool shutdown;
  };
  // Each case leaves only one way out. 200 ms without a shutdown can end by the time-out alone;
  // with 60 s the time-out lies beyond the 20 s that ended() waits for, so only the shutdown can
  // end the task.
  for (const Case& c : {Case{"send timeout", 200ms, false}, Case{"shutdown", 60s, true}}) {
    SCOPED_TRACE(c.what);
    FakeWsService service;
    service.deaf(true);
    auto cfg = config(service.url() + "?token=t");
    cfg.send_timeout = c.send_timeout;
    Session session(cfg);
    auto& client = session.client();
    ASSERT_TRUE(service.wait_until([&] { return client.state.borrow() == ConnectionState::Connected; }));
    client.commands.close();
    if (c.shutdown) {
      // Once the Close is out (a final Close frame, masked, without payload): the task waits for the answer.
      ASSERT_TRUE(service.wait_until([&] {
        const auto raw = service.raw_received();
        // The frame is the last 6 bytes received: 0x88 is the final flag with opcode 8, 0x80 the
        // mask flag with length 0, and the masking key takes the other four. The size test comes
        // first, so the index cannot wrap.
        return raw.size() >= 6 && static_cast<unsigned char>(raw[raw.size() - 6]) == 0x88 &&
               static_cast<unsigned char>(raw[raw.size() - 5]) == 0x80;
      }));
      // Sent only after the Close is on the wire; an earlier shutdown would end the connected loop
      // and not the wait for the answer.
      client.shutdown.send(true);
    }
    ASSERT_TRUE(session.ended());
    EXPECT_EQ(client.state.borrow(), ConnectionState::Ended);
  }
}
