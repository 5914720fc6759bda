#pragma once
// The audio device layer: device enumeration, the default input and output devices with their stream
// configurations, input and output streams with data callbacks, and capture of what the default output plays.
// The Linux implementation talks to the PulseAudio server (PulseAudio itself or PipeWire's pulse server);
// tests use a fake.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "livecore/error.hpp"

namespace orvek::platform {

template <class T>
using Result = livecore::Result<T>;

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
constexpr std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

// Bytes of one sample of the format.
constexpr std::size_t sample_format_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 1;
}

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// One device as the server lists it. `name` is what a person reads and what the system matches a chosen
// device against; it is absent when it cannot be read. `id` is the backend's own handle of the device.
struct DeviceInfo {
  std::string id;
  std::optional<std::string> name;
};

// A built stream. Destroying it closes it; after the destructor returns no callback of it runs any more.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Starts the data flow of a built stream.
  virtual Result<void> play() = 0;
};

// Interleaved samples in the stream's format (native byte order).
using InputCallback = std::function<void(std::span<const std::byte> data)>;
// Fills interleaved 32-bit float frames; the span may end in a partial frame.
using OutputCallback = std::function<void(std::span<float> out)>;
// A stream failed or reported trouble; the text describes it. Called at most once per failure.
using StreamErrorCallback = std::function<void(std::string error)>;

// Capture of what a playback device plays, in 48000 Hz, one channel, 32-bit float little-endian.
class LoopbackCapture {
 public:
  virtual ~LoopbackCapture() = default;
  // Waits at most `timeout` for captured data and takes all that is there (one packet); an empty result is a
  // time-out. A failed capture returns its error.
  virtual Result<std::vector<std::byte>> read(std::chrono::milliseconds timeout) = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // Capture devices (no monitors of playback devices) and playback devices, in the server's order.
  virtual Result<std::vector<DeviceInfo>> input_devices() = 0;
  virtual Result<std::vector<DeviceInfo>> output_devices() = 0;

  // The system's default devices; absent when there is none.
  virtual Result<std::optional<DeviceInfo>> default_input() = 0;
  virtual Result<std::optional<DeviceInfo>> default_output() = 0;

  // The device's own sample rate, channel count and sample format.
  virtual Result<StreamConfig> default_input_config(const DeviceInfo& device) = 0;
  virtual Result<StreamConfig> default_output_config(const DeviceInfo& device) = 0;

  // A stream from the device in `config`, not yet playing. The stream stays on the device: when the device
  // goes away the stream fails (error callback) instead of moving to another one.
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const DeviceInfo& device, const StreamConfig& config,
                                                                  InputCallback data, StreamErrorCallback error) = 0;
  // A 32-bit float stream to the device with the rate and channel count given, not yet playing.
  virtual Result<std::unique_ptr<AudioStream>> build_output_stream(const DeviceInfo& device, std::uint32_t sample_rate,
                                                                   std::uint16_t channels, OutputCallback data,
                                                                   StreamErrorCallback error) = 0;

  // Capture of the sound the output device plays (already running).
  virtual Result<std::unique_ptr<LoopbackCapture>> open_loopback(const DeviceInfo& output) = 0;
};

}  // namespace orvek::platform
