// The engine's handle: runtime, session start and stop, unwinding, controls and the session address.

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <system_error>

#include "engine/engine_support.hpp"
#include "support/recording_sink.hpp"

namespace proto = livecore::proto;
using livecore::Engine;
using livecore::SessionState;
using namespace orvek::testing;
using namespace std::chrono_literals;

namespace {

// Counts the threads of this process by the name the Linux kernel lists for them, or returns -1 if
// the task directory cannot be opened. A thread that ends during the scan leaves its name unread,
// and the empty line then does not match. The kernel keeps at most 15 characters of a name, so a
// longer one would never be found.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  closedir(dir);
  return n;
}

// Wraps a command the way the service hands it back, so that expected and received messages
// compare with ==. The parameter has the type of the cmd field and so takes each control kind used
// here.
proto::ClientMessage control(decltype(proto::Control::cmd) cmd) { return proto::ClientMessage{proto::Control{std::move(cmd)}}; }

// Keeps arrival order and leaves out the session start and the audio, so a test can compare the
// result with a complete expected list.
std::vector<proto::ClientMessage> controls_of(const FakeWsService& service, int connection) {
  std::vector<proto::ClientMessage> out;
  for (auto& m : service.messages_of(connection)) {
    if (std::holds_alternative<proto::Control>(m.msg)) out.push_back(std::move(m));
  }
  return out;
}

// A quiet fake source that idles once started.
FakeSource::Options idle_source() {
  FakeSource::Options o;
  o.samples = std::make_shared<const std::vector<float>>();
  return o;
}

}  // namespace

// Counting against a baseline keeps other threads of the same name out of the result. The count
// must be back at the baseline right after the block, so the destructor has to wait for both
// threads and not merely tell them to end.
TEST(EngineRuntime, RunsOnExactlyTwoOrvekCoreThreads) {
  const int before = threads_named("orvek-core");
  {
    Engine engine(livecore::EngineConfig{});
    EXPECT_EQ(threads_named("orvek-core"), before + 2);
  }
  EXPECT_EQ(threads_named("orvek-core"), before);
}

TEST(EngineSessionAddress, TrailingSlashesGoAndTheTokenFollowsUnchanged) {
  struct Case {
    std::string base, token, url;
  };
  // All slashes at the end of the base go, not just one. The token is appended as it stands: %2F
  // does not become %252F, "&" and the space stay, and an empty token still leaves "?token=".
  const std::vector<Case> cases = {
      {"wss://api.orvek.app/ws", "abc", "wss://api.orvek.app/ws?token=abc"},
      {"wss://api.orvek.app/ws/", "abc", "wss://api.orvek.app/ws?token=abc"},
      {"wss://api.orvek.app/ws///", "abc", "wss://api.orvek.app/ws?token=abc"},
      {"ws://127.0.0.1:9/ws", "a/b+c=d%2F&e f", "ws://127.0.0.1:9/ws?token=a/b+c=d%2F&e f"},
      {"ws://h/ws", "", "ws://h/ws?token="},
  };
  for (const auto& c : cases) EXPECT_EQ(livecore::session_ws_url(c.base, c.token), c.url) << c.base;

  livecore::EngineConfig config;
  config.ws_url = "wss://api.orvek.app/ws/";
  config.client_version = "1.4.0";
  config.target_lang = "ru";
  config.source_lang = "en";
  // The last argument ends up as the local recognition flag in the session start, the {true} in
  // the expected message below.
  const auto ws = livecore::make_ws_config(config, "meet-1", "tok", true);
  EXPECT_EQ(ws.url, "wss://api.orvek.app/ws?token=tok");
  EXPECT_EQ(ws.session_start,
            (proto::ClientMessage{proto::SessionStart{"meet-1", "1.4.0", {true}, {std::string("en"), "ru"}}}));
  // The configuration above sets none of these limits, so the checks pin the values a session gets
  // without asking for any.
  EXPECT_EQ(ws.initial_backoff, 500ms);
  EXPECT_EQ(ws.max_backoff, 8s);
  EXPECT_EQ(ws.connect_timeout, 10s);
  EXPECT_EQ(ws.idle_timeout, 45s);
  EXPECT_EQ(ws.send_timeout, 10s);
  EXPECT_EQ(ws.outbox_cap, 1500u);
}

