#pragma once
// The two watches of a running meeting, fed by the engine's level reports while connected and not paused:
// `StallWatchdog` (sound but no text; a microphone silent since the call began) and `SilenceWatch` (no sound
// on either channel for five minutes). Plain records with pure operations; the caller supplies the time. A
// pause feeds neither; the resume that ends it restarts both counts, so the paused time counts towards no alarm.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "livecore/clock.hpp"

namespace orvek::app {

using Instant = livecore::Clock::time_point;
using Duration = livecore::Clock::duration;

// Channel indexes: the engine's numbers.
inline constexpr std::size_t kSpeakerIndex = 0;
inline constexpr std::size_t kMicIndex = 1;

// Peak levels (0 to 1).
inline constexpr float kStallSoundLevel = 0.05f;
inline constexpr float kMicSilenceFloor = 0.0001f;
inline constexpr float kSilenceResetLevel = 0.02f;
inline constexpr std::chrono::seconds kStallAfter{20};
inline constexpr std::chrono::seconds kMicSilentAfter{60};
inline constexpr std::chrono::seconds kSilenceLimit{300};
inline constexpr std::chrono::seconds kMaxSampleGap{1};

enum class WatchdogAlarm { SttStalled, MicSilent };

std::string_view alarm_code(WatchdogAlarm alarm);
std::string_view alarm_message(WatchdogAlarm alarm);

struct StallWatchdog {
  Instant call_start{};  // where the microphone's silence count starts: the session's start, or the latest resume
  std::array<Instant, 2> last_level_at{};
  std::array<Duration, 2> sound_without_text{};
  std::array<bool, 2> stall_reported{};
  bool mic_heard = false;
  bool mic_silent_reported = false;

  explicit StallWatchdog(Instant now = {}) { reset(now); }
  void reset(Instant now);
  // After a pause: the microphone's silence count and both channels' sample gaps start at `now`; what the session
  // has already heard, counted and reported stays.
  void restart(Instant now);
  // A transcript of the channel (engine index) came in.
  void on_text(std::size_t channel);
  // A level sample of the channel (engine index); an alarm or none.
  std::optional<WatchdogAlarm> feed(std::size_t channel, float level, Instant now);
};

struct SilenceWatch {
  Duration limit = kSilenceLimit;
  Instant last_sound{};
  bool fired = false;

  explicit SilenceWatch(Instant now = {}) { reset(now); }
  void reset(Instant now);
  // Whether this sample makes the watch fire.
  bool feed(float level, Instant now);
  // The watch counts from `now`, as after a loud sample.
  void restart(Instant now);
};

}  // namespace orvek::app
