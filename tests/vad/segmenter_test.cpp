/*
 * Drives a Segmenter with scripted speech probabilities and compares its events with short text
 * forms, then runs recorded speech through the real detector. In the scripted tests one
 * probability answers for one 512-sample frame, which is 32 ms at 16 kHz, so the expected times
 * are multiples of 32. Samples carry their frame's index, which lets an expectation tell frames
 * that were sent from frames that were dropped. Push returns the events its samples complete, and
 * flush must come last to bring out a partial frame and close an open segment.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <vector>

#include "livecore/audio_convert.hpp"
#include "livecore/segmenter.hpp"
#include "vad/speech_fixture.hpp"

namespace livecore {
namespace {

// Answers from a script, one probability per frame; records the frames it saw.
class ScriptedVad final : public Vad {
 public:
  explicit ScriptedVad(std::deque<float> script) : script_(std::move(script)) {}
  // An exhausted script answers 0.0, so surplus frames count as silence instead of failing. The
  // first sample is enough to identify a frame built by frames(); -1 marks an empty one.
  float speech_prob(std::span<const float> frame) override {
    frames_seen.push_back(frame.empty() ? -1.0f : frame[0]);
    if (script_.empty()) return 0.0f;
    const float p = script_.front();
    script_.pop_front();
    return p;
  }
  [[nodiscard]] std::string_view name() const override { return "scripted"; }
  std::vector<float> frames_seen;

 private:
  std::deque<float> script_;
};

// The two values lie on either side of the 0.5 threshold, so a script reads as one letter per
// frame.
constexpr float S = 0.9f;  // speech
constexpr float N = 0.1f;  // not speech

// Frames whose samples all carry the frame's index, so Audio events show which frame they hold.
std::vector<float> frames(std::size_t first, std::size_t count) {
  std::vector<float> out;
  for (std::size_t k = first; k < first + count; ++k) out.insert(out.end(), 512, static_cast<float>(k));
  return out;
}

// A compact view of events: "start@96", "a3@96" (frame 3 at 96 ms), "end@96-512".
std::vector<std::string> describe(const std::vector<SegmentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<segment::SpeechStart>(&e)) {
      out.push_back("start@" + std::to_string(s->start_ms));
    } else if (const auto* a = std::get_if<segment::Audio>(&e)) {
      // This check does not stop the test, so a frame of the wrong size is reported along with the
      // event comparison.
      EXPECT_EQ(a->samples.size(), 512u);
      out.push_back("a" + std::to_string(static_cast<int>(a->samples[0])) + "@" + std::to_string(a->t_ms));
    } else if (const auto* end = std::get_if<segment::SpeechEnd>(&e)) {
      out.push_back("end@" + std::to_string(end->start_ms) + "-" + std::to_string(end->end_ms));
    }
  }
  return out;
}

struct Run {
  std::vector<std::string> events;
  Segmenter::State state;
};

Run run(std::deque<float> script, std::uint32_t silence_end_ms = 300) {
  // The length is read before the script is moved into the detector. It makes the input exactly
  // one frame per probability, leaving no partial frame behind.
  const std::size_t n = script.size();
  Segmenter seg(std::make_unique<ScriptedVad>(std::move(script)), 16000, silence_end_ms);
  const auto events = seg.push(frames(0, n));
  return {describe(events), seg.state()};
}

// Index and time are given separately because the caller states both: audio(3, 13, 96) gives
// "a3@96" up to "a15@480".
std::vector<std::string> audio(std::size_t first, std::size_t count, std::uint64_t t0) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < count; ++k) out.push_back("a" + std::to_string(first + k) + "@" + std::to_string(t0 + 32 * k));
  return out;
}

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Segmenter, ConfirmsOnTheFourthSpeechFrameWithPreRoll) {
  // Speech at the very start: no pre-roll.
  EXPECT_EQ(run({S, S, S, S}).events, cat({{"start@0"}, audio(0, 4, 0)}));
  // Twelve silent frames, then four speech frames (12..15): nine pre-roll frames, start 512 - 128 - 288 = 96.
  std::deque<float> script(12, N);
  script.insert(script.end(), {S, S, S, S});
  const auto r = run(script);
  EXPECT_EQ(r.events, cat({{"start@96"}, audio(3, 13, 96)}));
  EXPECT_EQ(r.state, Segmenter::State::Speech);
}

TEST(Segmenter, ShortBurstJoinsThePreRoll) {
  // Three speech frames then silence: nothing yet; the burst becomes pre-roll of the next segment.
  EXPECT_TRUE(run({S, S, S, N}).events.empty());
  // Confirmation needs four speech frames in a row, so the count restarts after the silent frame
  // 3. Frames 4 to 7 confirm at 128 ms, and the four earlier frames fit the pre-roll, which moves
  // the start back to 0.
  EXPECT_EQ(run({S, S, S, N, S, S, S, S}).events, cat({{"start@0"}, audio(0, 8, 0)}));
}

TEST(Segmenter, ThresholdAndNan) {
  // A probability of exactly 0.5 counts as speech, while a NaN one counts as silence.
  EXPECT_EQ(run({0.5f, 0.5f, 0.5f, 0.5f}).events.front(), "start@0");
  EXPECT_TRUE(run({NAN, NAN, NAN, NAN}).events.empty());
  EXPECT_TRUE(run({0.49f, 0.49f, 0.49f, 0.49f}).events.empty());
}

TEST(Segmenter, ClosesAfterSilenceWithHangover) {
  // Four speech frames, then ten silent ones: six more Audio frames (silence <= 200 ms), then the end.
  std::deque<float> script{S, S, S, S};
  // Ten silent frames last 320 ms and reach the 300 ms limit; nine last 288 ms and do not. The
  // sixth ends at 192 ms, within the hangover, and the seventh at 224 ms is no longer sent. The
  // segment's end is the end of the last speech frame, 4 * 32 = 128, not the moment of closing.
  script.insert(script.end(), 10, N);
  const auto r = run(script);
  EXPECT_EQ(r.events, cat({{"start@0"}, audio(0, 4, 0), audio(4, 6, 128), {"end@0-128"}}));
  EXPECT_EQ(r.state, Segmenter::State::Idle);

  // Nine silent frames are not yet enough.
  std::deque<float> nine{S, S, S, S};
  nine.insert(nine.end(), 9, N);
  EXPECT_EQ(run(nine).state, Segmenter::State::Trailing);
}

TEST(Segmenter, SpeechResumingInTheHangoverKeepsTheSegment) {
  // One speech frame is enough to resume an open segment; the run of four is needed only to open
  // one. Five silent frames last 160 ms, so all of them were sent and the audio has no gap.
  std::deque<float> script{S, S, S, S, N, N, N, N, N, S, S};
  const auto r = run(script);
  EXPECT_EQ(r.events, cat({{"start@0"}, audio(0, 11, 0)}));
  EXPECT_EQ(r.state, Segmenter::State::Speech);
}

TEST(Segmenter, SilenceBeyondTheHangoverIsNotSentButDoesNotCloseEarly) {
  // With a long silence_end, frames after 200 ms of silence are dropped and the segment stays open.
  std::deque<float> script{S, S, S, S};
  script.insert(script.end(), 12, N);
  script.insert(script.end(), {S});
  const auto r = run(script, 1000);
  // Silent frames 10 to 15 are missing, yet frame 16 keeps its true time, 16 * 32 = 512: dropped
  // frames still advance the clock.
  EXPECT_EQ(r.events, cat({{"start@0"}, audio(0, 4, 0), audio(4, 6, 128), audio(16, 1, 512)}));
}

TEST(Segmenter, TimesFollowTheSampleCountAcrossSegments) {
  std::deque<float> script{S, S, S, S};
  script.insert(script.end(), 10, N);  // closes at frame 13
  script.insert(script.end(), 2, N);   // frames 14, 15 go to the pre-roll
  script.insert(script.end(), {S, S, S, S});
  const auto r = run(script);
  // The second segment starts at frame 14, 14 * 32 = 448. Frames 10 to 13, dropped while the first
  // segment was still open, do not enter its pre-roll.
  EXPECT_EQ(r.events, cat({{"start@0"}, audio(0, 4, 0), audio(4, 6, 128), {"end@0-128"}, {"start@448"},
                           audio(14, 6, 448)}));
}

TEST(Segmenter, ChunkSizeDoesNotMatter) {
  std::deque<float> script(5, N);
  script.insert(script.end(), 6, S);
  script.insert(script.end(), 11, N);
  const auto whole = run(script).events;

  Segmenter seg(std::make_unique<ScriptedVad>(script), 16000, 300);
  const auto samples = frames(0, script.size());
  std::vector<SegmentEvent> events;
  // 137 does not divide 512, so frames straddle pushes and the segmenter must keep the remainder
  // between calls. The last push holds just 30 samples.
  for (std::size_t at = 0; at < samples.size(); at += 137) {
    const auto got = seg.push(std::span<const float>(samples).subspan(at, std::min<std::size_t>(137, samples.size() - at)));
    events.insert(events.end(), got.begin(), got.end());
  }
  EXPECT_EQ(describe(events), whole);
}

TEST(Segmenter, FlushPadsThePendingFrameAndClosesTheSegment) {
  // The segmenter owns the detector; the raw pointer serves to read frames_seen and is valid only
  // while seg lives.
  auto* vad = new ScriptedVad({S, S, S, S, S});
  Segmenter seg(std::unique_ptr<Vad>(vad), 16000, 300);
  auto samples = frames(0, 4);
  samples.insert(samples.end(), 100, 7.0f);
  EXPECT_EQ(describe(seg.push(samples)), cat({{"start@0"}, audio(0, 4, 0)}));

  const auto events = seg.flush();
  ASSERT_EQ(events.size(), 2u);
  const auto& last = std::get<segment::Audio>(events[0]);
  EXPECT_EQ(last.t_ms, 128u);
  ASSERT_EQ(last.samples.size(), 512u);
  EXPECT_EQ(last.samples[99], 7.0f);
  EXPECT_EQ(last.samples[100], 0.0f);
  EXPECT_EQ(last.samples[511], 0.0f);
  // The padded frame counts in full: it is the fifth speech frame, so the end is 5 * 32 = 160 ms,
  // although only 100 of its samples were real.
  EXPECT_EQ(std::get<segment::SpeechEnd>(events[1]), (segment::SpeechEnd{0, 160}));
  EXPECT_EQ(seg.state(), Segmenter::State::Idle);
  EXPECT_EQ(vad->frames_seen.size(), 5u);
  EXPECT_TRUE(seg.flush().empty());
}

TEST(Segmenter, FlushInTrailingEndsAtTheLastSpeech) {
  Segmenter seg(std::make_unique<ScriptedVad>(std::deque<float>{S, S, S, S, N, N}), 16000, 300);
  seg.push(frames(0, 6));
  const auto events = describe(seg.flush());
  // Push already returned the two silent frames, so flush adds just the end, placed after the last
  // speech frame at 128 ms rather than at 192 ms.
  EXPECT_EQ(events, (std::vector<std::string>{"end@0-128"}));
}

TEST(Segmenter, FlushWhenIdleAndEmptyGivesNothing) {
  Segmenter seg(std::make_unique<ScriptedVad>(std::deque<float>{N, N}), 16000, 300);
  EXPECT_TRUE(seg.push(frames(0, 2)).empty());
  EXPECT_TRUE(seg.flush().empty());
}

TEST(SegmenterDeathTest, RefusesOtherRates) {
  EXPECT_DEATH(Segmenter(std::make_unique<EnergyVad>(), 48000, 300), "segmenter expects 16 kHz input");
}

// The segments Silero finds in a fixture fed as a capture thread would (10 ms chunks).
std::vector<segment::SpeechEnd> segments_of(const std::string& name, std::vector<segment::SpeechStart>& starts) {
  const auto wav = orvek::testing::read_wav(name);
  auto vad = create_vad();
  EXPECT_EQ(vad->name(), "silero");
  Segmenter seg(std::move(vad), 16000, 300);
  // One resampler serves the whole recording, because it carries filter history and read position
  // from chunk to chunk.
  Resampler resampler;
  std::vector<segment::SpeechEnd> ends;
  auto take = [&](const std::vector<SegmentEvent>& events) {
    for (const auto& e : events) {
      if (const auto* s = std::get_if<segment::SpeechStart>(&e)) starts.push_back(*s);
      if (const auto* end = std::get_if<segment::SpeechEnd>(&e)) ends.push_back(*end);
    }
  };
  const std::size_t chunk_frames = wav.sample_rate / 100;
  for (std::size_t at = 0; at < wav.frames(); at += chunk_frames) {
    const std::size_t n = std::min(chunk_frames, wav.frames() - at);
    AudioChunk chunk;
    chunk.samples.assign(wav.samples.begin() + static_cast<std::ptrdiff_t>(at * wav.channels),
                         wav.samples.begin() + static_cast<std::ptrdiff_t>((at + n) * wav.channels));
    chunk.sample_rate = wav.sample_rate;
    chunk.channels = wav.channels;
    take(seg.push(to_mono_16k(resampler, chunk)));
  }
  // Closes a segment still open when the recording ends; without it, starts could outnumber ends.
  take(seg.flush());
  return ends;
}

TEST(SegmenterOnSpeech, OneSegmentPerPhrase) {
  for (const std::string name : {"speech_16k_mono.wav", "speech_48k_stereo.wav"}) {
    std::vector<segment::SpeechStart> starts;
    const auto ends = segments_of(name, starts);
    const auto phrases = orvek::testing::read_phrases(name);
    ASSERT_FALSE(phrases.empty());
    ASSERT_EQ(ends.size(), phrases.size()) << name;
    ASSERT_EQ(starts.size(), phrases.size()) << name;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      EXPECT_EQ(starts[i].start_ms, ends[i].start_ms);
      // The start is strictly earlier than the phrase because the pre-roll reaches back before the
      // first confirmed speech.
      EXPECT_LT(starts[i].start_ms, phrases[i].start_ms) << name << " phrase " << i;
      // Signed values keep an end that comes too early as a small negative difference, where
      // unsigned subtraction would wrap to a huge one.
      const auto diff = static_cast<std::int64_t>(ends[i].end_ms) - static_cast<std::int64_t>(phrases[i].end_ms);
      EXPECT_LE(std::abs(diff), 150) << name << " phrase " << i << ": ended at " << ends[i].end_ms << ", speech ends at "
                                     << phrases[i].end_ms;
    }
  }
}

}  // namespace
}  // namespace livecore
