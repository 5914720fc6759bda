// The sound test over the fake backend: the chime, its playback at another rate, the report and its JSON,
// the analytics event, and the start/cancel rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "capture_helpers.hpp"
#include "livecore/log.hpp"
#include "src/audio/audio_test.hpp"
#include "support/fake_audio_backend.hpp"

namespace orvek::audio {
namespace {

using namespace std::chrono_literals;
using livecore::ManualClock;
using platform::SampleFormat;
using testing::eventually;
using testing::FakeAudioBackend;

// Log target the tests filter by, so that records from other components with the same message are
// not counted.
constexpr std::string_view kTarget = "orvek_desktop_lib::audio::audio_test";

TEST(TestTone, IsThreeSecondsOf48kMono16BitPeakingAtMinus10dB) {
  auto wav = test_tone_wav();
  // 3 s at 48000 samples/s is 144000 samples of 2 bytes, or 288000 bytes, plus a 44-byte header.
  ASSERT_EQ(wav.size(), 288044u);
  // Copies the bytes out instead of casting the pointer, which avoids alignment and aliasing
  // trouble. The value is read in host byte order, so the checks expect a little-endian machine,
  // as WAV fields are little-endian.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, wav.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, wav.data() + at, 2);
    return v;
  };
  EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own field and the tag before it: 288044 - 8.
  EXPECT_EQ(u32(4), 288036u);
  EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1);
  EXPECT_EQ(u16(22), 1);
  EXPECT_EQ(u32(24), 48000u);
  // Bytes per second: 48000 samples of one channel at 2 bytes each.
  EXPECT_EQ(u32(28), 96000u);
  EXPECT_EQ(u16(32), 2);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(std::memcmp(wav.data() + 36, "data", 4), 0);
  EXPECT_EQ(u32(40), 288000u);

  auto tone = decode_wav(wav);
  ASSERT_TRUE(tone);
  EXPECT_EQ(tone->sample_rate, 48000u);
  ASSERT_EQ(tone->samples.size(), 144000u);
  float peak = 0;
  for (float s : tone->samples) peak = std::max(peak, std::fabs(s));
  // Exact comparison works because dividing by 32768, a power of two, loses nothing in a float. 20
  // * log10(10361 / 32768) is about -10.001 dB, hence the tolerance on the next check.
  EXPECT_EQ(peak, 10361.0f / 32768.0f);
  EXPECT_NEAR(peak_level_db(peak), -10.0, 0.01);
  // It fades out: the last 10 ms are near silence.
  for (std::size_t i = tone->samples.size() - 480; i < tone->samples.size(); ++i) EXPECT_LT(std::fabs(tone->samples[i]), 0.01f);
}

TEST(TestTone, WavReaderDownMixesAndRejectsBrokenHeaders) {
  // Two-channel 16-bit: frames are averaged; a last incomplete frame is divided by the full channel count.
  std::string wav = "RIFF____WAVEfmt ";
  // Both helpers append raw host-order bytes. The RIFF size in the string above is just four
  // underscores, so the successful decode below also shows that the reader does not depend on that
  // field.
  auto put32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
  // The comma operator evaluates left to right, so the fields land in header order: chunk size,
  // PCM format, channels, rate, bytes per second, bytes per frame and bits per sample.
  put32(16), put16(1), put16(2), put32(8000), put32(32000), put16(4), put16(16);
  wav += "data";
  // 10 bytes hold five 16-bit samples: two whole stereo frames and half of a third.
  put32(10);
  for (std::int16_t s : {16384, 0, -32768, -32768, 8192}) put16(static_cast<std::uint16_t>(s));
  std::vector<std::byte> bytes(wav.size());
  std::memcpy(bytes.data(), wav.data(), wav.size());
  auto mono = decode_wav(bytes);
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->sample_rate, 8000u);
  // (16384 + 0) / 2 gives 0.25 of full scale and two times -32768 gives -1. The lone 8192 is 0.25,
  // halved to 0.125 although its partner is absent.
  EXPECT_THAT(mono->samples, ::testing::ElementsAre(0.25f, -1.0f, 0.125f));

  // The format chunk ends at byte 36, so 30 bytes stop in the middle of it.
  std::vector<std::byte> truncated(bytes.begin(), bytes.begin() + 30);
  EXPECT_FALSE(decode_wav(truncated));
  bytes[0] = std::byte{'X'};
  EXPECT_EQ(decode_wav(bytes).error().message, "no RIFF/WAVE header");
}

