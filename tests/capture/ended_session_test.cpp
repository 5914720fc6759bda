// The microphone and the system-sound source in a real engine whose session the service refuses for good
// while both captures are still opening: neither opens a stream afterwards.

#include <gtest/gtest.h>

#include <thread>

#include "capture_helpers.hpp"
#include "livecore/engine.hpp"
#include "livecore/log.hpp"
#include "src/audio/mic.hpp"
#include "src/audio/system_audio.hpp"
#include "support/fake_audio_backend.hpp"
#include "support/fake_ws_service.hpp"
#include "support/recording_sink.hpp"

namespace orvek::audio {
namespace {

using livecore::ManualClock;
using platform::SampleFormat;
using testing::eventually;
using testing::FakeAudioBackend;
using testing::FakeWsService;
using testing::RecordingEventSink;

TEST(EndedSessionCapture, RefusalWhileTheCapturesOpenLeavesThemClosed) {
  FakeWsService service;
  service.refuse_upgrades(401);
  auto clock = std::make_shared<ManualClock>();
  auto backend = std::make_shared<FakeAudioBackend>(clock);
  backend->add_input("builtin", "Built-in Microphone", {48000, 1, SampleFormat::F32});
  backend->set_default_input("builtin");
  backend->add_output("spk", "Speakers", {48000, 2, SampleFormat::F32});
  backend->set_default_output("spk");
  set_preferred_mic(std::nullopt);
  // The system sound starts first and looks up the default output; it holds there until the refusal is in.
  backend->hold_default_output(true);

  livecore::log::Capture logs;
  livecore::EngineConfig config;
  config.ws_url = service.url();
  config.client_version = "0.9.1-test";
  config.target_lang = "ru";
  auto sink = std::make_shared<RecordingEventSink>();
  livecore::Engine engine(config);
  engine.set_event_sink(sink);
  engine.register_source(livecore::kChannelSpeaker, std::make_unique<SystemAudioSource>(backend, clock));
  engine.register_source(livecore::kChannelMic, std::make_unique<MicSource>(backend, std::nullopt, clock));

  livecore::Result<void> started;
  std::thread starter([&] { started = engine.start_session("meeting-refused", "tok"); });
  const bool refused =
      eventually([&] { return logs.count("ws: the server refused the session for good", "livecore::ws") == 1; });
  backend->hold_default_output(false);
  starter.join();
  ASSERT_TRUE(refused);
  // The start succeeds, so the host learns why the session ended.
  ASSERT_TRUE(started);
  ASSERT_TRUE(sink->wait_for_state(livecore::SessionState::Stopped));
  const auto errors = sink->of<livecore::proto::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "session_unauthorized");

  EXPECT_EQ(backend->loopback_opens(), 0u);
  EXPECT_TRUE(backend->input_opens().empty());
  EXPECT_TRUE(engine.stop_session().wait());
  EXPECT_EQ(backend->loopback_opens(), 0u);
  EXPECT_TRUE(backend->input_opens().empty());
  EXPECT_FALSE(engine.is_running());
}

}  // namespace
}  // namespace orvek::audio
