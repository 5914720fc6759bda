// A meeting end to end: recorded speech through fake capture sources and the engine to the fake service, and
// the service's answers back to the host's sink.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/engine_support.hpp"
#include "livecore/log.hpp"
#include "support/recording_sink.hpp"

namespace proto = livecore::proto;
using livecore::Engine;
using livecore::SessionState;
using namespace orvek::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStereo = "speech_48k_stereo.wav";
constexpr const char* kMono = "speech_16k_mono.wav";

std::vector<std::uint32_t> seqs(const std::vector<proto::ClientMessage>& ms) {
  std::vector<std::uint32_t> out;
  for (const auto& m : ms) {
    if (const auto* f = std::get_if<proto::AudioFrame>(&m.msg)) out.push_back(f->seq);
  }
  return out;
}

void expect_contiguous_from_zero(const std::vector<proto::ClientMessage>& ms, const char* what) {
  const auto s = seqs(ms);
  ASSERT_FALSE(s.empty()) << what;
  for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], i) << what << " frame " << i;
}

std::vector<proto::ServerMessage> scripted_answers() {
  proto::Transcript t{"u-1", 1, "please send me the report", "en", true, 600, 2143, "S1"};
  proto::Translation tr{"u-1", "пришлите мне отчёт", true};
  proto::Suggestion sg{"s-1", std::string("u-1"), "Sure, today.", "Конечно, сегодня.", true};
  proto::Quota q{42, true};
  proto::Error e{"stt_slow", true, "recognition is slow"};
  proto::Latency l{"u-1", 12, 30, 150, 80, 400};
  return {proto::ServerMessage{t}, proto::ServerMessage{tr}, proto::ServerMessage{sg},
          proto::ServerMessage{q}, proto::ServerMessage{e}, proto::ServerMessage{l}};
}

livecore::EngineEvent as_event(const proto::ServerMessage& m) {
  return std::visit(
      [](const auto& v) -> livecore::EngineEvent {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate> || std::is_same_v<V, proto::SessionReady>) {
          throw std::logic_error("no event for this message");
        } else {
          return v;
        }
      },
      m.msg);
}

bool is_server_event(const livecore::EngineEvent& e) {
  return !std::holds_alternative<livecore::event::State>(e) && !std::holds_alternative<livecore::event::Level>(e) &&
         !std::holds_alternative<livecore::event::Segment>(e) &&
         !std::holds_alternative<livecore::event::LocalTranscript>(e);
}

}  // namespace