TEST(TestTone, PlaysAtAnotherRateByNearestLowerSampleOnEveryChannel) {
  std::vector<float> tone(100);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(i);
  // Source samples per output frame, about 1.088: the 48 kHz tone has to be read faster than one
  // sample per frame on a 44.1 kHz device.
  const double step = 48000.0 / 44100.0;
  // Passed by reference and carried from call to call, so the second buffer goes on where the
  // first stopped. Frame 50, the first of the second call, reads index 54 (50 * 1.088 = 54.4).
  double position = 0.0;
  std::vector<float> first(2 * 50), second(2 * 60 + 1);  // the second call ends in a partial frame
  fill_tone_frames(first, tone, 2, step, position);
  fill_tone_frames(second, tone, 2, step, position);
  std::vector<float> all(first);
  all.insert(all.end(), second.begin(), second.end());
  for (std::size_t frame = 0; frame * 2 < all.size(); ++frame) {
    // Each tone value equals its index, so a wrong position shows directly. Frame 91 still reads
    // index 99; from frame 92 on the index is past the 100 samples and silence is expected.
    const auto index = static_cast<std::size_t>(std::floor(frame * step));
    const float expected = index < tone.size() ? tone[index] : 0.0f;
    EXPECT_EQ(all[frame * 2], expected) << frame;
    // The 221 floats end with the left half of frame 110, which has no right sample to check.
    if (frame * 2 + 1 < all.size()) {
      EXPECT_EQ(all[frame * 2 + 1], expected) << frame;
    }
  }
  EXPECT_EQ(all.back(), 0.0f);  // past the tone's end: silence
}

TEST(AudioTestReport, SerializesInDeclarationOrder) {
  AudioTestReport done{"done", true, -40.0, true, -40.0, std::nullopt};
  // The comparison is on the whole string, so field order counts; an unset message leaves its key
  // out instead of writing null.
  EXPECT_EQ(done.serialize(), R"({"phase":"done","captured":true,"peakDbfs":-40.0,"ok":true,"levelDb":-40.0})");
  AudioTestReport quiet{"done", false, peak_level_db(0.003f), false, peak_level_db(0.003f), std::nullopt};
  // Only a prefix is compared, since 0.003 has no exact float form and the later digits depend on
  // the rounding.
  EXPECT_THAT(quiet.serialize(), ::testing::StartsWith(R"({"phase":"done","captured":false,"peakDbfs":-50.457)"));
  AudioTestReport error{"error", false, -120.0, false, -120.0, "play test tone"};
  EXPECT_EQ(error.serialize(),
            R"({"phase":"error","captured":false,"peakDbfs":-120.0,"ok":false,"levelDb":-120.0,"message":"play test tone"})");
  // A failure text carries what the sound server or a device gave, in whatever bytes: the report still goes
  // out, with each ill-formed byte as U+FFFD, instead of an exception on the sound test's thread.
  AudioTestReport odd{"error", false, -120.0, false, -120.0, "open Mikro\xe9" "fon: \xff\xfe"};
  // The literals are split before "fon" because f is a hex digit and would be taken into the
  // escape. Three ill-formed bytes become three replacement characters of three bytes each.
  EXPECT_EQ(odd.serialize(), "{\"phase\":\"error\",\"captured\":false,\"peakDbfs\":-120.0,\"ok\":false,\"levelDb\":-120.0,"
                             "\"message\":\"open Mikro\xef\xbf\xbd" "fon: \xef\xbf\xbd\xef\xbf\xbd\"}");
}

// Remembers, with each event, whether the test still counted as running.
class FlagBroadcaster final : public platform::EventBroadcaster {
 public:
  livecore::Result<void> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu);
    // The flag is sampled during the call itself; reading it later from the test could not show
    // the order of event and flag.
    events.push_back({std::string(event), std::move(payload), audio_test_running()});
    return {};
  }
  struct Event {
    std::string name, payload;
    bool running;
  };
  // Returns a copy made under the lock, so a test can inspect it while the sound test's thread may
  // still emit.
  std::vector<Event> all() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<Event> events;
};

