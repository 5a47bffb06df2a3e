#include "loudness_ext/loudness.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "core/denormals.hpp"
#include "core/parallel.hpp"

namespace tavren {
namespace {

// Offset that cancels the K-weighting gain near 1 kHz, so a mid-frequency
// tone reads close to its mean-square level (full-scale sine: about -3 LUFS).
constexpr double LOUDNESS_OFFSET = 0.691;
// Mean squares at (or below) this level are silence.
constexpr double SILENT_MEAN_SQUARE = 1e-20;

// loudness_lufs treats a mean square below the threshold as silence;
// the windowed measurements also treat one equal to it as silence. A NaN or
// infinite mean square (an unstable filter, or squares overflowing) is silence
// in both: no non-finite value may reach an analysis record.
float loudness_of_lufs(double ms) {
  if (!std::isfinite(ms) || ms < SILENT_MEAN_SQUARE) return LOUDNESS_FLOOR;
  return static_cast<float>(10.0 * std::log10(ms) - LOUDNESS_OFFSET);
}

float loudness_of_window(double ms) {
  if (!std::isfinite(ms) || ms <= SILENT_MEAN_SQUARE) return LOUDNESS_FLOOR;
  return static_cast<float>(10.0 * std::log10(ms) - LOUDNESS_OFFSET);
}

// The running state of the two K-weighting stages.
struct KState {
  float s1a = 0.0f, s2a = 0.0f;  // shelf
  float s1b = 0.0f, s2b = 0.0f;  // high pass
};

// Filters `count` samples (x advancing by `stride`) through both stages and
// returns acc plus the sum of the squared outputs, accumulated in double. The
// state lives in locals so the loop keeps it in registers.
double filter_energy(const KWeighting& k, KState& st, const float* x, std::ptrdiff_t stride,
                     std::size_t count, double acc) {
  const Biquad a = k.shelf;
  const Biquad b = k.high_pass;
  float s1a = st.s1a, s2a = st.s2a, s1b = st.s1b, s2b = st.s2b;
  for (std::size_t i = 0; i < count; ++i, x += stride) {
    const float in = *x;
    const float ya = a.b0 * in + s1a;
    s1a = a.b1 * in - a.a1 * ya + s2a;
    s2a = a.b2 * in - a.a2 * ya;
    const float yb = b.b0 * ya + s1b;
    s1b = b.b1 * ya - b.a1 * yb + s2b;
    s2b = b.b2 * ya - b.a2 * yb;
    const double d = yb;
    acc += d * d;
  }
  st = {s1a, s2a, s1b, s2b};
  return acc;
}

// Rounds half away from zero and converts to a count; negative and NaN
// values give 0.
std::size_t round_count(float v) {
  const float r = std::round(v);
  if (!(r > 0.0f)) return 0;
  return static_cast<std::size_t>(r);
}

// ---- true peak ----

constexpr int TAPS = 48;
constexpr int PHASES = 4;
constexpr int TAPS_PER_PHASE = TAPS / PHASES;  // 12
// Output n of phase p reads x[n + 6 - k] for k = 0 .. 11.
constexpr std::ptrdiff_t LEAD = 6;
constexpr std::ptrdiff_t LAG = TAPS_PER_PHASE - 1 - LEAD;  // 5

// Blackman-windowed sinc sampled at quarter-sample offsets t = (h - 24) / 4,
// each phase scaled to unit gain at DC so a constant stays constant.
const std::array<float, TAPS>& interpolation_taps() {
  static const std::array<float, TAPS> taps = [] {
    constexpr double pi = std::numbers::pi;
    std::array<double, TAPS> t{};
    for (int h = 0; h < TAPS; ++h) {
      const double x = (h - 24) / 4.0;
      const double sinc = std::abs(x) < 1e-8 ? 1.0 : std::sin(pi * x) / (pi * x);
      const double w =
          0.42 - 0.5 * std::cos(2.0 * pi * h / 47.0) + 0.08 * std::cos(4.0 * pi * h / 47.0);
      t[h] = w * sinc;
    }
    for (int p = 0; p < PHASES; ++p) {
      double sum = 0.0;
      for (int k = 0; k < TAPS_PER_PHASE; ++k) sum += t[p + PHASES * k];
      if (std::abs(sum) > 1e-12) {
        for (int k = 0; k < TAPS_PER_PHASE; ++k) t[p + PHASES * k] /= sum;
      }
    }
    std::array<float, TAPS> out{};
    for (int h = 0; h < TAPS; ++h) out[h] = static_cast<float>(t[h]);
    return out;
  }();
  return taps;
}

// |v| when finite, else 0: NaN and infinite values never count as a peak.
inline float finite_abs(float v) {
  const float a = std::fabs(v);
  return a <= std::numeric_limits<float>::max() ? a : 0.0f;
}

inline float max_ignoring_nan(float a, float m) { return a > m ? a : m; }

// Peak over positions [lo, hi) whose taps may reach past either end of x;
// indices are clamped, repeating the edge samples. Sums run over k in the
// same order as the interior kernel, so both give identical values.
float edge_peak(const float* x, std::ptrdiff_t n, std::ptrdiff_t lo, std::ptrdiff_t hi,
                const float* taps) {
  float peak = 0.0f;
  for (std::ptrdiff_t i = lo; i < hi; ++i) {
    peak = max_ignoring_nan(finite_abs(x[i]), peak);
    for (int p = 1; p < PHASES; ++p) {
      float acc = 0.0f;
      for (int k = 0; k < TAPS_PER_PHASE; ++k) {
        const std::ptrdiff_t j = std::clamp<std::ptrdiff_t>(i + LEAD - k, 0, n - 1);
        const float term = x[j] * taps[p + PHASES * k];
        acc = k == 0 ? term : acc + term;
      }
      peak = max_ignoring_nan(finite_abs(acc), peak);
    }
  }
  return peak;
}

// Four floats in one vector register (GCC and Clang vector extensions; the
// arithmetic is element-wise IEEE, so every lane computes exactly what the
// scalar code computes).
using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

inline F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Lane-wise finite_abs: clear the sign bit, then zero NaN and infinity.
inline F4 finite_abs4(F4 v) {
  const I4 bits = reinterpret_cast<I4>(v) & 0x7fffffff;
  const F4 a = reinterpret_cast<F4>(bits);
  return reinterpret_cast<F4>(bits & (a <= std::numeric_limits<float>::max()));
}

inline F4 max4(F4 a, F4 m) { return a > m ? a : m; }

// Peak over interior positions [lo, hi), whose taps all fall inside x. Eight
// positions per step: two vectors for each of the three interpolating phases
// stay in registers while the twelve taps of each phase are applied in order.
float interior_peak(const float* x, std::ptrdiff_t lo, std::ptrdiff_t hi, const float* taps) {
  F4 tap[TAPS];
  for (int h = 0; h < TAPS; ++h) tap[h] = F4{} + taps[h];
  F4 peak4 = {};
  std::ptrdiff_t i = lo;
  for (; i + 8 <= hi; i += 8) {
    const float* base = x + i;
    F4 s0 = load4(base + LEAD);
    F4 s1 = load4(base + LEAD + 4);
    F4 a10 = s0 * tap[1], a11 = s1 * tap[1];
    F4 a20 = s0 * tap[2], a21 = s1 * tap[2];
    F4 a30 = s0 * tap[3], a31 = s1 * tap[3];
    for (int k = 1; k < TAPS_PER_PHASE; ++k) {
      s0 = load4(base + LEAD - k);
      s1 = load4(base + LEAD - k + 4);
      const F4* t = tap + PHASES * k;
      a10 += s0 * t[1];
      a11 += s1 * t[1];
      a20 += s0 * t[2];
      a21 += s1 * t[2];
      a30 += s0 * t[3];
      a31 += s1 * t[3];
    }
    peak4 = max4(finite_abs4(load4(base)), peak4);
    peak4 = max4(finite_abs4(load4(base + 4)), peak4);
    peak4 = max4(finite_abs4(a10), peak4);
    peak4 = max4(finite_abs4(a11), peak4);
    peak4 = max4(finite_abs4(a20), peak4);
    peak4 = max4(finite_abs4(a21), peak4);
    peak4 = max4(finite_abs4(a30), peak4);
    peak4 = max4(finite_abs4(a31), peak4);
  }
  float peak = 0.0f;
  for (int j = 0; j < 4; ++j) peak = max_ignoring_nan(peak4[j], peak);
  for (; i < hi; ++i) {
    peak = max_ignoring_nan(finite_abs(x[i]), peak);
    for (int p = 1; p < PHASES; ++p) {
      float acc = x[i + LEAD] * taps[p];
      for (int k = 1; k < TAPS_PER_PHASE; ++k) acc += x[i + LEAD - k] * taps[p + PHASES * k];
      peak = max_ignoring_nan(finite_abs(acc), peak);
    }
  }
  return peak;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVREN_WIDE_KERNELS 1

// interior_peak with eight floats per vector, sixteen positions per step:
// every position's sums and maxima are the baseline's, in the same order.
// AVX2 only: without FMA the compiler cannot fuse a product into a sum.
using F8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));

// max4(finite_abs4(v), m) eight lanes wide.
__attribute__((target("avx2"), always_inline)) inline F8 take8(F8 v, F8 m) {
  const I8 bits = reinterpret_cast<I8>(v) & 0x7fffffff;
  const F8 a = reinterpret_cast<F8>(bits);
  const F8 f = reinterpret_cast<F8>(bits & (a <= std::numeric_limits<float>::max()));
  return f > m ? f : m;
}

__attribute__((target("avx2"))) float interior_peak_avx2(const float* x, std::ptrdiff_t lo,
                                                         std::ptrdiff_t hi, const float* taps) {
  F8 tap[TAPS];
  for (int h = 0; h < TAPS; ++h) tap[h] = F8{} + taps[h];
  F8 peak8 = {};
  std::ptrdiff_t i = lo;
  for (; i + 16 <= hi; i += 16) {
    const float* base = x + i;
    F8 s0, s1;
    std::memcpy(&s0, base + LEAD, sizeof s0);
    std::memcpy(&s1, base + LEAD + 8, sizeof s1);
    F8 a10 = s0 * tap[1], a11 = s1 * tap[1];
    F8 a20 = s0 * tap[2], a21 = s1 * tap[2];
    F8 a30 = s0 * tap[3], a31 = s1 * tap[3];
    for (int k = 1; k < TAPS_PER_PHASE; ++k) {
      std::memcpy(&s0, base + LEAD - k, sizeof s0);
      std::memcpy(&s1, base + LEAD - k + 8, sizeof s1);
      const F8* t = tap + PHASES * k;
      a10 += s0 * t[1];
      a11 += s1 * t[1];
      a20 += s0 * t[2];
      a21 += s1 * t[2];
      a30 += s0 * t[3];
      a31 += s1 * t[3];
    }
    std::memcpy(&s0, base, sizeof s0);
    std::memcpy(&s1, base + 8, sizeof s1);
    peak8 = take8(s0, peak8);
    peak8 = take8(s1, peak8);
    peak8 = take8(a10, peak8);
    peak8 = take8(a11, peak8);
    peak8 = take8(a20, peak8);
    peak8 = take8(a21, peak8);
    peak8 = take8(a30, peak8);
    peak8 = take8(a31, peak8);
  }
  float peak = 0.0f;
  for (int j = 0; j < 8; ++j) peak = max_ignoring_nan(peak8[j], peak);
  if (i < hi) peak = max_ignoring_nan(interior_peak(x, i, hi, taps), peak);
  return peak;
}

bool detect_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
#define TAVREN_WIDE_KERNELS 0
bool detect_avx2() { return false; }
#endif

std::atomic<bool> WIDE_KERNELS{detect_avx2()};

// The interpolation kernel the processor runs best.
float interior_peak_best(const float* x, std::ptrdiff_t lo, std::ptrdiff_t hi, const float* taps) {
#if TAVREN_WIDE_KERNELS
  if (WIDE_KERNELS.load(std::memory_order_relaxed)) return interior_peak_avx2(x, lo, hi, taps);
#endif
  return interior_peak(x, lo, hi, taps);
}

// Interior positions per task when the true peak runs on the worker pool.
constexpr std::ptrdiff_t PEAK_CHUNK = std::ptrdiff_t{1} << 16;

float true_peak_linear(const float* x, std::ptrdiff_t n) {
  const float* taps = interpolation_taps().data();
  // Interior: every tap index i + 6 - k lies in [0, n).
  const std::ptrdiff_t lo = std::min(LAG, n);
  const std::ptrdiff_t hi = std::max(lo, n - LEAD);
  float peak = std::max(edge_peak(x, n, 0, lo, taps), edge_peak(x, n, hi, n, taps));
  const std::ptrdiff_t interior = hi - lo;
  const std::size_t chunks = static_cast<std::size_t>((interior + PEAK_CHUNK - 1) / PEAK_CHUNK);
  if (chunks < 2) return std::max(peak, interior_peak_best(x, lo, hi, taps));
  // The maximum does not depend on how the chunks are scheduled.
  const auto peaks = parallel_map<float>(chunks, [&](std::size_t c) {
    const std::ptrdiff_t b = lo + static_cast<std::ptrdiff_t>(c) * PEAK_CHUNK;
    return interior_peak_best(x, b, std::min(hi, b + PEAK_CHUNK), taps);
  });
  for (float v : peaks) peak = std::max(peak, v);
  return peak;
}

}  // namespace

