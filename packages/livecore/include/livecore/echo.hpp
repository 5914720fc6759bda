#pragma once
// The echo gate: keeps the other side's sound that leaks from the speakers into the microphone from being sent
// a second time. One EchoState per session, shared by its pipelines: the speaker pipeline records when the
// speakers were loud, the microphone pipeline reads it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "livecore/clock.hpp"

namespace livecore {

class EchoState {
 public:
  static constexpr float kLoudSpeaker = 0.02f;  // a speaker chunk at least this loud counts as loud
  static constexpr float kMicFloor = 0.02f;     // quieter microphone chunks always pass
  static constexpr float kDoubleTalk = 0.06f;   // the microphone must reach this, and half the speaker level
  static constexpr float kDoubleTalkRatio = 0.5f;
  static constexpr Clock::duration kEchoWindow = std::chrono::milliseconds(250);
  static constexpr Clock::duration kHold = std::chrono::milliseconds(700);

  // Whether a chunk of `channel` (1 the microphone, anything else the speaker) with peak `peak` passes at
  // `now`. Speaker chunks always pass; loud ones are remembered.
  bool admit(std::uint8_t channel, float peak, Clock::time_point now);

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> last_loud_speaker_;
  std::optional<Clock::time_point> hold_until_;
  float speaker_level_ = 0.0f;
};

// The largest absolute sample; NaN samples are ignored.
float peak_abs(std::span<const float> samples);

}  // namespace livecore
