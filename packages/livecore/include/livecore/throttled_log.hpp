#pragma once
// A warning that may fire many times a second (a full queue dropping frames) written at most once per period,
// with a `count` field saying how many times it fired since the previous line. The first occurrence is written
// at once; what is still uncounted when the object goes is written then.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "livecore/clock.hpp"
#include "livecore/log.hpp"

namespace livecore {

class ThrottledWarning {
 public:
  ThrottledWarning(std::string target, std::string message, std::shared_ptr<Clock> clock = system_clock(),
                   Clock::duration period = std::chrono::seconds(1))
      : target_(std::move(target)), message_(std::move(message)), clock_(std::move(clock)), period_(period) {}

  ~ThrottledWarning() {
    if (pending_ > 0) write(pending_);
  }

  ThrottledWarning(const ThrottledWarning&) = delete;
  ThrottledWarning& operator=(const ThrottledWarning&) = delete;

  // Counts one occurrence; writes the line when the period since the previous line has passed. Thread-safe.
  void hit() {
    std::uint64_t count = 0;
    {
      std::lock_guard g(mu_);
      ++pending_;
      const auto now = clock_->now();
      if (last_line_ && now - *last_line_ < period_) return;
      last_line_ = now;
      count = pending_;
      pending_ = 0;
    }
    write(count);
  }

 private:
  void write(std::uint64_t count) { log::warn(target_, message_, {{"count", count}}); }

  const std::string target_;
  const std::string message_;
  const std::shared_ptr<Clock> clock_;
  const Clock::duration period_;
  std::mutex mu_;
  std::uint64_t pending_ = 0;
  std::optional<Clock::time_point> last_line_;
};

}  // namespace livecore
