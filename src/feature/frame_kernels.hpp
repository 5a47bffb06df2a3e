// Scans over one analysis frame: the windowing with the sums of squares and
// the peak magnitude, order statistics of a band, sums of clamped powers and
// their logarithms and the strongest bins. Each gives the result of the plain loop it replaces.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace tavren {

// Independent accumulators, so sums vectorise and no addition waits on the
// one before.
inline constexpr std::size_t kLanes = 8;
using Lanes = std::array<float, kLanes>;

// The sum of eight lane sums, pairwise.
inline float lane_sum(const Lanes& l) {
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// Power and magnitude of bins [0, n) (n a multiple of 8) of the interleaved
// spectrum `bins` (re, im, ...), written to power[k] and magnitude[k], and
// added per lane (bin k in lane k % 8) to the sums of magnitude, f[k] times
// magnitude, power, and power from bin hf_first on. The lanes come in zeroed.
void power_and_sums(const float* bins, const float* f, std::size_t n, std::size_t hf_first,
                    float* power, float* magnitude, Lanes& lm, Lanes& lfm, Lanes& lp, Lanes& lhf);

// The q-th smallest and q-th largest of max(v[i], 1e-10), i < n (q < 64).
std::pair<float, float> order_statistics(const float* v, std::size_t n, std::size_t q);

// Adds the sum of max(p, 1e-10) over [begin, end) to `sum` and the sum of
// their natural logarithms to `sum_log`, in double.
void sum_log_clamped(const float* p, std::size_t begin, std::size_t end, double& sum_log,
                     double& sum);

// Windows the n finite samples at x (n a multiple of 8) into `windowed`,
// sets `squares` to the per-lane sums of x[i]^2 (sample i in lane i % 8) and
// returns max |x[i]|.
float window_frame(const float* x, const float* window, std::size_t n, float* windowed,
                   Lanes& squares);

// The eight largest of n >= 8 non-negative values, largest first.
std::array<float, 8> largest_eight(const float* v, std::size_t n);

}  // namespace tavren
