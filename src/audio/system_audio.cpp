#include "src/audio/system_audio.hpp"

#include <bit>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "livecore/log.hpp"
#include "livecore/thread_name.hpp"
#include "src/audio/sync.hpp"

namespace orvek::audio {

namespace log = livecore::log;
using livecore::Error;
using livecore::Result;
using Clock = livecore::Clock;
using namespace std::chrono_literals;

static_assert(std::endian::native == std::endian::little, "captured samples are read as little-endian floats");

namespace {

constexpr std::size_t kBytesPerSecond = kLoopbackSampleRate * sizeof(float);
constexpr std::size_t kBlock = sizeof(float);
constexpr auto kEventWait = 1000ms;
constexpr auto kErrorSleep = 500ms;
constexpr auto kDeviceCheck = 1s;
// While the same failure repeats (the sound server is down), its warning is written at most this often.
constexpr auto kRepeatWarningEvery = 30s;

// Sleeps on `clock` for `d`, returning early once `stop` is set.
void sleep_unless_stopped(const Clock& clock, const std::atomic<bool>& stop, Clock::duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  wait_until_clock(cv, lock, clock, clock.now() + d, [&] { return stop.load(); });
}

struct Init {
  std::string device_id;
  std::unique_ptr<platform::LoopbackCapture> capture;  // none when the session has ended
};

// No capture for a session that has ended, said once in the log.
Init session_ended() {
  log::info(kLoopbackLogTarget, "session ended, loopback not opened");
  return Init{};
}

// Finds the default output and starts capturing what it plays. When the session the sink feeds has ended, no
// capture is opened (one that opened in the same instant is closed at once) and the result holds none.
Result<Init> initialise(platform::AudioBackend& backend, const livecore::AudioSink& sink) {
  auto device = backend.default_output();
  if (!device) return livecore::fail(device.error());
  if (!*device) return livecore::fail("no_output_device: no default output");
  // The look-up can take a while: the session may have ended meanwhile.
  if (sink.closed()) return session_ended();
  log::info(kLoopbackLogTarget, "loopback", {{"device", (*device)->name.value_or("")}});
  auto capture = backend.open_loopback(**device);
  if (!capture) return livecore::fail(capture.error());
  if (sink.closed()) return session_ended();  // closes the capture
  return Init{(*device)->id, std::move(*capture)};
}

// Result of one initialisation's capture: an error, or a clean end (stop or a device change).
Result<void> capture_loop(Init& init, livecore::AudioSink& sink, const std::atomic<bool>& stop,
                          platform::AudioBackend& backend, const Clock& clock, Clock::time_point time_base) {
  std::vector<std::byte> bytes;
  bytes.reserve(kBytesPerSecond);
  Clock::time_point last_check = clock.now();
  for (;;) {
    if (stop.load()) return {};

    auto packet = init.capture->read(kEventWait);
    if (!packet) return livecore::fail(packet.error());
    if (!packet->empty()) {
      bytes.insert(bytes.end(), packet->begin(), packet->end());
      if (bytes.size() >= kBlock) {
        const std::size_t whole = bytes.size() / kBlock;
        std::vector<float> samples(whole);
        std::memcpy(samples.data(), bytes.data(), whole * kBlock);
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole * kBlock));
        const auto t_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - time_base).count());
        sink.push(livecore::AudioChunk{std::move(samples), t_ms, kLoopbackSampleRate, 1, false});
      }
    }

    if (clock.now() - last_check >= kDeviceCheck) {
      last_check = clock.now();
      auto device = backend.default_output();
      if (!device) return livecore::fail(device.error());
      if (!*device) return livecore::fail("no_output_device: no default output");
      if ((*device)->id != init.device_id) {
        log::info(kLoopbackLogTarget, "default output device changed, re-initialising loopback");
        return {};
      }
    }
  }
}

using Ready = OneShot<Result<void>>;

