#pragma once
// Voice-activity detectors: the Silero v5 model on ONNX Runtime, and an energy detector that stands in for it
// when the runtime cannot be loaded.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "livecore/error.hpp"

namespace livecore {

namespace ort {
struct Value;
}
namespace onnx {
struct Runtime;
}

class Vad {
 public:
  virtual ~Vad() = default;
  // Probability (0 to 1) that the frame holds speech. Called on consecutive frames of one stream.
  virtual float speech_prob(std::span<const float> frame) = 0;
  // "silero" or "energy".
  [[nodiscard]] virtual std::string_view name() const = 0;
};

// Silero v5 for 16 kHz audio in 512-sample frames. Each detector keeps its own recurrent state; the model
// session is created once per process and shared. Input and state tensors lie over buffers the detector owns
// and are created once, so a call copies the frame in and runs the model, nothing more. A frame of digital
// silence (no sample further than two steps of 16-bit audio from zero, as zeros or the dither of a silent
// recording are) gives 0 without running the model and leaves the state unchanged.
class SileroVad final : public Vad {
 public:
  static constexpr std::size_t kFrameSamples = 512;
  static constexpr std::uint32_t kSampleRate = 16000;
  static constexpr std::size_t kStateSize = 2 * 1 * 128;

  // Fails when the runtime cannot be loaded or the model session cannot be made (the failure is kept for the
  // process's life), or for any frame size or rate other than 512 at 16000 Hz.
  static Result<std::unique_ptr<SileroVad>> create(std::size_t frame_samples = kFrameSamples,
                                                   std::uint32_t sample_rate = kSampleRate);

  ~SileroVad() override;
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  float speech_prob(std::span<const float> frame) override;
  [[nodiscard]] std::string_view name() const override { return "silero"; }

 private:
  SileroVad() = default;

  const onnx::Runtime* rt_ = nullptr;
  void* session_ = nullptr;  // ort::Session, shared
  std::array<float, kFrameSamples> input_{};
  std::array<float, kStateSize> state_{};
  std::array<float, kStateSize> state_out_{};
  std::int64_t sample_rate_ = kSampleRate;
  float output_ = 0.0f;
  std::array<ort::Value*, 3> inputs_{};   // input, state, sr
  std::array<ort::Value*, 2> outputs_{};  // output, stateN
};

// Speech when the frame's RMS reaches the threshold.
class EnergyVad final : public Vad {
 public:
  explicit EnergyVad(float threshold = 0.01f) : threshold_(threshold) {}
  float speech_prob(std::span<const float> frame) override;
  [[nodiscard]] std::string_view name() const override { return "energy"; }
  [[nodiscard]] float threshold() const { return threshold_; }

 private:
  float threshold_;
};

// A Silero detector, or (with the warning "silero unavailable, falling back to energy VAD") an energy detector
// with threshold 0.01 when Silero cannot be created.
std::unique_ptr<Vad> create_vad();

}  // namespace livecore
