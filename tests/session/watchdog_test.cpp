// The two session watches as tables of (time, channel, level) → result, with the time given by hand.

#include <gtest/gtest.h>

#include "src/core/watchdogs.hpp"

namespace orvek::app {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

const Instant t0 = Instant{} + std::chrono::hours(1);

struct Sample {
  Ms at;
  std::size_t channel;
  float level;
};

// Feeds the samples in order; the times (ms since the connect) at which each alarm came.
std::vector<std::pair<Ms, WatchdogAlarm>> run_stall(const std::vector<Sample>& samples, StallWatchdog& w) {
  std::vector<std::pair<Ms, WatchdogAlarm>> out;
  for (const auto& s : samples) {
    if (auto a = w.feed(s.channel, s.level, t0 + s.at)) out.emplace_back(s.at, *a);
  }
  return out;
}

std::vector<Sample> every(Ms step, Ms from, Ms to, std::size_t channel, float level) {
  std::vector<Sample> out;
  for (Ms t = from; t <= to; t += step) out.push_back({t, channel, level});
  return out;
}

TEST(StallWatchdog, SoundWithoutTextRaisesOncePerChannelUntilText) {
  StallWatchdog w(t0);
  auto alarms = run_stall(every(100ms, 100ms, 45'000ms, kSpeakerIndex, 0.06f), w);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0], (std::pair{Ms(20'000), WatchdogAlarm::SttStalled}));
  // A microphone transcript leaves the speaker's count alone; a speaker transcript starts it anew.
  w.on_text(kMicIndex);
  EXPECT_TRUE(run_stall(every(100ms, 45'100ms, 50'000ms, kSpeakerIndex, 0.06f), w).empty());
  w.on_text(kSpeakerIndex);
  alarms = run_stall(every(100ms, 50'100ms, 75'000ms, kSpeakerIndex, 0.06f), w);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].first, Ms(70'000));
}

