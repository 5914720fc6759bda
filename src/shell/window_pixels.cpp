#include "src/shell/window_pixels.hpp"

#include <cmath>
#include <limits>

namespace orvek::shell {

std::int32_t physical_pixels(double logical, int scale) {
  const double physical = logical * scale;
  if (std::isnan(physical)) return 0;
  // Both bounds are exact doubles; a value between them converts without overflow.
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  if (physical <= kMin) return std::numeric_limits<std::int32_t>::min();
  if (physical >= kMax) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(physical);
}

}  // namespace orvek::shell