// Wires the sound test to a fake backend, a manual clock, a recording broadcaster and real
// telemetry. The app's callbacks capture this fixture, so no sound test may outlive it.
class AudioTestFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // 44.1 kHz differs from the chime's 48 kHz, so playback has to convert the rate.
    backend->add_output("spk", "Speakers", {44100, 2, SampleFormat::F32});
    backend->set_default_output("spk");
    telemetry::TelemetryOptions options;
    // An hour between flushes keeps the records pending, where analytics_events() reads them.
    options.flush_period = std::chrono::hours(1);
    analytics = telemetry::telemetry_start("http://127.0.0.1:9/capture/", "key", "1.0.0", "anon", true, options);
    app.backend = backend;
    app.events = events;
    app.clock = clock;
    app.telemetry = [this] { return analytics; };
    app.session_running = [this] { return session.load(); };
  }
  void TearDown() override {
    // Comes before the telemetry shutdown because a sound test still running could use analytics.
    EXPECT_TRUE(eventually([] { return !audio_test_running(); }));
    telemetry::telemetry_shutdown(*analytics);
  }

  // Feeds the loopback and waits until the capture thread has pushed it (a second packet is read only after
  // the first was pushed).
  void capture(const std::vector<float>& samples) {
    backend->feed_loopback(samples);
    backend->feed_loopback({});
    ASSERT_TRUE(eventually([&] { return backend->loopback_pending() == 0; }));
  }
  // Lets the 4 s pass and returns the final report's JSON.
  std::string finish() {
    // Callers first wait for a live output stream, so the clock jumps only after playback has been
    // opened.
    clock->advance(4s);
    EXPECT_TRUE(eventually([] { return !audio_test_running(); }));
    auto all = events->all();
    // Holds for one run per recorded list; a test that runs twice has to clear events in between.
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return {};
    EXPECT_EQ(all.back().name, "audio_test");
    EXPECT_TRUE(all.back().running);  // the flag clears only after the final event
    return all.back().payload;
  }
  std::vector<nlohmann::json> analytics_events() {
    std::vector<nlohmann::json> out;
    for (auto& r : analytics->pending_records()) {
      if (r["event"] == "sound_test_result") out.push_back(r["properties"]);
    }
    return out;
  }

  // Must stay declared before the backend, whose initialiser uses it: members are initialised in
  // declaration order.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>(clock);
  std::shared_ptr<FlagBroadcaster> events = std::make_shared<FlagBroadcaster>();
  std::shared_ptr<telemetry::Telemetry> analytics;
  std::atomic<bool> session{false};
  AudioTestApp app;
  livecore::log::Capture logs;
};

TEST_F(AudioTestFake, MeasuresTheLoudestCapturedSample) {
  ASSERT_EQ(audio_test_start(app), true);
  ASSERT_TRUE(eventually([&] { return backend->live_output_streams() == 1; }));
  EXPECT_EQ(backend->last_output_request().sample_rate, 44100u);
  EXPECT_EQ(backend->last_output_request().channels, 2);
  // The chime is what plays, once the stream that was opened has been started.
  std::optional<std::vector<float>> played;
  // The pull yields nothing until the stream has been started, so it is retried, and the predicate
  // keeps the buffer that finally arrives. 4410 stereo frames are 100 ms.
  ASSERT_TRUE(eventually([&] { return (played = backend->pull_output(2 * 4410)).has_value(); }));
  auto tone = decode_wav(test_tone_wav());
  // Left sample of frame 4000: 4000 * 48000 / 44100 = 4353.7, so tone sample 4353 is expected.
  EXPECT_EQ((*played)[2 * 4000], tone->samples[static_cast<std::size_t>(4000 * 48000.0 / 44100.0)]);

  // The largest magnitude is 0.01, or -40 dB, and it is negative, so the sign must be dropped. The
  // NaN must not become the peak.
  capture({0.001f, -0.01f, std::nanf("")});
  auto json = nlohmann::json::parse(finish());
  EXPECT_EQ(json["phase"], "done");
  EXPECT_NEAR(json["peakDbfs"].get<double>(), -40.0, 1e-5);
  EXPECT_EQ(json["levelDb"], json["peakDbfs"]);
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["captured"], true);
  EXPECT_EQ(backend->live_output_streams(), 0u);
  auto props = analytics_events();
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0]["ok"], true);
  // Analytics gets the level rounded to one decimal, so exact comparison works here, while the
  // JSON value needs a tolerance.
  EXPECT_EQ(props[0]["level_db"], -40.0);
  EXPECT_EQ(props[0]["reason"], "done");
  auto done = logs.find("audio test done", kTarget);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("captured"), "true");
}