TEST(EngineSessionAddress, TheServiceSeesTheTokenAsGiven) {
  FakeWsService service;
  auto config = config_for(service);
  config.ws_url = service.url() + "//";
  Engine engine(config);
  ASSERT_TRUE(engine.start_session("m", "a/b+c=%2F~"));
  // The upgrade can arrive after start_session has returned. Without this wait the list of targets
  // could still be empty, and front() on an empty list is undefined.
  ASSERT_TRUE(service.wait_until([&] { return service.upgrade_requests() == 1; }));
  EXPECT_EQ(service.request_targets().front(), "/ws?token=a/b+c=%2F~");
  engine.stop_session();
}

TEST(EngineLifecycle, SecondStartIsRefusedWithoutAnEvent) {
  FakeWsService service;
  auto sink = std::make_shared<RecordingEventSink>();
  Engine engine(config_for(service));
  engine.set_event_sink(sink);
  ASSERT_TRUE(engine.start_session("m-1", "t"));
  ASSERT_TRUE(sink->wait_for_state(SessionState::Connected));
  // Taken once Connected has arrived, so the events of the first start are already in it. With no
  // source registered there are no level events to disturb the later comparison of the whole list.
  const auto before = sink->events();

  const auto second = engine.start_session("m-2", "t");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "session already running");
  EXPECT_TRUE(engine.is_running());
  EXPECT_EQ(sink->events(), before);
  // The running session is untouched: still one connection, and it still carries controls.
  engine.request_suggestion(std::string("still here"));
  ASSERT_TRUE(service.wait_until([&] { return controls_of(service, 1).size() == 1; }));
  EXPECT_EQ(service.connections(), 1);
  engine.stop_session();
  EXPECT_FALSE(engine.is_running());
}

TEST(EngineLifecycle, StopWithoutSessionStillStopsTheSourcesAndEmitsStopped) {
  auto sink = std::make_shared<RecordingEventSink>();
  Engine engine(livecore::EngineConfig{});
  engine.set_event_sink(sink);
  auto source = std::make_unique<FakeSource>(idle_source());
  // The engine takes ownership below, so this pointer is good only as long as the engine keeps the
  // source.
  FakeSource* raw = source.get();
  struct NullSink final : livecore::AudioSink {
    void push(livecore::AudioChunk) override {}
  };
  ASSERT_TRUE(source->start(std::make_unique<NullSink>()));  // capture that the host started by itself
  engine.register_source(livecore::kChannelMic, std::move(source));

  engine.stop_session();
  // Checked without waiting: the source has to be stopped by the time stop_session returns, even
  // though no session ever started it.
  EXPECT_FALSE(raw->running());
  EXPECT_EQ(raw->stops(), 1);
  EXPECT_EQ(sink->states(), std::vector<SessionState>{SessionState::Stopped});
  EXPECT_FALSE(engine.is_running());
}

TEST(EngineLifecycle, FailingSecondSourceUndoesTheStart) {
  FakeWsService service;
  auto sink = std::make_shared<RecordingEventSink>();
  Engine engine(config_for(service));
  engine.set_event_sink(sink);
  // Sources start in channel order: the speaker first, then the failing microphone.
  FakeSource* speaker = add_source(engine, livecore::kChannelSpeaker, fixture_source("speech_48k_stereo.wav"));
  // The text in fail_start has to come back unchanged as the error message of start_session.
  auto failing = idle_source();
  failing.fail_start = "no input device";
  add_source(engine, livecore::kChannelMic, failing);

  const auto r = engine.start_session("m", "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no input device");
  EXPECT_FALSE(engine.is_running());
  EXPECT_EQ(speaker->starts(), 1);
  EXPECT_EQ(speaker->stops(), 1);
  EXPECT_FALSE(speaker->running());
  // The socket task is told to end; nothing it does reaches the host.
  ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == service.connections(); }));
  // Connecting was reported before the sources were started. The undo adds no Stopped event, as
  // the caller already has the error.
  EXPECT_EQ(sink->states(), std::vector<SessionState>{SessionState::Connecting});

  // The engine is idle again: with a working microphone the next start succeeds.
  add_source(engine, livecore::kChannelMic, idle_source());
  ASSERT_TRUE(engine.start_session("m", "t"));
  EXPECT_EQ(speaker->starts(), 2);
  engine.stop_session();
}

