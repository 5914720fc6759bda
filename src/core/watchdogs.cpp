/*
 * Decides from timed level samples when a meeting needs an alarm or has gone silent. Each feed
 * compares the sample with its thresholds, updates the counts and reports a condition once, until
 * something rearms it. Calls for one record must not overlap, since nothing here locks.
 */
#include "src/core/watchdogs.hpp"

#include <algorithm>

#include "src/platform/platform_constants.hpp"

namespace orvek::app {

std::string_view alarm_code(WatchdogAlarm alarm) {
  return alarm == WatchdogAlarm::SttStalled ? "stt_stalled" : "mic_silent";
}

std::string_view alarm_message(WatchdogAlarm alarm) {
  if (alarm == WatchdogAlarm::SttStalled) return "Sound is coming in but no text has come back for 20 seconds.";
  return platform::kMicSilentMessage;
}

void StallWatchdog::reset(Instant now) {
  call_start = now;
  last_level_at = {now, now};
  sound_without_text = {Duration::zero(), Duration::zero()};
  stall_reported = {false, false};
  mic_heard = false;
  mic_silent_reported = false;
}

// The sound counted so far is kept: 15 seconds without text before a pause need only 5 more after
// it.
void StallWatchdog::restart(Instant now) {
  call_start = now;
  last_level_at = {now, now};
}

void StallWatchdog::on_text(std::size_t channel) {
  if (channel > 1) return;
  sound_without_text[channel] = Duration::zero();
  stall_reported[channel] = false;
}

std::optional<WatchdogAlarm> StallWatchdog::feed(std::size_t channel, float level, Instant now) {
  if (channel > 1) return std::nullopt;
  Duration dt = now > last_level_at[channel] ? now - last_level_at[channel] : Duration::zero();
  // The cap keeps a gap in the reports from counting as sound: a loud sample after 8 seconds adds
  // 1 second.
  dt = std::min<Duration>(dt, kMaxSampleGap);
  last_level_at[channel] = now;

  if (channel == kMicIndex) {
    if (level > kMicSilenceFloor) {
      mic_heard = true;
    } else if (!mic_heard && !mic_silent_reported && now - call_start >= kMicSilentAfter) {
      mic_silent_reported = true;
      return WatchdogAlarm::MicSilent;
    }
  }
  // Quiet samples add nothing but do not clear the count, so the 20 seconds may be spread over
  // several stretches of speech; on_text clears them.
  if (level >= kStallSoundLevel) sound_without_text[channel] += dt;
  if (sound_without_text[channel] >= kStallAfter && !stall_reported[channel]) {
    stall_reported[channel] = true;
    return WatchdogAlarm::SttStalled;
  }
  return std::nullopt;
}

void SilenceWatch::reset(Instant now) {
  // Unlike restart, this also puts back the default limit.
  limit = kSilenceLimit;
  last_sound = now;
  fired = false;
}

void SilenceWatch::restart(Instant now) {
  last_sound = now;
  fired = false;
}

bool SilenceWatch::feed(float level, Instant now) {
  if (level >= kSilenceResetLevel) {
    last_sound = now;
    fired = false;
    return false;
  }
  if (fired) return false;
  if (now - last_sound >= limit) {
    fired = true;
    return true;
  }
  return false;
}

}  // namespace orvek::app
