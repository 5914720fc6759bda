#pragma once
// Sample-rate conversion to the engine's working rate. A Resampler is stateful: its filter history, its read
// position and the last filtered sample carry over from call to call, so the output does not depend on how the
// input is cut into calls.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace livecore {

class Resampler {
 public:
  static constexpr std::size_t kTaps = 31;
  static constexpr std::size_t kHistory = kTaps - 1;

  // Resamples mono `input` from `src` Hz to `dst` Hz. An empty input or a zero rate gives an empty result and
  // leaves the state alone. Reducing the rate applies a windowed-sinc low-pass first (15 samples of delay);
  // raising it interpolates through the same delay line; equal rates return the input unchanged. An output
  // that falls between the last filtered sample of a call and the next call's first waits for that call.
  std::vector<float> process(std::span<const float> input, std::uint32_t src, std::uint32_t dst);

  // The filter designed for the current rate pair (all zero before the first call).
  [[nodiscard]] const std::array<float, kTaps>& taps() const { return taps_; }

 private:
  void design(std::uint32_t src, std::uint32_t dst);
  void filter(const float* x, std::size_t n, float* y) const;

  std::array<float, kTaps> taps_{};
  std::vector<float> history_;  // the last kHistory input samples of the previous call
  // The read position in units of 1/dst filtered samples, counted from the held sample when there is one, else
  // from the next call's first: whole numbers, so no rounding builds up from call to call.
  std::uint64_t phase_ = 0;
  std::optional<float> held_;  // the previous call's last filtered sample, still needed for interpolation
  std::uint32_t src_ = 0;
  std::uint32_t dst_ = 0;
  std::uint32_t decimation_ = 0;  // src / dst when the rate falls by a whole factor, else 0
  std::vector<float> work_;       // history followed by the input, reused between calls
  std::vector<float> filtered_;
  std::vector<float> phases_;     // the input split into its phases, for a whole-factor fall
};

}  // namespace livecore
