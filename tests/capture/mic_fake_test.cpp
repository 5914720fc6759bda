// The microphone source over the fake backend: formats, device choice, and the restart schedule on a
// hand-driven clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "capture_helpers.hpp"
#include "livecore/log.hpp"
#include "src/audio/mic.hpp"
#include "support/fake_audio_backend.hpp"

namespace orvek::audio {
namespace {

using namespace std::chrono_literals;
using livecore::ManualClock;
using platform::SampleFormat;
using platform::StreamConfig;
using testing::eventually;
using testing::FakeAudioBackend;
using testing::recording_sink;
using testing::sample_bytes;

// Checks MicSource without sound hardware and without real back-off waits. A test starts a source
// on the fake backend, makes that backend feed samples or fail, and reads the outcome from the
// recording sink, the backend's list of opens, the log lines captured under this target and the
// status handler's list. Restarts happen on the source's own thread, so the restart tests keep one
// order: inject the failure, poll until backoff_deadline() has a value, move the clock to it, then
// poll for the effect. Moving the clock before a deadline exists would shift the schedule.
constexpr std::string_view kTarget = "orvek_desktop_lib::audio::mic";

TEST(MicConversion, FormatsBecomeFloats) {
  // U16 is centred on 32768: each value has 32768 subtracted and is divided by 32768, so 65535
  // gives 32767 / 32768 = 0.999969, just short of 1.
  auto u16 = convert_mic_samples(SampleFormat::U16, sample_bytes(std::vector<std::uint16_t>{0, 32768, 65535}));
  ASSERT_EQ(u16.size(), 3u);
  EXPECT_FLOAT_EQ(u16[0], -1.0f);
  EXPECT_FLOAT_EQ(u16[1], 0.0f);
  EXPECT_NEAR(u16[2], 0.999969f, 1e-6);

  // The divisor is 32768 for both signs, so only the negative end reaches full scale. It is a
  // power of two, which makes the results exact and lets ElementsAre compare floats for equality.
  auto i16 = convert_mic_samples(SampleFormat::I16, sample_bytes(std::vector<std::int16_t>{-32768, 32767, 16384}));
  EXPECT_THAT(i16, ::testing::ElementsAre(-1.0f, 32767.0f / 32768.0f, 0.5f));

  auto i32 = convert_mic_samples(SampleFormat::I32,
                                 sample_bytes(std::vector<std::int32_t>{INT32_MIN, 1 << 30, INT32_MAX}));
  // 2^31 - 1 rounds to 2^31 in single precision before scaling.
  EXPECT_THAT(i32, ::testing::ElementsAre(-1.0f, 0.5f, 1.0f));

  // Floats pass through as they are: -2.0 lies outside the nominal range and is not clamped.
  auto f32 = convert_mic_samples(SampleFormat::F32, sample_bytes(std::vector<float>{0.25f, -2.0f}));
  EXPECT_THAT(f32, ::testing::ElementsAre(0.25f, -2.0f));

  // A trailing partial sample is not read.
  std::vector<std::byte> odd = sample_bytes(std::vector<std::int16_t>{16384});
  // Three bytes now hold one whole 2-byte sample and one byte left over.
  odd.push_back(std::byte{0x7f});
  EXPECT_EQ(convert_mic_samples(SampleFormat::I16, odd).size(), 1u);
}

// Offers two inputs that differ in rate, channels and format, with the built-in one as default.
// The preferred name and the status handler are set through free functions and outlive a single
// source, so both are reset around each test.
class MicFake : public ::testing::Test {
 protected:
  void SetUp() override {
    backend->add_input("builtin", "Built-in Microphone", {48000, 2, SampleFormat::I16});
    backend->add_input("usb", "USB Headset", {16000, 1, SampleFormat::F32});
    backend->set_default_input("builtin");
    set_preferred_mic(std::nullopt);
    // The handler gets false after a successful restart and true once the source has given up. It
    // runs on the source's thread, hence the lock.
    set_mic_status_handler([this](bool lost) {
      std::lock_guard lock(status_mu);
      statuses.push_back(lost);
    });
  }
  void TearDown() override {
    // The handler captures this fixture, so it has to be removed before the fixture is destroyed.
    set_mic_status_handler({});
    set_preferred_mic(std::nullopt);
  }
  // Returns a copy made under the lock, so a test can compare it while the handler may still
  // append.
  std::vector<bool> status() {
    std::lock_guard lock(status_mu);
    return statuses;
  }

