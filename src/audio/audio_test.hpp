#pragma once
// The sound test: plays the built-in chime on the default output while a loopback capture of its own records
// the loudest sample, then reports the level to the pages ("audio_test") and to analytics
// ("sound_test_result"). At most one test runs at a time, and never while a meeting session runs.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "livecore/audio.hpp"
#include "livecore/clock.hpp"
#include "livecore/error.hpp"
#include "src/platform/audio_backend.hpp"
#include "src/platform/event_broadcast.hpp"
#include "src/telemetry/telemetry.hpp"

namespace orvek::audio {

inline constexpr std::string_view kAudioTestLogTarget = "orvek_desktop_lib::audio::audio_test";

// The payload of the page event "audio_test".
struct AudioTestReport {
  std::string phase;  // "done" or "error"
  bool captured = false;
  double peak_dbfs = -120.0;
  bool ok = false;
  double level_db = -120.0;
  std::optional<std::string> message;

  // {"phase","captured","peakDbfs","ok","levelDb"} in this order, then "message" only when present.
  [[nodiscard]] std::string serialize() const;
};

// What the sound test needs of the application.
struct AudioTestApp {
  std::shared_ptr<platform::AudioBackend> backend;
  std::shared_ptr<platform::EventBroadcaster> events;
  // Whether a meeting session runs; the command does not start a test then.
  std::function<bool()> session_running;
  // The analytics handle the result is recorded with, when there is one: the process-wide copy.
  std::function<std::shared_ptr<telemetry::Telemetry>()> telemetry = telemetry::global_telemetry;
  std::shared_ptr<livecore::Clock> clock = livecore::system_clock();
};

// The command "audio_test_start": refuses while a session runs, then `start_audio_test`.
livecore::Result<bool> audio_test_start(const AudioTestApp& app);
// The command "audio_test_stop": asks a running test to end; it reports what it measured so far.
void audio_test_stop();

// Starts the test on the thread "orvek-audio-test"; true once started.
livecore::Result<bool> start_audio_test(const AudioTestApp& app);
// Whether a test runs (set from its start until its final report has been emitted). A session does not
// start while this holds.
bool audio_test_running();

// The measurement on the calling thread; emits the "done" report itself.
livecore::Result<void> run_audio_test(const AudioTestApp& app);
// Records the analytics event and broadcasts the report.
void emit_audio_test(const AudioTestApp& app, const AudioTestReport& report);

// The level of a peak sample in dB full scale: 20 log10(peak), or -120 when the peak is not above 0.
double peak_level_db(float peak);

// The loopback sink of the test: keeps the largest absolute sample value seen.
class PeakProbe final : public livecore::AudioSink {
 public:
  struct Peak {
    std::mutex mu;
    float value = 0.0f;
  };
  explicit PeakProbe(std::shared_ptr<Peak> peak) : peak_(std::move(peak)) {}
  void push(livecore::AudioChunk chunk) override;

 private:
  std::shared_ptr<Peak> peak_;
};

// The built-in chime as WAV bytes, and a WAV reader that gives mono samples in [-1, 1) with the rate.
std::span<const std::byte> test_tone_wav();
struct MonoSound {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};
livecore::Result<MonoSound> decode_wav(std::span<const std::byte> bytes);

// Fills interleaved frames with the tone, stepping through it at tone rate / device rate (nearest lower
// sample, the same value on every channel, silence after its end). `position` carries over between calls.
void fill_tone_frames(std::span<float> out, const std::vector<float>& tone, std::uint16_t channels, double step,
                      double& position);

}  // namespace orvek::audio