TEST_F(AudioTestFake, QuietAndSilentCapturesAreNotOk) {
  ASSERT_TRUE(audio_test_start(app));
  ASSERT_TRUE(eventually([&] { return backend->live_output_streams() == 1; }));
  // About -50.46 dB: the sample is measured and reported but is too quiet to count as captured,
  // unlike the -40 dB of the test above.
  capture({0.003f});
  auto json = nlohmann::json::parse(finish());
  EXPECT_NEAR(json["levelDb"].get<double>(), -50.457, 0.001);
  EXPECT_EQ(json["ok"], false);
  EXPECT_EQ(json["captured"], false);
  EXPECT_EQ(analytics_events().at(0)["level_db"], -50.5);

  // finish() has seen the running flag clear, which happens after the final event, so nothing is
  // emitting now. Without the clear its one-event check would fail on the second run.
  events->events.clear();
  ASSERT_TRUE(audio_test_start(app));
  ASSERT_TRUE(eventually([&] { return backend->live_output_streams() == 1; }));
  // With no samples fed the level stays at the -120 dB floor, and the phase is still done: silence
  // is a result, not an error.
  EXPECT_EQ(finish(), R"({"phase":"done","captured":false,"peakDbfs":-120.0,"ok":false,"levelDb":-120.0})");
}

TEST_F(AudioTestFake, FailuresBecomeErrorReports) {
  // No output at all: the loopback cannot start.
  backend->set_default_output(std::nullopt);
  ASSERT_TRUE(audio_test_start(app));
  // The clock is not moved: a failure has to end the test without waiting out the 4 s.
  ASSERT_TRUE(eventually([] { return !audio_test_running(); }));
  EXPECT_EQ(events->all().at(0).payload,
            R"({"phase":"error","captured":false,"peakDbfs":-120.0,"ok":false,"levelDb":-120.0,)"
            R"("message":"capture_failed: no_output_device: no default output"})");
  auto props = analytics_events();
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0]["ok"], false);
  EXPECT_EQ(props[0]["level_db"], -120.0);
  EXPECT_EQ(props[0]["reason"], "error");

  // The output's configuration cannot be read while the loopback works: the playback part failed.
  backend->set_default_output("spk");
  backend->fail_output_config("device vanished");
  ASSERT_TRUE(audio_test_start(app));
  ASSERT_TRUE(eventually([] { return !audio_test_running(); }));
  // Index 1, as the first run's event is still in the list. The report carries only the outermost
  // message; the log record checked below has the whole chain.
  EXPECT_EQ(events->all().at(1).payload,
            R"({"phase":"error","captured":false,"peakDbfs":-120.0,"ok":false,"levelDb":-120.0,"message":"play test tone"})");
  auto failed = logs.find("audio test failed", kTarget);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].field("error"), "play test tone: default output config: device vanished");
  // The first run found no default output and opened no loopback, so the single open belongs to
  // the second.
  EXPECT_EQ(backend->loopback_opens(), 1u);  // the second test's capture was started and stopped
}

TEST_F(AudioTestFake, OneTestAtATimeCancelAndSessionExclusion) {
  session = true;
  EXPECT_EQ(audio_test_start(app).error().message, "busy: stop the session before running the sound test");
  // A refused start must leave the flag clear, or the start below would be turned away as already
  // running.
  EXPECT_FALSE(audio_test_running());
  session = false;

  ASSERT_TRUE(audio_test_start(app));
  ASSERT_TRUE(eventually([&] { return backend->live_output_streams() == 1; }));
  EXPECT_EQ(start_audio_test(app).error().message, "audio test already running");
  // Waits until the sample has been pushed, so the cancel cannot overtake it. 0.5 is about -6.02
  // dB, the level expected at the end.
  capture({0.5f});
  audio_test_stop();  // no clock movement needed: the cancel ends the playback
  ASSERT_TRUE(eventually([] { return !audio_test_running(); }));
  auto all = events->all();
  ASSERT_EQ(all.size(), 1u);
  auto json = nlohmann::json::parse(all[0].payload);
  // A cancelled test reports what it measured so far as done, not as an error.
  EXPECT_EQ(json["phase"], "done");
  EXPECT_NEAR(json["levelDb"].get<double>(), -6.02, 0.01);
}

}  // namespace
}  // namespace orvek::audio
