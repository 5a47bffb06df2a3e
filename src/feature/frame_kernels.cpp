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

// Sorted list of at most `cap` (<= 64) values in the order of `Before`
// (std::less: smallest first; std::greater: largest first): a value enters
// when the list has room or it comes before the last one kept.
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

// A value with at least k (1 <= k <= 16) of the 16 values in v[0..3] at or
// below it (with `largest`: at or above it), in a handful of vector
// operations: each lane's four values are put in order by a sorting network,
// so every column holds its values in rows r0 <= r1 <= r2 <= r3, and the
// largest value of row j = (k - 1) / 4 has the 4 (j + 1) >= k values of rows
// 0 .. j at or below it.
float bound_of_sixteen(const __m128 v[4], std::size_t k, bool largest) {
  __m128 r[4] = {v[0], v[1], v[2], v[3]};
  auto order = [&](std::size_t i, std::size_t j) {
    const __m128 lo = _mm_min_ps(r[i], r[j]), hi = _mm_max_ps(r[i], r[j]);
    r[i] = largest ? hi : lo;
    r[j] = largest ? lo : hi;
  };
  order(0, 1);
  order(2, 3);
  order(0, 2);
  order(1, 3);
  order(1, 2);
  const __m128 row = r[(k - 1) / 4];
  return largest ? lane_min(row) : lane_max(row);
}

// The k-th smallest (1 <= k <= 16) of the 16 values in v[0..3] (with
// `largest`, the k-th largest) without branches: the largest value with
// fewer than k values below it. Dearer than bound_of_sixteen, and tighter:
// on music spectra it lets through about a third as many values.
float kth_of_sixteen(const __m128 v[4], std::size_t k, bool largest) {
  alignas(16) float x[16];
  for (std::size_t j = 0; j < 4; ++j) _mm_store_ps(x + 4 * j, v[j]);
  const __m128i limit = _mm_set1_epi32(static_cast<int>(k));
  const float none =
      largest ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  __m128 best = _mm_set1_ps(none);
  for (std::size_t j = 0; j < 4; ++j) {
    // count[l]: how many of the 16 lie beyond v[j][l] (below, or above).
    __m128i count = _mm_setzero_si128();
    for (std::size_t i = 0; i < 16; ++i) {
      const __m128 other = _mm_set1_ps(x[i]);
      const __m128 beyond = largest ? _mm_cmpgt_ps(other, v[j]) : _mm_cmplt_ps(other, v[j]);
      count = _mm_sub_epi32(count, _mm_castps_si128(beyond));
    }
    const __m128 within = _mm_castsi128_ps(_mm_cmplt_epi32(count, limit));
    const __m128 chosen =
        _mm_or_ps(_mm_and_ps(within, v[j]), _mm_andnot_ps(within, _mm_set1_ps(none)));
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
  // Sixteen values per step, one branch for all of them: a step without a
  // value at or beyond either bound (most of them) costs a few vector
  // instructions.
  std::size_t k = 0;
  for (; k + kWide <= n; k += kWide) {
    unsigned below = 0, above = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const __m128 x = at(k + 4 * j);
      below |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(x, low_at))) << (4 * j);
      above |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(x, high_at))) << (4 * j);
    }
    if ((below | above) == 0) continue;
    for (; below != 0; below &= below - 1)
      low.add(std::max(v[k + std::countr_zero(below)], 1e-10f));
    for (; above != 0; above &= above - 1)
      high.add(std::max(v[k + std::countr_zero(above)], 1e-10f));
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