  // Must stay above backend: members are initialised in declaration order, and the backend is
  // built with this clock.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>(clock);
  livecore::log::Capture logs;
  std::mutex status_mu;
  std::vector<bool> statuses;
};

TEST_F(MicFake, CapturesChunksAndFlushesTheSinkBeforeStopReturns) {
  MicSource mic(backend, std::nullopt, clock);
  auto [sink, seen] = recording_sink();
  // The sink is moved in, so seen->released can report when the source lets go of it.
  ASSERT_TRUE(mic.start(std::move(sink)));
  clock->advance(1234ms);
  // Two stereo frames. The chunk keeps the samples interleaved, in the order fed, and carries the
  // 1234 ms elapsed since the start.
  ASSERT_TRUE(backend->feed_input(sample_bytes(std::vector<std::int16_t>{16384, -16384, 0, 32767})));

  // Read without polling: the chunk has to be in the log by the time feed_input returns.
  auto chunks = seen->snapshot();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_THAT(chunks[0].samples, ::testing::ElementsAre(0.5f, -0.5f, 0.0f, 32767.0f / 32768.0f));
  EXPECT_EQ(chunks[0].t_ms, 1234u);
  EXPECT_EQ(chunks[0].sample_rate, 48000u);
  EXPECT_EQ(chunks[0].channels, 2);
  EXPECT_TRUE(chunks[0].from_mic);

  auto line = logs.find("mic stream", kTarget);
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].field("device"), "Built-in Microphone");
  EXPECT_EQ(line[0].field("default"), "true");
  EXPECT_EQ(line[0].field("rate"), "48000");
  EXPECT_EQ(line[0].field("channels"), "2");
  EXPECT_EQ(line[0].field("format"), "I16");

  mic.stop();
  // Also checked without polling, so stop() may return only after the capture thread has dropped
  // the sink. The thread name shows that the drop did not happen on the caller's thread.
  EXPECT_TRUE(seen->released);
  EXPECT_EQ(seen->release_thread, "orvek-mic");
  EXPECT_EQ(backend->live_input_streams(), 0u);
  mic.stop();  // a stopped source: nothing happens
}

TEST_F(MicFake, SecondStartIsBusyAndLeavesTheCaptureRunning) {
  MicSource mic(backend, std::nullopt, clock);
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  auto [sink2, seen2] = recording_sink();
  auto second = mic.start(std::move(sink2));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "busy: microphone source already started");
  // The refused start drops its sink at once, while the first sink goes on receiving samples.
  EXPECT_TRUE(seen2->released);
  EXPECT_TRUE(backend->feed_input(sample_bytes(std::vector<std::int16_t>{1})));
  EXPECT_EQ(seen->count(), 1u);
  // Still one open: the second start was refused before it asked the backend for a stream.
  EXPECT_EQ(backend->input_opens().size(), 1u);
  mic.stop();
  // Stopped, the same source starts again.
  auto [sink3, seen3] = recording_sink();
  EXPECT_TRUE(mic.start(std::move(sink3)));
}

