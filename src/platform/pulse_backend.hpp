#pragma once
// The audio backend over the PulseAudio client library's asynchronous API (one threaded main loop and one
// context per backend). It works against PulseAudio and against PipeWire's pulse server. Devices are named by
// their description; capture devices are the server's sources without the monitors of sinks; the loopback
// records the monitor of the output device.

#include <chrono>
#include <memory>
#include <string>

#include "src/platform/audio_backend.hpp"

namespace orvek::platform {

// The longest the backend waits on the server for one step (connecting, one query, a stream becoming ready)
// before it gives the step up as failed: far below the client library's own 30 s.
inline constexpr std::chrono::milliseconds kPulseServerTimeout{3000};

class PulseBackend final : public AudioBackend {
 public:
  // `server`: the server address as PULSE_SERVER takes it; empty means the client library's own lookup
  // (PULSE_SERVER, the client configuration, then the session's socket). The connection is made on first use
  // and made again after the server went away; no server is ever spawned. `timeout` bounds every wait on the
  // server (a frozen server, a stream it never links).
  explicit PulseBackend(std::string server = {}, std::chrono::milliseconds timeout = kPulseServerTimeout);
  ~PulseBackend() override;
  PulseBackend(const PulseBackend&) = delete;
  PulseBackend& operator=(const PulseBackend&) = delete;

  Result<std::vector<DeviceInfo>> input_devices() override;
  Result<std::vector<DeviceInfo>> output_devices() override;
  Result<std::optional<DeviceInfo>> default_input() override;
  Result<std::optional<DeviceInfo>> default_output() override;
  Result<StreamConfig> default_input_config(const DeviceInfo& device) override;
  Result<StreamConfig> default_output_config(const DeviceInfo& device) override;
  Result<std::unique_ptr<AudioStream>> build_input_stream(const DeviceInfo& device, const StreamConfig& config,
                                                          InputCallback data, StreamErrorCallback error) override;
  Result<std::unique_ptr<AudioStream>> build_output_stream(const DeviceInfo& device, std::uint32_t sample_rate,
                                                           std::uint16_t channels, OutputCallback data,
                                                           StreamErrorCallback error) override;
  Result<std::unique_ptr<LoopbackCapture>> open_loopback(const DeviceInfo& output) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvek::platform
