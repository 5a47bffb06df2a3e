// K-weighting and peaks of loudness segments, LANES segments at a time.
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "core/denormals.hpp"
#include "loudness_ext/loudness.hpp"
#include "loudness_ext/r128_internal.hpp"

namespace tavren::r128_detail {
namespace {

constexpr std::size_t FILTER_CHUNK = 256;  // iterations per pass over the lanes' buffer
constexpr std::size_t PEAK_CHUNK = 4096;   // frames per piece of a peak-only run

using Lanes = double __attribute__((vector_size(LANES * sizeof(double))));

// Largest finite magnitude of x[0, n), on the bit patterns: for floats
// without their sign the integer order is the float order, and NaN and
// infinity (exponent all ones) count as 0. Branch-free signed integer code,
// so it vectorises.
float sample_peak(const float* x, std::size_t n) {
  std::int32_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t b;
    std::memcpy(&b, x + i, sizeof b);
    b &= 0x7fffffff;
    b = b < 0x7f800000 ? b : 0;
    m = b > m ? b : m;
  }
  return std::bit_cast<float>(m);
}

// ---- K-weighting of a chunk ----

struct FilterState {
  Lanes s1a = {}, s2a = {};  // high shelf
  Lanes s1b = {}, s2b = {};  // high pass
};

// Both stages over buf[0, m), in place; the high pass leaves running sums of
// squares from the chunk's start: a run's energy is a difference of two,
// over at most one chunk, so no quiet run is lost next to loud ones. The
// two stages run as separate passes so each keeps its state in the sixteen
// baseline vector registers; the lanes are independent, so their
// recurrences overlap.
void k_weight_passes(Lanes* buf, std::ptrdiff_t m, const KCoefficients& k, FilterState& st) {
  const Lanes b0 = Lanes{} + k.b0, b1 = Lanes{} + k.b1, b2 = Lanes{} + k.b2;
  const Lanes a1 = Lanes{} + k.a1, a2 = Lanes{} + k.a2;
  const Lanes h1 = Lanes{} + k.h1, h2 = Lanes{} + k.h2;
  Lanes s1a = st.s1a, s2a = st.s2a, s1b = st.s1b, s2b = st.s2b;
  for (std::ptrdiff_t t = 0; t < m; ++t) {
    const Lanes in = buf[t];
    const Lanes y = b0 * in + s1a;
    s1a = b1 * in - a1 * y + s2a;
    s2a = b2 * in - a2 * y;
    buf[t] = y;
  }
  Lanes sum = {};
  for (std::ptrdiff_t t = 0; t < m; ++t) {
    const Lanes in = buf[t];
    const Lanes y = in + s1b;
    s1b = s2b - (in + in) - h1 * y;
    s2b = in - h2 * y;
    sum += y * y;
    buf[t] = sum;
  }
  st = {s1a, s2a, s1b, s2b};
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same with AVX2: each stage's recurrence is bound by the latency of its
// chain (add, multiply, subtract, add per sample), not by the vector units,
// so both stages run in one pass and overlap; their state fits the wider
// registers. Every lane does the baseline's operations in the same order,
// and without FMA nothing is fused: the results are bit-identical.
__attribute__((target("avx2"))) void k_weight_fused_avx2(Lanes* buf, std::ptrdiff_t m,
                                                         const KCoefficients& k, FilterState& st) {
  // Four lanes per register, in two halves: named registers, so the state
  // never leaves them.
  using V4 = double __attribute__((vector_size(4 * sizeof(double))));
  static_assert(sizeof(Lanes) == 2 * sizeof(V4));
  const V4 b0 = V4{} + k.b0, b1 = V4{} + k.b1, b2 = V4{} + k.b2;
  const V4 a1 = V4{} + k.a1, a2 = V4{} + k.a2;
  const V4 h1 = V4{} + k.h1, h2 = V4{} + k.h2;
  V4 s1a[2], s2a[2], s1b[2], s2b[2], sum[2] = {};
  std::memcpy(s1a, &st.s1a, sizeof s1a);
  std::memcpy(s2a, &st.s2a, sizeof s2a);
  std::memcpy(s1b, &st.s1b, sizeof s1b);
  std::memcpy(s2b, &st.s2b, sizeof s2b);
  for (std::ptrdiff_t t = 0; t < m; ++t) {
    V4 in[2];
    std::memcpy(in, &buf[t], sizeof in);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const V4 y = b0 * in[h] + s1a[h];
      s1a[h] = b1 * in[h] - a1 * y + s2a[h];
      s2a[h] = b2 * in[h] - a2 * y;
      const V4 u = y + s1b[h];
      s1b[h] = s2b[h] - (y + y) - h1 * u;
      s2b[h] = y - h2 * u;
      sum[h] += u * u;
    }
    std::memcpy(&buf[t], sum, sizeof sum);
  }
  std::memcpy(&st.s1a, s1a, sizeof s1a);
  std::memcpy(&st.s2a, s2a, sizeof s2a);
  std::memcpy(&st.s1b, s1b, sizeof s1b);
  std::memcpy(&st.s2b, s2b, sizeof s2b);
}
#define TAVREN_WIDE_FILTER 1
#else
#define TAVREN_WIDE_FILTER 0
#endif

void k_weight(Lanes* buf, std::ptrdiff_t m, const KCoefficients& k, FilterState& st) {
#if TAVREN_WIDE_FILTER
  if (wide_loudness_kernels()) return k_weight_fused_avx2(buf, m, k, st);
#endif
  k_weight_passes(buf, m, k, st);
}

// ---- skipping the interpolation where it cannot raise the peak ----
//
// The true peak of a measurement is the largest of every finite sample
// magnitude and every finite interpolated value, over all channels. The
// interpolated value v at a position is a float sum of 12 products t_k x_k
// of one phase's taps and the samples x[i - 5] .. x[i + 6]. With W the
// largest finite magnitude among those samples:
//   |v| <= (1 + 12 u) sum_k |t_k| |x_k| <= (1 + 12 u) 1.7260 W < 1.75 W,
// u = 2^-24 the float rounding unit (each product and each addition rounds
// once, and the taps' largest phase sum of magnitudes is 1.7260, the
// half-sample phase). A value whose window holds an infinity or a NaN is not
// finite and never counts. Flushing denormals moves a result by at most
// 12 * 2^-126, which matters only next to a peak below TINY_PEAK, so below it
// nothing is skipped. So when 1.75 W <= K, where K is a value already
// measured (a sample magnitude or an interpolated value of the same
// measurement), every value of that stretch is at most K and the largest of
// all, which is at least K, is the same with or without them: skipping them
// is exact, whatever order the stretches are measured in.
//
// Samples are grouped in PEAK_BLOCK blocks on a grid of the caller's choice
// (the filter's chunks, so whole blocks are read together); the window of a
// block's positions reaches 5 samples before it and 6 after, so it lies
// within the block and its two neighbours, or the samples just outside the
// stretch when the first or last block is too short.
constexpr float INTERPOLATION_BOUND = 1.75f;
constexpr float TINY_PEAK = 1e-30f;
constexpr std::size_t PEAK_BLOCK = 16;
constexpr std::size_t RUN_BLOCKS = 256;  // blocks interpolated per piece
static_assert(FILTER_CHUNK % PEAK_BLOCK == 0 && PEAK_BLOCK >= PEAK_AFTER &&
              PEAK_BLOCK >= PEAK_BEFORE);

// sample_peak of one whole block, on floats four at a time: for finite
// magnitudes the float maximum is the integer one, and NaN and infinity
// (above the largest finite float) are masked to 0 as there.
inline float block_peak(const float* x) {
  using F4 = float __attribute__((vector_size(16)));
  using I4 = std::int32_t __attribute__((vector_size(16)));
  constexpr float largest = std::numeric_limits<float>::max();
  F4 m = {};
  for (std::size_t i = 0; i < PEAK_BLOCK; i += 4) {
    F4 v;
    std::memcpy(&v, x + i, sizeof v);
    const I4 bits = reinterpret_cast<I4>(v) & 0x7fffffff;
    const F4 a = reinterpret_cast<F4>(bits);
    const F4 f = reinterpret_cast<F4>(bits & (a <= largest));
    m = f > m ? f : m;
  }
  return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

// Largest finite magnitude of every block of a stretch [begin, end), filled
// piece by piece. Block j holds the stretch's positions in
// [anchor + j PEAK_BLOCK, anchor + (j + 1) PEAK_BLOCK), anchor <= begin.
struct BlockMaxima {
  std::ptrdiff_t anchor = 0, begin = 0, end = 0;
  std::vector<float> m;

  // `grid`: any position where a block starts.
  void reset(std::ptrdiff_t b, std::ptrdiff_t e, std::ptrdiff_t grid) {
    constexpr auto B = static_cast<std::ptrdiff_t>(PEAK_BLOCK);
    begin = b;
    end = e;
    anchor = b - (((b - grid) % B) + B) % B;
    m.assign(e > b ? static_cast<std::size_t>((e - anchor + B - 1) / B) : 0, 0.0f);
  }
  // Positions [p, q) of the stretch, held at x[0, q - p).
  void note(const float* x, std::ptrdiff_t p, std::ptrdiff_t q) {
    constexpr auto B = static_cast<std::ptrdiff_t>(PEAK_BLOCK);
    while (p < q) {
      const auto j = static_cast<std::size_t>((p - anchor) / B);
      const std::ptrdiff_t start = anchor + static_cast<std::ptrdiff_t>(j) * B;
      if (p == start && q - p >= B) {
        m[j] = std::max(m[j], block_peak(x));
        x += B;
        p += B;
        continue;
      }
      const std::ptrdiff_t stop = std::min(q, start + B);
      m[j] = std::max(m[j], sample_peak(x, static_cast<std::size_t>(stop - p)));
      x += stop - p;
      p = stop;
    }
  }
  float largest() const {
    float v = 0.0f;
    for (float b : m) v = std::max(v, b);
    return v;
  }
};

// The interpolated peak of the stretch [bm.begin, bm.end) of x, skipping the
// blocks that cannot beat `known` (see above); `known` rises with what is
// found. Returns the largest value measured (samples of interpolated blocks
// included), 0 when nothing was interpolated.
float interpolate_where_needed(const Source& x, const BlockMaxima& bm, float& known) {
  const std::size_t nb = bm.m.size();
  if (nb == 0) return 0.0f;
  constexpr auto B = static_cast<std::ptrdiff_t>(PEAK_BLOCK);
  float buffer[RUN_BLOCKS * PEAK_BLOCK + PEAK_BEFORE + PEAK_AFTER];
  const std::ptrdiff_t begin = bm.begin, end = bm.end;
  const float before = sample_peak(x.read(begin - PEAK_BEFORE, PEAK_BEFORE, buffer), PEAK_BEFORE);
  const float after = sample_peak(x.read(end, PEAK_AFTER, buffer), PEAK_AFTER);
  // Positions [lo, hi) of block j.
  const auto lo_of = [&](std::size_t j) {
    return std::max(begin, bm.anchor + static_cast<std::ptrdiff_t>(j) * B);
  };
  const auto hi_of = [&](std::size_t j) {
    return std::min(end, bm.anchor + static_cast<std::ptrdiff_t>(j + 1) * B);
  };
  const bool short_first = hi_of(0) - begin < PEAK_BEFORE;
  const bool short_last = end - lo_of(nb - 1) < PEAK_AFTER;
  float found = 0.0f;
  // Blocks [run, j) wait to be interpolated together.
  std::size_t run = nb;
  const auto flush = [&](std::size_t stop) {
    if (run == nb) return;
    const std::ptrdiff_t lo = lo_of(run), hi = hi_of(stop - 1);
    const float* piece = x.read(lo - PEAK_BEFORE, hi - lo + PEAK_BEFORE + PEAK_AFTER, buffer);
    const float v = true_peak_interior(piece, PEAK_BEFORE, PEAK_BEFORE + hi - lo);
    found = std::max(found, v);
    known = std::max(known, v);
    run = nb;
  };
  for (std::size_t j = 0; j < nb; ++j) {
    float w = std::max(j > 0 ? bm.m[j - 1] : before, bm.m[j]);
    w = std::max(w, j + 1 < nb ? bm.m[j + 1] : after);
    if (j == 1 && short_first) w = std::max(w, before);
    if (j + 2 == nb && short_last) w = std::max(w, after);
    if (INTERPOLATION_BOUND * w > known || known < TINY_PEAK) {
      if (run == nb) run = j;
      if (j + 1 - run == RUN_BLOCKS) flush(j + 1);
    } else {
      flush(j);
    }
  }
  flush(nb);
  return found;
}

}  // namespace

KCoefficients k_coefficients(std::uint32_t sr) {
  const double rate = static_cast<double>(sr);
  KCoefficients k{};
  double K = std::tan(std::numbers::pi * 1681.974450955533 / rate);
  double Q = 0.7071752369554196;
  const double vh = 1.584864701057791, vb = 1.2587209302035667;
  double a0 = 1.0 + K / Q + K * K;
  k.b0 = (vh + vb * K / Q + K * K) / a0;
  k.b1 = 2.0 * (K * K - vh) / a0;
  k.b2 = (vh - vb * K / Q + K * K) / a0;
  k.a1 = 2.0 * (K * K - 1.0) / a0;
  k.a2 = (1.0 - K / Q + K * K) / a0;
  K = std::tan(std::numbers::pi * 38.13547087602444 / rate);
  Q = 0.5003270373238773;
  a0 = 1.0 + K / Q + K * K;
  k.h1 = 2.0 * (K * K - 1.0) / a0;
  k.h2 = (1.0 - K / Q + K * K) / a0;
  return k;
}

Peaks run_peaks(const Source& x, std::size_t b, std::size_t e, float known) {
  float buffer[PEAK_CHUNK];
  const auto lo = static_cast<std::ptrdiff_t>(b), hi = static_cast<std::ptrdiff_t>(e);
  BlockMaxima bm;
  bm.reset(lo, hi, lo);
  for (std::ptrdiff_t s = lo; s < hi; s += static_cast<std::ptrdiff_t>(PEAK_CHUNK)) {
    const std::ptrdiff_t stop = std::min(hi, s + static_cast<std::ptrdiff_t>(PEAK_CHUNK));
    bm.note(x.read(s, stop - s, buffer), s, stop);
  }
  Peaks p;
  p.sample = bm.largest();
  known = std::max(known, p.sample);
  p.truep = interpolate_where_needed(x, bm, known);
  return p;
}

// Filters up to LANES segments side by side, appends the energy of every
// cell they cover to their lanes and returns the peaks of the segments. Each
// chunk of a lane is read once into a float piece that feeds the filter and
// the block maxima; the lanes of a task are mostly the channels of the same
// frames, so interleaved input is read from memory once. The few blocks the
// maxima leave to interpolate are read again at the end.
Peaks filter_lanes(std::span<Lane> lanes, const KCoefficients& k, const Grid& g, std::size_t lead,
                   float known) {
  FlushDenormals ftz;
  const std::size_t count = lanes.size();
  std::ptrdiff_t begin[LANES] = {}, end[LANES] = {}, edge[LANES] = {};
  double acc[LANES] = {};
  BlockMaxima maxima[LANES];
  std::size_t iters = 0;
  for (std::size_t j = 0; j < count; ++j) {
    begin[j] = static_cast<std::ptrdiff_t>(lanes[j].begin);
    end[j] = static_cast<std::ptrdiff_t>(lanes[j].end);
    edge[j] = static_cast<std::ptrdiff_t>(
        std::min(g.edge_from(lanes[j].begin + 1, lanes[j].frames), lanes[j].end));
    iters = std::max(iters, lead + lanes[j].end - lanes[j].begin);
    lanes[j].cells.reserve(3 * (lanes[j].end - lanes[j].begin) / g.hop + 2);
    maxima[j].reset(begin[j], end[j], begin[j] - static_cast<std::ptrdiff_t>(lead));
  }
  FilterState state;
  alignas(64) Lanes buf[FILTER_CHUNK];
  float piece[FILTER_CHUNK];
  const auto plead = static_cast<std::ptrdiff_t>(lead);
  Peaks peaks;

  // Lanes without a segment filter zeros from rest, which stay exact zeros:
  // their inputs are written once.
  if (count < LANES)
    for (Lanes& v : buf) v = Lanes{};
  for (std::size_t t0 = 0; t0 < iters; t0 += FILTER_CHUNK) {
    const auto m = static_cast<std::ptrdiff_t>(std::min(FILTER_CHUNK, iters - t0));
    // Lane j reads position origin + t for t in [lo, hi); zeros before the
    // signal's start (the lead of the first segment) and after the segment.
    std::ptrdiff_t origin[LANES];
    for (std::size_t j = 0; j < count; ++j) {
      origin[j] = begin[j] - plead + static_cast<std::ptrdiff_t>(t0);
      const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(-origin[j], 0, m);
      const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(end[j] - origin[j], lo, m);
      if (hi > lo) {
        const std::ptrdiff_t first = origin[j] + lo;
        const float* src = lanes[j].x.read(first, hi - lo, piece);
        lanes[j].x.prefetch(first + m, m);
        const std::ptrdiff_t from = std::max(first, begin[j]);
        if (origin[j] + hi > from) maxima[j].note(src + (from - first), from, origin[j] + hi);
        for (std::ptrdiff_t t = lo; t < hi; ++t) buf[t][j] = src[t - lo];
      }
      for (std::ptrdiff_t t = 0; t < lo; ++t) buf[t][j] = 0.0;
      for (std::ptrdiff_t t = hi; t < m; ++t) buf[t][j] = 0.0;
    }
    k_weight(buf, m, k, state);
    // Runs into cells, in time order; the lead is skipped.
    for (std::size_t j = 0; j < count; ++j) {
      std::ptrdiff_t pos = std::max(origin[j], begin[j]);
      const std::ptrdiff_t stop = std::min(origin[j] + m, end[j]);
      while (pos < stop) {
        const std::ptrdiff_t run = std::min(stop, edge[j]);
        const double before = pos > origin[j] ? buf[pos - 1 - origin[j]][j] : 0.0;
        acc[j] += buf[run - 1 - origin[j]][j] - before;
        pos = run;
        if (pos == edge[j]) {
          lanes[j].cells.push_back(acc[j]);
          acc[j] = 0.0;
          edge[j] = static_cast<std::ptrdiff_t>(std::min(
              g.edge_from(static_cast<std::size_t>(pos) + 1, lanes[j].frames), lanes[j].end));
        }
      }
    }
  }
  // The interpolation comes last, so the work's sample peak (a value of the
  // measurement) already bounds what it may skip.
  for (std::size_t j = 0; j < count; ++j)
    peaks.sample = std::max(peaks.sample, maxima[j].largest());
  known = std::max(known, peaks.sample);
  for (std::size_t j = 0; j < count; ++j)
    peaks.truep = std::max(peaks.truep, interpolate_where_needed(lanes[j].x, maxima[j], known));
  return peaks;
}

}  // namespace tavren::r128_detail
