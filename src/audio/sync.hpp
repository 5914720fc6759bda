#pragma once
// Small synchronisation pieces of the capture threads: a one-shot report from a thread to its starter, and
// waits against an injectable clock.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "livecore/clock.hpp"

namespace orvek::audio {

// Longest real-time block before a wait looks at its clock again, so a clock that a test moves by hand is
// noticed promptly.
inline constexpr std::chrono::milliseconds kClockRecheck{10};

// Waits on `cv` until `done()` holds or `deadline` has passed on `clock`. Returns whether `done()` holds.
template <class Pred>
bool wait_until_clock(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const livecore::Clock& clock,
                      livecore::Clock::time_point deadline, Pred done) {
  while (!done()) {
    const auto now = clock.now();
    if (now >= deadline) return false;
    const auto slice = std::min<livecore::Clock::duration>(deadline - now, kClockRecheck);
    cv.wait_for(lock, slice);
  }
  return true;
}

// One report from a thread to the thread that started it. The sender either sends once or closes (when it
// ends without reporting); the receiver waits, possibly with a deadline, and may abandon the wait, after
// which a send is refused.
template <class T>
class OneShot {
 public:
  // False when the receiver has stopped waiting or a report was already sent.
  bool send(T value) {
    std::lock_guard lock(mu_);
    if (abandoned_ || value_ || closed_) return false;
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }
  // The sender ends without (further) reports.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  enum class Outcome { Value, Closed, TimedOut };

  // Waits without limit; the report, or nothing when the sender closed without one.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || closed_; });
    return take_locked();
  }

  // Waits until `deadline` on `clock`; a time-out abandons the wait.
  std::pair<Outcome, std::optional<T>> receive_until(const livecore::Clock& clock, livecore::Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!wait_until_clock(cv_, lock, clock, deadline, [&] { return value_.has_value() || closed_; })) {
      abandoned_ = true;
      return {Outcome::TimedOut, std::nullopt};
    }
    auto v = take_locked();
    return {v ? Outcome::Value : Outcome::Closed, std::move(v)};
  }

 private:
  std::optional<T> take_locked() {
    abandoned_ = true;  // one report only
    return std::exchange(value_, std::nullopt);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace orvek::audio
