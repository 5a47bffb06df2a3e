#include "core/signal/zero_crossings.hpp"

#include <cmath>

namespace tavren {
namespace {

// Flag for the step a -> b. A value within the threshold counts as 0; a NaN
// is neither positive nor non-positive (its comparisons are false), so it
// never makes a crossing. Integer flags instead of && and ||: no branches,
// so the loops below vectorise.
inline std::uint8_t crossing(float a, float b, float threshold) {
  const int za = std::fabs(a) <= threshold, zb = std::fabs(b) <= threshold;
  const int pa = (a > 0.0f) & (za ^ 1), pb = (b > 0.0f) & (zb ^ 1);
  const int na = (a <= 0.0f) | za, nb = (b <= 0.0f) | zb;
  return static_cast<std::uint8_t>((pa & nb) | (na & pb));
}

}  // namespace

std::vector<std::uint8_t> zero_crossings(FloatView y, float threshold) {
  std::vector<std::uint8_t> out(y.size, 0);
  std::uint8_t* o = out.data();
  if (y.contiguous()) {
    const float* p = y.data;
    for (std::size_t i = 1; i < y.size; ++i) o[i] = crossing(p[i - 1], p[i], threshold);
  } else {
    for (std::size_t i = 1; i < y.size; ++i) o[i] = crossing(y[i - 1], y[i], threshold);
  }
  return out;
}

}  // namespace tavren
