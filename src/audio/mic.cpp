/*
 * Captures a microphone on its own thread and pushes the buffers, converted to floats and stamped
 * in milliseconds, into the session's sink. `start` spawns mic_thread and blocks until its first
 * open_mic_stream has succeeded, failed or found the session ended. Afterwards the stream's error
 * callback and `stop` reach the thread through a Queue, while the data callback goes straight to
 * the SharedSink under its lock. The thread alone opens and closes streams: an error message makes
 * it close the stream, wait out a back-off and open again. The preferred name and the status
 * handler are process-wide, each behind its own mutex.
 */
#include "src/audio/mic.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <variant>

#include "livecore/log.hpp"
#include "livecore/thread_name.hpp"
#include "src/audio/sync.hpp"
#include "src/encoding/text.hpp"

namespace orvek::audio {

namespace log = livecore::log;
using livecore::Error;
using livecore::Result;
using platform::SampleFormat;
using Clock = livecore::Clock;
using namespace std::chrono_literals;

namespace {

std::mutex g_preferred_mu;
std::optional<std::string> g_preferred;

std::mutex g_handler_mu;
std::function<void(bool)> g_handler;

// The handler runs with g_handler_mu held, so once set_mic_status_handler has returned, the
// replaced handler is no longer running. In return, a handler must not call set_mic_status_handler
// itself: the mutex is not recursive and the thread would deadlock.
void call_status_handler(bool lost) {
  std::lock_guard lock(g_handler_mu);
  if (!g_handler) return;
  try {
    g_handler(lost);
  } catch (...) {
    // The handler's failure is its own; the thread goes on.
  }
}

// The sink shared by the thread and the open stream's data callback.
struct SharedSink {
  std::mutex mu;
  std::unique_ptr<livecore::AudioSink> sink;
  bool poisoned = false;  // a push failed while holding the lock: later chunks are dropped
};

struct StopMsg {};
struct ErrorMsg {
  std::string error;
};
struct RestartMsg {
  std::string reason;
};
using MicMsg = std::variant<StopMsg, ErrorMsg, RestartMsg>;

// Copies the bytes instead of casting the pointer, because a byte buffer need not be aligned for
// T.
template <class T>
T read_native(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

}  // namespace

// The thread's command queue (several senders, one receiver) and what tests may observe of its waits.
struct MicSource::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MicMsg> messages;
  // Set just while receive_until waits, and guarded by `mu`; backoff_deadline reads it from other
  // threads.
  std::optional<Clock::time_point> waiting_until;

  void send(MicMsg m) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
    cv.notify_all();
  }
  MicMsg receive() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !messages.empty(); });
    MicMsg m = std::move(messages.front());
    messages.pop_front();
    return m;
  }
  // The next message before `deadline` on `clock`, or nothing after it.
  std::optional<MicMsg> receive_until(const Clock& clock, Clock::time_point deadline) {
    std::unique_lock lock(mu);
    waiting_until = deadline;
    // The wait releases the lock while it blocks, so senders and backoff_deadline can get in.
    // Messages are checked before the deadline, so one already queued is returned even when the
    // deadline has passed.
    const bool got = wait_until_clock(cv, lock, clock, deadline, [&] { return !messages.empty(); });
    waiting_until.reset();
    if (!got) return std::nullopt;
    MicMsg m = std::move(messages.front());
    messages.pop_front();
    return m;
  }
};

std::optional<std::string> preferred_mic() {
  std::lock_guard lock(g_preferred_mu);
  return g_preferred;
}

void set_preferred_mic(std::optional<std::string> name) {
  // Without this, an empty name would be looked up as a device, fail to match and log a warning at
  // the start, instead of quietly meaning the default.
  if (name && name->empty()) name.reset();
  log::info(kMicLogTarget, "preferred microphone", {{"device", name ? encoding::text::quote(*name) : std::string()}});
  std::lock_guard lock(g_preferred_mu);
  g_preferred = std::move(name);
}

void set_mic_status_handler(std::function<void(bool lost)> handler) {
  // Destroying a handler can run code of its captured objects; under the lock, that code would
  // deadlock if it came back to this function.
  std::function<void(bool)> previous;
  {
    std::lock_guard lock(g_handler_mu);
    previous = std::exchange(g_handler, std::move(handler));
  }
  // `previous` is released here, outside the lock.
}

