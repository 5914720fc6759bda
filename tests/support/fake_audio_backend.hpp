#pragma once
// An in-memory audio backend for unit tests: devices and defaults set by the test, streams that the test
// feeds (input), drains (output) or fails, loopback captures fed packet by packet, and a record of every
// stream opened.

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "livecore/clock.hpp"
#include "src/platform/audio_backend.hpp"

namespace orvek::testing {

class FakeAudioBackend final : public platform::AudioBackend {
 public:
  explicit FakeAudioBackend(std::shared_ptr<livecore::Clock> clock = livecore::system_clock());
  ~FakeAudioBackend() override;

  // --- set-up by the test
  void add_input(std::string id, std::optional<std::string> name, platform::StreamConfig config);
  void add_output(std::string id, std::optional<std::string> name, platform::StreamConfig config);
  void set_default_input(std::optional<std::string> id);
  void set_default_output(std::optional<std::string> id);
  void fail_input_enumeration(std::optional<std::string> message);
  void fail_output_enumeration(std::optional<std::string> message);
  void fail_output_config(std::optional<std::string> message);
  // Every input stream build fails with this message while set.
  void fail_input_builds(std::optional<std::string> message);
  // default_output() blocks while held.
  void hold_default_output(bool held);
  // default_output() throws while set (a broken backend).
  void throw_in_default_output(bool on);

  // --- input streams
  struct InputOpen {
    std::string device_id;
    livecore::Clock::time_point at;
    bool built = false;
  };
  std::vector<InputOpen> input_opens() const;
  std::size_t live_input_streams() const;
  // Runs the data callback of the newest live input stream with these bytes (on the calling thread).
  bool feed_input(const std::vector<std::byte>& bytes);
  // Runs the error callback of the newest live input stream, or of the last one closed when none is live.
  bool fail_input(const std::string& error);

  // --- output streams
  std::size_t live_output_streams() const;
  platform::StreamConfig last_output_request() const;  // rate and channels asked for
  // Runs the data callback of the newest playing output stream for `samples` floats and returns them.
  std::optional<std::vector<float>> pull_output(std::size_t samples);

  // --- loopback captures
  std::size_t loopback_opens() const;
  std::size_t live_loopbacks() const;  // opened and not yet closed
  std::size_t loopback_pending() const;  // packets fed and not yet read
  void feed_loopback(const std::vector<float>& samples);
  void feed_loopback_bytes(const std::vector<std::byte>& bytes);
  void fail_loopback(const std::string& error);

  // --- AudioBackend
  platform::Result<std::vector<platform::DeviceInfo>> input_devices() override;
  platform::Result<std::vector<platform::DeviceInfo>> output_devices() override;
  platform::Result<std::optional<platform::DeviceInfo>> default_input() override;
  platform::Result<std::optional<platform::DeviceInfo>> default_output() override;
  platform::Result<platform::StreamConfig> default_input_config(const platform::DeviceInfo& device) override;
  platform::Result<platform::StreamConfig> default_output_config(const platform::DeviceInfo& device) override;
  platform::Result<std::unique_ptr<platform::AudioStream>> build_input_stream(const platform::DeviceInfo& device,
                                                                              const platform::StreamConfig& config,
                                                                              platform::InputCallback data,
                                                                              platform::StreamErrorCallback error) override;
  platform::Result<std::unique_ptr<platform::AudioStream>> build_output_stream(const platform::DeviceInfo& device,
                                                                               std::uint32_t sample_rate,
                                                                               std::uint16_t channels,
                                                                               platform::OutputCallback data,
                                                                               platform::StreamErrorCallback error) override;
  platform::Result<std::unique_ptr<platform::LoopbackCapture>> open_loopback(const platform::DeviceInfo& output) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Bytes of native-order samples, for feeding input streams.
template <class T>
std::vector<std::byte> sample_bytes(const std::vector<T>& samples) {
  std::vector<std::byte> out(samples.size() * sizeof(T));
  if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

}  // namespace orvek::testing
