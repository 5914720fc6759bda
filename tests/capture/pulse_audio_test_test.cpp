// The sound test against a private PulseAudio daemon: the chime played into the null sink comes back through
// its monitor; a muted sink gives silence; without a sink the capture cannot start.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capture_helpers.hpp"
#include "src/audio/audio_test.hpp"
#include "src/platform/pulse_backend.hpp"
#include "support/pulse_daemon.hpp"

namespace orvek::audio {
namespace {

using testing::eventually;
using testing::PulseDaemon;

class PulseAudioTest : public ::testing::Test {
 protected:
  nlohmann::json run(PulseDaemon& daemon) {
    EXPECT_TRUE(daemon.ok()) << daemon.error();
    AudioTestApp app;
    app.backend = std::make_shared<platform::PulseBackend>();
    app.events = events;
    app.telemetry = [] { return std::shared_ptr<telemetry::Telemetry>(); };
    EXPECT_TRUE(start_audio_test(app));
    EXPECT_TRUE(eventually([] { return !audio_test_running(); }, std::chrono::seconds(30)));
    auto payloads = events->payloads("audio_test");
    EXPECT_EQ(payloads.size(), 1u);
    return payloads.empty() ? nlohmann::json() : nlohmann::json::parse(payloads[0]);
  }
  std::shared_ptr<platform::RecordingBroadcaster> events = std::make_shared<platform::RecordingBroadcaster>();
};

TEST_F(PulseAudioTest, ChimeComesBackThroughTheMonitorAtItsPeak) {
  PulseDaemon daemon;
  auto report = run(daemon);
  EXPECT_EQ(report["phase"], "done");
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["captured"], true);
  EXPECT_NEAR(report["levelDb"].get<double>(), -10.0, 0.5);
  EXPECT_FALSE(report.contains("message"));
}

TEST_F(PulseAudioTest, MutedSinkGivesTheFloor) {
  PulseDaemon daemon;
  ASSERT_EQ(daemon.pactl({"set-sink-mute", "speakers", "1"}).first, 0);
  auto report = run(daemon);
  EXPECT_EQ(report["phase"], "done");
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["levelDb"], -120.0);
  EXPECT_EQ(report["peakDbfs"], -120.0);
}

TEST_F(PulseAudioTest, NoSinkIsAnErrorReport) {
  PulseDaemon daemon(PulseDaemon::Options{.speakers = false, .mic = true});
  auto report = run(daemon);
  EXPECT_EQ(report, nlohmann::json::parse(R"({"phase":"error","captured":false,"peakDbfs":-120.0,"ok":false,)"
                                          R"("levelDb":-120.0,"message":"capture_failed: no_output_device: no default output"})"));
}

}  // namespace
}  // namespace orvek::audio
