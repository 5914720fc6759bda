#include "livecore/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace livecore {
namespace {

using Floats8 = float __attribute__((vector_size(32)));

// Built for AVX2 and for the baseline, chosen when the program loads. ThreadSanitizer cannot run the resolver
// that chooses (it runs before the sanitizer's runtime is set up, and the program crashes at load), so a
// ThreadSanitizer build keeps the baseline only.
#if defined(__SANITIZE_THREAD__)
#define ORVEK_FIR_CLONES
#else
#define ORVEK_FIR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// y[i] = sum over k of x[i + k] * taps[k], added in order of k in single precision. Eight outputs are worked
// on at once in registers; each one still sees its products added in the same order.
ORVEK_FIR_CLONES void fir(const float* x, std::size_t n, const float* taps, std::size_t count, float* y) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Floats8 acc{};
    for (std::size_t k = 0; k < count; ++k) {
      Floats8 v;
      std::memcpy(&v, x + i + k, sizeof v);
      acc += v * taps[k];
    }
    std::memcpy(y + i, &acc, sizeof acc);
  }
  for (; i < n; ++i) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < count; ++k) sum += x[i + k] * taps[k];
    y[i] = sum;
  }
}

// The same filter evaluated only at x[0], x[step], x[2 * step], ... (`count` outputs): when the rate falls by a
// whole factor, those are the only places the interpolation reads, and it reads them unchanged. Each output
// adds its products in order of k like fir() above, so it is the very value fir() gives at that place. The
// input (`len` samples) is first split into its `step` phases (phase r holds x[r], x[r + step], ...), after
// which eight outputs take one contiguous load per tap; `phases` has room for `step` rows of `stride`.
ORVEK_FIR_CLONES void fir_every(const float* x, std::size_t len, std::size_t step, std::size_t count,
                                const float* taps, std::size_t ntaps, float* phases, std::size_t stride,
                                const std::size_t* offsets, float* y) {
  for (std::size_t r = 0; r < step; ++r) {
    float* row = phases + r * stride;
    for (std::size_t i = 0; i < stride; ++i) {
      const std::size_t at = r + step * i;
      row[i] = at < len ? x[at] : 0.0f;
    }
  }
  std::size_t m = 0;
  for (; m + 8 <= count; m += 8) {
    Floats8 acc{};
    for (std::size_t k = 0; k < ntaps; ++k) {
      Floats8 v;
      std::memcpy(&v, phases + offsets[k] + m, sizeof v);
      acc += v * taps[k];
    }
    std::memcpy(y + m, &acc, sizeof acc);
  }
  for (; m < count; ++m) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < ntaps; ++k) sum += x[step * m + k] * taps[k];
    y[m] = sum;
  }
}

}  // namespace

void Resampler::filter(const float* x, std::size_t n, float* y) const { fir(x, n, taps_.data(), kTaps, y); }

void Resampler::design(std::uint32_t src, std::uint32_t dst) {
  src_ = src;
  dst_ = dst;
  history_.clear();
  phase_ = 0;
  held_.reset();
  decimation_ = dst < src && src % dst == 0 ? src / dst : 0;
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

  if (decimation_ > 1) {
    // The read position stays on whole samples and the step is whole: every output is a filtered sample, so
    // only those are filtered.
    const std::size_t step = decimation_;
    const auto p = static_cast<std::size_t>(phase_ / dst);
    const std::size_t count = p < n ? (n - 1 - p) / step + 1 : 0;
    out.resize(count);
    if (count > 0) {
      const std::size_t stride = count + (kTaps - 1) / step + 1;
      phases_.resize(step * stride);
      std::array<std::size_t, kTaps> offsets{};
      for (std::size_t k = 0; k < kTaps; ++k) offsets[k] = (k % step) * stride + k / step;
      fir_every(work_.data() + p, kHistory + n - p, step, count, taps_.data(), kTaps, phases_.data(), stride,
                offsets.data(), out.data());
    }
    std::copy(work_.end() - kHistory, work_.end(), history_.begin());
    phase_ = static_cast<std::uint64_t>(p + count * step - n) * dst;
    return out;
  }

  // The filtered samples, after the one the previous call held back.
  const std::size_t lead = held_ ? 1 : 0;
  const std::size_t m = lead + n;
  filtered_.resize(m);
  if (held_) filtered_[0] = *held_;
  filter(work_.data(), n, filtered_.data() + lead);
  std::copy(work_.end() - kHistory, work_.end(), history_.begin());

  // Interpolate at every multiple of src / dst. The position is kept as a whole number of 1/dst steps, so
  // each output sits at the same place and has the same fraction however the input was cut. An output
  // between the last filtered sample and the next one waits for the next call, which brings that sample.
  out.reserve(static_cast<std::size_t>(static_cast<std::uint64_t>(m) * dst / src) + 2);
  std::uint64_t p = phase_;
  for (;;) {
    const std::uint64_t j = p / dst;
    const std::uint64_t rest = p % dst;
    if (j >= m) break;
    const float a = filtered_[j];
    if (rest == 0) {
      out.push_back(a);
    } else if (j + 1 < m) {
      const float b = filtered_[j + 1];
      out.push_back(a + (b - a) * static_cast<float>(static_cast<double>(rest) / static_cast<double>(dst)));
    } else {
      break;
    }
    p += src;
  }
  held_ = filtered_[m - 1];
  phase_ = p - static_cast<std::uint64_t>(m - 1) * dst;
  return out;
}

}  // namespace livecore
