// Capture against a private PulseAudio daemon: the device list, the system-sound loopback of the null sink,
// and the microphone on a sine source, its restart and its give-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "capture_helpers.hpp"
#include "livecore/log.hpp"
#include "src/audio/devices.hpp"
#include "src/audio/mic.hpp"
#include "src/audio/system_audio.hpp"
#include "src/platform/pulse_backend.hpp"
#include "support/pulse_daemon.hpp"

namespace orvek::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::PulseDaemon;
using testing::recording_sink;
using testing::SinkLog;

constexpr std::string_view kMic = "orvek_desktop_lib::audio::mic";
constexpr std::string_view kLoop = "orvek_desktop_lib::audio::windows";

float peak_of(const std::vector<livecore::AudioChunk>& chunks) {
  float peak = 0.0f;
  for (const auto& c : chunks) {
    for (float s : c.samples) peak = std::max(peak, std::fabs(s));
  }
  return peak;
}

#define REQUIRE_DAEMON(d) ASSERT_TRUE((d).ok()) << (d).error()

TEST(PulseDevices, ListsTheDaemonsDevicesWithDefaults) {
  PulseDaemon daemon;
  REQUIRE_DAEMON(daemon);
  ASSERT_TRUE(daemon.load_module("module-null-sink", "sink_name=headphones sink_properties=device.description=Headphones"));
  platform::PulseBackend backend;

  auto devices = list_devices(backend);
  ASSERT_TRUE(devices) << devices.error().chain();
  // Monitors of sinks are not microphones.
  ASSERT_EQ(devices->inputs.size(), 1u);
  EXPECT_EQ(devices->inputs[0].name, PulseDaemon::kMicName);
  EXPECT_EQ(devices->inputs[0].id, PulseDaemon::kMicName);
  EXPECT_TRUE(devices->inputs[0].is_default);
  ASSERT_EQ(devices->outputs.size(), 2u);
  EXPECT_EQ(devices->outputs[0].name, "Speakers");
  EXPECT_TRUE(devices->outputs[0].is_default);
  EXPECT_EQ(devices->outputs[1].name, "Headphones");
  EXPECT_FALSE(devices->outputs[1].is_default);

  ASSERT_EQ(daemon.pactl({"set-default-sink", "headphones"}).first, 0);
  devices = list_devices(backend);
  ASSERT_TRUE(devices);
  EXPECT_FALSE(devices->outputs[0].is_default);
  EXPECT_TRUE(devices->outputs[1].is_default);
}

TEST(PulseDevices, NoOutputDevice) {
  PulseDaemon daemon(PulseDaemon::Options{.speakers = false, .mic = true});
  REQUIRE_DAEMON(daemon);
  platform::PulseBackend backend;
  auto devices = list_devices(backend);
  ASSERT_TRUE(devices) << devices.error().chain();
  EXPECT_TRUE(devices->outputs.empty());
  ASSERT_EQ(devices->inputs.size(), 1u);
  EXPECT_TRUE(devices->inputs[0].is_default);

  // The loopback has nothing to record.
  SystemAudioSource loopback(std::make_shared<platform::PulseBackend>());
  auto [sink, seen] = recording_sink();
  auto r = loopback.start(std::move(sink));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "capture_failed: no_output_device: no default output");
  EXPECT_TRUE(seen->released);
}

TEST(PulseDevices, UnreachableServerIsAnError) {
  testing::TempDir dir;
  platform::PulseBackend backend("unix:" + (dir / "missing").string());
  auto devices = list_devices(backend);
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message, "input devices");
  EXPECT_THAT(devices.error().chain(), ::testing::HasSubstr("connect to PulseAudio"));
}

