#pragma once
// The system-sound source: captures what the default output device plays (the monitor of the default sink)
// in one fixed format, 48000 Hz, one channel, 32-bit float, on the thread "orvek-wasapi-loopback". It
// re-initialises when the default output changes and retries every 500 ms after errors. Once the session its
// sink feeds has ended, it opens no capture and waits for its stop.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "livecore/audio.hpp"
#include "livecore/clock.hpp"
#include "src/platform/audio_backend.hpp"
#include "src/platform/platform_constants.hpp"

namespace orvek::audio {

using platform::kLoopbackLogTarget;

inline constexpr std::uint32_t kLoopbackSampleRate = 48000;
// How long `start` waits for the capture thread's first report.
inline constexpr std::chrono::seconds kLoopbackReadyWait{5};

class SystemAudioSource final : public livecore::AudioSource {
 public:
  explicit SystemAudioSource(std::shared_ptr<platform::AudioBackend> backend,
                             std::shared_ptr<livecore::Clock> clock = livecore::system_clock());
  ~SystemAudioSource() override;
  SystemAudioSource(const SystemAudioSource&) = delete;
  SystemAudioSource& operator=(const SystemAudioSource&) = delete;

  livecore::Result<void> start(std::unique_ptr<livecore::AudioSink> sink) override;
  void stop() override;

 private:
  std::shared_ptr<platform::AudioBackend> backend_;
  std::shared_ptr<livecore::Clock> clock_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::thread> thread_;
};

}  // namespace orvek::audio