TEST(EngineLifecycle, WorksWithoutSinkAndWithoutSources) {
  FakeWsService service;
  {
    Engine engine(config_for(service));  // no sink: events are dropped
    add_source(engine, livecore::kChannelSpeaker, fixture_source("speech_48k_stereo.wav"));
    ASSERT_TRUE(engine.start_session("m-1", "t"));
    ASSERT_TRUE(service.wait_until([&] { return !received_audio(service, 1, 1).empty(); }));
    engine.stop_session();
    EXPECT_FALSE(engine.is_running());
  }
  auto sink = std::make_shared<RecordingEventSink>();
  // Created after the first engine is gone but on the same service, so its connection is number 2,
  // the one the checks below ask for.
  Engine engine(config_for(service));  // no source: the session still connects
  engine.set_event_sink(sink);
  ASSERT_TRUE(engine.start_session("m-2", "t"));
  ASSERT_TRUE(sink->wait_for_state(SessionState::Connected));
  // The session start is the only message expected here, because without a source there is no
  // audio to send.
  ASSERT_TRUE(service.wait_until([&] { return service.messages_of(2).size() == 1; }));
  EXPECT_TRUE(std::holds_alternative<proto::SessionStart>(service.messages_of(2).front().msg));
  engine.stop_session();
}

TEST(EngineControls, ReachTheServiceInOrderWhileASessionRuns) {
  FakeWsService service;
  auto sink = std::make_shared<RecordingEventSink>();
  Engine engine(config_for(service));
  engine.set_event_sink(sink);
  ASSERT_TRUE(engine.start_session("m", "t"));
  ASSERT_TRUE(sink->wait_for_state(SessionState::Connected));

  engine.set_languages(std::string("en"), "de");
  engine.set_languages(std::nullopt, "fr");
  // The third field sent is not a copy of the third argument: (true, true, false) goes out as
  // {true, true, true}, and (false, true, true) as {false, true, false}.
  engine.set_features(true, true, false);
  engine.set_features(false, true, true);
  engine.request_suggestion(std::string("about pricing"));
  engine.request_suggestion(std::nullopt);
  engine.regenerate("s-9", 3);
  engine.pause();
  engine.resume();
  // A ready-made control takes its place behind the calls above, so both ways of sending share one
  // order.
  engine.send_control(proto::Control{proto::Regenerate{"s-1", 1}});

  const std::vector<proto::ClientMessage> want = {
      control(proto::SetLanguages{{std::string("en"), "de"}}),
      control(proto::SetLanguages{{std::nullopt, "fr"}}),
      control(proto::SetFeatures{true, true, true}),
      control(proto::SetFeatures{false, true, false}),
      control(proto::RequestSuggestion{std::string("about pricing"), std::nullopt}),
      control(proto::RequestSuggestion{std::nullopt, std::nullopt}),
      control(proto::Regenerate{"s-9", 3}),
      control(proto::Pause{true}),
      control(proto::Resume{true}),
      control(proto::Regenerate{"s-1", 1}),
  };
  // Waiting for the full count first keeps the comparison from seeing a list that is still
  // arriving.
  ASSERT_TRUE(service.wait_until([&] { return controls_of(service, 1).size() == want.size(); }));
  EXPECT_EQ(controls_of(service, 1), want);
  engine.stop_session();
}

TEST(EngineControls, WithoutSessionOnlyTheConfigurationChanges) {
  FakeWsService service;
  Engine engine(config_for(service));
  engine.pause();
  engine.set_features(true, false, true);
  engine.request_suggestion(std::string("lost"));
  engine.regenerate("s", 1);
  // No session runs, so nothing is sent, but the pair replaces the configured one: the next
  // session start carries "es" and "en" instead of no source language and "ru".
  engine.set_languages(std::string("es"), "en");

  ASSERT_TRUE(engine.start_session("m", "t"));
  // Shows that the earlier controls were dropped and not queued. The marker has to be the second
  // message on the connection, right after the session start; a queued pause or suggestion would
  // have taken that place.
  engine.request_suggestion(std::string("marker"));
  ASSERT_TRUE(service.wait_until([&] { return service.messages_of(1).size() == 2; }));
  const auto messages = service.messages_of(1);
  const auto& start = std::get<proto::SessionStart>(messages[0].msg);
  EXPECT_EQ(start.languages, (proto::LanguagePair{std::string("es"), "en"}));
  EXPECT_EQ(messages[1], control(proto::RequestSuggestion{std::string("marker"), std::nullopt}));
  engine.stop_session();
}

