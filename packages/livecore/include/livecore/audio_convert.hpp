#pragma once
// Conversions between what capture sources deliver and what the engine works in: interleaved frames to
// mono, any chunk to 16 kHz mono, and float samples to the 16-bit PCM carried in audio frames.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "livecore/audio.hpp"
#include "livecore/resample.hpp"

namespace livecore {

inline constexpr std::uint32_t kEngineSampleRate = 16000;

// How `to_mono` picks or mixes channels.
struct ChannelMode {
  enum class Kind : std::uint8_t { Auto, Average, Pick };
  Kind kind = Kind::Auto;
  std::uint16_t index = 0;  // the channel taken by Pick

  static constexpr ChannelMode automatic() { return {}; }
  static constexpr ChannelMode average() { return {Kind::Average, 0}; }
  static constexpr ChannelMode pick(std::uint16_t i) { return {Kind::Pick, i}; }
};

// Interleaved frames of `channels` samples to one sample per frame. Auto averages stereo and takes channel 0
// of three or more channels; Average means all channels; Pick takes one channel (channel 0 when the index is
// out of range). A channel count of 0 or 1 returns the samples unchanged; an incomplete last frame is ignored.
std::vector<float> to_mono(std::span<const float> interleaved, std::uint16_t channels, ChannelMode mode);

// The chunk as 16 kHz mono, through the caller's resampler.
std::vector<float> to_mono_16k(Resampler& resampler, const AudioChunk& chunk);

// Little-endian signed 16-bit PCM: clamped to [-1, 1], scaled by 32767, truncated toward zero; NaN gives 0.
std::string f32_to_pcm16le(std::span<const float> samples);

}  // namespace livecore
