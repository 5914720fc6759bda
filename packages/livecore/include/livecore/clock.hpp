#pragma once
// Injectable monotonic clock. Every component that waits or measures takes one, so tests drive time by hand.

#include <atomic>
#include <chrono>
#include <memory>

namespace livecore {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
};

// The process's steady clock.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
};

std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to; safe to read from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start.time_since_epoch().count()) {}
  [[nodiscard]] time_point now() const override { return time_point(duration(now_.load())); }
  void advance(duration d) { now_.fetch_add(d.count()); }
  void set(time_point t) { now_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<duration::rep> now_;
};

}  // namespace livecore
