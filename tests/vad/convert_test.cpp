#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "livecore/audio_convert.hpp"
#include "livecore/resample.hpp"

namespace livecore {
namespace {

TEST(ToMono, MixesOrPicksChannels) {
  struct Case {
    const char* what;
    std::vector<float> in;
    std::uint16_t channels;
    ChannelMode mode;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {"mono unchanged", {0.1f, -0.2f, 0.3f}, 1, ChannelMode::automatic(), {0.1f, -0.2f, 0.3f}},
      {"zero channels unchanged", {0.1f, 0.2f}, 0, ChannelMode::average(), {0.1f, 0.2f}},
      {"stereo averaged", {1.0f, 0.0f, 1.0f, 0.0f}, 2, ChannelMode::automatic(), {0.5f, 0.5f}},
      {"six channels take channel 0", {0.9f, 1, 1, 1, 1, 1, -0.4f, 1, 1, 1, 1, 1}, 6, ChannelMode::automatic(),
       {0.9f, -0.4f}},
      {"average of all", {0.3f, 0.6f, 0.9f}, 3, ChannelMode::average(), {0.6f}},
      {"pick a channel", {0.1f, 0.2f, 0.3f, 0.4f}, 2, ChannelMode::pick(1), {0.2f, 0.4f}},
      {"pick beyond the count takes 0", {0.1f, 0.2f, 0.3f, 0.4f}, 2, ChannelMode::pick(5), {0.1f, 0.3f}},
      {"incomplete last frame ignored", {1, 1, 0, 0, 1, 0, 0.7f}, 2, ChannelMode::automatic(), {1.0f, 0.0f, 0.5f}},
  };
  for (const auto& c : cases) {
    const auto got = to_mono(c.in, c.channels, c.mode);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << c.what << " at " << i;
  }
}

TEST(Pcm16, ClampsScalesAndTruncates) {
  const std::vector<float> in = {1.5f, -1.0f, 0.5f, NAN, 0.99999f, -0.5f, -2.0f, 0.0f};
  const std::vector<std::int16_t> want = {32767, -32767, 16383, 0, 32766, -16383, -32767, 0};
  const std::string bytes = f32_to_pcm16le(in);
  ASSERT_EQ(bytes.size(), want.size() * 2);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
    EXPECT_EQ(static_cast<std::int16_t>(lo | hi << 8), want[i]) << "sample " << i;
  }
}

// One second of a sine in every channel layout and rate, fed as 10 ms chunks the way a capture thread does.
struct Layout {
  std::uint32_t rate;
  std::uint16_t channels;
};

class ConvertTable : public ::testing::TestWithParam<Layout> {};

// Interleaved frames whose mono mix (under Auto) is `mono`: stereo splits it unevenly between the two sides,
// more channels carry it in channel 0 and a loud other tone elsewhere.
std::vector<float> layout_frames(const std::vector<float>& mono, std::uint16_t channels, std::uint32_t rate) {
  std::vector<float> out;
  out.reserve(mono.size() * channels);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    if (channels == 1) {
      out.push_back(mono[i]);
    } else if (channels == 2) {
      out.push_back(mono[i] * 1.4f);
      out.push_back(mono[i] * 0.6f);
    } else {
      out.push_back(mono[i]);
      const float other = 0.8f * static_cast<float>(std::sin(2 * std::numbers::pi * 3100.0 * i / rate));
      for (std::uint16_t c = 1; c < channels; ++c) out.push_back(other);
    }
  }
  return out;
}

// Feeds `mono` (in the layout) through to_mono_16k in 10 ms chunks; checks each chunk's output count.
std::vector<float> convert_in_chunks(const std::vector<float>& mono, Layout l) {
  const auto frames = layout_frames(mono, l.channels, l.rate);
  Resampler resampler;
  std::vector<float> out;
  const std::size_t chunk_frames = l.rate / 100;
  double expected_total = 0;
  for (std::size_t at = 0; at < mono.size(); at += chunk_frames) {
    const std::size_t n = std::min(chunk_frames, mono.size() - at);
    AudioChunk chunk;
    chunk.samples.assign(frames.begin() + static_cast<std::ptrdiff_t>(at * l.channels),
                         frames.begin() + static_cast<std::ptrdiff_t>((at + n) * l.channels));
    chunk.sample_rate = l.rate;
    chunk.channels = l.channels;
    chunk.t_ms = at * 1000 / l.rate;
    const auto got = to_mono_16k(resampler, chunk);
    const double per_chunk = static_cast<double>(n) * 16000.0 / l.rate;
    EXPECT_LE(std::abs(static_cast<double>(got.size()) - per_chunk), 1.0) << "chunk at frame " << at;
    expected_total += per_chunk;
    out.insert(out.end(), got.begin(), got.end());
  }
  EXPECT_LE(std::abs(static_cast<double>(out.size()) - expected_total), 1.0);
  return out;
}