TEST(StallWatchdog, QuietSamplesAndGapsCount) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::optional<Ms> alarm_at;
  };
  const std::vector<Case> cases = {
      {"0.04 never counts", every(100ms, 100ms, 60'000ms, kSpeakerIndex, 0.04f), std::nullopt},
      {"0.05 counts", every(100ms, 100ms, 60'000ms, kSpeakerIndex, 0.05f), Ms(20'000)},
      // Samples 3 s apart add at most 1 s each: twenty of them reach 20 s.
      {"gaps capped at 1 s", every(3'000ms, 3'000ms, 90'000ms, kSpeakerIndex, 0.5f), Ms(60'000)},
  };
  for (const auto& c : cases) {
    StallWatchdog w(t0);
    auto alarms = run_stall(c.samples, w);
    if (c.alarm_at) {
      ASSERT_EQ(alarms.size(), 1u) << c.name;
      EXPECT_EQ(alarms[0].first, *c.alarm_at) << c.name;
      EXPECT_EQ(alarms[0].second, WatchdogAlarm::SttStalled) << c.name;
    } else {
      EXPECT_TRUE(alarms.empty()) << c.name;
    }
  }
}

TEST(StallWatchdog, MicrophoneSilentSinceTheCallBegan) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::vector<Ms> alarms;
  };
  auto silent = every(500ms, 500ms, 90'000ms, kMicIndex, 0.0001f);  // exactly the floor counts as silence
  auto heard = silent;
  heard[10].level = 0.0002f;
  std::vector<Sample> late{{Ms(59'999), kMicIndex, 0.0f}, {Ms(60'000), kMicIndex, 0.0f}, {Ms(61'000), kMicIndex, 0.0f}};
  const std::vector<Case> cases = {
      {"silent for a minute", silent, {Ms(60'000)}},
      {"heard once", heard, {}},
      {"first sample at or after 60 s", late, {Ms(60'000)}},
  };
  for (const auto& c : cases) {
    StallWatchdog w(t0);
    std::vector<Ms> got;
    for (auto [at, alarm] : run_stall(c.samples, w)) {
      EXPECT_EQ(alarm, WatchdogAlarm::MicSilent) << c.name;
      got.push_back(at);
    }
    EXPECT_EQ(got, c.alarms) << c.name;
  }
}

// The reported texts are read by a person on a Linux desktop: the microphone is checked in its sound settings.
TEST(StallWatchdog, AlarmCodesAndMessages) {
  EXPECT_EQ(alarm_code(WatchdogAlarm::SttStalled), "stt_stalled");
  EXPECT_EQ(alarm_message(WatchdogAlarm::SttStalled), "Sound is coming in but no text has come back for 20 seconds.");
  EXPECT_EQ(alarm_code(WatchdogAlarm::MicSilent), "mic_silent");
  EXPECT_EQ(alarm_message(WatchdogAlarm::MicSilent),
            "Your microphone has sent only silence since the call began. Check in your desktop's sound settings "
            "that it is not muted and is the chosen input.");
}

TEST(StallWatchdog, ReconnectKeepsCountsAndAddsAtMostOneSecond) {
  StallWatchdog w(t0);
  run_stall(every(100ms, 100ms, 10'000ms, kSpeakerIndex, 0.5f), w);
  EXPECT_EQ(w.sound_without_text[kSpeakerIndex], std::chrono::duration_cast<Duration>(10s));
  w.feed(kSpeakerIndex, 0.5f, t0 + 40s);  // thirty seconds of reconnecting
  EXPECT_EQ(w.sound_without_text[kSpeakerIndex], std::chrono::duration_cast<Duration>(11s));
  w.reset(t0 + 41s);
  EXPECT_EQ(w.sound_without_text[kSpeakerIndex], Duration::zero());
  EXPECT_FALSE(w.mic_heard);
}

// After a pause the microphone's minute counts from the resume; what the session heard or reported before the
// pause stays, and the paused time adds nothing to a stall count.
TEST(StallWatchdog, ResumeRestartsTheMicrophonesMinute) {
  StallWatchdog w(t0);
  EXPECT_EQ(w.feed(kSpeakerIndex, 0.5f, t0 + 10s), std::nullopt);
  w.restart(t0 + 400s);  // paused since 10 s
  EXPECT_EQ(w.feed(kSpeakerIndex, 0.5f, t0 + 400s), std::nullopt);
  EXPECT_EQ(w.sound_without_text[kSpeakerIndex], std::chrono::duration_cast<Duration>(1s));
  EXPECT_EQ(w.feed(kMicIndex, 0.0f, t0 + 400s), std::nullopt);
  EXPECT_EQ(w.feed(kMicIndex, 0.0f, t0 + 459s), std::nullopt);
  EXPECT_EQ(w.feed(kMicIndex, 0.0f, t0 + 460s), WatchdogAlarm::MicSilent);
  // Once per session, resume or not; and a microphone heard before a pause is not silent after it.
  w.restart(t0 + 1000s);
  EXPECT_EQ(w.feed(kMicIndex, 0.0f, t0 + 1100s), std::nullopt);
  StallWatchdog heard(t0);
  EXPECT_EQ(heard.feed(kMicIndex, 0.5f, t0 + 1s), std::nullopt);
  heard.restart(t0 + 400s);
  EXPECT_EQ(heard.feed(kMicIndex, 0.0f, t0 + 500s), std::nullopt);
}

TEST(SilenceWatch, FiresOnceAfterFiveQuietMinutes) {
  struct Step {
    Ms at;
    float level;
    bool fires;
  };
  const std::vector<Step> steps = {
      {Ms(1'000), 0.01f, false},   {Ms(299'999), 0.019f, false}, {Ms(300'000), 0.0f, true},
      {Ms(301'000), 0.0f, false},  {Ms(302'000), 0.02f, false},  {Ms(601'999), 0.0f, false},
      {Ms(602'000), 0.0f, true},
  };
  SilenceWatch w(t0);
  for (const auto& s : steps) EXPECT_EQ(w.feed(s.level, t0 + s.at), s.fires) << s.at.count();
}

TEST(SilenceWatch, ResumeCountsFromTheResume) {
  SilenceWatch w(t0);
  EXPECT_FALSE(w.feed(0.5f, t0 + 10s));
  // Paused from 20 s to 20 min: nothing is fed. Resuming restarts the count.
  w.restart(t0 + 20min);
  EXPECT_FALSE(w.feed(0.0f, t0 + 20min + 100ms));
  EXPECT_FALSE(w.feed(0.0f, t0 + 24min));
  EXPECT_TRUE(w.feed(0.0f, t0 + 25min));
}

}  // namespace
}  // namespace orvek::app
