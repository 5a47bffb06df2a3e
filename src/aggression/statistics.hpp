// Statistics the aggression evidence is made of: interpolated quantiles in
// the IEEE total order, the evenly sampled frames, the regularity of index
// series and the summaries over 20-second windows.
//
// Thread-safety: pure functions; a Quantiles object belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavren {

// The interpolated quantiles of one series (aggression_quantile's rule), by
// selection instead of a full sort: the two neighbours the rule reads are
// found with nth_element (and the smallest value after it), as integer keys
// in the total order of the floats, so every quantile is the one the sorted
// series gives. Each call reorders the object's own copy of the keys.
class Quantiles {
 public:
  explicit Quantiles(std::span<const float> values);
  float operator()(float q);

 private:
  std::vector<std::int32_t> keys_;
};

// An ascending copy of `values` in IEEE total order (-NaN < -inf < ... < -0
// < +0 < ... < +inf < +NaN); equal values keep their order.
std::vector<float> aggression_sorted(std::span<const float> values);

// The interpolated quantile q of `values` (0 for none): with the values
// sorted, pos = clamp(q, 0, 1) * (n - 1), i = floor(pos), the result is
// (1 - (pos - i)) * v[i] + (pos - i) * v[min(i + 1, n - 1)].
float aggression_quantile(std::span<const float> values, float q);

// How many frames' dissonance the evidence reads.
inline constexpr std::size_t kDissonanceSamples = 48;

// The indices of at most 48 of n values, ascending and distinct: all of
// them when n <= 48, otherwise floor((23 + i * (n - 1)) / 47), i = 0 ... 47.
std::vector<std::size_t> aggression_sample_indices(std::size_t n);

// A copy of the values at aggression_sample_indices(values.size()).
std::vector<float> aggression_evenly_sample(std::span<const float> values);

// How evenly spaced the (increasing) frame indices are: min(max(1 - s/m,
// 0), 1) of the successive differences' mean m and population standard
// deviation s; 0 for fewer than 3 indices or m <= 0.
float aggression_grid_regularity(std::span<const std::size_t> indices);

// The coefficient of variation s/m of the successive differences (not
// limited); 0 for fewer than 3 indices or m <= 0.
float aggression_interval_cv(std::span<const std::size_t> indices);

// Force, harshness, hot fraction and their product summarised over windows
// of about 20 s (floor(sr * 20 / 512) frames, half overlapping, the last
// one ending at the last frame) of the per-frame series; n is the shortest
// series' length. Returns {mean of the two largest window forces, the same
// of harshness, the fraction of windows whose product is at least 0.25,
// the mean of the two largest products}; all 0 without frames. A series no
// longer than one window is one window.
std::array<float, 4> aggression_window_summaries(std::span<const float> crest_db,
                                                 std::span<const float> hf_ratio,
                                                 std::span<const float> hf_flatness,
                                                 std::span<const float> peak_concentration,
                                                 std::span<const float> normalized_onset,
                                                 std::uint32_t sr);

}  // namespace tavren