// Speaker: the stereo fixture as fast as it goes; microphone, once the speaker is done: the mono fixture in
// real time (so the echo gate, which looks at wall time, lets all of it through).
TEST(EngineSession, SpeechReachesTheServiceFrameForFrameAndAnswersComeBackInOrder) {
  FakeWsService service;
  auto sink = std::make_shared<RecordingEventSink>();
  Engine engine(config_for(service));
  engine.set_event_sink(sink);

  auto speaker_options = fixture_source(kStereo);
  auto mic_options = fixture_source(kMono);
  mic_options.speed = 1.0;
  mic_options.from_mic = true;
  mic_options.hold_at_ms = {0};
  FakeSource* speaker = add_source(engine, livecore::kChannelSpeaker, speaker_options);
  FakeSource* mic = add_source(engine, livecore::kChannelMic, mic_options);
  const auto expected_speaker = pipeline_output(speaker_options, livecore::kChannelSpeaker);
  const auto expected_mic = pipeline_output(mic_options, livecore::kChannelMic);
  ASSERT_EQ(count_of<proto::SegmentEnd>(expected_speaker), read_phrases(kStereo).size());
  ASSERT_EQ(count_of<proto::SegmentEnd>(expected_mic), read_phrases(kMono).size());

  const std::string caller = livecore::current_thread_name();
  ASSERT_TRUE(engine.start_session("meeting-7", "tok-1"));
  ASSERT_TRUE(speaker->wait_pushed());
  ASSERT_TRUE(mic->wait_holding());
  mic->release();
  ASSERT_TRUE(mic->wait_pushed());
  ASSERT_TRUE(service.wait_until([&] {
    return count_of<proto::SegmentEnd>(received_audio(service, 1)) == 2 &&
           count_of<proto::SegmentEnd>(received_audio(service, 2)) == 1;
  }));

  for (const auto& m : scripted_answers()) service.send(m);
  ASSERT_TRUE(sink->wait_until([](const auto& es) {
    return std::count_if(es.begin(), es.end(), [](const auto& e) { return is_server_event(e.event); }) == 6;
  }));
  engine.stop_session();
  ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == 1; }));

  const auto messages = service.messages_of(1);
  ASSERT_FALSE(messages.empty());
  proto::SessionStart start;
  start.meeting_id = "meeting-7";
  start.client_version = "0.9.1-test";
  start.flags.local_stt = false;
  start.languages = proto::LanguagePair{std::nullopt, "ru"};
  EXPECT_EQ(messages.front(), proto::ClientMessage{start});
  EXPECT_EQ(service.connections(), 1);

  const auto speaker_audio = received_audio(service, 1);
  const auto mic_audio = received_audio(service, 2);
  expect_contiguous_from_zero(speaker_audio, "speaker");
  expect_contiguous_from_zero(mic_audio, "microphone");
  EXPECT_EQ(speaker_audio, expected_speaker);
  EXPECT_EQ(mic_audio, expected_mic);

  // The answers arrive in the order they were sent, as the events of the same name, on the engine's threads.
  std::vector<livecore::EngineEvent> server_events;
  for (const auto& e : sink->entries()) {
    if (!is_server_event(e.event)) continue;
    server_events.push_back(e.event);
    EXPECT_EQ(e.thread, "orvek-core");
  }
  std::vector<livecore::EngineEvent> want;
  for (const auto& m : scripted_answers()) want.push_back(as_event(m));
  EXPECT_EQ(server_events, want);

  // Who calls the sink: start and stop on the caller's thread, levels and segments on the capture threads,
  // connection changes on the engine's threads.
  const auto entries = sink->entries();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries.front().event, livecore::EngineEvent(livecore::event::State{SessionState::Connecting}));
  EXPECT_EQ(entries.front().thread, caller);
  EXPECT_EQ(entries.back().event, livecore::EngineEvent(livecore::event::State{SessionState::Stopped}));
  EXPECT_EQ(entries.back().thread, caller);
  std::size_t segments = 0;
  for (std::size_t i = 1; i + 1 < entries.size(); ++i) {
    const auto& e = entries[i];
    if (std::holds_alternative<livecore::event::Level>(e.event)) {
      EXPECT_EQ(e.thread, "orvek-fake-cap");
    }
    if (std::holds_alternative<livecore::event::Segment>(e.event)) {
      EXPECT_EQ(e.thread, "orvek-fake-cap");
      ++segments;
    }
    if (const auto* s = std::get_if<livecore::event::State>(&e.event)) {
      EXPECT_EQ(s->state, SessionState::Connected);
      EXPECT_EQ(e.thread, "orvek-core");
    }
  }
  EXPECT_EQ(segments, 3u);
}

