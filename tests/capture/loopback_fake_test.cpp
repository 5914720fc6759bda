// The system-sound source over the fake backend: the byte queue, retries, device changes and the start's
// readiness rules, on a hand-driven clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "capture_helpers.hpp"
#include "livecore/log.hpp"
#include "src/audio/system_audio.hpp"
#include "support/fake_audio_backend.hpp"

namespace orvek::audio {
namespace {

using namespace std::chrono_literals;
using livecore::ManualClock;
using platform::SampleFormat;
using testing::eventually;
using testing::FakeAudioBackend;
using testing::recording_sink;
using testing::sample_bytes;

constexpr std::string_view kTarget = "orvek_desktop_lib::audio::linux";

// Moves the clock on by `step` until `pred` holds: whenever the capture thread read the clock for its wait,
// some step passes that wait's end.
bool drive(ManualClock& clock, livecore::Clock::duration step, const std::function<bool()>& pred,
           const std::function<void()>& each = {}) {
  for (int i = 0; i < 500; ++i) {
    if (eventually(pred, 20ms)) return true;
    clock.advance(step);
    if (each) each();
  }
  return false;
}

class LoopbackFake : public ::testing::Test {
 protected:
  void SetUp() override {
    backend->add_output("spk", "Speakers", {44100, 2, SampleFormat::F32});
    backend->add_output("hp", "Headphones", {48000, 2, SampleFormat::F32});
    backend->set_default_output("spk");
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>(clock);
  livecore::log::Capture logs;
};

TEST_F(LoopbackFake, WholeSamplesArePushedAndPartialOnesCarriedOver) {
  SystemAudioSource source(backend, clock);
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(source.start(std::move(sink)));
  EXPECT_EQ(logs.find("loopback", kTarget).at(0).field("device"), "Speakers");

  auto bytes = sample_bytes(std::vector<float>{0.25f, -0.5f, 0.75f});
  clock->advance(20ms);
  backend->feed_loopback_bytes({bytes.begin(), bytes.begin() + 6});  // one sample and half of the next
  ASSERT_TRUE(eventually([&] { return seen->count() == 1; }));
  backend->feed_loopback_bytes({bytes.begin() + 6, bytes.begin() + 7});  // still not a whole sample
  backend->feed_loopback_bytes({bytes.begin() + 7, bytes.end()});
  ASSERT_TRUE(eventually([&] { return seen->count() == 2; }));

  auto chunks = seen->snapshot();
  EXPECT_THAT(chunks[0].samples, ::testing::ElementsAre(0.25f));
  EXPECT_THAT(chunks[1].samples, ::testing::ElementsAre(-0.5f, 0.75f));
  EXPECT_EQ(chunks[0].t_ms, 20u);
  EXPECT_EQ(chunks[0].sample_rate, 48000u);
  EXPECT_EQ(chunks[0].channels, 1);
  EXPECT_FALSE(chunks[0].from_mic);
  source.stop();
  EXPECT_TRUE(seen->released);
}

TEST_F(LoopbackFake, BusyWhileStartedAndRestartableAfterStop) {
  SystemAudioSource never_started(backend, clock);
  never_started.stop();  // only sets the flag

  SystemAudioSource source(backend, clock);
  ASSERT_TRUE(source.start(recording_sink().first));
  auto [sink2, seen2] = recording_sink();
  auto second = source.start(std::move(sink2));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "busy: this system audio source is already started");
  EXPECT_TRUE(seen2->released);
  EXPECT_EQ(backend->loopback_opens(), 1u);
  source.stop();
  auto [sink3, seen3] = recording_sink();
  ASSERT_TRUE(source.start(std::move(sink3)));
  EXPECT_EQ(backend->loopback_opens(), 2u);
  backend->feed_loopback({0.5f});
  EXPECT_TRUE(eventually([&] { return seen3->count() == 1; }));
}

TEST_F(LoopbackFake, ErrorsAfterStartAreRetriedEvery500ms) {
  SystemAudioSource source(backend, clock);
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(source.start(std::move(sink)));
  backend->fail_loopback("stream failed: Entity killed");
  ASSERT_TRUE(eventually([&] { return logs.count("loopback restarting", kTarget) == 1; }));
  EXPECT_EQ(logs.find("loopback restarting", kTarget).at(0).field("error"), "stream failed: Entity killed");
  EXPECT_EQ(backend->loopback_opens(), 1u);

  // No default output now: the retry fails as well and is retried again.
  backend->set_default_output(std::nullopt);
  ASSERT_TRUE(drive(*clock, 500ms, [&] { return logs.count("loopback restarting", kTarget) == 2; }));
  EXPECT_EQ(logs.find("loopback restarting", kTarget).at(1).field("error"), "no_output_device: no default output");

  backend->set_default_output("hp");
  ASSERT_TRUE(drive(*clock, 500ms, [&] { return backend->loopback_opens() == 2; }));
  EXPECT_EQ(logs.find("loopback", kTarget).back().field("device"), "Headphones");
  backend->feed_loopback({0.1f});
  EXPECT_TRUE(eventually([&] { return seen->count() == 1; }));
  source.stop();
}

TEST_F(LoopbackFake, RepeatedFailureIsWarnedAboutAtMostEvery30s) {
  SystemAudioSource source(backend, clock);
  ASSERT_TRUE(source.start(recording_sink().first));
  backend->set_default_output(std::nullopt);
  backend->fail_loopback("stream failed: Connection terminated");
  ASSERT_TRUE(eventually([&] { return logs.count("loopback restarting", kTarget) == 1; }));
  // A new failure is written at once; the same one again only after 30 s, with the count left out.
  ASSERT_TRUE(drive(*clock, 500ms, [&] { return logs.count("loopback restarting", kTarget) == 2; }));
  const auto second_at = clock->now();
  ASSERT_TRUE(drive(*clock, 500ms, [&] { return logs.count("loopback restarting", kTarget) == 3; }));
  EXPECT_GE(clock->now() - second_at, 29s);
  const auto third = logs.find("loopback restarting", kTarget).at(2);
  EXPECT_EQ(third.field("error"), "no_output_device: no default output");
  EXPECT_GE(std::stoi(third.field("repeated").value_or("0")), 20);

  // Capture that works again starts the count afresh: the next failure is written at once.
  backend->set_default_output("spk");
  ASSERT_TRUE(drive(*clock, 500ms, [&] { return backend->loopback_opens() == 2; }));
  backend->fail_loopback("stream failed: Connection terminated");
  ASSERT_TRUE(eventually([&] { return logs.count("loopback restarting", kTarget) == 4; }));
  source.stop();
}

TEST_F(LoopbackFake, DefaultOutputChangeReinitialisesAtOnce) {
  SystemAudioSource source(backend, clock);
  ASSERT_TRUE(source.start(recording_sink().first));
  backend->set_default_output("hp");
  // The check runs once a second of the clock, after a packet or an empty wait.
  ASSERT_TRUE(drive(
      *clock, 1s,
      [&] {
        return logs.count("default output device changed, re-initialising loopback", kTarget) == 1 &&
               backend->loopback_opens() == 2;
      },
      [&] { backend->feed_loopback({0.0f}); }));
  EXPECT_EQ(logs.count("loopback restarting", kTarget), 0u);
  source.stop();
}

TEST_F(LoopbackFake, StartWaitsFiveSecondsThenGoesOnAndALaterFailureIsLogged) {
  backend->hold_default_output(true);
  SystemAudioSource source(backend, clock);
  auto [sink, seen] = recording_sink();
  auto started = std::async(std::launch::async, [&, s = std::move(sink)]() mutable { return source.start(std::move(s)); });
  // Whenever the start computed its deadline, some advance of 5 s passes it.
  while (started.wait_for(20ms) != std::future_status::ready) clock->advance(kLoopbackReadyWait);
  auto r = started.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(logs.count("loopback not ready after 5 s; capture goes on starting in the background", kTarget), 1u);

  backend->set_default_output(std::nullopt);
  backend->hold_default_output(false);
  ASSERT_TRUE(eventually([&] { return logs.count("loopback failed to start", kTarget) == 1; }));
  EXPECT_EQ(logs.find("loopback failed to start", kTarget).at(0).field("error"),
            "no_output_device: no default output");
  EXPECT_TRUE(eventually([&] { return seen->released.load(); }));
  // The source stays started until stopped.
  EXPECT_EQ(source.start(recording_sink().first).error().message, "busy: this system audio source is already started");
  source.stop();
}

TEST_F(LoopbackFake, ThreadEndingWithoutReportIsACaptureFailure) {
  backend->throw_in_default_output(true);
  SystemAudioSource source(backend, clock);
  auto [sink, seen] = recording_sink();
  auto r = source.start(std::move(sink));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "capture_failed: capture thread ended");
  EXPECT_TRUE(seen->released);
  // Nothing stays behind: the next start runs.
  backend->throw_in_default_output(false);
  EXPECT_TRUE(source.start(recording_sink().first));
}

// A system-sound source whose session has ended opens no capture, and one that opens as the session ends is
// closed at once. The start still succeeds, says so once and waits for the stop.
TEST_F(LoopbackFake, EndedSessionGetsNoCapture) {
  struct Case {
    int open_answers;  // questions answered before the session ends
    std::size_t opens;
    const char* name;
  };
  for (const auto& c : {Case{0, 0, "ended before the open"}, Case{1, 1, "ended as the capture opened"}}) {
    SCOPED_TRACE(c.name);
    logs.clear();
    const auto before = backend->loopback_opens();
    SystemAudioSource source(backend, clock);
    auto [sink, seen] = recording_sink();
    seen->end_session_after(c.open_answers);
    ASSERT_TRUE(source.start(std::move(sink)));
    EXPECT_EQ(backend->loopback_opens() - before, c.opens);
    EXPECT_EQ(backend->live_loopbacks(), 0u);
    EXPECT_EQ(logs.count("session ended, loopback not opened", kTarget), 1u);
    EXPECT_FALSE(seen->released);
    source.stop();
    EXPECT_TRUE(seen->released);
  }
}

// A session that ends before the default output changes gets no new capture for the new device.
TEST_F(LoopbackFake, EndedSessionGetsNoReinitialisation) {
  SystemAudioSource source(backend, clock);
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(source.start(std::move(sink)));
  seen->end_session_after(0);
  backend->set_default_output("hp");
  ASSERT_TRUE(drive(
      *clock, 1s, [&] { return logs.count("session ended, loopback not opened", kTarget) == 1; },
      [&] { backend->feed_loopback({0.0f}); }));
  EXPECT_EQ(backend->loopback_opens(), 1u);
  EXPECT_EQ(backend->live_loopbacks(), 0u);
  source.stop();
  EXPECT_TRUE(seen->released);
}

}  // namespace
}  // namespace orvek::audio