// Pausing gates the session's pipelines (levels still flow) and resuming lets audio through again.
TEST(EngineControls, PauseStopsTheAudioButNotTheLevels) {
  FakeWsService service;
  auto sink = std::make_shared<RecordingEventSink>();
  Engine engine(config_for(service));
  engine.set_event_sink(sink);
  auto options = fixture_source("speech_48k_stereo.wav");
  // The hold at 0 keeps the source from pushing anything before pause() has been called. The hold
  // at 2600 ms gives the test a point between the phrases at which to resume.
  options.hold_at_ms = {0, 2600};  // paused for the first phrase, running for the second
  FakeSource* speaker = add_source(engine, livecore::kChannelSpeaker, options);

  ASSERT_TRUE(engine.start_session("m", "t"));
  engine.pause();
  ASSERT_TRUE(speaker->wait_holding());
  speaker->release();
  ASSERT_TRUE(speaker->wait_holding());
  // Read while the source is held and before resume(), so levels of the second phrase cannot be
  // counted as levels of the pause.
  const std::size_t levels_while_paused = sink->of<livecore::event::Level>().size();
  engine.resume();
  speaker->release();
  ASSERT_TRUE(speaker->wait_pushed());
  ASSERT_TRUE(service.wait_until([&] { return count_of<proto::SegmentEnd>(received_audio(service, 1)) == 1; }));
  engine.stop_session();

  EXPECT_GE(levels_while_paused, 1u);  // at most one per 100 ms of wall time, and the push is fast
  EXPECT_EQ(sink->of<livecore::event::Segment>().size(), 1u) << "only the second phrase is segmented";
  const auto audio = received_audio(service, 1);
  // Numbering starts with the first frame sent: audio held back during the pause uses up no
  // sequence numbers.
  EXPECT_EQ(std::get<proto::AudioFrame>(audio.front().msg).seq, 0u);
  const auto controls = controls_of(service, 1);
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0], control(proto::Pause{true}));
  EXPECT_EQ(controls[1], control(proto::Resume{true}));
}

namespace {

// Stands in for a recogniser. It answers with the number of samples and records the language it
// was given. The mutex guards the list because recognition runs on worker threads while the test
// reads the list from its own, so a reader has to take it too.
class EchoStt final : public livecore::LocalStt {
 public:
  livecore::Result<std::string> transcribe(std::span<const float> samples,
                                           const std::optional<std::string>& language) override {
    std::lock_guard g(mu);
    languages.push_back(language);
    return "segment of " + std::to_string(samples.size());
  }
  std::mutex mu;
  std::vector<std::optional<std::string>> languages;
};

}  // namespace

TEST(EngineLocalStt, SegmentsAreRecognisedOnTheDeviceInsteadOfStreamed) {
  FakeWsService service;
  auto sink = std::make_shared<RecordingEventSink>();
  auto config = config_for(service);
  config.source_lang = "en";
  Engine engine(config);
  engine.set_event_sink(sink);
  auto stt = std::make_shared<EchoStt>();
  engine.set_local_stt(stt);
  FakeSource* speaker = add_source(engine, livecore::kChannelSpeaker, fixture_source("speech_48k_stereo.wav"));

  ASSERT_TRUE(engine.start_session("m", "t"));
  ASSERT_TRUE(speaker->wait_pushed());
  // Because the stop waits, both transcripts can be counted on the next line without polling.
  engine.stop_session();  // waits for the recognitions
  EXPECT_EQ(sink->of<livecore::event::LocalTranscript>().size(), 2u);
  // The service may still be reading after the stop, so the messages are examined only once the
  // connection has ended.
  ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == 1; }));

  const auto messages = service.messages_of(1);
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(std::get<proto::SessionStart>(messages[0].msg).flags.local_stt);
  EXPECT_EQ(count_of<proto::AudioFrame>(messages), 0u);
  // The fixture holds two phrases. Each gives one local transcript, and the recogniser is asked
  // once for each with the configured source language.
  EXPECT_EQ(count_of<proto::LocalTranscript>(messages), 2u);
  std::lock_guard g(stt->mu);
  EXPECT_EQ(stt->languages, (std::vector<std::optional<std::string>>{std::string("en"), std::string("en")}));

  // Cleared, the next session streams audio again.
  engine.set_local_stt(nullptr);
  ASSERT_TRUE(engine.start_session("m", "t"));
  ASSERT_TRUE(speaker->wait_pushed());
  engine.stop_session();
  // Connection 2 belongs to the new session. The same two phrases now arrive as streamed segments,
  // and the flag in its session start is off again.
  ASSERT_TRUE(service.wait_until([&] { return count_of<proto::SegmentEnd>(received_audio(service, 1, 2)) == 2; }));
  EXPECT_FALSE(std::get<proto::SessionStart>(service.messages_of(2)[0].msg).flags.local_stt);
}