KWeighting k_weighting(std::uint32_t sr) {
  const double rate = static_cast<double>(sr);
  KWeighting k;
  {
    // High shelf: +4 dB above about 1.7 kHz, the head's acoustic effect.
    const double K = std::tan(5284.078578647628 / rate);
    const double Q = 0.7071752369554196;
    const double vh = 1.584864701057791;
    const double vb = 1.2587209302035667;
    const double a0 = 1.0 + K / Q + K * K;
    k.shelf.b0 = static_cast<float>((vh + vb * K / Q + K * K) / a0);
    k.shelf.b1 = static_cast<float>(2.0 * (K * K - vh) / a0);
    k.shelf.b2 = static_cast<float>((vh - vb * K / Q + K * K) / a0);
    k.shelf.a1 = static_cast<float>(2.0 * (K * K - 1.0) / a0);
    k.shelf.a2 = static_cast<float>((1.0 - K / Q + K * K) / a0);
  }
  {
    // High pass at about 38 Hz; its numerator is normalised by a0 too.
    const double K = std::tan(119.8061151453059 / rate);
    const double Q = 0.5003270373238773;
    const double a0 = 1.0 + K / Q + K * K;
    k.high_pass.b0 = static_cast<float>(1.0 / a0);
    k.high_pass.b1 = static_cast<float>(-2.0 / a0);
    k.high_pass.b2 = static_cast<float>(1.0 / a0);
    k.high_pass.a1 = static_cast<float>(2.0 * (K * K - 1.0) / a0);
    k.high_pass.a2 = static_cast<float>((1.0 - K / Q + K * K) / a0);
  }
  return k;
}