// The service goes away in the middle of a phrase and comes back: the engine reconnects, opens the new
// connection with SessionStart and the remembered controls, and no frame is lost or sent twice.
TEST(EngineSession, ServiceRestartMidSessionLosesNoFrame) {
  FakeWsService service;
  auto sink = std::make_shared<RecordingEventSink>();
  Engine engine(config_for(service));
  engine.set_event_sink(sink);
  auto options = fixture_source(kStereo);
  options.hold_at_ms = {1400};  // inside the first phrase
  FakeSource* speaker = add_source(engine, livecore::kChannelSpeaker, options);

  auto before_hold = options;
  before_hold.push_until_ms = 1400;
  const std::size_t frames_before = count_of<proto::AudioFrame>(pipeline_output(before_hold, 0, false));
  const auto expected = pipeline_output(options, livecore::kChannelSpeaker);
  ASSERT_GT(frames_before, 0u);

  ASSERT_TRUE(engine.start_session("meeting-restart", "tok"));
  engine.set_languages(std::string("en"), "de");
  engine.set_features(true, true, false);
  ASSERT_TRUE(speaker->wait_holding());
  ASSERT_TRUE(service.wait_until([&] {
    return count_of<proto::AudioFrame>(received_audio(service, 1)) == frames_before &&
           count_of<proto::Control>(service.messages_of(1)) == 2;
  }));

  // Down: the connection drops and upgrades are refused for a while.
  service.refuse_upgrades(503);
  service.drop();
  ASSERT_TRUE(sink->wait_for_state(SessionState::Reconnecting));
  speaker->release();
  ASSERT_TRUE(speaker->wait_pushed());
  // Up again.
  service.refuse_upgrades(0);
  ASSERT_TRUE(service.wait_until([&] {
    return service.connections() == 2 && count_of<proto::SegmentEnd>(received_audio(service, 1)) == 2;
  }));
  engine.stop_session();
  ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == 2; }));

  EXPECT_EQ(received_audio(service, 1), expected);
  const auto second = service.messages_of(2);
  ASSERT_GE(second.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<proto::SessionStart>(second[0].msg));
  EXPECT_EQ(second[1], (proto::ClientMessage{proto::Control{proto::SetLanguages{{std::string("en"), "de"}}}}));
  EXPECT_EQ(second[2], (proto::ClientMessage{proto::Control{proto::SetFeatures{true, true, true}}}));
  const auto states = sink->states();
  EXPECT_NE(std::find(states.begin(), states.end(), SessionState::Reconnecting), states.end());
  EXPECT_EQ(std::count(states.begin(), states.end(), SessionState::Connected), 2);
}

// A stop in the middle of a phrase: the pipeline's flush (the last, padded frame and the SegmentEnd) reaches
// the service every time, whether the socket was still connecting or already sending, and the connection then
// ends with the closing handshake.
TEST(EngineSession, EveryStopDeliversTheLastFrameAndSegmentEnd) {
  FakeWsService service;
  auto sink = std::make_shared<RecordingEventSink>();
  Engine engine(config_for(service));
  engine.set_event_sink(sink);
  auto options = fixture_source(kStereo);
  options.push_until_ms = 1500;  // the first phrase runs from 600 to 2143 ms
  FakeSource* speaker = add_source(engine, livecore::kChannelSpeaker, options);
  const auto expected = pipeline_output(options, livecore::kChannelSpeaker);
  ASSERT_EQ(count_of<proto::SegmentEnd>(expected), 1u);
  ASSERT_TRUE(std::holds_alternative<proto::SegmentEnd>(expected.back().msg));

  constexpr int kStops = 20;
  for (int i = 1; i <= kStops; ++i) {
    ASSERT_TRUE(engine.start_session("meeting-" + std::to_string(i), "tok"));
    ASSERT_TRUE(speaker->wait_pushed());
    if (i % 2 == 0) {
      // Let the socket get going first; on odd rounds the stop comes before it has connected.
      ASSERT_TRUE(service.wait_until([&] { return !received_audio(service, 1, i).empty(); }));
    }
    engine.stop_session();
    ASSERT_TRUE(service.wait_until([&] {
      const auto got = received_audio(service, 1, i);
      return !got.empty() && std::holds_alternative<proto::SegmentEnd>(got.back().msg);
    })) << "stop " << i << " lost the end of the segment";
    EXPECT_EQ(received_audio(service, 1, i), expected) << "stop " << i;
    ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == i; }));
    EXPECT_EQ(service.close_code(i), 1005) << "stop " << i;
    EXPECT_EQ(service.frames_of(i).back().kind, ReceivedFrame::Kind::Close) << "stop " << i;
  }
  EXPECT_EQ(service.connections(), kStops);

  // Each State(Stopped) is the last event of its session: only the next session's Connecting follows it.
  const auto events = sink->without_levels();
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    if (events[i] == livecore::EngineEvent(livecore::event::State{SessionState::Stopped})) {
      EXPECT_EQ(events[i + 1], livecore::EngineEvent(livecore::event::State{SessionState::Connecting})) << i;
    }
  }
  EXPECT_EQ(events.back(), livecore::EngineEvent(livecore::event::State{SessionState::Stopped}));
}

