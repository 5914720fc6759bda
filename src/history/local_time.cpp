/*
 * Turns a clock reading into the local date-time text with a numeric UTC offset; the clock
 * supplies both the instant and the offset, so another WallClock can replace the system one.
 */
#include "src/history/local_time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace orvek::history {

using namespace std::chrono;

WallClock::time_point SystemWallClock::now() const { return system_clock::now(); }

seconds SystemWallClock::utc_offset(time_point at) const {
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(at));
  std::tm local{};
  // A failed conversion falls back to offset zero, so the time is written as UTC.
  if (localtime_r(&t, &local) == nullptr) return seconds(0);
  return seconds(local.tm_gmtoff);
}

std::shared_ptr<const WallClock> system_wall_clock() {
  static const auto clock = std::make_shared<const SystemWallClock>();
  return clock;
}

std::string format_local_time(WallClock::time_point at, seconds utc_offset) {
  // Shifting by the offset first lets plain calendar arithmetic yield local fields.
  const auto local = time_point_cast<nanoseconds>(at) + utc_offset;
  // Rounds down, not toward zero, so the time of day stays non-negative before 1970.
  const auto day = floor<days>(local);
  const year_month_day ymd{sys_days(day.time_since_epoch())};
  const hh_mm_ss<nanoseconds> tod{local - day};

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  const auto ns = tod.subseconds().count();
  // Uses the shortest lossless form of 3, 6 or 9 digits: 120'000'000 ns gives ".120", zero gives
  // nothing.
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  const auto off_min = duration_cast<minutes>(utc_offset).count();  // whole minutes, toward zero
  // The sign is written separately: -12600 s is -210 minutes, giving "-03:30".
  const auto abs_min = off_min < 0 ? -off_min : off_min;
  out += fmt::format("{}{:02}:{:02}", off_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  return out;
}

std::string local_time_now(const WallClock& clock) {
  // One reading serves both calls, so the offset belongs to the instant printed, even around a
  // daylight-saving change.
  const auto now = clock.now();
  return format_local_time(now, clock.utc_offset(now));
}

}  // namespace orvek::history