float loudness_lufs(FloatView y, std::uint32_t sr) {
  // A zero rate has no filter (its coefficients would be NaN).
  if (y.empty() || sr == 0) return LOUDNESS_FLOOR;
  FlushDenormals ftz;
  KState st;
  const double sum = filter_energy(k_weighting(sr), st, y.data, y.stride, y.size, 0.0);
  return loudness_of_lufs(sum / static_cast<double>(y.size));
}

LoudnessAccumulator::LoudnessAccumulator(std::uint32_t sr)
    : sr_(sr), k_(sr != 0 ? k_weighting(sr) : KWeighting{}) {}

void LoudnessAccumulator::add(FloatView piece) {
  if (piece.empty() || sr_ == 0) return;
  FlushDenormals ftz;
  KState st{state_[0], state_[1], state_[2], state_[3]};
  sum_ = filter_energy(k_, st, piece.data, piece.stride, piece.size, sum_);
  state_[0] = st.s1a;
  state_[1] = st.s2a;
  state_[2] = st.s1b;
  state_[3] = st.s2b;
  count_ += piece.size;
}

float LoudnessAccumulator::lufs() const {
  if (count_ == 0 || sr_ == 0) return LOUDNESS_FLOOR;
  return loudness_of_lufs(sum_ / static_cast<double>(count_));
}

