/*
 * Plays an audio system from memory, so that tests decide which devices exist, what audio arrives
 * and which calls fail. The backend and the streams it hands out share one State: building a
 * stream adds an entry with its callbacks, and destroying the stream object removes it. Tests push
 * input and pull output by running those callbacks on their own thread, and only after play().
 * Loopback audio goes the other way round: it is queued, and a reader waits for it. One lock
 * guards the data, and a second is held while a callback runs; where both are needed, the callback
 * lock is taken first.
 */
#include "support/fake_audio_backend.hpp"

#include <cstring>
#include <stdexcept>

namespace orvek::testing {

using livecore::Result;
using platform::DeviceInfo;
using platform::StreamConfig;

namespace {

// The config is what the default config calls report for the device; it puts no limit on the
// format a stream is built with.
struct Device {
  DeviceInfo info;
  StreamConfig config;
};

}  // namespace

// Held through a shared pointer by the backend and by its streams, so a stream that outlives the
// backend can still remove its entry.
struct FakeAudioBackend::State {
  explicit State(std::shared_ptr<livecore::Clock> c) : clock(std::move(c)) {}

  // Guards the data below. find does not take it, so its callers must already hold it.
  mutable std::mutex mu;
  // Serves two waits, the held default output and the loopback queue, so wakers use notify_all and
  // waiters check their own condition.
  std::condition_variable cv;
  std::shared_ptr<livecore::Clock> clock;

  std::vector<Device> inputs, outputs;
  std::optional<std::string> default_input, default_output;
  // While one of these is set, the matching call fails with that text; setting it to none lets the
  // call work again.
  std::optional<std::string> input_enum_error, output_enum_error, output_config_error, input_build_error;
  bool hold_default_output = false;
  bool throw_default_output = false;

  struct InputStream {
    // Links this entry to the stream object given out. Inputs and outputs draw from the same
    // counter, so ids do not repeat between them.
    std::uint64_t id;
    platform::InputCallback data;
    platform::StreamErrorCallback error;
    bool playing = false;
  };
  struct OutputStream {
    std::uint64_t id;
    platform::OutputCallback data;
    bool playing = false;
  };
  std::uint64_t next_id = 1;
  std::vector<InputStream> live_inputs;
  std::vector<OutputStream> live_outputs;
  // One record per attempt to build an input stream, including the failed ones.
  std::vector<InputOpen> opens;
  // Stays after the stream is closed, so that an error can still be reported late.
  platform::StreamErrorCallback last_input_error;
  StreamConfig last_output_request;

  // Loopback: one queue shared by every open capture.
  std::size_t loopback_opens = 0;
  std::size_t live_loopbacks = 0;
  // Errors are queued among the packets, so a reader meets them in the order in which they were
  // fed.
  std::deque<Result<std::vector<std::byte>>> loopback_packets;

  // A callback runs outside `mu`; this lock keeps a stream from being closed while its callback runs.
  std::mutex callback_mu;