void loopback_thread(std::unique_ptr<livecore::AudioSink> sink, std::shared_ptr<std::atomic<bool>> stop,
                     std::shared_ptr<Ready> ready, std::shared_ptr<platform::AudioBackend> backend,
                     std::shared_ptr<Clock> clock) {
  const Clock& c = *clock;
  const Clock::time_point time_base = c.now();
  bool reported = false;
  // The last warning written, and how many warnings were left out since it.
  bool warned = false;
  Clock::time_point warned_at = time_base;
  std::string warned_error;
  std::uint64_t repeats = 0;
  while (!stop->load()) {
    Result<void> outcome;
    auto init = initialise(*backend, *sink);
    if (init && !init->capture) {
      // The session has ended: no capture until the stop. A start reports that as done, not as a failure,
      // which would hide from the host why the session ended.
      if (!reported) ready->send(Result<void>{});
      while (!stop->load()) sleep_unless_stopped(c, *stop, kErrorSleep);
      break;
    }
    if (init) {
      warned = false;
      if (!reported) {
        reported = true;
        ready->send(Result<void>{});
      }
      outcome = capture_loop(*init, *sink, *stop, *backend, c, time_base);
      init->capture.reset();
    } else {
      outcome = livecore::fail(init.error());
    }
    if (outcome) continue;  // stopped, or the default output changed: at once

    const Error& e = outcome.error();
    if (!reported) {
      if (!ready->send(livecore::fail(e))) {
        // `start` stopped waiting for this thread: nobody else learns of the failure.
        log::warn(kLoopbackLogTarget, "loopback failed to start", {{"error", e.chain()}});
      }
      return;
    }
    std::string text = e.chain();
    const auto now = c.now();
    if (!warned || text != warned_error || now - warned_at >= kRepeatWarningEvery) {
      if (repeats > 0) {
        log::warn(kLoopbackLogTarget, "loopback restarting", {{"error", text}, {"repeated", repeats}});
      } else {
        log::warn(kLoopbackLogTarget, "loopback restarting", {{"error", text}});
      }
      warned = true;
      warned_at = now;
      warned_error = std::move(text);
      repeats = 0;
    } else {
      ++repeats;
    }
    sleep_unless_stopped(c, *stop, kErrorSleep);
  }
}

}  // namespace

SystemAudioSource::SystemAudioSource(std::shared_ptr<platform::AudioBackend> backend,
                                     std::shared_ptr<livecore::Clock> clock)
    : backend_(std::move(backend)), clock_(std::move(clock)), stop_(std::make_shared<std::atomic<bool>>(false)) {}

SystemAudioSource::~SystemAudioSource() { stop(); }

Result<void> SystemAudioSource::start(std::unique_ptr<livecore::AudioSink> sink) {
  if (thread_) return livecore::fail("busy: this system audio source is already started");
  stop_->store(false);
  auto ready = std::make_shared<Ready>();

  std::thread thread;
  try {
    thread = livecore::spawn_named(
        "orvek-wasapi-loopback",
        [sink = std::move(sink), stop = stop_, ready, backend = backend_, clock = clock_]() mutable {
          try {
            loopback_thread(std::move(sink), stop, ready, std::move(backend), std::move(clock));
          } catch (const std::exception& e) {
            log::error(kLoopbackLogTarget, "loopback thread failed", {{"error", e.what()}});
          } catch (...) {
            log::error(kLoopbackLogTarget, "loopback thread failed", {{"error", "unknown"}});
          }
          ready->close();
        });
  } catch (const std::system_error& e) {
    return livecore::fail(e.what());
  }

  auto [outcome, report] = ready->receive_until(*clock_, clock_->now() + kLoopbackReadyWait);
  switch (outcome) {
    case Ready::Outcome::Value:
      if (!*report) {
        stop_->store(true);
        thread.join();
        return livecore::fail("capture_failed: " + report->error().message);
      }
      break;
    case Ready::Outcome::Closed:
      stop_->store(true);
      thread.join();
      return livecore::fail("capture_failed: capture thread ended");
    case Ready::Outcome::TimedOut:
      log::warn(kLoopbackLogTarget, "loopback not ready after 5 s; capture goes on starting in the background");
      break;
  }
  thread_ = std::move(thread);
  return {};
}

void SystemAudioSource::stop() {
  stop_->store(true);
  if (!thread_) return;
  std::thread t = std::move(*thread_);
  thread_.reset();
  if (t.joinable()) t.join();
}

}  // namespace orvek::audio
