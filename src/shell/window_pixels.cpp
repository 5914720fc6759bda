#include "src/shell/window_pixels.hpp"

#include <cmath>

namespace orvek::shell {

std::int32_t physical_pixels(double logical, int scale) {
  const double physical = logical * scale;
  if (std::isnan(physical)) return 0;
  // Both bounds are exact doubles; a value between them converts without overflow.
  if (physical <= kMinWindowCoordinate) return kMinWindowCoordinate;
  if (physical >= kMaxWindowCoordinate) return kMaxWindowCoordinate;
  return static_cast<std::int32_t>(physical);
}

}  // namespace orvek::shell