std::vector<float> convert_mic_samples(SampleFormat format, std::span<const std::byte> data) {
  // Counts whole samples across all channels, which stay interleaved; a trailing partial sample is
  // dropped.
  const std::size_t n = data.size() / platform::sample_format_bytes(format);
  std::vector<float> out;
  const std::byte* p = data.data();
  switch (format) {
    case SampleFormat::F32:
      out.resize(n);
      std::memcpy(out.data(), p, n * sizeof(float));
      break;
    case SampleFormat::I16:
      out.resize(n);
      // Divides by 32768: -32768 becomes -1.0 and 32767 becomes about 0.99997.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(read_native<std::int16_t>(p + 2 * i)) * 0x1p-15f;
      break;
    case SampleFormat::I32:
      out.resize(n);
      // A float cannot hold every 32-bit integer, so values near the top round up: 2147483647
      // becomes exactly 1.0.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(read_native<std::int32_t>(p + 4 * i)) * 0x1p-31f;
      break;
    case SampleFormat::U16:
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto x = read_native<std::uint16_t>(p + 2 * i);
        // Flipping the top bit moves the unsigned midpoint to zero: 0x8000 gives 0.0, 0 gives -1.0
        // and 0xFFFF gives about 0.99997.
        out[i] = static_cast<float>(static_cast<std::int16_t>(x ^ 0x8000u)) * 0x1p-15f;
      }
      break;
    default:
      break;
  }
  return out;
}

namespace {

// What stays the same across reopenings. The raw pointers refer to objects that mic_thread keeps
// until it returns, so stream callbacks must not hold on to them. `time_base` is taken once per
// thread, which keeps timestamps rising across a restart instead of starting again at 0.
struct MicStreamArgs {
  platform::AudioBackend* backend;
  const std::optional<std::string>* name;
  std::shared_ptr<SharedSink> sink;
  std::shared_ptr<Clock> clock;
  Clock::time_point time_base;
  std::shared_ptr<MicSource::Queue> queue;
};

bool supported(SampleFormat f) {
  return f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::U16 || f == SampleFormat::F32;
}

// Whether the session the sink feeds has ended; says so in the log when it has.
bool session_ended(SharedSink& sink) {
  {
    std::lock_guard lock(sink.mu);
    if (!sink.sink || !sink.sink->closed()) return false;
  }
  log::info(kMicLogTarget, "session ended, mic not opened");
  return true;
}

// Opens and starts the microphone's stream. When the session the sink feeds has ended, no stream is opened
// (one that opened in the same instant is closed at once) and the result holds none.
Result<std::unique_ptr<platform::AudioStream>> open_mic_stream(const MicStreamArgs& a) {
  // The default input device and its name. A failed look-up (the server does not answer) is kept: it is the
  // reason when no named device takes the default's place.
  std::optional<platform::DeviceInfo> default_device;
  // Not returned at once, because a named microphone can still be opened while the default look-up
  // fails.
  std::optional<Error> default_failure;
  if (auto d = a.backend->default_input(); d) {
    default_device = std::move(*d);
  } else {
    default_failure = std::move(d.error());
  }
  std::optional<std::string> default_name = default_device ? default_device->name : std::nullopt;

  std::optional<platform::DeviceInfo> device;
  bool is_default = false;
  if (*a.name) {
    const std::string& wanted = **a.name;
    // A failed device list is treated like a missing name: both fall through to the default.
    if (auto devices = a.backend->input_devices(); devices) {
      for (auto& d : *devices) {
        if (d.name && *d.name == wanted) {
          device = d;
          is_default = default_name && *default_name == wanted;
          break;
        }
      }
    }
    if (!device) {
      log::warn(kMicLogTarget, "the microphone chosen in Settings is not connected; using the system default",
                {{"device", encoding::text::quote(wanted)}});
    }
  }
  if (!device) {
    if (default_failure) return livecore::fail(default_failure->context("default input device"));
    if (!default_device) return livecore::fail("no_input_device: no default microphone");
    device = default_device;
    is_default = true;
  }

  auto config = a.backend->default_input_config(*device);
  if (!config) return livecore::fail(config.error().context("default input config"));
  // The look-ups can take a while: the session may have ended meanwhile.
  if (session_ended(*a.sink)) return std::unique_ptr<platform::AudioStream>{};

  const std::string format_name(platform::sample_format_name(config->format));
  log::info(kMicLogTarget, "mic stream",
            {{"device", device->name ? *device->name : std::string("?")},
             {"default", is_default},
             {"rate", config->sample_rate},
             {"channels", config->channels},
             {"format", format_name}});

  if (!supported(config->format)) return livecore::fail("unsupported mic sample format " + format_name);

  // Captures copies and shared pointers rather than `a`, since the backend calls this after
  // open_mic_stream has returned. Conversion and time stamp come before the lock, which keeps the
  // time under it short. A buffer handled 2.5 s after the time base gets t_ms 2500.
  auto on_mic_data = [sink = a.sink, clock = a.clock, base = a.time_base, rate = config->sample_rate,
                      channels = config->channels, format = config->format](std::span<const std::byte> data) {
    std::vector<float> samples = convert_mic_samples(format, data);
    const auto t_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - base).count());
    std::lock_guard lock(sink->mu);
    if (sink->poisoned || !sink->sink) return;
    try {
      sink->sink->push(livecore::AudioChunk{std::move(samples), t_ms, rate, channels, true});
    } catch (...) {
      // The exception must not escape into the backend's callback. The flag sits in the shared
      // sink, so it still holds after the stream is reopened.
      sink->poisoned = true;
    }
  };
  // Just queues the error: the stream has to be closed by the microphone thread, not from inside
  // its own callback.
  auto on_error = [queue = a.queue](std::string error) { queue->send(ErrorMsg{std::move(error)}); };

  auto stream = a.backend->build_input_stream(*device, *config, std::move(on_mic_data), std::move(on_error));
  if (!stream) return livecore::fail(stream.error());
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return livecore::fail(played.error().context("start mic stream"));
  }
  if (session_ended(*a.sink)) return std::unique_ptr<platform::AudioStream>{};  // closes the stream
  return std::move(*stream);
}