TEST_P(ConvertTable, SineKeepsFrequencyAndLevel) {
  const Layout l = GetParam();
  constexpr double kFreq = 1000.0;
  constexpr double kAmp = 0.5;
  std::vector<float> mono(l.rate);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    mono[i] = static_cast<float>(kAmp * std::sin(2 * std::numbers::pi * kFreq * i / l.rate));
  }
  const auto out = convert_in_chunks(mono, l);
  ASSERT_NEAR(static_cast<double>(out.size()), 16000.0, 1.0);

  // Steady part only: skip the filter's start from silence.
  const std::size_t from = 200;
  const std::size_t to = out.size() - 200;
  // Frequency from interpolated rising zero crossings.
  std::vector<double> rises;
  for (std::size_t i = from; i + 1 < to; ++i) {
    if (out[i] < 0.0f && out[i + 1] >= 0.0f) rises.push_back(i + out[i] / (out[i] - out[i + 1]));
  }
  ASSERT_GT(rises.size(), 100u);
  const double freq = (rises.size() - 1) * 16000.0 / (rises.back() - rises.front());
  EXPECT_NEAR(freq, kFreq, kFreq * 0.001) << l.rate << " Hz x" << l.channels;
  // Level: RMS over whole periods.
  const auto first = static_cast<std::size_t>(std::ceil(rises.front()));
  const auto last = static_cast<std::size_t>(std::floor(rises.back()));
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) sum += static_cast<double>(out[i]) * out[i];
  const double rms = std::sqrt(sum / static_cast<double>(last - first));
  const double db = 20 * std::log10(rms / (kAmp / std::numbers::sqrt2));
  EXPECT_NEAR(db, 0.0, 0.5) << l.rate << " Hz x" << l.channels;
}

TEST_P(ConvertTable, ClickLandsAtItsTimePlusTheFilterDelay) {
  const Layout l = GetParam();
  std::vector<float> mono(l.rate / 4, 0.0f);
  const std::size_t click = l.rate / 10;  // 100 ms in
  mono[click] = 0.9f;
  mono[click + 1] = 0.9f;
  const auto out = convert_in_chunks(mono, l);
  const auto peak = static_cast<std::size_t>(std::max_element(out.begin(), out.end(),
                                                              [](float a, float b) { return std::abs(a) < std::abs(b); }) -
                                             out.begin());
  // The low-pass and the interpolation both work 15 input samples late; equal rates pass straight through.
  const double delay = l.rate == 16000 ? 0.0 : 15.0;
  const double want = (static_cast<double>(click) + 0.5 + delay) * 16000.0 / l.rate;
  EXPECT_LE(std::abs(static_cast<double>(peak) - want), 1.5) << l.rate << " Hz x" << l.channels;
}

INSTANTIATE_TEST_SUITE_P(RatesAndChannels, ConvertTable,
                         ::testing::Values(Layout{8000, 1}, Layout{8000, 2}, Layout{8000, 6}, Layout{16000, 1},
                                           Layout{16000, 2}, Layout{16000, 6}, Layout{44100, 1}, Layout{44100, 2},
                                           Layout{44100, 6}, Layout{48000, 1}, Layout{48000, 2}, Layout{48000, 6},
                                           Layout{96000, 1}, Layout{96000, 2}, Layout{96000, 6}),
                         [](const auto& info) {
                           return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch";
                         });

TEST(Resampler, SixteenKilohertzMonoPassesUnchanged) {
  Resampler r;
  AudioChunk chunk{{0.25f, -1.5f, NAN, 0.0f}, 0, 16000, 1, false};
  const auto out = to_mono_16k(r, chunk);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], -1.5f);
  EXPECT_TRUE(std::isnan(out[2]));
}

