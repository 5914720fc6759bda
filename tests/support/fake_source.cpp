/*
 * Plays prepared audio chunks into a sink from a thread of its own. The chunks are cut once, at
 * construction, and each run walks the same list, so a source can be started again after stop().
 * One mutex and one condition variable carry all signals: stop() and release() wake the run, and
 * the run wakes the waiting test after each push and at each hold. A run keeps its sink after the
 * last chunk until stop() is called.
 */
#include "support/fake_source.hpp"

#include <algorithm>

#include "livecore/thread_name.hpp"

namespace orvek::testing {

// chunks_ is cut from options_, not from the moved-out parameter, so options_ must stay declared
// before chunks_.
FakeSource::FakeSource(Options options) : options_(std::move(options)), chunks_(chunks_of(options_)) {}

std::unique_ptr<FakeSource> FakeSource::silent(double speed) {
  Options o;
  o.samples = std::make_shared<const std::vector<float>>(4800, 0.0f);
  o.sample_rate = 48000;
  o.channels = 1;
  o.speed = speed;
  return std::make_unique<FakeSource>(o);
}

FakeSource::~FakeSource() { stop(); }

std::vector<livecore::AudioChunk> FakeSource::chunks_of(const Options& o) {
  std::vector<livecore::AudioChunk> out;
  if (!o.samples || o.channels == 0 || o.sample_rate == 0) return out;
  // At 48000 Hz and 10 ms this is 480 frames; 1000 frames then give chunks of 480, 480 and 40.
  const std::size_t frames_per_chunk =
      static_cast<std::size_t>(o.sample_rate) * static_cast<std::size_t>(o.chunk.count()) / 1000;
  const std::size_t total_frames = o.samples->size() / o.channels;
  for (std::size_t at = 0; at < total_frames; at += frames_per_chunk) {
    // Whole milliseconds, rounded down, counted from the frame index so that rounding does not add
    // up. With push_until_ms at 25 and 10 ms chunks, those at 0, 10 and 20 stay.
    const std::uint64_t t_ms = at * 1000 / o.sample_rate;
    if (o.push_until_ms && t_ms >= *o.push_until_ms) break;
    const std::size_t n = std::min(frames_per_chunk, total_frames - at);
    livecore::AudioChunk c;
    c.samples.assign(o.samples->begin() + static_cast<std::ptrdiff_t>(at * o.channels),
                     o.samples->begin() + static_cast<std::ptrdiff_t>((at + n) * o.channels));
    c.t_ms = t_ms;
    c.sample_rate = o.sample_rate;
    c.channels = o.channels;
    c.from_mic = o.from_mic;
    out.push_back(std::move(c));
  }
  return out;
}

livecore::Result<void> FakeSource::start(std::unique_ptr<livecore::AudioSink> sink) {
  if (options_.fail_start) return livecore::fail(*options_.fail_start);
  std::lock_guard g(mu_);
  if (running_) return livecore::fail("busy: the fake capture is already running");
  if (thread_.joinable()) thread_.join();  // a run that ended on its own
  // The counters start afresh under the lock, before the thread exists, so observers never mix two
  // runs; starts_ and stops_ count on.
  running_ = true;
  stopping_ = false;
  holding_ = false;
  releases_ = 0;
  pushed_ = 0;
  push_times_.clear();
  ++starts_;
  thread_ = livecore::spawn_named(options_.thread_name,
                                  [this, sink = std::move(sink)]() mutable { run(std::move(sink)); });
  return {};
}

void FakeSource::run(std::unique_ptr<livecore::AudioSink> sink) {
  using clock = std::chrono::steady_clock;
  std::vector<std::uint64_t> holds = options_.hold_at_ms;
  std::sort(holds.begin(), holds.end());
  std::size_t next_hold = 0;
  // Stream time to wall time: 100 ms at speed 2 is 50 ms. It divides by speed, so callers check
  // for a positive speed first.
  auto at_stream_ms = [&](std::uint64_t t_ms) {
    return std::chrono::duration_cast<clock::duration>(
        std::chrono::duration<double, std::milli>(static_cast<double>(t_ms) / options_.speed));
  };
  clock::time_point origin = clock::now();
  bool stopped = false;
  for (const auto& chunk : chunks_) {
    {
      std::unique_lock lock(mu_);
      // A loop, because several holds can fall on one chunk: holds at 12 and 15 both stop the
      // chunk at 20, and each needs its own release().
      while (next_hold < holds.size() && chunk.t_ms >= holds[next_hold]) {
        holding_ = true;
        hold_index_ = next_hold;
        cv_.notify_all();
        // Releases are counted, so one given before the hold is reached still lets the run
        // through.
        cv_.wait(lock, [&] { return stopping_ || releases_ > next_hold; });
        holding_ = false;
        ++next_hold;
        // Moves the origin so this chunk is due now; otherwise the time spent holding would make
        // later chunks come in a burst.
        if (options_.speed > 0) origin = clock::now() - at_stream_ms(chunk.t_ms);
      }
      if (options_.speed > 0) {
        cv_.wait_until(lock, origin + at_stream_ms(chunk.t_ms), [&] { return stopping_; });
      }
      if (stopping_) {
        stopped = true;
        break;
      }
      push_times_.push_back(clock::now());
    }
    // Pushed without the lock, so a slow sink does not block observers or stop(). pushed_ rises
    // only once the push has returned.
    sink->push(chunk);
    std::lock_guard g(mu_);
    ++pushed_;
    cv_.notify_all();
  }
  if (!stopped) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  }
  // Released here, on the capture thread, while stop() waits: the pipeline flushes now.
  sink.reset();
}

void FakeSource::stop() {
  std::thread t;
  {
    std::lock_guard g(mu_);
    if (!running_) return;
    stopping_ = true;
    cv_.notify_all();
    // The thread is taken out under the lock but joined outside it, since run() needs mu_ to
    // finish. running_ stays true until then, so start() refuses meanwhile.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
  std::lock_guard g(mu_);
  running_ = false;
  ++stops_;
}

void FakeSource::release() {
  std::lock_guard g(mu_);
  ++releases_;
  cv_.notify_all();
}

int FakeSource::starts() const {
  std::lock_guard g(mu_);
  return starts_;
}

int FakeSource::stops() const {
  std::lock_guard g(mu_);
  return stops_;
}

bool FakeSource::running() const {
  std::lock_guard g(mu_);
  return running_;
}

std::size_t FakeSource::pushed() const {
  std::lock_guard g(mu_);
  return pushed_;
}

bool FakeSource::wait_pushed(std::optional<std::size_t> count, std::chrono::milliseconds limit) {
  const std::size_t want = count.value_or(chunks_.size());
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pushed_ >= want; });
}

bool FakeSource::wait_holding(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Release counts equal to the hold's index mean this hold is still closed; after release() this
  // is false even before the run wakes.
  return cv_.wait_for(lock, limit, [&] { return holding_ && releases_ == hold_index_; });
}

std::vector<std::chrono::steady_clock::time_point> FakeSource::push_times() const {
  std::lock_guard g(mu_);
  return push_times_;
}

}  // namespace orvek::testing
