#include "livecore/pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "livecore/log.hpp"
#include "pipeline/pipeline_support.hpp"

namespace livecore {
namespace {

using namespace std::chrono_literals;
using orvek::testing::drain;
using orvek::testing::mono16k;
using orvek::testing::pcm_samples;
using orvek::testing::RecordingSink;

struct Rig {
  explicit Rig(std::uint8_t channel = kChannelSpeaker, std::size_t capacity = 256) {
    auto [tx, r] = bounded<proto::ClientMessage>(capacity);
    rx = std::move(r);
    // The energy detector: 0.5 chunks are speech, zeros are not.
    pipeline = std::make_unique<ChannelPipeline>(channel, 300, tx, sink, std::make_unique<EnergyVad>(0.01f), clock);
    pipeline->set_shared(shared);
  }
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  PipelineShared shared;
  Receiver<proto::ClientMessage> rx;
  std::unique_ptr<ChannelPipeline> pipeline;
};

std::vector<proto::AudioFrame> frames_of(const std::vector<proto::ClientMessage>& msgs) {
  std::vector<proto::AudioFrame> out;
  for (const auto& m : msgs) {
    if (const auto* f = std::get_if<proto::AudioFrame>(&m.msg)) out.push_back(*f);
  }
  return out;
}

TEST(ChannelPipelineLevel, FirstChunkThenAtMostEvery100msWithThePeakBetween) {
  Rig rig;
  rig.pipeline->push(mono16k(160, 0.1f));
  for (float peak : {0.3f, 0.2f, 0.05f}) {  // chunks 40 ms apart: a Level on the third (120 ms)
    rig.clock->advance(40ms);
    rig.pipeline->push(mono16k(160, peak));
  }
  rig.clock->advance(100ms);
  AudioChunk clipping = mono16k(160, 0.0f);
  clipping.samples[3] = -1.7f;
  rig.pipeline->push(clipping);
  const auto levels = rig.sink->of<event::Level>();
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0], (event::Level{kChannelSpeaker, 0.1f}));
  EXPECT_EQ(levels[1], (event::Level{kChannelSpeaker, 0.3f}));  // the peak over the three chunks since
  EXPECT_EQ(levels[2], (event::Level{kChannelSpeaker, 1.0f}));  // capped
}

TEST(ChannelPipelinePause, LevelsGoOnButNothingElse) {
  Rig mic(kChannelMic);
  Rig speaker(kChannelSpeaker);
  speaker.shared = mic.shared;  // one session
  speaker.pipeline->set_shared(mic.shared);
  mic.shared.paused->store(true);

  speaker.pipeline->push(mono16k(512 * 20, 0.5f));  // loud speech on the speaker while paused
  mic.pipeline->push(mono16k(512 * 20, 0.5f));
  EXPECT_EQ(mic.sink->of<event::Level>().size(), 1u);
  EXPECT_EQ(speaker.sink->of<event::Level>().size(), 1u);
  EXPECT_TRUE(drain(mic.rx).empty());
  EXPECT_TRUE(drain(speaker.rx).empty());
  EXPECT_TRUE(mic.sink->of<event::Segment>().empty());

  // The paused speaker chunk did not mark the speaker loud: a quiet microphone chunk passes at once.
  mic.shared.paused->store(false);
  EXPECT_TRUE(mic.shared.echo->admit(kChannelMic, 0.05f, mic.clock->now()));
}

TEST(EchoGate, Table) {
  const Clock::time_point t0 = ManualClock().now();
  struct Step {
    int at_ms;
    std::uint8_t channel;
    float peak;
    bool passes;
    const char* what;
  };
  const std::vector<Step> steps = {
      {0, kChannelMic, 0.5f, true, "no loud speaker yet"},
      {0, kChannelSpeaker, 0.3f, true, "the speaker always passes and is now loud"},
      {100, kChannelMic, 0.05f, false, "leak: quiet mic shortly after a loud speaker"},
      {100, kChannelMic, 0.01f, true, "below the mic floor"},
      {110, kChannelMic, 0.1f, false, "under half the speaker level"},
      {120, kChannelMic, 0.2f, true, "double talk opens a 700 ms hold"},
      {130, kChannelSpeaker, 0.4f, true, "speaker stays loud"},
      {500, kChannelSpeaker, 0.5f, true, ""},
      {600, kChannelMic, 0.03f, true, "inside the hold"},
      {810, kChannelSpeaker, 0.5f, true, ""},
      {819, kChannelMic, 0.05f, true, "the hold lasts until 820"},
      {820, kChannelMic, 0.05f, false, "the hold is over: a leak again"},
      {1520, kChannelMic, 0.05f, true, "250 ms or more after the last loud speaker chunk"},
      {1600, kChannelSpeaker, 0.01f, true, "a quiet speaker chunk is not loud"},
      {1610, kChannelMic, 0.05f, true, "so the mic still passes"},
      {1700, kChannelSpeaker, 0.3f, true, ""},
      {1949, kChannelMic, 0.05f, false, "249 ms after"},
      {1950, kChannelMic, 0.05f, true, "250 ms after"},
  };
  EchoState echo;
  for (const auto& s : steps) {
    EXPECT_EQ(echo.admit(s.channel, s.peak, t0 + std::chrono::milliseconds(s.at_ms)), s.passes)
        << "at " << s.at_ms << " ms: " << s.what;
  }
}