TEST(Resampler, ConstantSettlesAfterTheHistoryFills) {
  Resampler r;
  const std::vector<float> half(480, 0.5f);
  std::size_t total = 0;
  for (int call = 0; call < 10; ++call) {
    const auto out = r.process(half, 48000, 16000);
    if (call == 0) {
      EXPECT_LT(out.front(), 0.1f);  // built from the zeroed history
      for (std::size_t i = 10; i < out.size(); ++i) EXPECT_NEAR(out[i], 0.5f, 1e-5f) << i;
    } else {
      for (float s : out) EXPECT_NEAR(s, 0.5f, 1e-5f);
    }
    total += out.size();
  }
  EXPECT_EQ(total, 1600u);
}

TEST(Resampler, RateChangeRedesignsAndRestarts) {
  Resampler r;
  const std::vector<float> half(480, 0.5f);
  r.process(half, 48000, 16000);
  const auto taps48 = r.taps();
  const auto out = r.process(std::vector<float>(441, 0.5f), 44100, 16000);
  EXPECT_NE(r.taps(), taps48);
  ASSERT_FALSE(out.empty());
  EXPECT_LT(out.front(), 0.1f);  // history restarted from zeros
  // Empty input and zero rates give nothing and leave the state alone.
  EXPECT_TRUE(r.process({}, 44100, 16000).empty());
  EXPECT_TRUE(r.process(half, 0, 16000).empty());
  EXPECT_TRUE(r.process(half, 44100, 0).empty());
  for (float s : r.process(std::vector<float>(441, 0.5f), 44100, 16000)) EXPECT_NEAR(s, 0.5f, 1e-5f);
}

TEST(Resampler, UpsamplingHasNoLowPass) {
  Resampler r;
  r.process(std::vector<float>(80, 0.0f), 8000, 16000);
  const auto& taps = r.taps();
  for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_EQ(taps[i], i == 15 ? 1.0f : 0.0f);
}

TEST(Resampler, DownsamplingTapsSumToOne) {
  Resampler r;
  r.process(std::vector<float>(480, 0.0f), 48000, 16000);
  float sum = 0;
  for (float t : r.taps()) sum += t;
  EXPECT_NEAR(sum, 1.0f, 1e-6f);
  EXPECT_EQ(r.taps()[0], r.taps()[30]);  // symmetric
}

// The reducing filter is the 31-tap Hamming-windowed sinc at 0.45 of the new Nyquist band, normalised to a
// sum of one, tap for tap.
TEST(Resampler, DownsamplingTapsFollowTheWindowedSinc) {
  for (const std::uint32_t src : {48000u, 44100u, 96000u}) {
    Resampler r;
    r.process(std::vector<float>(src / 100, 0.0f), src, 16000);
    const float fc = (16000.0f / static_cast<float>(src)) * 0.45f;
    std::vector<double> want(31);
    double sum = 0;
    for (int i = 0; i < 31; ++i) {
      const int t = i - 15;
      const double h = t == 0 ? 2.0 * fc : std::sin(2 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
      want[static_cast<std::size_t>(i)] = (0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / 30.0)) * h;
      sum += want[static_cast<std::size_t>(i)];
    }
    for (std::size_t i = 0; i < 31; ++i) EXPECT_NEAR(r.taps()[i], want[i] / sum, 1e-6) << src << " Hz, tap " << i;
  }
}

// A 10 kHz tone lies above the new Nyquist frequency: the low-pass keeps its alias (at 6 kHz) more than 50 dB
// down, while a 1 kHz tone passes at full level.
TEST(Resampler, ToneAboveTheNewNyquistIsSuppressed) {
  auto gain_db = [](double freq, std::uint32_t src) {
    Resampler r;
    std::vector<float> out;
    const std::size_t chunk = src / 100;
    for (std::size_t at = 0; at < src; at += chunk) {
      std::vector<float> in(chunk);
      for (std::size_t i = 0; i < chunk; ++i) {
        in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(at + i) / src));
      }
      const auto got = r.process(in, src, 16000);
      out.insert(out.end(), got.begin(), got.end());
    }
    double sum = 0;
    for (std::size_t i = 1600; i < out.size(); ++i) sum += static_cast<double>(out[i]) * out[i];
    const double rms = std::sqrt(sum / static_cast<double>(out.size() - 1600));
    return 20 * std::log10(rms / (0.5 / std::numbers::sqrt2));
  };
  for (const std::uint32_t src : {48000u, 44100u}) {
    EXPECT_LT(gain_db(10000.0, src), -50.0) << src << " Hz";
    EXPECT_NEAR(gain_db(1000.0, src), 0.0, 0.5) << src << " Hz";
  }
}

