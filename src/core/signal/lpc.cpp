#include "core/signal/lpc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/autocorrelate.hpp"

namespace tavren {

Result<std::vector<float>> lpc(FloatView y, std::size_t order) {
  const std::size_t n = y.size;
  if (order >= n) {
    // order + 1 would wrap to 0 for the largest order.
    const std::uint64_t needed = order == std::numeric_limits<std::size_t>::max()
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : static_cast<std::uint64_t>(order) + 1;
    return fail(TavrenError::insufficient_data(needed, n));
  }
  auto ac = autocorrelate(y, order + 1);
  if (!ac) return fail(std::move(ac.error()));
  const std::vector<float>& r = *ac;

  constexpr float kTiny = 1e-30f;
  std::vector<float> a(order + 1, 0.0f);
  a[0] = 1.0f;
  if (std::fabs(r[0]) < kTiny) return a;
  std::vector<float> next(order + 1, 0.0f);
  float err = r[0];
  for (std::size_t i = 1; i <= order; ++i) {
    float acc = 0.0f;
    for (std::size_t j = 0; j < i; ++j) acc -= a[j] * r[i - j];
    const float k = acc / err;
    for (std::size_t j = 0; j <= i; ++j) next[j] = a[j] + k * a[i - j];
    err *= 1.0f - k * k;
    if (std::fabs(err) < kTiny) return next;
    std::copy(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.begin());
  }
  return a;
}

}  // namespace tavren
