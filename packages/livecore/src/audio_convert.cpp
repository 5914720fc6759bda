/*
 * Turns captured float audio into what the engine sends on: interleaved channels are reduced to
 * mono, brought to kEngineSampleRate by the caller's Resampler, and packed as 16-bit little-endian
 * PCM. No state is held here, so whatever continuity there is between chunks lies in the Resampler
 * passed in.
 */
#include "livecore/audio_convert.hpp"

#include <cmath>

namespace livecore {

std::vector<float> to_mono(std::span<const float> interleaved, std::uint16_t channels, ChannelMode mode) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  // Integer division drops an incomplete last frame: 7 samples on 2 channels give 3 frames.
  const std::size_t frames = interleaved.size() / channels;
  std::vector<float> out(frames);
  const float* in = interleaved.data();

  // Auto averages only stereo. With more channels it takes channel 0, as does a Pick whose index
  // is out of range.
  const bool mix = mode.kind == ChannelMode::Kind::Average || (mode.kind == ChannelMode::Kind::Auto && channels == 2);
  if (!mix) {
    const std::size_t pick = mode.kind == ChannelMode::Kind::Pick && mode.index < channels ? mode.index : 0;
    for (std::size_t f = 0; f < frames; ++f) out[f] = in[f * channels + pick];
    return out;
  }
  const float divisor = static_cast<float>(channels);
  if (channels == 2) {
    for (std::size_t f = 0; f < frames; ++f) out[f] = (in[2 * f] + in[2 * f + 1]) / divisor;
    return out;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = in + f * channels;
    float sum = frame[0];  // channels summed in order
    for (std::uint16_t c = 1; c < channels; ++c) sum += frame[c];
    out[f] = sum / divisor;
  }
  return out;
}

std::vector<float> to_mono_16k(Resampler& resampler, const AudioChunk& chunk) {
  if (chunk.channels <= 1) return resampler.process(chunk.samples, chunk.sample_rate, kEngineSampleRate);
  const std::vector<float> mono = to_mono(chunk.samples, chunk.channels, ChannelMode::automatic());
  return resampler.process(mono, chunk.sample_rate, kEngineSampleRate);
}

std::string f32_to_pcm16le(std::span<const float> samples) {
  std::string out;
  out.resize(samples.size() * 2);
  std::size_t at = 0;
  for (float s : samples) {
    std::int16_t v = 0;
    // NaN becomes silence, because converting it to an integer is undefined. Clamping keeps the
    // product within int16: -1.0 gives -32767, stored as bytes 01 80.
    if (!std::isnan(s)) {
      const float clamped = s < -1.0f ? -1.0f : (s > 1.0f ? 1.0f : s);
      v = static_cast<std::int16_t>(clamped * 32767.0f);  // conversion truncates toward zero
    }
    const auto u = static_cast<std::uint16_t>(v);
    out[at++] = static_cast<char>(u & 0xff);
    out[at++] = static_cast<char>(u >> 8);
  }
  return out;
}

}  // namespace livecore