// Power and magnitude of bins [0, n) from the interleaved spectrum, and
// per lane (bin k in lane k % 8) the sums of magnitude, frequency times
// magnitude, power and power from bin hf_first on. The vector form splits
// real and imaginary parts with shuffles and does per lane exactly the
// scalar operations in the same order (sqrtps is correctly rounded like
// sqrtss), so the sums are the same bits.
void power_and_sums(const float* bins, const float* f, std::size_t n, std::size_t hf_first,
                    float* power, float* magnitude, Lanes& lm, Lanes& lfm, Lanes& lp, Lanes& lhf) {
#if defined(__SSE2__)
  __m128 m0 = _mm_setzero_ps(), m1 = m0, fm0 = m0, fm1 = m0, p0 = m0, p1 = m0, h0 = m0, h1 = m0;
  const __m128i first = _mm_set1_epi32(static_cast<int>(std::min(hf_first, n + 1)) - 1);
  __m128i index = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i four = _mm_set1_epi32(4);
  auto half = [&](std::size_t k, __m128& m_acc, __m128& fm_acc, __m128& p_acc, __m128& h_acc) {
    const __m128 a = _mm_loadu_ps(bins + 2 * k), b = _mm_loadu_ps(bins + 2 * k + 4);
    const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 p = _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
    const __m128 m = _mm_sqrt_ps(p);
    _mm_storeu_ps(power + k, p);
    _mm_storeu_ps(magnitude + k, m);
    m_acc = _mm_add_ps(m_acc, m);
    fm_acc = _mm_add_ps(fm_acc, _mm_mul_ps(_mm_loadu_ps(f + k), m));
    p_acc = _mm_add_ps(p_acc, p);
    const __m128 high = _mm_castsi128_ps(_mm_cmpgt_epi32(index, first));
    h_acc = _mm_add_ps(h_acc, _mm_and_ps(p, high));
    index = _mm_add_epi32(index, four);
  };
  for (std::size_t k0 = 0; k0 + kLanes <= n; k0 += kLanes) {
    half(k0, m0, fm0, p0, h0);
    half(k0 + 4, m1, fm1, p1, h1);
  }
  auto put = [](Lanes& l, __m128 a, __m128 b) {
    _mm_storeu_ps(l.data(), a);
    _mm_storeu_ps(l.data() + 4, b);
  };
  put(lm, m0, m1);
  put(lfm, fm0, fm1);
  put(lp, p0, p1);
  put(lhf, h0, h1);
#else
  for (std::size_t k0 = 0; k0 + kLanes <= n; k0 += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) {
      const std::size_t k = k0 + j;
      const float re = bins[2 * k], im = bins[2 * k + 1];
      const float p = re * re + im * im;
      const float m = std::sqrt(p);
      power[k] = p;
      magnitude[k] = m;
      lm[j] += m;
      lfm[j] += f[k] * m;
      lp[j] += p;
      lhf[j] += k >= hf_first ? p : 0.0f;
    }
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

// The windowed frame, the squares of the raw samples summed per lane (sample
// i in lane i % 8) and max |x[i]|. The samples are finite (the signal was
// checked), so the order of the comparisons does not matter and vector
// maxima give the scalar maximum; the sums are the scalar lane sums.
float window_frame(const float* x, const float* window, std::size_t n, float* windowed,
                   Lanes& squares) {
#if defined(__SSE2__)
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 sq0 = _mm_setzero_ps(), sq1 = sq0, peak0 = sq0, peak1 = sq0;
  for (std::size_t i = 0; i < n; i += kLanes) {
    const __m128 a = _mm_loadu_ps(x + i), b = _mm_loadu_ps(x + i + 4);
    sq0 = _mm_add_ps(sq0, _mm_mul_ps(a, a));
    sq1 = _mm_add_ps(sq1, _mm_mul_ps(b, b));
    _mm_storeu_ps(windowed + i, _mm_mul_ps(a, _mm_loadu_ps(window + i)));
    _mm_storeu_ps(windowed + i + 4, _mm_mul_ps(b, _mm_loadu_ps(window + i + 4)));
    peak0 = _mm_max_ps(peak0, _mm_and_ps(a, abs_mask));
    peak1 = _mm_max_ps(peak1, _mm_and_ps(b, abs_mask));
  }
  _mm_storeu_ps(squares.data(), sq0);
  _mm_storeu_ps(squares.data() + 4, sq1);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(peak0, peak1));
  return std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
#else
  squares.fill(0.0f);
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) {
      const float v = x[i + j];
      squares[j] += v * v;
      windowed[i + j] = v * window[i + j];
      peak = std::max(peak, std::fabs(v));
    }
  return peak;
#endif
}

// The eight largest of n >= 8 non-negative values, largest first. As in
// order_statistics, a value with at least eight of the 16 lane maxima at or
// above it bounds the eighth largest value from below, and only the values
// at or above that bound are offered to the sorted list.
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
    const __m128 at = _mm_set1_ps(bound_of_sixteen(hi, 8, true));
    for (; k + kWide <= n; k += kWide) {
      unsigned above = 0;
      for (std::size_t j = 0; j < 4; ++j)
        above |=
            static_cast<unsigned>(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(v + k + 4 * j), at)))
            << (4 * j);
      for (; above != 0; above &= above - 1) top.add(v[k + std::countr_zero(above)]);
    }
  }
#endif
  for (; k < n; ++k) top.add(v[k]);
  std::array<float, 8> out;
  std::copy(top.v, top.v + 8, out.begin());
  return out;
}

}  // namespace tavren