TEST(EchoGate, PeakIgnoresNan) {
  EXPECT_EQ(peak_abs(std::vector<float>{0.1f, NAN, -0.4f, 0.2f}), 0.4f);
  EXPECT_EQ(peak_abs(std::vector<float>{NAN}), 0.0f);
}

TEST(EchoGate, RefusedMicrophoneAudioNeverReachesTheService) {
  Rig mic(kChannelMic);
  Rig speaker(kChannelSpeaker);
  speaker.pipeline->set_shared(mic.shared);
  mic.shared.continuous->store(true);
  // Both pipelines read the same moment of time.
  auto clock = mic.clock;
  speaker.clock->set(clock->now());

  speaker.pipeline->push(mono16k(320, 0.3f));
  clock->advance(100ms);
  mic.pipeline->push(mono16k(640, 0.05f, 100));  // leak: dropped
  EXPECT_TRUE(drain(mic.rx).empty());
  EXPECT_EQ(mic.sink->of<event::Level>().size(), 1u) << "levels come before the gate";
  clock->advance(200ms);
  mic.pipeline->push(mono16k(640, 0.05f, 300));  // 300 ms after the loud chunk: passes
  EXPECT_EQ(frames_of(drain(mic.rx)).size(), 2u);
}

TEST(ChannelPipelineSegmented, FramesFollowTheSegmentAndEndWithSegmentEndThenSegment) {
  Rig rig(kChannelMic);
  // Ten silent frames (pre-roll keeps nine), four speech frames, then silence that closes the segment.
  rig.pipeline->push(mono16k(512 * 10, 0.0f));
  rig.pipeline->push(mono16k(512 * 4, 0.5f));
  auto msgs = drain(rig.rx);
  // Confirmed: the pre-roll (9 frames from 32 ms) and the 4 speech frames arrive at once: 13 * 512 = 20.8 frames.
  auto frames = frames_of(msgs);
  ASSERT_EQ(frames.size(), 20u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].channel, 2);
    EXPECT_EQ(frames[i].seq, i);
    EXPECT_EQ(frames[i].t_ms, 32 + 20 * i);
    EXPECT_EQ(frames[i].pcm.size(), 640u);
  }
  EXPECT_EQ(pcm_samples(frames[0].pcm)[0], 0);
  EXPECT_EQ(pcm_samples(frames[19].pcm)[319], 16383);  // 0.5

  rig.pipeline->push(mono16k(512 * 10, 0.0f));
  msgs = drain(rig.rx);
  // Six hangover frames (3072 samples) join the 256 left over: 3328 = 10 frames + 128, the last one padded.
  frames = frames_of(msgs);
  ASSERT_EQ(frames.size(), 11u);
  EXPECT_EQ(frames.front().seq, 20u);
  EXPECT_EQ(frames.front().t_ms, 32u + 400);
  EXPECT_EQ(frames.back().t_ms, 32u + 600);
  const auto last = pcm_samples(frames.back().pcm);
  ASSERT_EQ(last.size(), 320u);
  EXPECT_EQ(last[127], 0);  // silence
  EXPECT_EQ(last[128], 0);  // padding
  ASSERT_TRUE(std::holds_alternative<proto::SegmentEnd>(msgs.back().msg));
  EXPECT_EQ(std::get<proto::SegmentEnd>(msgs.back().msg), (proto::SegmentEnd{2, 32, 448}));
  EXPECT_EQ(rig.sink->of<event::Segment>(), (std::vector<event::Segment>{{kChannelMic, 32, 448}}));

  // The next segment starts its frames at its own start on the segmenter clock; seq keeps counting.
  rig.pipeline->push(mono16k(512 * 4, 0.5f));
  frames = frames_of(drain(rig.rx));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().seq, 31u);
  EXPECT_EQ(frames.front().t_ms, 768u) << "no pre-roll is left over from the closed segment";
}

TEST(ChannelPipelineSegmented, SpeechEndSendsThePaddedLastFrameThenSegmentEnd) {
  // A segment of 1024 samples of audio: three frames as it arrives, the fourth (64 + 256 zeros) at its end.
  Rig rig;
  rig.pipeline->push(mono16k(512 * 4, 0.5f));  // SpeechStart{0} and 2048 samples: 6 frames, 128 left
  ASSERT_EQ(frames_of(drain(rig.rx)).size(), 6u);
  rig.pipeline.reset();  // flush closes the open segment
  const auto msgs = drain(rig.rx);
  ASSERT_EQ(msgs.size(), 2u);
  const auto& frame = std::get<proto::AudioFrame>(msgs[0].msg);
  EXPECT_EQ(frame.t_ms, 120u);
  EXPECT_EQ(frame.seq, 6u);
  const auto pcm = pcm_samples(frame.pcm);
  EXPECT_EQ(pcm[127], 16383);
  EXPECT_EQ(pcm[128], 0);
  EXPECT_EQ(std::get<proto::SegmentEnd>(msgs[1].msg), (proto::SegmentEnd{1, 0, 128}));
  EXPECT_EQ(rig.sink->of<event::Segment>(), (std::vector<event::Segment>{{kChannelSpeaker, 0, 128}}));
}