// A capture source delivers whatever chunk sizes its sound server hands over. The 16 kHz signal must not depend
// on them: one second of stereo at every rate a source can be opened at, cut at random places, gives sample for
// sample what the same second gives in one piece.
TEST(Resampler, OutputDoesNotDependOnHowTheInputIsCut) {
  std::mt19937 rng(1103);
  for (const std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 88200u, 96000u,
                                   176400u, 192000u}) {
    SCOPED_TRACE(rate);
    std::vector<float> frames(2 * static_cast<std::size_t>(rate));
    std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
    for (std::size_t i = 0; i < frames.size(); i += 2) {
      const auto tone = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 997.0 * static_cast<double>(i / 2) / rate));
      frames[i] = tone + noise(rng);
      frames[i + 1] = tone - noise(rng);
    }
    auto convert = [&](Resampler& r, std::size_t from, std::size_t count) {
      AudioChunk chunk;
      chunk.samples.assign(frames.begin() + static_cast<std::ptrdiff_t>(2 * from),
                           frames.begin() + static_cast<std::ptrdiff_t>(2 * (from + count)));
      chunk.sample_rate = rate;
      chunk.channels = 2;
      return to_mono_16k(r, chunk);
    };
    Resampler whole_resampler;
    const std::vector<float> whole = convert(whole_resampler, 0, rate);

    for (int round = 0; round < 4; ++round) {
      // Round 0 cuts into single frames and pairs; later rounds into anything up to 50 ms.
      std::uniform_int_distribution<std::size_t> size(1, round == 0 ? 2 : rate / 20);
      Resampler r;
      std::vector<float> cut;
      for (std::size_t at = 0; at < rate;) {
        const std::size_t n = std::min<std::size_t>(size(rng), rate - at);
        const auto got = convert(r, at, n);
        cut.insert(cut.end(), got.begin(), got.end());
        at += n;
      }
      ASSERT_EQ(cut.size(), whole.size()) << "round " << round;
      const auto diff = std::mismatch(cut.begin(), cut.end(), whole.begin());
      EXPECT_EQ(diff.first, cut.end()) << "round " << round << ": first difference at output "
                                       << (diff.first - cut.begin()) << " (" << *diff.first << " instead of "
                                       << *diff.second << ")";
    }
  }
}

// A rate that falls by a whole factor filters only where the interpolation reads; the outputs must still be
// the general algorithm's, sample for sample, whatever the call sizes.
TEST(Resampler, WholeFactorGivesTheGeneralResultExactly) {
  for (const std::uint32_t src : {32000u, 48000u, 96000u}) {
    SCOPED_TRACE(src);
    Resampler r;
    // The general algorithm written out: filter every input sample, then interpolate at the read position.
    std::vector<float> history(30, 0.0f);
    double position = 0.0;
    std::uint32_t seed = 7;
    std::size_t call = 0;
    for (const std::size_t n : {480u, 479u, 1u, 2u, 7u, 960u, 3u, 31u, 0u, 481u, 480u, 5u}) {
      std::vector<float> in(n);
      for (float& v : in) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
      }
      const auto got = r.process(in, src, 16000);
      if (n == 0) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      std::vector<float> x = history;
      x.insert(x.end(), in.begin(), in.end());
      std::vector<float> y(n);
      for (std::size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < 31; ++k) sum += x[i + k] * r.taps()[k];
        y[i] = sum;
      }
      history.assign(x.end() - 30, x.end());
      std::vector<float> want;
      const double step = static_cast<double>(src) / 16000.0;
      double p = position;
      while (p < static_cast<double>(n)) {
        const auto j = static_cast<std::size_t>(std::floor(p));
        const float a = y[j];
        const float b = y[std::min(j + 1, n - 1)];
        want.push_back(a + (b - a) * static_cast<float>(p - static_cast<double>(j)));
        p += step;
      }
      position = p - static_cast<double>(n);
      ASSERT_EQ(got.size(), want.size()) << "call " << call;
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "call " << call << ", output " << i;
      ++call;
    }
  }
}

}  // namespace
}  // namespace livecore
