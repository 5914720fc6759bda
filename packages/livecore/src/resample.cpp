#include "livecore/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace livecore {

void Resampler::design(std::uint32_t src, std::uint32_t dst) {
  src_ = src;
  dst_ = dst;
  history_.clear();
  position_ = 0.0;
  taps_.fill(0.0f);
  constexpr int kCentre = static_cast<int>(kTaps / 2);
  if (dst >= src) {
    taps_[kCentre] = 1.0f;  // a pure delay of 15 samples: nothing to remove when the rate does not drop
    return;
  }
  // Windowed-sinc low-pass at 0.45 of the new Nyquist band, normalised to unit gain at DC.
  const float fc = (static_cast<float>(dst) / static_cast<float>(src)) * 0.45f;
  const double pi = std::numbers::pi;
  float sum = 0.0f;
  for (std::size_t i = 0; i < kTaps; ++i) {
    const int t = static_cast<int>(i) - kCentre;
    const double h = t == 0 ? 2.0 * fc : std::sin(2.0 * pi * fc * t) / (pi * t);
    const double w = 0.54 - 0.46 * std::cos(2.0 * pi * static_cast<double>(i) / static_cast<double>(kTaps - 1));
    taps_[i] = static_cast<float>(w * h);
    sum += taps_[i];
  }
  for (float& tap : taps_) tap /= sum;
}

std::vector<float> Resampler::process(std::span<const float> input, std::uint32_t src, std::uint32_t dst) {
  std::vector<float> out;
  if (input.empty() || src == 0 || dst == 0) return out;
  if (src != src_ || dst != dst_) design(src, dst);
  if (src == dst) {
    out.assign(input.begin(), input.end());
    return out;
  }

  const std::size_t n = input.size();
  if (history_.size() < kHistory) history_.assign(kHistory, 0.0f);
  work_.resize(kHistory + n);
  std::copy(history_.begin(), history_.end(), work_.begin());
  std::copy(input.begin(), input.end(), work_.begin() + kHistory);

  filtered_.resize(n);
  const float* x = work_.data();
  for (std::size_t i = 0; i < n; ++i) {
    float acc = 0.0f;
    for (std::size_t k = 0; k < kTaps; ++k) acc += x[i + k] * taps_[k];
    filtered_[i] = acc;
  }
  std::copy(work_.end() - kHistory, work_.end(), history_.begin());

  const double step = static_cast<double>(src) / static_cast<double>(dst);
  const double limit = static_cast<double>(n);
  out.reserve(static_cast<std::size_t>(limit / step) + 2);
  double p = position_;
  while (p < limit) {
    const auto j = static_cast<std::size_t>(std::floor(p));
    const float a = filtered_[j];
    const float b = filtered_[std::min(j + 1, n - 1)];
    out.push_back(a + (b - a) * static_cast<float>(p - static_cast<double>(j)));
    p += step;
  }
  position_ = p - limit;
  return out;
}

}  // namespace livecore