TEST(PulseLoopback, ToneArrivesAtItsLevelAndSilenceAsSilence) {
  PulseDaemon daemon;
  REQUIRE_DAEMON(daemon);
  livecore::log::Capture logs;
  SystemAudioSource loopback(std::make_shared<platform::PulseBackend>());
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(loopback.start(std::move(sink)));
  EXPECT_EQ(logs.find("WASAPI loopback", kLoop).at(0).field("device"), "Speakers");

  // Nothing plays: a quarter of a second of pure silence.
  ASSERT_TRUE(eventually([&] { return seen->total_samples() >= 12000; }));
  auto quiet = seen->snapshot();
  EXPECT_EQ(peak_of(quiet), 0.0f);
  for (const auto& c : quiet) {
    EXPECT_EQ(c.sample_rate, 48000u);
    EXPECT_EQ(c.channels, 1);
    EXPECT_FALSE(c.from_mic);
  }
  {
    std::lock_guard lock(seen->mu);
    for (const auto& t : seen->push_threads) EXPECT_EQ(t, "orvek-wasapi-lo");
  }

  const auto wav = daemon.dir() / "tone.wav";
  testing::write_sine_wav(wav, 1000.0, 0.5, 0.5);
  auto player = daemon.play(wav);
  ASSERT_TRUE(player);
  ASSERT_TRUE(eventually([&] { return peak_of(seen->snapshot()) > 0.45f; }));
  EXPECT_EQ(player->wait(), 0);
  EXPECT_NEAR(peak_of(seen->snapshot()), 0.5f, 0.02f);

  loopback.stop();
  EXPECT_TRUE(seen->released);
  EXPECT_EQ(seen->release_thread, "orvek-wasapi-lo");
}

TEST(PulseLoopback, FollowsTheDefaultOutput) {
  PulseDaemon daemon;
  REQUIRE_DAEMON(daemon);
  auto headphones =
      daemon.load_module("module-null-sink", "sink_name=headphones sink_properties=device.description=Headphones");
  ASSERT_TRUE(headphones);
  livecore::log::Capture logs;
  SystemAudioSource loopback(std::make_shared<platform::PulseBackend>());
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(loopback.start(std::move(sink)));
  ASSERT_TRUE(eventually([&] { return seen->count() > 0; }));

  ASSERT_EQ(daemon.pactl({"set-default-sink", "headphones"}).first, 0);
  ASSERT_TRUE(eventually(
      [&] { return logs.count("default output device changed, re-initialising loopback", kLoop) == 1; }));
  ASSERT_TRUE(eventually([&] { return logs.count("WASAPI loopback", kLoop) == 2; }));
  EXPECT_EQ(logs.find("WASAPI loopback", kLoop).at(1).field("device"), "Headphones");

  // Capture goes on from the new device, its time still counted from the thread's start.
  const auto before = seen->snapshot().back().t_ms;
  const auto wav = daemon.dir() / "tone.wav";
  testing::write_sine_wav(wav, 440.0, 0.25, 1.0);
  auto player = daemon.play(wav, "headphones");
  ASSERT_TRUE(eventually([&] { return peak_of(seen->snapshot()) > 0.2f; }));
  EXPECT_GT(seen->snapshot().back().t_ms, before);

  // The device goes away: the failed capture is retried after 500 ms on the new default output.
  player->wait();
  ASSERT_TRUE(daemon.unload_module(*headphones));
  ASSERT_TRUE(eventually([&] { return logs.count("WASAPI loopback restarting", kLoop) >= 1; }));
  ASSERT_TRUE(eventually([&] { return logs.count("WASAPI loopback", kLoop) >= 3; }));
  EXPECT_EQ(logs.find("WASAPI loopback", kLoop).back().field("device"), "Speakers");
  loopback.stop();
}

class PulseMic : public ::testing::Test {
 protected:
  void SetUp() override {
    set_preferred_mic(std::nullopt);
    set_mic_status_handler([this](bool lost) {
      std::lock_guard lock(mu);
      statuses.push_back(lost);
    });
  }
  void TearDown() override { set_mic_status_handler({}); }
  std::vector<bool> status() {
    std::lock_guard lock(mu);
    return statuses;
  }
  std::mutex mu;
  std::vector<bool> statuses;
};

