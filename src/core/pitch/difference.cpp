#include "core/pitch/difference.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"

namespace tavren {

namespace {

// diff[tau] += (x[t] - x[t + tau])^2 for t = 0, 1, ... and tau = 1 ..
// max_lag: looping over t outside keeps each lag's own order of addition,
// and the inner loop over the lags has no dependency between iterations, so
// it vectorises. On x86-64 a second copy built for AVX2 (eight lanes; no
// fused multiply-add, so the same roundings) is chosen at load time where
// the CPU has it.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__)
__attribute__((target_clones("avx2", "default")))
#endif
void accumulate_differences(const float* __restrict xs, std::size_t n, std::size_t max_lag,
                            float* __restrict diff) {
  for (std::size_t t = 0; t + 1 < n; ++t) {
    const float xt = xs[t];
    const std::size_t last = std::min(max_lag, n - 1 - t);
    const float* __restrict ahead = xs + t;
    for (std::size_t tau = 1; tau <= last; ++tau) {
      const float e = xt - ahead[tau];
      diff[tau] += e * e;
    }
  }
}

}  // namespace

void cumulative_mean_normalized_difference(std::span<const float> x, std::size_t max_lag,
                                           std::span<float> out) {
  invariant(max_lag < x.size() && out.size() == max_lag + 1,
            "cumulative_mean_normalized_difference: lag range past the frame");
  float* diff = out.data();
  std::fill(out.begin(), out.end(), 0.0f);
  accumulate_differences(x.data(), x.size(), max_lag, diff);
  float sum = 0.0f;
  out[0] = 1.0f;
  for (std::size_t tau = 1; tau <= max_lag; ++tau) {
    sum += diff[tau];
    diff[tau] = sum > 0.0f ? (diff[tau] * static_cast<float>(tau)) / sum : 1.0f;
  }
}

std::vector<float> cumulative_mean_normalized_difference(std::span<const float> x,
                                                         std::size_t max_lag) {
  std::vector<float> out(max_lag + 1);
  cumulative_mean_normalized_difference(x, max_lag, out);
  return out;
}

float parabolic_interpolation(std::span<const float> v, std::size_t i) {
  const float at = static_cast<float>(i);
  if (i == 0 || i + 1 >= v.size()) return at;
  const float left = v[i - 1], centre = v[i], right = v[i + 1];
  // Twice the second difference; the vertex lies (left - right) / a from i.
  const float a = 2.0f * (left - 2.0f * centre + right);
  if (!(std::abs(a) >= 1e-15f)) return at;
  return at + (left - right) / a;
}

}  // namespace tavren