// What a stop leaves running can be waited for: the wait ends once the last audio went out and the connection
// closed; against a service that keeps refusing the session, the drain gives up at its deadline and the task
// ends without further attempts.
TEST(EngineSession, AStopsDrainEndsWithTheCloseOrGivesUpAtItsDeadline) {
  FakeWsService service;
  auto options = fixture_source(kStereo);
  options.push_until_ms = 1500;  // inside the first phrase: the stop flushes a SegmentEnd
  {
    Engine engine(config_for(service));
    FakeSource* speaker = add_source(engine, livecore::kChannelSpeaker, options);
    ASSERT_TRUE(engine.start_session("meeting-1", "tok"));
    ASSERT_TRUE(speaker->wait_pushed());
    ASSERT_TRUE(engine.stop_session().wait());
    // When the wait ends the service has everything: nothing more is waited for here.
    const auto audio = received_audio(service, 1, 1);
    ASSERT_FALSE(audio.empty());
    EXPECT_TRUE(std::holds_alternative<proto::SegmentEnd>(audio.back().msg));
    EXPECT_EQ(service.close_code(1), 1005);
  }

  service.refuse_upgrades(503);
  auto config = config_for(service);
  config.drain_deadline = 300ms;
  Engine engine(config);
  FakeSource* speaker = add_source(engine, livecore::kChannelSpeaker, options);
  ASSERT_TRUE(engine.start_session("meeting-2", "tok"));
  ASSERT_TRUE(speaker->wait_pushed());
  const auto drain = engine.stop_session();
  (void)drain.wait();
  // Past the deadline the wait answers at once: whether the task has ended.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!drain.wait() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(drain.wait()) << "the task still runs after the deadline";
  // Three upgrade requests: the first engine's, then the second's first attempt and the one its stop made at once
  // to deliver the last audio, both refused; on a slow machine one back-off retry may still fall before the
  // deadline, but no more (a stop that retried without waiting made dozens).
  EXPECT_GE(service.upgrade_requests(), 3);
  EXPECT_LE(service.upgrade_requests(), 4);
}

// Two stops at the same moment: the second finds the session stopped already, and its drain is still the stopped
// session's, so that whoever waits on it (a meeting end) does not go before the last audio and the close.
TEST(EngineSession, AStopAfterAnotherWaitsForTheSameDrain) {
  FakeWsService service;
  service.deaf(true);  // the client's Close is never answered: the drain lasts until its deadline
  auto config = config_for(service);
  config.drain_deadline = 1500ms;
  Engine engine(config);
  FakeSource* speaker = add_source(engine, livecore::kChannelSpeaker, fixture_source(kStereo));
  ASSERT_TRUE(engine.start_session("meeting-1", "tok"));
  ASSERT_TRUE(speaker->wait_pushed());
  const auto first = engine.stop_session();
  const auto second = engine.stop_session();
  EXPECT_EQ(second.deadline(), first.deadline());
  // The service never answers: the drain cannot be over before its deadline, and the second stop's wait lasts
  // until then (the answer itself tells only whether the task has ended by the time it is read).
  (void)second.wait();
  EXPECT_GE(std::chrono::steady_clock::now(), first.deadline()) << "the second stop's drain did not wait for the first's";
}

