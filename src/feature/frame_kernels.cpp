// Scans over one frame's samples or spectrum, kept small and branch-poor
// because they run once per bin of every analysis frame.
#include "feature/frame_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavren {

namespace {

// Sorted list of at most `cap` values, smallest first (`Less`) or largest
// first (`Greater`): a value enters when the list has room or it beats the
// last one kept.
template <class Before>
struct ShortList {
  float v[64];
  std::size_t size = 0;
  std::size_t cap;
  explicit ShortList(std::size_t c) : cap(c) {}
  void add(float x) {
    std::size_t a = size;
    if (a == cap) {
      if (!Before{}(x, v[cap - 1])) return;
      --a;
    } else {
      ++size;
    }
    while (a > 0 && Before{}(x, v[a - 1])) {
      v[a] = v[a - 1];
      --a;
    }
    v[a] = x;
  }
};

// The plain scan: every value offered to both lists.
std::pair<float, float> order_statistics_scan(const float* v, std::size_t n, std::size_t keep) {
  ShortList<std::less<float>> low(keep);
  ShortList<std::greater<float>> high(keep);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = std::max(v[i], 1e-10f);
    low.add(x);
    high.add(x);
  }
  return {low.v[keep - 1], high.v[keep - 1]};
}

}  // namespace

#if defined(__SSE2__)
namespace {

float lane_min(__m128 a) {
  a = _mm_min_ps(a, _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtss_f32(_mm_min_ps(a, _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1))));
}

float lane_max(__m128 a) {
  a = _mm_max_ps(a, _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtss_f32(_mm_max_ps(a, _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1))));
}

// The k-th smallest (k >= 1) of the 16 values in v[0..3], without branches:
// the largest value with fewer than k values below it. With `largest` set,
// the k-th largest (the smallest value with fewer than k values above it).
float kth_of_sixteen(const __m128 v[4], std::size_t k, bool largest) {
  alignas(16) float x[16];
  for (std::size_t j = 0; j < 4; ++j) _mm_store_ps(x + 4 * j, v[j]);
  const __m128i limit = _mm_set1_epi32(static_cast<int>(k));
  __m128 best = _mm_set1_ps(largest ? std::numeric_limits<float>::infinity()
                                    : -std::numeric_limits<float>::infinity());
  for (std::size_t j = 0; j < 4; ++j) {
    // count[l]: how many of the 16 lie beyond v[j][l] (below, or above).
    __m128i count = _mm_setzero_si128();
    for (std::size_t i = 0; i < 16; ++i) {
      const __m128 other = _mm_set1_ps(x[i]);
      const __m128 beyond = largest ? _mm_cmpgt_ps(other, v[j]) : _mm_cmplt_ps(other, v[j]);
      count = _mm_sub_epi32(count, _mm_castps_si128(beyond));
    }
    const __m128 within = _mm_castsi128_ps(_mm_cmplt_epi32(count, limit));
    const __m128 fill = _mm_set1_ps(largest ? std::numeric_limits<float>::infinity()
                                            : -std::numeric_limits<float>::infinity());
    const __m128 chosen = _mm_or_ps(_mm_and_ps(within, v[j]), _mm_andnot_ps(within, fill));
    best = largest ? _mm_min_ps(best, chosen) : _mm_max_ps(best, chosen);
  }
  return largest ? lane_min(best) : lane_max(best);
}

}  // namespace
#endif