  // Returns a copy, or none for a missing or unknown id. If an id was added twice, the first
  // device wins.
  std::optional<Device> find(const std::vector<Device>& list, const std::optional<std::string>& id) const {
    if (!id) return std::nullopt;
    for (const auto& d : list) {
      if (d.info.id == *id) return d;
    }
    return std::nullopt;
  }
};

namespace {

class FakeInput final : public platform::AudioStream {
 public:
  FakeInput(std::shared_ptr<FakeAudioBackend::State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
  ~FakeInput() override {
    // Waits for a running callback to finish, so none runs once the destructor has returned. This
    // lock comes before mu, as in feed_input; the reverse order could deadlock. It is not
    // recursive, so a callback must not destroy a stream itself.
    std::lock_guard cb(s_->callback_mu);
    std::lock_guard lock(s_->mu);
    std::erase_if(s_->live_inputs, [&](const auto& st) { return st.id == id_; });
  }
  Result<void> play() override {
    std::lock_guard lock(s_->mu);
    // Found by id, because entries move within the vector when an earlier stream is closed.
    for (auto& st : s_->live_inputs) {
      if (st.id == id_) st.playing = true;
    }
    return {};
  }

 private:
  std::shared_ptr<FakeAudioBackend::State> s_;
  std::uint64_t id_;
};

class FakeOutput final : public platform::AudioStream {
 public:
  FakeOutput(std::shared_ptr<FakeAudioBackend::State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
  ~FakeOutput() override {
    // The same order as for inputs: first wait out a running pull_output, then remove the entry.
    std::lock_guard cb(s_->callback_mu);
    std::lock_guard lock(s_->mu);
    std::erase_if(s_->live_outputs, [&](const auto& st) { return st.id == id_; });
  }
  Result<void> play() override {
    std::lock_guard lock(s_->mu);
    for (auto& st : s_->live_outputs) {
      if (st.id == id_) st.playing = true;
    }
    return {};
  }

 private:
  std::shared_ptr<FakeAudioBackend::State> s_;
  std::uint64_t id_;
};

class FakeLoopback final : public platform::LoopbackCapture {
 public:
  explicit FakeLoopback(std::shared_ptr<FakeAudioBackend::State> s) : s_(std::move(s)) {}
  ~FakeLoopback() override {
    std::lock_guard lock(s_->mu);
    // A capture has no callback to wait for, so mu alone is enough; queued packets stay for the
    // next capture.
    --s_->live_loopbacks;
  }
  Result<std::vector<std::byte>> read(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(s_->mu);
    // The queue is checked before any waiting, so a packet already there is returned even with a
    // zero timeout. Running out of time is no error but gives an empty vector. The wait uses real
    // time, not the State's clock.
    if (!s_->cv.wait_for(lock, timeout, [&] { return !s_->loopback_packets.empty(); })) {
      return std::vector<std::byte>{};
    }
    // Taken out of the shared queue, so with several captures open a packet reaches just one of
    // them.
    auto packet = std::move(s_->loopback_packets.front());
    s_->loopback_packets.pop_front();
    return packet;
  }