float true_peak_db(FloatView y) {
  if (y.empty()) return LOUDNESS_FLOOR;
  float peak;
  if (y.contiguous()) {
    peak = true_peak_linear(y.data, static_cast<std::ptrdiff_t>(y.size));
  } else {
    const std::vector<float> copy = y.to_vector();
    peak = true_peak_linear(copy.data(), static_cast<std::ptrdiff_t>(copy.size()));
  }
  if (!(peak > 1e-12f)) return LOUDNESS_FLOOR;
  return static_cast<float>(20.0 * std::log10(static_cast<double>(peak)));
}

float true_peak_interior(const float* x, std::ptrdiff_t lo, std::ptrdiff_t hi) {
  if (hi <= lo) return 0.0f;
  return interior_peak_best(x, lo, hi, interpolation_taps().data());
}

bool wide_loudness_kernels() { return WIDE_KERNELS.load(std::memory_order_relaxed); }

bool use_wide_loudness_kernels(bool wide) {
  return WIDE_KERNELS.exchange(wide && detect_avx2(), std::memory_order_relaxed);
}

LoudnessMetrics loudness_metrics(FloatView y, std::uint32_t sr) {
  LoudnessMetrics out;
  const std::size_t n = y.size;
  // Without samples or without a rate there are no windows: silence.
  if (n == 0 || sr == 0) return out;

  // Window lengths and hops in samples, from the rate as a float.
  const float srf = static_cast<float>(sr);
  const std::size_t short_len = std::max<std::size_t>(1, round_count(3.0f * srf));
  const std::size_t short_hop = std::max<std::size_t>(1, static_cast<std::size_t>(srf));
  const std::size_t mom_len = std::max<std::size_t>(1, round_count(0.4f * srf));
  const std::size_t mom_hop = std::max<std::size_t>(1, round_count(0.1f * srf));

  // Short-term windows [k H, k H + P) that fit. Momentary windows start at
  // k S and run to min(n, k S + M); the first one reaching the end is last.
  const std::size_t n_short = n >= short_len ? (n - short_len) / short_hop + 1 : 0;
  const std::size_t n_mom = n <= mom_len ? 1 : (n - mom_len + mom_hop - 1) / mom_hop + 1;

  // Window energies are differences of the running sum of squares E[i] (the
  // sum over the first i filtered samples). Only E at window edges is kept:
  // the filter runs from one edge to the next, so there is one pass and no
  // signal-length buffer.
  std::vector<double> short_start(n_short), short_end(n_short);
  std::vector<double> mom_start(n_mom), mom_end(n_mom);
  std::size_t ks = 0, ke = 0, ms = 0, me = 0;  // next window of each edge list
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  auto next_edge = [&] {
    std::size_t e = NONE;
    if (ks < n_short) e = std::min(e, ks * short_hop);
    if (ke < n_short) e = std::min(e, ke * short_hop + short_len);
    if (ms < n_mom) e = std::min(e, ms * mom_hop);
    if (me < n_mom) e = std::min(e, std::min(n, me * mom_hop + mom_len));
    return e;
  };

  FlushDenormals ftz;
  const KWeighting k = k_weighting(sr);
  KState st;
  double energy = 0.0;
  std::size_t pos = 0;
  for (std::size_t edge = next_edge(); edge != NONE; edge = next_edge()) {
    energy = filter_energy(k, st, y.data + static_cast<std::ptrdiff_t>(pos) * y.stride, y.stride,
                           edge - pos, energy);
    pos = edge;
    while (ks < n_short && ks * short_hop == pos) short_start[ks++] = energy;
    while (ke < n_short && ke * short_hop + short_len == pos) short_end[ke++] = energy;
    while (ms < n_mom && ms * mom_hop == pos) mom_start[ms++] = energy;
    while (me < n_mom && std::min(n, me * mom_hop + mom_len) == pos) mom_end[me++] = energy;
  }

  out.loudness_curve.resize(n_short);
  for (std::size_t i = 0; i < n_short; ++i) {
    const double mean = (short_end[i] - short_start[i]) / static_cast<double>(short_len);
    out.loudness_curve[i] = loudness_of_window(mean);
  }

  float mom_max = LOUDNESS_FLOOR;
  for (std::size_t i = 0; i < n_mom; ++i) {
    const std::size_t start = i * mom_hop;
    const std::size_t len = std::min(n, start + mom_len) - start;
    const float v = loudness_of_window((mom_end[i] - mom_start[i]) / static_cast<double>(len));
    mom_max = std::max(mom_max, v);
  }
  out.loudness_momentary_max_db = mom_max;
  out.loudness_range_lu = loudness_range_lu(out.loudness_curve);
  return out;
}