// A stop while the engine waits to reconnect, with the service back: what the pipeline flushed and what the
// WebSocket task kept during the outage reach the service on one more connection, made at once.
TEST(EngineSession, StopDuringTheReconnectWaitStillDeliversEverything) {
  FakeWsService service;
  auto sink = std::make_shared<RecordingEventSink>();
  Engine engine(config_for(service));
  engine.set_event_sink(sink);
  auto options = fixture_source(kStereo);
  options.hold_at_ms = {1400};  // inside the first phrase
  options.push_until_ms = 2000;
  FakeSource* speaker = add_source(engine, livecore::kChannelSpeaker, options);
  const auto expected = pipeline_output(options, livecore::kChannelSpeaker);
  auto before_hold = options;
  before_hold.push_until_ms = 1400;
  const std::size_t frames_before = count_of<proto::AudioFrame>(pipeline_output(before_hold, 0, false));

  ASSERT_TRUE(engine.start_session("meeting-backoff", "tok"));
  ASSERT_TRUE(speaker->wait_holding());
  // What was written before the drop has arrived (a dropped socket loses what the service had not read yet).
  ASSERT_TRUE(service.wait_until(
      [&] { return count_of<proto::AudioFrame>(received_audio(service, 1)) == frames_before; }));
  // The connection drops and the service stays away (upgrades refused) until the stop, however long the rest
  // of the speech takes to go through the pipeline: the engine is between attempts when it is stopped.
  service.refuse_upgrades(503);
  service.drop();
  ASSERT_TRUE(sink->wait_for_state(SessionState::Reconnecting));
  speaker->release();
  ASSERT_TRUE(speaker->wait_pushed());
  const int attempts = service.upgrade_requests();
  service.refuse_upgrades(0);
  const auto drain = engine.stop_session();

  ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == 2; }));
  EXPECT_EQ(received_audio(service, 1), expected);
  EXPECT_TRUE(std::holds_alternative<proto::SessionStart>(service.messages_of(2).at(0).msg));
  // Once the task has ended, the one upgrade request after the stop is the only one: it was accepted, and no
  // attempt followed.
  EXPECT_TRUE(drain.wait());
  EXPECT_EQ(service.upgrade_requests(), attempts + 1);
  EXPECT_EQ(service.connections(), 2);
}

// A service that refuses the session for good: the host learns why (the Error) and then that the connection
// ended (State(Stopped)), every time; the session still counts as running until the host stops it.
TEST(EngineSession, RefusalForGoodReachesTheHostAsErrorThenStopped) {
  FakeWsService service;
  Engine engine(config_for(service));
  constexpr int kRuns = 50;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const bool gone = run % 2 == 1;
    service.refuse_upgrades(gone ? 410 : 401);
    const proto::Error error = gone ? proto::Error{"meeting_ended", false, "this meeting has already ended"}
                                    : proto::Error{"session_unauthorized", false,
                                                   "the server no longer accepts this session"};
    auto sink = std::make_shared<RecordingEventSink>();
    engine.set_event_sink(sink);
    ASSERT_TRUE(engine.start_session("meeting-refused", "tok"));
    ASSERT_TRUE(sink->wait_for_state(SessionState::Stopped));
    EXPECT_TRUE(engine.is_running());
    engine.stop_session();
    ASSERT_EQ(sink->events(), (std::vector<livecore::EngineEvent>{
                                  livecore::event::State{SessionState::Connecting}, error,
                                  livecore::event::State{SessionState::Stopped},
                                  livecore::event::State{SessionState::Stopped}}));
  }
  EXPECT_EQ(service.connections(), 0);
}

namespace {

// A source whose start lasts until the sink it was given reports its session ended (20 s at most), like a
// capture that is still opening when the service refuses the session.
class SlowToOpenSource final : public livecore::AudioSource {
 public:
  livecore::Result<void> start(std::unique_ptr<livecore::AudioSink> sink) override {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!sink->closed() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
    saw_session_end = sink->closed();
    sink_ = std::move(sink);
    return {};
  }
  void stop() override { sink_.reset(); }

  bool saw_session_end = false;

 private:
  std::unique_ptr<livecore::AudioSink> sink_;
};

}  // namespace

// The service refuses the session for good while the first source is still starting: that source's sink
// reports the session over, no source is started after it, and the host still learns why the session ended.
TEST(EngineSession, NoSourceStartsOnceTheSessionHasEnded) {
  FakeWsService service;
  service.refuse_upgrades(401);
  auto sink = std::make_shared<RecordingEventSink>();
  Engine engine(config_for(service));
  engine.set_event_sink(sink);
  auto slow = std::make_unique<SlowToOpenSource>();
  const SlowToOpenSource* speaker = slow.get();
  engine.register_source(livecore::kChannelSpeaker, std::move(slow));
  FakeSource* mic = add_source(engine, livecore::kChannelMic, fixture_source(kMono));

  ASSERT_TRUE(engine.start_session("meeting-refused", "tok"));
  EXPECT_TRUE(speaker->saw_session_end);
  EXPECT_EQ(mic->starts(), 0);
  ASSERT_TRUE(sink->wait_for_state(SessionState::Stopped));
  EXPECT_EQ(sink->of<proto::Error>().size(), 1u);
  EXPECT_TRUE(engine.stop_session().wait());
  EXPECT_EQ(mic->starts(), 0);
}

