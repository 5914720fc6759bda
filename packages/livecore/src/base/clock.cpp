/*
 * Builds one SystemClock on first use and shares it with every caller.
 */
#include "livecore/clock.hpp"

namespace livecore {

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace livecore
