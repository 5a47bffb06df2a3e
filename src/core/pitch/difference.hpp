// The cumulative mean normalised difference function of a frame and the
// parabolic refinement of a discrete extremum, shared by the YIN trackers.
//
// cumulative_mean_normalized_difference(x, max_lag, out): out (max_lag + 1
//   values, f32) receives d[0] = 1 and, for lags tau = 1 .. max_lag,
//   d[tau] = diff[tau] * tau / (diff[1] + ... + diff[tau]) (1 while that sum
//   is 0), where diff[tau] = sum over t of (x[t] - x[t + tau])^2, each sum
//   accumulated in f32 in increasing t. An all-zero frame gives d = 1
//   everywhere. Requires max_lag < x.size() and out.size() == max_lag + 1
//   (InternalError otherwise). The sums are computed lag-parallel (all lags
//   advance together, sample by sample), which vectorises and is
//   bit-identical to summing each lag on its own in increasing t.
//
// parabolic_interpolation(v, i): the abscissa of the vertex of the parabola
//   through (i - 1, v[i-1]), (i, v[i]), (i + 1, v[i+1]); i itself at either
//   end of v or when the three points are (nearly) collinear.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tavren {

void cumulative_mean_normalized_difference(std::span<const float> x, std::size_t max_lag,
                                           std::span<float> out);
std::vector<float> cumulative_mean_normalized_difference(std::span<const float> x,
                                                         std::size_t max_lag);

float parabolic_interpolation(std::span<const float> v, std::size_t i);

}  // namespace tavren