namespace {

// A source whose start fails the way a capture thread that cannot be created fails.
class ThreadlessSource final : public livecore::AudioSource {
 public:
  // Throws where a refusing source would return an error, so start_session has to handle both ways
  // of failing.
  livecore::Result<void> start(std::unique_ptr<livecore::AudioSink>) override {
    throw std::system_error(EAGAIN, std::generic_category(), "cannot create the capture thread");
  }
  void stop() override {}
};

}  // namespace

// A thread that cannot be created during the start (the microphone's recognition worker, or a capture thread
// inside a source's start) fails the start like a refusing source: the speaker started before is stopped
// again, nothing beyond Connecting reaches the host, and the engine starts, stops and shuts down normally
// afterwards.
TEST(EngineLifecycle, ThreadThatCannotBeCreatedUndoesTheStart) {
  for (const bool in_source : {false, true}) {
    SCOPED_TRACE(in_source ? "capture thread" : "recognition worker");
    FakeWsService service;
    auto sink = std::make_shared<RecordingEventSink>();
    // Shared with the thread starter handed to the engine, so the test can lift the refusal later
    // while that engine lives on. It begins as false in the capture thread round, where the source
    // itself throws.
    auto refuse = std::make_shared<std::atomic<bool>>(!in_source);
    {
      Engine engine(config_for(service), [refuse](std::string name, std::function<void()> body) {
        // Only the microphone's worker is refused. Every other thread goes on to spawn_named, so
        // the engine gets its core threads and the speaker is already started when the failure
        // comes, which leaves something to undo.
        if (*refuse && name == "orvek-stt-Mic") throw std::system_error(EAGAIN, std::generic_category());
        return livecore::spawn_named(std::move(name), std::move(body));
      });
      engine.set_event_sink(sink);
      engine.set_local_stt(std::make_shared<EchoStt>());
      FakeSource* speaker = add_source(engine, livecore::kChannelSpeaker, idle_source());
      if (in_source) {
        engine.register_source(livecore::kChannelMic, std::make_unique<ThreadlessSource>());
      } else {
        add_source(engine, livecore::kChannelMic, idle_source());
      }

      // Declared outside the macro, which puts its statement in a block of its own; a result
      // declared in there would be out of reach for the checks below.
      livecore::Result<void> r;
      ASSERT_NO_THROW(r = engine.start_session("m", "t"));
      ASSERT_FALSE(r);
      // Both rounds expect the same text, built from the error code. The source's own words,
      // "cannot create the capture thread", do not appear in it.
      EXPECT_EQ(r.error().message, "cannot start a thread: " + std::generic_category().message(EAGAIN));
      EXPECT_FALSE(engine.is_running());
      EXPECT_EQ(speaker->starts(), 1);
      EXPECT_EQ(speaker->stops(), 1);
      ASSERT_TRUE(service.wait_until([&] { return service.ended_connections() == service.connections(); }));
      EXPECT_EQ(sink->states(), std::vector<SessionState>{SessionState::Connecting});

      // The runtime is free again: the next session connects and reports to the host.
      *refuse = false;
      // In this round the throwing source is still registered and would fail the second start too,
      // so it is replaced first.
      if (in_source) add_source(engine, livecore::kChannelMic, idle_source());
      ASSERT_TRUE(engine.start_session("m", "t"));
      ASSERT_TRUE(sink->wait_for_state(SessionState::Connected));
      engine.stop_session();
    }  // the engine shuts down
    // The sink is shared and outlives the engine. Reading it after the shutdown shows that nothing
    // is reported after the final Stopped.
    EXPECT_EQ(sink->states().back(), SessionState::Stopped);
  }
}
