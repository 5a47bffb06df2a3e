// Scans over one frame's samples or spectrum, kept small and branch-poor
// because they run once per bin of every analysis frame.
#include "feature/frame_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavren {

// The q-th smallest and q-th largest of max(v[i], 1e-10), i < n (q small):
// two short sorted lists replace sorting the band. After the lists fill,
// the values are taken eight at a time and a group whose smallest and
// largest value change neither list is skipped whole (the usual case once
// the lists hold the band's extremes), so most bins cost no branch.
std::pair<float, float> order_statistics(const float* v, std::size_t n, std::size_t q) {
  float low[64], high[64];  // q + 1 <= 11 for bands of up to 1025 bins
  const std::size_t keep = q + 1;
  auto add_low = [&](float x, std::size_t a) {
    while (a > 0 && low[a - 1] > x) {
      low[a] = low[a - 1];
      --a;
    }
    low[a] = x;
  };
  auto add_high = [&](float x, std::size_t b) {
    while (b > 0 && high[b - 1] < x) {
      high[b] = high[b - 1];
      --b;
    }
    high[b] = x;
  };
  const std::size_t first = std::min(keep, n);
  for (std::size_t i = 0; i < first; ++i) {
    const float x = std::max(v[i], 1e-10f);
    add_low(x, i);
    add_high(x, i);
  }
  auto add = [&](float x) {
    if (x < low[keep - 1]) add_low(x, keep - 1);
    if (x > high[keep - 1]) add_high(x, keep - 1);
  };
  constexpr std::size_t kGroup = 8;
  std::size_t i = first;
  for (; i + kGroup <= n; i += kGroup) {
    float lo = std::max(v[i], 1e-10f), hi = lo;
    for (std::size_t j = 1; j < kGroup; ++j) {
      const float x = std::max(v[i + j], 1e-10f);
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
    if (!(lo < low[keep - 1]) && !(hi > high[keep - 1])) continue;
    for (std::size_t j = 0; j < kGroup; ++j) add(std::max(v[i + j], 1e-10f));
  }
  for (; i < n; ++i) add(std::max(v[i], 1e-10f));
  return {low[keep - 1], high[keep - 1]};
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

// The eight largest of n >= 8 non-negative values, largest first. A value
// enters only when it beats the smallest kept one; groups of eight of which
// none can are skipped with one vector comparison, so after the first bins
// nearly every group costs a handful of instructions.
std::array<float, 8> largest_eight(const float* v, std::size_t n) {
  std::array<float, 8> top;
  top.fill(-1.0f);
  auto add = [&](float p) {
    if (!(p > top[7])) return;
    std::size_t j = 7;
    while (j > 0 && top[j - 1] < p) {
      top[j] = top[j - 1];
      --j;
    }
    top[j] = p;
  };
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
#if defined(__SSE2__)
    const __m128 floor = _mm_set1_ps(top[7]);
    const int above = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(v + k), floor)) |
                      _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(v + k + 4), floor));
    if (above == 0) continue;
#endif
    for (std::size_t j = 0; j < 8; ++j) add(v[k + j]);
  }
  for (; k < n; ++k) add(v[k]);
  return top;
}

}  // namespace tavren
