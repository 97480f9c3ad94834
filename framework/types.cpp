#include "framework/types.hpp"

#include <cmath>

namespace fw {

PhysicalPosition Position::to_physical(double scale) const {
  if (unit == Unit::Physical) return {int32_t(std::lround(x)), int32_t(std::lround(y))};
  return {int32_t(std::lround(x * scale)), int32_t(std::lround(y * scale))};
}

}  // namespace fw