float loudness_range_lu(std::span<const float> short_term) {
  // Absolute gate: only values above the silence floor (and finite ones).
  std::vector<float> kept;
  kept.reserve(short_term.size());
  for (float v : short_term) {
    if (v > LOUDNESS_FLOOR && std::isfinite(v)) kept.push_back(v);
  }
  if (kept.size() < 2) return 0.0f;

  // Relative gate, 20 LU below the power mean of the kept values.
  double power = 0.0;
  for (float v : kept) power += std::pow(10.0, (static_cast<double>(v) + LOUDNESS_OFFSET) / 10.0);
  const double mean_loudness =
      10.0 * std::log10(power / static_cast<double>(kept.size())) - LOUDNESS_OFFSET;
  const float threshold = static_cast<float>(mean_loudness) - 20.0f;
  std::erase_if(kept, [&](float v) { return !(v >= threshold); });
  if (kept.size() < 2) return 0.0f;

  std::sort(kept.begin(), kept.end());
  const std::size_t last = kept.size() - 1;
  auto percentile = [&](float q) {
    const float pos = q * static_cast<float>(last);
    const float lower = std::floor(pos);
    const float frac = pos - lower;
    const std::size_t i = static_cast<std::size_t>(lower);
    return (1.0f - frac) * kept[i] + frac * kept[std::min(last, i + 1)];
  };
  return std::max(0.0f, percentile(0.95f) - percentile(0.10f));
}

}  // namespace tavren
