#pragma once
// The microphone source: captures the chosen (or the default) microphone on the thread "orvek-mic", which
// owns the input stream, reopens it with a growing back-off after stream errors and gives up after repeated
// failures, telling the installed status handler. Once the session its sink feeds has ended, it opens no
// stream and waits for its stop.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "livecore/audio.hpp"
#include "livecore/clock.hpp"
#include "src/platform/audio_backend.hpp"

namespace orvek::audio {

inline constexpr std::string_view kMicLogTarget = "orvek_desktop_lib::audio::mic";

// The microphone chosen in Settings (a copy); absent means the system default.
std::optional<std::string> preferred_mic();
// Stores the chosen microphone; an empty name is stored as absent.
void set_preferred_mic(std::optional<std::string> name);

// Installs the handler told about restarts (false) and the final loss (true) of the microphone, replacing
// (and releasing) any previous one. An empty function removes it.
void set_mic_status_handler(std::function<void(bool lost)> handler);

// Converts one captured buffer of the given format to 32-bit floats. Formats other than I16, I32, U16 and F32
// give an empty sequence.
std::vector<float> convert_mic_samples(platform::SampleFormat format, std::span<const std::byte> data);

class MicSource final : public livecore::AudioSource {
 public:
  // `device`: the microphone to use by name; absent means the preferred microphone at each start.
  explicit MicSource(std::shared_ptr<platform::AudioBackend> backend, std::optional<std::string> device = std::nullopt,
                     std::shared_ptr<livecore::Clock> clock = livecore::system_clock());
  ~MicSource() override;
  MicSource(const MicSource&) = delete;
  MicSource& operator=(const MicSource&) = delete;

  livecore::Result<void> start(std::unique_ptr<livecore::AudioSink> sink) override;
  void stop() override;

  // While the thread waits out a back-off before reopening: the time (on this source's clock) it waits until.
  [[nodiscard]] std::optional<livecore::Clock::time_point> backoff_deadline() const;

  struct Queue;

 private:
  std::shared_ptr<platform::AudioBackend> backend_;
  std::optional<std::string> device_;
  std::shared_ptr<livecore::Clock> clock_;

  struct Running {
    std::shared_ptr<Queue> queue;
    std::thread thread;
  };
  std::optional<Running> running_;
  mutable std::mutex last_queue_mu_;
  std::shared_ptr<Queue> last_queue_;  // for backoff_deadline, also after the thread ended
};

}  // namespace orvek::audio