TEST_F(PulseMic, RecordsTheSineSource) {
  PulseDaemon daemon;
  REQUIRE_DAEMON(daemon);
  livecore::log::Capture logs;
  set_preferred_mic(PulseDaemon::kMicName);
  MicSource mic(std::make_shared<platform::PulseBackend>());
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  ASSERT_TRUE(eventually([&] { return seen->total_samples() >= 24000; }));
  auto chunks = seen->snapshot();
  EXPECT_EQ(chunks[0].sample_rate, 48000u);
  EXPECT_EQ(chunks[0].channels, 1);
  EXPECT_TRUE(chunks[0].from_mic);
  EXPECT_GT(peak_of(chunks), 0.1f);
  EXPECT_LE(peak_of(chunks), 1.0f);
  EXPECT_LE(chunks.front().t_ms, chunks.back().t_ms);
  auto line = logs.find("mic stream", kMic).at(0);
  EXPECT_EQ(line.field("device"), PulseDaemon::kMicName);
  EXPECT_EQ(line.field("default"), "true");
  EXPECT_EQ(line.field("format"), "F32");
  EXPECT_EQ(logs.count("the microphone chosen in Settings is not connected; using the system default"), 0u);
  mic.stop();
  EXPECT_TRUE(seen->released);
}

TEST_F(PulseMic, UnloadedSourceFailsTheStreamAndTheSourceRestarts) {
  PulseDaemon daemon;
  REQUIRE_DAEMON(daemon);
  livecore::log::Capture logs;
  MicSource mic(std::make_shared<platform::PulseBackend>());
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  ASSERT_TRUE(eventually([&] { return seen->count() > 0; }));

  ASSERT_TRUE(daemon.unload_module(*daemon.mic_module()));
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream error", kMic) == 1; }));
  // Only the null sink's monitor is left, which is no microphone: the first reopen fails.
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream restart failed", kMic) == 1; }));
  EXPECT_EQ(logs.find("mic stream restart failed", kMic).at(0).field("error"), "no_input_device: no default microphone");

  ASSERT_TRUE(daemon.load_module("module-sine-source", "source_name=mic2 rate=44100 frequency=880"));
  ASSERT_EQ(daemon.pactl({"set-default-source", "mic2"}).first, 0);
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream restarted", kMic) == 1; }));
  EXPECT_TRUE(eventually([&] { return status() == std::vector<bool>{false}; }));
  seen->clear();
  ASSERT_TRUE(eventually([&] { return seen->count() > 0; }));
  EXPECT_EQ(seen->snapshot().back().sample_rate, 44100u);
  mic.stop();
}

TEST_F(PulseMic, SourceThatNeverComesBackEndsInGiveUp) {
  PulseDaemon daemon;
  REQUIRE_DAEMON(daemon);
  livecore::log::Capture logs;
  auto clock = std::make_shared<livecore::ManualClock>();
  MicSource mic(std::make_shared<platform::PulseBackend>(), std::nullopt, clock);
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  ASSERT_TRUE(daemon.unload_module(*daemon.mic_module()));

  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    std::optional<livecore::Clock::time_point> deadline;
    ASSERT_TRUE(eventually([&] { return (deadline = mic.backoff_deadline()).has_value(); }));
    clock->set(*deadline);
    ASSERT_TRUE(eventually([&] { return logs.count("mic stream restart failed", kMic) == std::size_t(attempt + 1); }));
  }
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream keeps failing; giving up", kMic) == 1; }));
  EXPECT_TRUE(eventually([&] { return status() == std::vector<bool>{true}; }));
  EXPECT_TRUE(eventually([&] { return seen->released.load(); }));
  mic.stop();
}

}  // namespace
}  // namespace orvek::audio