// The session ended before the microphone could open: it stays closed until the stop, whatever else comes.
void wait_for_stop(MicSource::Queue& queue) {
  for (;;) {
    if (std::holds_alternative<StopMsg>(queue.receive())) return;
  }
}

// Wait before restart number n, counted from 0: 300 ms doubled n times, capped at 5 s, plus a
// fixed 250 ms. That gives 550 ms for n = 0, 850 ms for n = 1, 5050 ms for n = 4 and 5250 ms from
// n = 5 on.
Clock::duration backoff(unsigned n) {
  const Clock::duration grow = std::min<Clock::duration>(300ms * (1u << n), 5s);
  return grow + 250ms;
}

void mic_thread(std::shared_ptr<MicSource::Queue> queue, std::shared_ptr<OneShot<Result<void>>> ready,
                std::optional<std::string> name, std::shared_ptr<SharedSink> sink,
                std::shared_ptr<platform::AudioBackend> backend, std::shared_ptr<Clock> clock) {
  const Clock& c = *clock;
  MicStreamArgs args{backend.get(), &name, sink, clock, c.now(), queue};

  // The first opening is not retried: its error goes back to the caller of `start`, and the thread
  // ends.
  auto first = open_mic_stream(args);
  if (!first) {
    ready->send(livecore::fail(first.error()));
    return;
  }
  std::unique_ptr<platform::AudioStream> stream = std::move(*first);
  // Without a stream the session has ended: the start is done all the same, as a failed one would hide from
  // the host why the session ended.
  ready->send(Result<void>{});
  ready.reset();
  if (!stream) {
    wait_for_stop(*queue);
    return;
  }
  unsigned restarts = 0;
  Clock::time_point last_open = c.now();

  for (;;) {
    std::string reason;
    MicMsg msg = queue->receive();
    if (std::holds_alternative<StopMsg>(msg)) {
      stream.reset();
      return;
    }
    if (auto* e = std::get_if<ErrorMsg>(&msg)) {
      log::warn(kMicLogTarget, "mic stream error", {{"error", e->error}});
      reason = "stream_error";
    } else {
      reason = std::get<RestartMsg>(msg).reason;
      log::info(kMicLogTarget, "mic input device changed", {{"what", reason}});
    }

    if (std::chrono::duration_cast<std::chrono::seconds>(c.now() - last_open).count() >= 60) restarts = 0;
    // Closed before the back-off, so the failed stream is gone before another one is opened.
    stream.reset();
    // Eight restarts are allowed since the count was last zero. Giving up ends the thread but
    // leaves `running_` set in MicSource, so `stop` is still needed before another `start`.
    if (restarts >= 8) {
      log::error(kMicLogTarget, "mic stream keeps failing; giving up", {{"reason", reason}});
      call_status_handler(true);
      return;
    }
    const unsigned n = restarts;
    restarts = n + 1;
    // Fixed once before the inner loop, so a burst of errors neither lengthens the wait nor uses
    // up further restarts. A stop ends the wait early.
    const Clock::time_point deadline = c.now() + backoff(n);
    for (;;) {
      auto waiting = queue->receive_until(c, deadline);
      if (!waiting) break;
      if (std::holds_alternative<StopMsg>(*waiting)) return;
      // Errors and restart requests arriving during the wait are folded into this restart.
    }

    auto reopened = open_mic_stream(args);
    if (reopened && !*reopened) {
      wait_for_stop(*queue);
      return;
    }
    if (reopened) {
      log::info(kMicLogTarget, "mic stream restarted", {{"reason", reason}, {"restarts", restarts}});
      stream = std::move(*reopened);
      last_open = c.now();
      call_status_handler(false);
    } else {
      log::warn(kMicLogTarget, "mic stream restart failed", {{"error", reopened.error().chain()}, {"restarts", restarts}});
      // A failed reopening queues a message to the thread itself, so the next try goes through the
      // same counting and back-off. A stop sent during the opening is ahead of it in the queue and
      // is handled first.
      queue->send(RestartMsg{"retry"});
    }
  }
}

}  // namespace