TEST(ChannelPipelineContinuous, OddChunksRestartTimeWhenTheBufferIsEmpty) {
  Rig rig;
  rig.shared.continuous->store(true);
  for (std::uint64_t i = 0; i < 4; ++i) rig.pipeline->push(mono16k(480, 0.25f, 1000 + 30 * i));
  rig.pipeline->push(mono16k(480, 0.25f, 1120));  // leaves 160 samples behind
  const auto frames = frames_of(drain(rig.rx));
  std::vector<std::uint64_t> times;
  for (const auto& f : frames) times.push_back(f.t_ms);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{1000, 1020, 1040, 1060, 1080, 1100, 1120}));
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].seq, i);

  rig.pipeline.reset();  // the remainder is not sent: no segment is open
  EXPECT_TRUE(drain(rig.rx).empty());
  EXPECT_TRUE(rig.sink->of<event::Segment>().empty());
}

TEST(ChannelPipelineContinuous, ConvertsBeforeFraming) {
  Rig rig;
  rig.shared.continuous->store(true);
  // 48 kHz stereo, 10 ms chunks: 160 converted samples each; 2 chunks make one frame.
  for (int i = 0; i < 10; ++i) {
    rig.pipeline->push(AudioChunk{std::vector<float>(960, 0.25f), static_cast<std::uint64_t>(10 * i), 48000, 2, true});
  }
  const auto frames = frames_of(drain(rig.rx));
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].t_ms, 0u);
  EXPECT_EQ(frames[4].t_ms, 80u);
  EXPECT_EQ(pcm_samples(frames[4].pcm)[100], 8191);  // 0.25 once the filter has filled
}

TEST(ChannelPipelineQueue, FullQueueDropsWithOneWarningAndLeavesASeqGap) {
  log::Capture capture;
  Rig rig(kChannelSpeaker, 2);
  rig.shared.continuous->store(true);
  rig.pipeline->push(mono16k(320 * 5, 0.25f, 0));  // 2 accepted, 3 dropped
  rig.clock->advance(500ms);
  rig.pipeline->push(mono16k(320, 0.25f, 100));    // dropped within the second: counted, not written
  auto lines = capture.find("outbound full, dropping frame", "livecore::engine");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].field("error"), "queue full");
  EXPECT_EQ(lines[0].field("count"), "1");

  auto frames = frames_of(drain(rig.rx));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].seq, 1u);
  rig.pipeline->push(mono16k(320, 0.25f, 200));
  frames = frames_of(drain(rig.rx));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 6u) << "seq 2 to 5 were dropped";
  EXPECT_EQ(frames[0].t_ms, 200u);

  rig.clock->advance(1s);
  rig.pipeline->push(mono16k(320 * 3, 0.25f, 300));  // one more drop a second later
  lines = capture.find("outbound full, dropping frame", "livecore::engine");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].field("count"), "4") << "the three held back and this one";
}

TEST(ChannelPipelineQueue, ClosedQueueDropsTooAndSegmentStillReported) {
  log::Capture capture;
  Rig rig;
  rig.rx = {};  // the receiver is gone
  rig.pipeline->push(mono16k(512 * 4, 0.5f));
  rig.pipeline.reset();
  const auto lines = capture.find("outbound full, dropping frame", "livecore::engine");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].field("error"), "queue closed");
  EXPECT_EQ(rig.sink->of<event::Segment>().size(), 1u);
}

TEST(ChannelPipeline, DroppedMidSpeechSendsLastFrameSegmentEndAndSegment) {
  Rig rig(kChannelMic);
  std::unique_ptr<AudioSink> sink = std::move(rig.pipeline);  // as a source holds it
  sink->push(mono16k(512 * 3, 0.0f));
  sink->push(mono16k(512 * 6, 0.5f));
  drain(rig.rx);
  sink->push(mono16k(100, 0.5f));  // pending in the segmenter
  sink.reset();
  const auto msgs = drain(rig.rx);
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<proto::AudioFrame>(msgs[msgs.size() - 2].msg));
  EXPECT_EQ(std::get<proto::SegmentEnd>(msgs.back().msg), (proto::SegmentEnd{2, 0, 320}));
  EXPECT_EQ(rig.sink->of<event::Segment>(), (std::vector<event::Segment>{{kChannelMic, 0, 320}}));
}

}  // namespace
}  // namespace livecore
