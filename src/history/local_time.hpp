#pragma once
// Wall-clock time as the history writes it: the local date and time with its UTC offset in RFC 3339 form,
// e.g. "2026-12-15T18:50:12.250+03:00". The clock and the zone are injectable so tests fix both.

#include <chrono>
#include <memory>
#include <string>

namespace orvek::history {

class WallClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~WallClock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
  // The local zone's offset from UTC at that instant.
  [[nodiscard]] virtual std::chrono::seconds utc_offset(time_point at) const = 0;
};

// The system clock in the process's local time zone.
class SystemWallClock final : public WallClock {
 public:
  [[nodiscard]] time_point now() const override;
  [[nodiscard]] std::chrono::seconds utc_offset(time_point at) const override;
};

// A fixed instant and offset, moved by hand.
class ManualWallClock final : public WallClock {
 public:
  ManualWallClock(time_point now, std::chrono::seconds offset) : now_(now), offset_(offset) {}
  [[nodiscard]] time_point now() const override { return now_; }
  [[nodiscard]] std::chrono::seconds utc_offset(time_point) const override { return offset_; }
  void set(time_point now) { now_ = now; }
  void advance(std::chrono::system_clock::duration d) { now_ += d; }

 private:
  time_point now_;
  std::chrono::seconds offset_;
};

std::shared_ptr<const WallClock> system_wall_clock();

// "YYYY-MM-DDThh:mm:ss[.fff|.ffffff|.fffffffff]±hh:mm": the instant shifted by the offset; the fraction is left
// out when the nanoseconds are 0, else written with the fewest of 3, 6 or 9 digits that are exact.
std::string format_local_time(WallClock::time_point at, std::chrono::seconds utc_offset);

// The clock's current time in that form.
std::string local_time_now(const WallClock& clock);

}  // namespace orvek::history