// The q-th smallest and q-th largest of max(v[i], 1e-10), i < n (q small).
// q = 0 is the minimum and maximum. Otherwise two vector passes: the first
// takes the minimum and maximum of each of 16 lanes (disjoint sets of bins).
// At least q + 1 values lie at or below the (q+1)-th smallest lane minimum,
// so the q-th smallest value overall does too: the second pass offers a
// short sorted list only the values at or below that bound (and the high
// side likewise), usually a handful per band. Selection involves no
// arithmetic, so any order of the work gives the same values. (The values
// are magnitudes of a finite spectrum: never NaN.)
std::pair<float, float> order_statistics(const float* v, std::size_t n, std::size_t q) {
  const std::size_t keep = q + 1;
#if defined(__SSE2__)
  const __m128 floor = _mm_set1_ps(1e-10f);
  auto at = [&](std::size_t i) { return _mm_max_ps(_mm_loadu_ps(v + i), floor); };
  if (keep == 1 && n >= 4) {
    __m128 lo = at(0), hi = lo;
    std::size_t i = 4;
    for (; i + 4 <= n; i += 4) {
      const __m128 x = at(i);
      lo = _mm_min_ps(lo, x);
      hi = _mm_max_ps(hi, x);
    }
    float a = lane_min(lo), b = lane_max(hi);
    for (; i < n; ++i) {
      const float x = std::max(v[i], 1e-10f);
      a = std::min(a, x);
      b = std::max(b, x);
    }
    return {a, b};
  }
  constexpr std::size_t kWide = 16;
  if (keep > kWide || n < 2 * kWide) return order_statistics_scan(v, n, keep);
  __m128 lo[4], hi[4];
  for (std::size_t j = 0; j < 4; ++j) lo[j] = hi[j] = at(4 * j);
  for (std::size_t i = kWide; i + kWide <= n; i += kWide)
    for (std::size_t j = 0; j < 4; ++j) {
      const __m128 x = at(i + 4 * j);
      lo[j] = _mm_min_ps(lo[j], x);
      hi[j] = _mm_max_ps(hi[j], x);
    }
  const __m128 low_at = _mm_set1_ps(kth_of_sixteen(lo, keep, false));
  const __m128 high_at = _mm_set1_ps(kth_of_sixteen(hi, keep, true));
  ShortList<std::less<float>> low(keep);
  ShortList<std::greater<float>> high(keep);
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128 x = at(k);
    int below = _mm_movemask_ps(_mm_cmple_ps(x, low_at));
    int above = _mm_movemask_ps(_mm_cmpge_ps(x, high_at));
    if ((below | above) == 0) continue;
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, x);
    for (; below != 0; below &= below - 1) low.add(lanes[std::countr_zero(unsigned(below))]);
    for (; above != 0; above &= above - 1) high.add(lanes[std::countr_zero(unsigned(above))]);
  }
  for (; k < n; ++k) {
    const float x = std::max(v[k], 1e-10f);
    low.add(x);
    high.add(x);
  }
  return {low.v[keep - 1], high.v[keep - 1]};
#else
  return order_statistics_scan(v, n, keep);
#endif
}

// Sum of max(p, 1e-10) and of its natural logarithms over [begin, end), in
// double. Each clamped value is a normal float, so it splits exactly into a
// mantissa in [1, 2) and a power of two read from its bits; the mantissas are
// multiplied in blocks of 16 (the product stays below 2^16) and one logarithm
// per block replaces one per bin, with the same accuracy.
void sum_log_clamped(const float* p, std::size_t begin, std::size_t end, double& sum_log,
                     double& sum) {
  constexpr double kLn2 = 0.6931471805599453;
  double total_log = 0.0, total = 0.0;
  std::int64_t exponent = 0;
  std::size_t k = begin;
  while (k < end) {
    const std::size_t stop = std::min(end, k + 16);
    double product = 1.0;
    for (; k < stop; ++k) {
      const float v = std::max(p[k], 1e-10f);
      total += v;
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
      exponent += static_cast<std::int64_t>(bits >> 23) - 127;
      product *= static_cast<double>(std::bit_cast<float>((bits & 0x7fffffu) | 0x3f800000u));
    }
    total_log += std::log(product);
  }
  sum_log += total_log + static_cast<double>(exponent) * kLn2;
  sum += total;
}

// max |x[i]| over one frame. The samples are finite (the signal was
// checked), so the order of the comparisons does not matter and vector
// maxima give the scalar result.
float peak_magnitude(const float* x, std::size_t n) {
#if defined(__SSE2__)
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 a = _mm_setzero_ps(), b = _mm_setzero_ps();
  for (std::size_t i = 0; i < n; i += 8) {
    a = _mm_max_ps(a, _mm_and_ps(_mm_loadu_ps(x + i), abs_mask));
    b = _mm_max_ps(b, _mm_and_ps(_mm_loadu_ps(x + i + 4), abs_mask));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(a, b));
  return std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#else
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
  return peak;
#endif
}

// The eight largest of n >= 8 non-negative values, largest first. As in
// order_statistics, the eighth largest of 16 lane maxima bounds the eighth
// largest value from below, and only the values at or above that bound are
// offered to the sorted list.
std::array<float, 8> largest_eight(const float* v, std::size_t n) {
  ShortList<std::greater<float>> top(8);
  std::size_t k = 0;
#if defined(__SSE2__)
  constexpr std::size_t kWide = 16;
  if (n >= 2 * kWide) {
    __m128 hi[4];
    for (std::size_t j = 0; j < 4; ++j) hi[j] = _mm_loadu_ps(v + 4 * j);
    for (std::size_t i = kWide; i + kWide <= n; i += kWide)
      for (std::size_t j = 0; j < 4; ++j) hi[j] = _mm_max_ps(hi[j], _mm_loadu_ps(v + i + 4 * j));
    const __m128 at = _mm_set1_ps(kth_of_sixteen(hi, 8, true));
    for (; k + 4 <= n; k += 4) {
      int above = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(v + k), at));
      for (; above != 0; above &= above - 1) top.add(v[k + std::countr_zero(unsigned(above))]);
    }
  }
#endif
  for (; k < n; ++k) top.add(v[k]);
  std::array<float, 8> out;
  std::copy(top.v, top.v + 8, out.begin());
  return out;
}

}  // namespace tavren