TEST_F(MicFake, ChoosesThePreferredMicrophoneByExactName) {
  struct Case {
    std::optional<std::string> preferred;
    std::string opened;
    std::string default_flag;
    bool warned;
  };
  // The flag tells whether the opened device is the system default, not how it was chosen: naming
  // the built-in microphone still gives "true".
  const std::vector<Case> cases = {
      {"USB Headset", "usb", "false", false},
      {"Built-in Microphone", "builtin", "true", false},
      {"usb headset", "builtin", "true", true},  // letter case differs: no match
      {"Gone", "builtin", "true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred.value_or("none"));
    // Without this the at(0) lookup and the warning count below would pick up lines from earlier
    // cases.
    logs.clear();
    set_preferred_mic(c.preferred);
    // The backend keeps its opens across the cases, so each case counts from where the last one
    // ended.
    auto before = backend->input_opens().size();
    MicSource mic(backend, std::nullopt, clock);
    ASSERT_TRUE(mic.start(recording_sink().first));
    auto opens = backend->input_opens();
    ASSERT_EQ(opens.size(), before + 1);
    EXPECT_EQ(opens.back().device_id, c.opened);
    EXPECT_EQ(logs.find("mic stream", kTarget).at(0).field("default"), c.default_flag);
    auto warn = logs.find("the microphone chosen in Settings is not connected; using the system default", kTarget);
    EXPECT_EQ(warn.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      // The warning names the microphone that is missing, not the default opened in its place.
      EXPECT_EQ(warn[0].field("device"), c.preferred);
    }
  }

  // A name given to the source wins over the preferred one; the preferred one is read at each start.
  set_preferred_mic("Built-in Microphone");
  MicSource named(backend, "USB Headset", clock);
  ASSERT_TRUE(named.start(recording_sink().first));
  EXPECT_EQ(backend->input_opens().back().device_id, "usb");
}

TEST_F(MicFake, PreferredMicrophoneEmptyMeansNone) {
  // Drops whatever SetUp logged while resetting the preference, so that the two calls below
  // account for exactly two lines.
  logs.clear();
  set_preferred_mic("Headset");
  EXPECT_EQ(preferred_mic(), "Headset");
  set_preferred_mic("");
  EXPECT_EQ(preferred_mic(), std::nullopt);
  EXPECT_EQ(logs.find("preferred microphone", kTarget).size(), 2u);
}

TEST_F(MicFake, FirstOpenFailuresAreReturned) {
  {
    // This backend has no inputs and lives on the stack. The shared_ptr gets a deleter that does
    // nothing, and the source is declared later so that it is destroyed first.
    FakeAudioBackend none(clock);
    MicSource mic(std::shared_ptr<FakeAudioBackend>(&none, [](auto*) {}), std::nullopt, clock);
    auto [sink, seen] = recording_sink();
    auto r = mic.start(std::move(sink));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no_input_device: no default microphone");
    EXPECT_TRUE(seen->released);
  }
  {
    // The device is found by name, so the failure comes from its format: U8 has no conversion.
    backend->add_input("u8", "Old Card", {8000, 1, SampleFormat::U8});
    MicSource mic(backend, "Old Card", clock);
    auto r = mic.start(recording_sink().first);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unsupported mic sample format U8");
    // A failed start stores nothing: another start is not "busy".
    auto again = mic.start(recording_sink().first);
    EXPECT_EQ(again.error().message, "unsupported mic sample format U8");
  }
  {
    // Kept last, because the failure stays set on the fixture's backend for later builds.
    backend->fail_input_builds("device busy");
    MicSource mic(backend, std::nullopt, clock);
    auto r = mic.start(recording_sink().first);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "device busy");
  }
}

