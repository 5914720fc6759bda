#pragma once
// A warning that may fire many times a second (a full queue dropping frames) written at most once per period,
// with a `count` field saying how many times it fired since the previous line, after the fields of the latest
// occurrence. The first occurrence is written at once; what is still uncounted is written by `flush` or when the
// object goes.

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

  ~ThrottledWarning() { flush(); }

  ThrottledWarning(const ThrottledWarning&) = delete;
  ThrottledWarning& operator=(const ThrottledWarning&) = delete;

  // Counts one occurrence; writes the line when the period since the previous line has passed. Thread-safe.
  void hit(log::Fields fields = {}) {
    std::uint64_t count = 0;
    {
      std::lock_guard g(mu_);
      ++pending_;
      last_fields_ = std::move(fields);
      const auto now = clock_->now();
      if (last_line_ && now - *last_line_ < period_) return;
      last_line_ = now;
      count = pending_;
      pending_ = 0;
      fields = last_fields_;
    }
    write(std::move(fields), count);
  }

  // Writes what is still uncounted now.
  void flush() {
    log::Fields fields;
    std::uint64_t count = 0;
    {
      std::lock_guard g(mu_);
      if (pending_ == 0) return;
      count = pending_;
      pending_ = 0;
      fields = last_fields_;
    }
    write(std::move(fields), count);
  }

 private:
  void write(log::Fields fields, std::uint64_t count) {
    fields.push_back({"count", count});
    log::write(log::Level::Warn, target_, message_, std::move(fields));
  }

  const std::string target_;
  const std::string message_;
  const std::shared_ptr<Clock> clock_;
  const Clock::duration period_;
  std::mutex mu_;
  std::uint64_t pending_ = 0;
  std::optional<Clock::time_point> last_line_;
  log::Fields last_fields_;
};

}  // namespace livecore
