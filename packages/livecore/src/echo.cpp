/*
 * Refuses audio on channel 1 that is probably an echo of the other channels. Those are always
 * admitted, and their loud peaks set the time and level that channel 1 is judged against, under
 * one mutex.
 */
#include "livecore/echo.hpp"

#include <cmath>

namespace livecore {

float peak_abs(std::span<const float> samples) {
  float peak = 0.0f;
  for (float s : samples) {
    const float a = std::fabs(s);
    if (a > peak) peak = a;  // false for NaN
  }
  return peak;
}

bool EchoState::admit(std::uint8_t channel, float peak, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (channel != 1) {
    if (peak >= kLoudSpeaker) {
      last_loud_speaker_ = now;
      speaker_level_ = peak;
    }
    return true;
  }
  if (!last_loud_speaker_ || now - *last_loud_speaker_ >= kEchoWindow || peak < kMicFloor) return true;
  // A running hold admits quieter peaks too, and is not extended by them.
  if (hold_until_ && now < *hold_until_) return true;
  if (peak >= kDoubleTalk && peak >= kDoubleTalkRatio * speaker_level_) {
    hold_until_ = now + kHold;  // the user talks over the other side
    return true;
  }
  return false;
}

}  // namespace livecore