// Drives the restart loop: after each stream trouble the thread waits out its back-off on `clock`; the test
// reads the deadline, checks it, and moves the clock there.
TEST_F(MicFake, BackOffScheduleAndGiveUp) {
  MicSource mic(backend, std::nullopt, clock);
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  // Has to come before the running stream is failed, or the first reopen could succeed. The stream
  // already open is not affected.
  backend->fail_input_builds("device unplugged");
  ASSERT_TRUE(backend->fail_input("the requested device is no longer available"));

  // The values fit 250 ms plus a step that starts at 300 ms, doubles, and stops at 5000 ms: 250 +
  // 300 = 550, 250 + 600 = 850, up to 250 + 4800 = 5050. The sixth step would be 9600, so it is
  // held at 5000 and gives 5250.
  const std::vector<std::chrono::milliseconds> waits = {550ms, 850ms, 1450ms, 2650ms, 5050ms, 5250ms, 5250ms, 5250ms};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<livecore::Clock::time_point> deadline;
    // The predicate stores the value it tested, so the lines below use that same deadline instead
    // of asking again.
    ASSERT_TRUE(eventually([&] { return (deadline = mic.backoff_deadline()).has_value(); }));
    EXPECT_EQ(*deadline - clock->now(), waits[i]);
    // Counted before the clock moves, since the thread may reopen as soon as it does. Failed
    // builds count as opens too.
    const auto opens = backend->input_opens().size();
    clock->set(*deadline);
    // Waiting for the attempt takes the thread past this deadline before the next round reads one.
    ASSERT_TRUE(eventually([&] { return backend->input_opens().size() == opens + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream keeps failing; giving up", kTarget) == 1; }));
  // One single true: the eight failed restarts on the way are not reported to the handler.
  EXPECT_TRUE(eventually([&] { return status() == std::vector<bool>{true}; }));
  EXPECT_EQ(logs.count("mic stream restart failed", kTarget), 8u);
  EXPECT_EQ(logs.find("mic stream error", kTarget).at(0).field("error"), "the requested device is no longer available");
  EXPECT_EQ(logs.find("mic stream keeps failing; giving up", kTarget).at(0).field("reason"), "retry");
  EXPECT_EQ(logs.find("mic stream restart failed", kTarget).back().field("restarts"), "8");
  // The sink went with the thread; the source stays started until stopped.
  EXPECT_TRUE(eventually([&] { return seen->released.load(); }));
  // Giving up ends the thread but not the started state, so a new start needs a stop() first.
  auto again = mic.start(recording_sink().first);
  EXPECT_EQ(again.error().message, "busy: microphone source already started");
  mic.stop();
}

TEST_F(MicFake, RestartReopensKeepsTimeAndTellsTheHandler) {
  MicSource mic(backend, std::nullopt, clock);
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  // These 2000 ms plus the first back-off of 550 ms make the 2550 expected for the chunk after the
  // restart.
  clock->advance(2s);
  // Several errors while the thread waits (late ones from the closed stream) fold into one restart.
  ASSERT_TRUE(backend->fail_input("backend error: xrun"));
  ASSERT_TRUE(eventually([&] { return mic.backoff_deadline().has_value(); }));
  ASSERT_TRUE(backend->fail_input("backend error: xrun"));
  ASSERT_TRUE(backend->fail_input("backend error: xrun"));
  clock->set(*mic.backoff_deadline());
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream restarted", kTarget) == 1; }));
  EXPECT_TRUE(eventually([&] { return status() == std::vector<bool>{false}; }));
  auto restarted = logs.find("mic stream restarted", kTarget);
  EXPECT_EQ(restarted[0].field("reason"), "stream_error");
  EXPECT_EQ(restarted[0].field("restarts"), "1");
  EXPECT_EQ(backend->input_opens().size(), 2u);

  ASSERT_TRUE(backend->feed_input(sample_bytes(std::vector<std::int16_t>{0, 0})));
  EXPECT_EQ(seen->snapshot().back().t_ms, 2550u);  // counted from the thread's start, not the reopen
  EXPECT_FALSE(mic.backoff_deadline().has_value());
  EXPECT_EQ(logs.count("mic stream error", kTarget), 1u);  // the later ones were folded in, not handled
  mic.stop();
  // Still the first open and one reopen: the folded errors left no second restart behind.
  EXPECT_EQ(backend->input_opens().size(), 2u);
}

TEST_F(MicFake, StreamThatRanAMinuteStartsTheScheduleAgain) {
  MicSource mic(backend, std::nullopt, clock);
  ASSERT_TRUE(mic.start(recording_sink().first));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto opens = backend->input_opens().size();
    ASSERT_TRUE(backend->fail_input("backend error"));
    ASSERT_TRUE(eventually([&] { return mic.backoff_deadline().has_value(); }));
    // Restart 1 waits 0.55 s, restart 2 (within the minute) 0.85 s; after a minute of streaming, 0.55 s again.
    const auto expected = round == 1 ? 850ms : 550ms;
    EXPECT_EQ(*mic.backoff_deadline() - clock->now(), expected);
    clock->set(*mic.backoff_deadline());
    // The handler runs after the reopen took its time stamp.
    ASSERT_TRUE(eventually([&] { return status().size() == std::size_t(round + 1); }));
    EXPECT_EQ(backend->input_opens().size(), opens + 1);
    // Exactly 60 s is enough for the reset. The reopen must have taken its time stamp first;
    // otherwise the stream would look new and round 2 would wait 1450 ms, the third step.
    if (round == 1) clock->advance(60s);
  }
  mic.stop();
}

TEST_F(MicFake, StopDuringBackOffEndsWithoutReopening) {
  MicSource mic(backend, std::nullopt, clock);
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  ASSERT_TRUE(backend->fail_input("backend error"));
  // Makes sure the thread is inside its wait, which is the state stop() has to interrupt.
  ASSERT_TRUE(eventually([&] { return mic.backoff_deadline().has_value(); }));
  mic.stop();  // returns although the clock never reaches the deadline
  EXPECT_EQ(backend->input_opens().size(), 1u);
  EXPECT_TRUE(seen->released);
  // A stop is neither a loss nor a restart, so the handler hears nothing.
  EXPECT_TRUE(status().empty());
}

// A microphone whose session has ended opens no stream, and one that opens as the session ends is closed at
// once. The start still succeeds (a failed one would hide why the session ended), says so once and waits for
// the stop.
TEST_F(MicFake, EndedSessionGetsNoStream) {
  struct Case {
    int open_answers;  // questions answered before the session ends
    std::size_t builds;
    const char* name;
  };
  // The source asks whether the session is live before it opens and again after. With no answers
  // left the first question ends it and nothing is built; with one left the stream is built, then
  // closed on the second question.
  for (const auto& c : {Case{0, 0, "ended before the open"}, Case{1, 1, "ended as the stream opened"}}) {
    SCOPED_TRACE(c.name);
    logs.clear();
    const auto before = backend->input_opens().size();
    MicSource mic(backend, std::nullopt, clock);
    auto [sink, seen] = recording_sink();
    seen->end_session_after(c.open_answers);
    ASSERT_TRUE(mic.start(std::move(sink)));
    EXPECT_EQ(backend->input_opens().size() - before, c.builds);
    // Checked right after start(), so a stream opened too late is already closed when start()
    // returns.
    EXPECT_EQ(backend->live_input_streams(), 0u);
    EXPECT_EQ(logs.count("session ended, mic not opened", kTarget), 1u);
    EXPECT_FALSE(seen->released);
    mic.stop();
    EXPECT_TRUE(seen->released);
  }
}

// A session that ends while the microphone waits out a restart's back-off gets no new stream.
TEST_F(MicFake, EndedSessionGetsNoRestart) {
  MicSource mic(backend, std::nullopt, clock);
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  ASSERT_TRUE(backend->fail_input("backend error"));
  ASSERT_TRUE(eventually([&] { return mic.backoff_deadline().has_value(); }));
  // Ended before the clock moves, so the thread finds the session over when it wakes and asks.
  seen->end_session_after(0);
  clock->set(*mic.backoff_deadline());
  ASSERT_TRUE(eventually([&] { return logs.count("session ended, mic not opened", kTarget) == 1; }));
  EXPECT_EQ(backend->input_opens().size(), 1u);
  EXPECT_EQ(backend->live_input_streams(), 0u);
  EXPECT_EQ(logs.count("mic stream restarted", kTarget), 0u);
  // The handler is told neither of a restart nor of a loss when the session itself has ended.
  EXPECT_TRUE(status().empty());
  mic.stop();
  EXPECT_TRUE(seen->released);
}

}  // namespace
}  // namespace orvek::audio