 private:
  std::shared_ptr<FakeAudioBackend::State> s_;
};

}  // namespace

FakeAudioBackend::FakeAudioBackend(std::shared_ptr<livecore::Clock> clock)
    : state_(std::make_shared<State>(std::move(clock))) {}
FakeAudioBackend::~FakeAudioBackend() = default;

void FakeAudioBackend::add_input(std::string id, std::optional<std::string> name, StreamConfig config) {
  std::lock_guard lock(state_->mu);
  state_->inputs.push_back({{std::move(id), std::move(name)}, config});
}
void FakeAudioBackend::add_output(std::string id, std::optional<std::string> name, StreamConfig config) {
  std::lock_guard lock(state_->mu);
  state_->outputs.push_back({{std::move(id), std::move(name)}, config});
}
void FakeAudioBackend::set_default_input(std::optional<std::string> id) {
  std::lock_guard lock(state_->mu);
  state_->default_input = std::move(id);
}
void FakeAudioBackend::set_default_output(std::optional<std::string> id) {
  std::lock_guard lock(state_->mu);
  state_->default_output = std::move(id);
}
void FakeAudioBackend::fail_input_enumeration(std::optional<std::string> message) {
  std::lock_guard lock(state_->mu);
  state_->input_enum_error = std::move(message);
}
void FakeAudioBackend::fail_output_enumeration(std::optional<std::string> message) {
  std::lock_guard lock(state_->mu);
  state_->output_enum_error = std::move(message);
}
void FakeAudioBackend::fail_output_config(std::optional<std::string> message) {
  std::lock_guard lock(state_->mu);
  state_->output_config_error = std::move(message);
}
void FakeAudioBackend::fail_input_builds(std::optional<std::string> message) {
  std::lock_guard lock(state_->mu);
  state_->input_build_error = std::move(message);
}
void FakeAudioBackend::hold_default_output(bool held) {
  std::lock_guard lock(state_->mu);
  state_->hold_default_output = held;
  // Wakes the callers blocked in default_output; while the hold is still on, they go back to
  // waiting.
  state_->cv.notify_all();
}
void FakeAudioBackend::throw_in_default_output(bool on) {
  std::lock_guard lock(state_->mu);
  state_->throw_default_output = on;
}

std::vector<FakeAudioBackend::InputOpen> FakeAudioBackend::input_opens() const {
  std::lock_guard lock(state_->mu);
  return state_->opens;
}
std::size_t FakeAudioBackend::live_input_streams() const {
  std::lock_guard lock(state_->mu);
  return state_->live_inputs.size();
}

// Delivers to the stream built last. Returns false if there is none or it has not been started,
// even when an older one is playing.
bool FakeAudioBackend::feed_input(const std::vector<std::byte>& bytes) {
  std::lock_guard cb(state_->callback_mu);
  platform::InputCallback data;
  {
    std::lock_guard lock(state_->mu);
    if (state_->live_inputs.empty() || !state_->live_inputs.back().playing) return false;
    // The callback is copied under mu and run without it, so it may call the backend's other
    // methods. The callback lock stays held, which keeps the stream open meanwhile.
    data = state_->live_inputs.back().data;
  }
  data(bytes);
  return true;
}

// Unlike feed_input, this does not need the stream to be playing. With no stream open it uses the
// callback of the last one built, and it returns false only when there is no callback to run.
bool FakeAudioBackend::fail_input(const std::string& error) {
  std::lock_guard cb(state_->callback_mu);
  platform::StreamErrorCallback on_error;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->live_inputs.empty()) {
      on_error = state_->live_inputs.back().error;
    } else {
      on_error = state_->last_input_error;
    }
    if (!on_error) return false;
  }
  on_error(error);
  return true;
}

std::size_t FakeAudioBackend::live_output_streams() const {
  std::lock_guard lock(state_->mu);
  return state_->live_outputs.size();
}
StreamConfig FakeAudioBackend::last_output_request() const {
  std::lock_guard lock(state_->mu);
  return state_->last_output_request;
}

std::optional<std::vector<float>> FakeAudioBackend::pull_output(std::size_t samples) {
  std::lock_guard cb(state_->callback_mu);
  platform::OutputCallback data;
  {
    std::lock_guard lock(state_->mu);
    if (state_->live_outputs.empty() || !state_->live_outputs.back().playing) return std::nullopt;
    data = state_->live_outputs.back().data;
  }
  // Filled with a value outside the usual -1 to 1 range, so samples the callback leaves unwritten
  // stand out.
  std::vector<float> out(samples, -2.0f);
  data(out);
  return out;
}

std::size_t FakeAudioBackend::loopback_opens() const {
  std::lock_guard lock(state_->mu);
  return state_->loopback_opens;
}
std::size_t FakeAudioBackend::live_loopbacks() const {
  std::lock_guard lock(state_->mu);
  return state_->live_loopbacks;
}
std::size_t FakeAudioBackend::loopback_pending() const {
  std::lock_guard lock(state_->mu);
  return state_->loopback_packets.size();
}
void FakeAudioBackend::feed_loopback(const std::vector<float>& samples) { feed_loopback_bytes(sample_bytes(samples)); }
void FakeAudioBackend::feed_loopback_bytes(const std::vector<std::byte>& bytes) {
  std::lock_guard lock(state_->mu);
  // Queued even when no capture is open; a later one reads it first.
  state_->loopback_packets.emplace_back(bytes);
  state_->cv.notify_all();
}
void FakeAudioBackend::fail_loopback(const std::string& error) {
  std::lock_guard lock(state_->mu);
  // The error answers a single read; the next one goes on with whatever is queued behind it.
  state_->loopback_packets.emplace_back(std::unexpected(livecore::Error(error)));
  state_->cv.notify_all();
}

Result<std::vector<DeviceInfo>> FakeAudioBackend::input_devices() {
  std::lock_guard lock(state_->mu);
  if (state_->input_enum_error) return livecore::fail(*state_->input_enum_error);
  std::vector<DeviceInfo> out;
  for (const auto& d : state_->inputs) out.push_back(d.info);
  return out;
}
Result<std::vector<DeviceInfo>> FakeAudioBackend::output_devices() {
  std::lock_guard lock(state_->mu);
  if (state_->output_enum_error) return livecore::fail(*state_->output_enum_error);
  std::vector<DeviceInfo> out;
  for (const auto& d : state_->outputs) out.push_back(d.info);
  return out;
}
Result<std::optional<DeviceInfo>> FakeAudioBackend::default_input() {
  std::lock_guard lock(state_->mu);
  auto d = state_->find(state_->inputs, state_->default_input);
  // No default set and a default that is not in the list look the same: success with an empty
  // value, not an error.
  if (!d) return std::optional<DeviceInfo>{};
  return std::optional<DeviceInfo>{d->info};
}
Result<std::optional<DeviceInfo>> FakeAudioBackend::default_output() {
  std::unique_lock lock(state_->mu);
  // Waits without a time limit until the hold is lifted, and only then throws or looks up the
  // device, so a test can hold a caller and choose the outcome meanwhile.
  state_->cv.wait(lock, [&] { return !state_->hold_default_output; });
  if (state_->throw_default_output) throw std::runtime_error("fake backend broke");
  auto d = state_->find(state_->outputs, state_->default_output);
  if (!d) return std::optional<DeviceInfo>{};
  return std::optional<DeviceInfo>{d->info};
}
Result<StreamConfig> FakeAudioBackend::default_input_config(const DeviceInfo& device) {
  std::lock_guard lock(state_->mu);
  auto d = state_->find(state_->inputs, device.id);
  if (!d) return livecore::fail("no such entity");
  return d->config;
}
Result<StreamConfig> FakeAudioBackend::default_output_config(const DeviceInfo& device) {
  std::lock_guard lock(state_->mu);
  // Checked before the lookup, so the forced error also hides an unknown device.
  if (state_->output_config_error) return livecore::fail(*state_->output_config_error);
  auto d = state_->find(state_->outputs, device.id);
  if (!d) return livecore::fail("no such entity");
  return d->config;
}

Result<std::unique_ptr<platform::AudioStream>> FakeAudioBackend::build_input_stream(const DeviceInfo& device,
                                                                                   const StreamConfig&,
                                                                                   platform::InputCallback data,
                                                                                   platform::StreamErrorCallback error) {
  std::lock_guard lock(state_->mu);
  // Recorded before the checks, so refused attempts count too; built turns true only once they
  // have passed. The time comes from the clock given to the constructor.
  state_->opens.push_back({device.id, state_->clock->now(), false});
  if (state_->input_build_error) return livecore::fail(*state_->input_build_error);
  if (!state_->find(state_->inputs, device.id)) return livecore::fail("no such entity");
  state_->opens.back().built = true;
  const auto id = state_->next_id++;
  // Must be copied before the next line moves the callback away.
  state_->last_input_error = error;
  // Added at the end, which is where feed_input and fail_input look for the newest stream. It
  // starts stopped until play().
  state_->live_inputs.push_back({id, std::move(data), std::move(error), false});
  return std::make_unique<FakeInput>(state_, id);
}

Result<std::unique_ptr<platform::AudioStream>> FakeAudioBackend::build_output_stream(const DeviceInfo& device,
                                                                                    std::uint32_t sample_rate,
                                                                                    std::uint16_t channels,
                                                                                    platform::OutputCallback data,
                                                                                    platform::StreamErrorCallback) {
  std::lock_guard lock(state_->mu);
  if (!state_->find(state_->outputs, device.id)) return livecore::fail("no such entity");
  // Keeps the requested rate and channels, with the format fixed to F32 because pull_output hands
  // over floats. The device's own config is not compared with them.
  state_->last_output_request = {sample_rate, channels, platform::SampleFormat::F32};
  const auto id = state_->next_id++;
  state_->live_outputs.push_back({id, std::move(data), false});
  return std::make_unique<FakeOutput>(state_, id);
}

Result<std::unique_ptr<platform::LoopbackCapture>> FakeAudioBackend::open_loopback(const DeviceInfo& output) {
  std::lock_guard lock(state_->mu);
  if (!state_->find(state_->outputs, output.id)) return livecore::fail("no such entity");
  // This count only grows, while the live one drops again when the capture is destroyed. A refused
  // open changes neither.
  ++state_->loopback_opens;
  ++state_->live_loopbacks;
  return std::make_unique<FakeLoopback>(state_);
}

}  // namespace orvek::testing