MicSource::MicSource(std::shared_ptr<platform::AudioBackend> backend, std::optional<std::string> device,
                     std::shared_ptr<livecore::Clock> clock)
    : backend_(std::move(backend)), device_(std::move(device)), clock_(std::move(clock)) {}

MicSource::~MicSource() { stop(); }

Result<void> MicSource::start(std::unique_ptr<livecore::AudioSink> sink) {
  // `running_` has no lock, so calls to `start` and `stop` must not overlap.
  if (running_) return livecore::fail("busy: microphone source already started");

  // Resolved once per start: restarts reuse this name, and a later set_preferred_mic has no effect
  // on a running source.
  std::optional<std::string> name = device_ ? device_ : preferred_mic();
  auto shared = std::make_shared<SharedSink>();
  shared->sink = std::move(sink);
  auto queue = std::make_shared<Queue>();
  auto ready = std::make_shared<OneShot<Result<void>>>();
  {
    // Published before the thread exists, so backoff_deadline can see its very first wait.
    std::lock_guard lock(last_queue_mu_);
    last_queue_ = queue;
  }

  std::thread thread;
  try {
    thread = livecore::spawn_named(
        "orvek-mic", [queue, ready, name = std::move(name), shared = std::move(shared), backend = backend_,
                      clock = clock_]() mutable {
          // An exception leaving a thread's function would terminate the process, so it is logged
          // here instead.
          try {
            mic_thread(std::move(queue), ready, std::move(name), std::move(shared), std::move(backend),
                       std::move(clock));
          } catch (const std::exception& e) {
            log::error(kMicLogTarget, "mic thread failed", {{"error", e.what()}});
          } catch (...) {
            log::error(kMicLogTarget, "mic thread failed", {{"error", "unknown"}});
          }
          // Wakes `start` when the thread failed before sending a report, which would otherwise
          // wait forever. After a report it changes nothing, as a value already sent can still be
          // received.
          ready->close();
          // The captured sink and queue are released as this lambda is destroyed, before the thread ends.
        });
  } catch (const std::system_error& e) {
    return livecore::fail(Error(e.what()).context("spawn mic thread"));
  }

  auto report = ready->receive();
  if (!report) {
    // The thread is about to end, but it must be joined: destroying a joinable std::thread
    // terminates the process.
    thread.join();
    return livecore::fail("mic thread exited before reporting readiness");
  }
  if (!*report) {
    thread.join();
    return livecore::fail(report->error());
  }
  running_ = Running{std::move(queue), std::move(thread)};
  return {};
}

void MicSource::stop() {
  if (!running_) return;
  Running r = std::move(*running_);
  // Cleared before the join, so a repeated call, such as the destructor's after an explicit stop,
  // returns at once.
  running_.reset();
  r.queue->send(StopMsg{});
  if (r.thread.joinable()) r.thread.join();
}

std::optional<Clock::time_point> MicSource::backoff_deadline() const {
  std::shared_ptr<Queue> q;
  {
    // Copies the pointer and releases this lock before taking the queue's, so the two are never
    // held together.
    std::lock_guard lock(last_queue_mu_);
    q = last_queue_;
  }
  if (!q) return std::nullopt;
  std::lock_guard lock(q->mu);
  return q->waiting_until;
}

}  // namespace orvek::audio