namespace {

// Holds the first Transcript inside on_event until released.
class BlockingSink final : public RecordingEventSink {
 public:
  void on_event(livecore::EngineEvent ev) override {
    if (std::holds_alternative<livecore::event::Transcript>(ev) && !blocked_once_.exchange(true)) {
      entered_.set_value();
      release_.get_future().wait();
    }
    RecordingEventSink::on_event(std::move(ev));
  }
  std::promise<void> entered_;
  std::promise<void> release_;

 private:
  std::atomic<bool> blocked_once_{false};
};

}  // namespace

TEST(EngineSession, NoEventFollowsStopped) {
  FakeWsService service;
  auto sink = std::make_shared<BlockingSink>();
  Engine engine(config_for(service));
  engine.set_event_sink(sink);
  ASSERT_TRUE(engine.start_session("m", "t"));
  ASSERT_TRUE(sink->wait_for_state(SessionState::Connected));
  // The client can see the handshake done before the service has taken the connection as its current one.
  ASSERT_TRUE(service.wait_until([&] { return service.connections() == 1; }));

  for (int i = 0; i < 5; ++i) {
    service.send(proto::ServerMessage{proto::Transcript{"u-" + std::to_string(i), 1, "text", "en", true, 0, 1, ""}});
  }
  sink->entered_.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { engine.stop_session(); });
  // The stop waits for the emission in progress.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  sink->release_.set_value();
  stopped.get();

  const auto events = sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), livecore::EngineEvent(livecore::event::State{SessionState::Stopped}));
  EXPECT_EQ(std::count(events.begin(), events.end(), livecore::EngineEvent(livecore::event::State{SessionState::Stopped})), 1);
  // Whatever the socket brings or reports after the stop stays out.
  ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == 1; }));
  service.wait_until([] { return false; }, 100ms);
  EXPECT_EQ(sink->events().size(), events.size());
  EXPECT_EQ(sink->events().back(), livecore::EngineEvent(livecore::event::State{SessionState::Stopped}));
}

// When the service asks for continuous audio, every gated chunk is framed, silence included.
TEST(EngineSession, SessionReadyTurnsOnContinuousAudioForThePipelines) {
  FakeWsService service;
  auto sink = std::make_shared<RecordingEventSink>();
  Engine engine(config_for(service));
  engine.set_event_sink(sink);
  auto options = fixture_source(kStereo);
  options.push_until_ms = 400;  // only the quiet lead-in
  options.hold_at_ms = {0};
  FakeSource* speaker = add_source(engine, livecore::kChannelSpeaker, options);

  livecore::log::Capture logs;
  ASSERT_TRUE(engine.start_session("m", "t"));
  ASSERT_TRUE(sink->wait_for_state(SessionState::Connected));
  ASSERT_TRUE(service.wait_until([&] { return service.connections() == 1; }));
  service.send(proto::ServerMessage{proto::SessionReady{true}});
  ASSERT_TRUE(service.wait_until([&] { return logs.count("server session ready", "livecore::engine") == 1; }));
  speaker->release();
  ASSERT_TRUE(speaker->wait_pushed());
  engine.stop_session();
  ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == 1; }));

  // 400 ms of quiet noise: nothing at all in segmented mode, about 20 frames when every sample is sent.
  const auto audio = received_audio(service, 1);
  EXPECT_GE(audio.size(), 15u);
  EXPECT_EQ(count_of<proto::SegmentEnd>(audio), 0u);
  for (std::size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(std::get<proto::AudioFrame>(audio[i].msg).seq, i);
}
