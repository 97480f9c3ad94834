/*
 * Converts a position in either unit to rounded, range-checked physical pixels.
 */
#include "framework/types.hpp"

#include <cmath>
#include <limits>

namespace fw {

std::optional<PhysicalPosition> Position::to_physical(double scale) const {
  const double f = unit == Unit::Physical ? 1.0 : scale;
  // Physical positions ignore scale; logical (10.4, 3.3) at scale 1.5 gives 15.6 and 4.95, rounded
  // to (16, 5).
  const double px = std::round(x * f), py = std::round(y * f);
  constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  // Checked before the casts, since converting an out-of-range double to int32_t is undefined.
  if (!std::isfinite(px) || !std::isfinite(py) || px < lo || px > hi || py < lo || py > hi) return std::nullopt;
  return PhysicalPosition{int32_t(px), int32_t(py)};
}

}  // namespace fw
