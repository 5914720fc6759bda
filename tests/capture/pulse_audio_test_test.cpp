// The sound test against real sound servers (the PulseAudio daemon and PipeWire's pulse server): the chime
// played on the default output comes back through its monitor; a muted output gives silence; without an output
// (PulseAudio; PipeWire always offers its "Dummy Output") the capture cannot start.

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
using testing::SoundServer;

class PulseAudioTest : public ::testing::Test {
 protected:
  template <class Server>
  nlohmann::json run(Server& daemon) {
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

class SoundTestOnServer : public PulseAudioTest, public ::testing::WithParamInterface<SoundServer::Kind> {};

INSTANTIATE_TEST_SUITE_P(Servers, SoundTestOnServer,
                         ::testing::Values(SoundServer::Kind::PulseAudio, SoundServer::Kind::PipeWire),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

// The chime peaks at -10 dBFS; the level measured depends on how the server mixes the stereo monitor to mono
// (-10 dB through PulseAudio, -7 dB through PipeWire), so the test asks for a clear pass near it.
TEST_P(SoundTestOnServer, ChimeComesBackThroughTheMonitor) {
  SoundServer server(GetParam());
  auto report = run(server);
  EXPECT_EQ(report["phase"], "done");
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["captured"], true);
  EXPECT_GT(report["levelDb"].get<double>(), -11.0);
  EXPECT_LT(report["levelDb"].get<double>(), -6.0);
  // PulseAudio averages the two equal channels: the chime's own peak.
  if (GetParam() == SoundServer::Kind::PulseAudio) {
    EXPECT_NEAR(report["levelDb"].get<double>(), -10.0, 0.5);
  }
  EXPECT_FALSE(report.contains("message"));
}

TEST_P(SoundTestOnServer, MutedOutputGivesTheFloor) {
  SoundServer server(GetParam());
  ASSERT_EQ(server.pactl({"set-sink-mute", "speakers", "1"}).first, 0);
  auto report = run(server);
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
