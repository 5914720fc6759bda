#pragma once
// Cuts a 16 kHz mono stream into speech segments: 512-sample frames (32 ms) are judged by a Vad; speech is
// confirmed after 100 ms, opened with up to 288 ms of the audio before it (pre-roll), carries up to 200 ms of
// trailing silence (hangover) and closes after `silence_end_ms` of silence. Times are milliseconds on the
// segmenter's own clock: the samples it has consumed in whole frames.

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "livecore/vad.hpp"

namespace livecore {

namespace segment {

// A segment has been confirmed; its audio starts at start_ms (pre-roll included).
struct SpeechStart {
  std::uint64_t start_ms = 0;
  friend bool operator==(const SpeechStart&, const SpeechStart&) = default;
};

// One 512-sample frame of the open segment, starting at t_ms.
struct Audio {
  std::vector<float> samples;
  std::uint64_t t_ms = 0;
  friend bool operator==(const Audio&, const Audio&) = default;
};

// The segment is closed; end_ms is the end of its last speech frame (trailing silence excluded).
struct SpeechEnd {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const SpeechEnd&, const SpeechEnd&) = default;
};

}  // namespace segment

using SegmentEvent = std::variant<segment::SpeechStart, segment::Audio, segment::SpeechEnd>;

class Segmenter {
 public:
  static constexpr std::size_t kFrameSamples = 512;
  static constexpr std::uint32_t kFrameMs = 32;
  static constexpr std::uint32_t kMinSpeechMs = 100;
  static constexpr std::uint32_t kHangoverMs = 200;
  static constexpr std::uint32_t kPreRollMs = 300;
  static constexpr std::size_t kPreRollFrames = kPreRollMs / kFrameMs;  // 9
  static constexpr float kThreshold = 0.5f;

  enum class State : std::uint8_t { Idle, Speech, Trailing };

  // The rate must be 16000; anything else is a programming error and ends the process
  // ("segmenter expects 16 kHz input").
  Segmenter(std::unique_ptr<Vad> vad, std::uint32_t sample_rate, std::uint32_t silence_end_ms);

  std::vector<SegmentEvent> push(std::span<const float> samples);
  // Runs the pending samples (zero-padded to a frame) and closes an open segment.
  std::vector<SegmentEvent> flush();

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] const Vad& vad() const { return *vad_; }

 private:
  void step(std::span<const float> frame, std::vector<SegmentEvent>& out);
  std::vector<float> copy_frame(std::span<const float> frame);

  std::unique_ptr<Vad> vad_;
  std::vector<float> pending_;
  std::size_t pending_at_ = 0;  // samples of pending_ already consumed
  std::vector<std::vector<float>> candidates_;
  std::uint32_t candidate_ms_ = 0;
  std::deque<std::vector<float>> pre_roll_;
  std::vector<float> spare_;  // a frame buffer dropped from the pre-roll, kept for reuse
  std::uint64_t sample_count_ = 0;
  std::uint64_t segment_start_ = 0;
  std::uint64_t last_speech_end_ = 0;
  std::uint32_t sample_rate_;
  std::uint32_t silence_end_ms_;
  State state_ = State::Idle;
};

}  // namespace livecore
