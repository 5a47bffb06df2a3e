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
// The largest sum of |taps| over the interpolation phases is 1.726; rounded
// up with room for float rounding.
constexpr float INTERPOLATION_BOUND = 1.75f;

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

// Peaks of positions [lo, hi) of a piece of `len` samples from position
// `first` on, which holds PEAK_BEFORE samples before lo and PEAK_AFTER from
// hi on. The sample peak covers the whole piece: its other samples belong to
// the same signal. No interpolated value exceeds INTERPOLATION_BOUND times
// the largest sample it is made from, so the interpolation is skipped when
// that cannot beat `known`, a peak already found: the largest peak of a
// caller never depends on the skipping.
Peaks piece_peaks(const float* piece, std::ptrdiff_t first, std::ptrdiff_t len, std::ptrdiff_t lo,
                  std::ptrdiff_t hi, float known) {
  Peaks p;
  p.sample = sample_peak(piece, static_cast<std::size_t>(len));
  if (hi > lo && p.sample * INTERPOLATION_BOUND > known)
    p.truep = true_peak_interior(piece, lo - first, hi - first);
  return p;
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
  float buffer[PEAK_CHUNK + PEAK_BEFORE + PEAK_AFTER];
  Peaks p;
  for (std::size_t s = b; s < e; s += PEAK_CHUNK) {
    const auto lo = static_cast<std::ptrdiff_t>(s);
    const auto hi = static_cast<std::ptrdiff_t>(std::min(e, s + PEAK_CHUNK));
    const std::ptrdiff_t first = lo - PEAK_BEFORE, len = hi - lo + PEAK_BEFORE + PEAK_AFTER;
    p.add(piece_peaks(x.read(first, len, buffer), first, len, lo, hi, std::max(known, p.known())));
  }
  return p;
}

// Filters up to LANES segments side by side, appends the energy of every
// cell they cover to their lanes and returns the peaks of the segments. Each
// chunk of a lane is read once into a float piece (with the neighbours the
// true peak interpolates from) that feeds both the filter and the peaks; the
// lanes of a task are mostly the channels of the same frames, so interleaved
// input is read from memory once.
Peaks filter_lanes(std::span<Lane> lanes, const KCoefficients& k, const Grid& g, std::size_t lead) {
  FlushDenormals ftz;
  const std::size_t count = lanes.size();
  std::ptrdiff_t begin[LANES] = {}, end[LANES] = {}, edge[LANES] = {};
  double acc[LANES] = {};
  std::size_t iters = 0;
  for (std::size_t j = 0; j < count; ++j) {
    begin[j] = static_cast<std::ptrdiff_t>(lanes[j].begin);
    end[j] = static_cast<std::ptrdiff_t>(lanes[j].end);
    edge[j] = static_cast<std::ptrdiff_t>(
        std::min(g.edge_from(lanes[j].begin + 1, lanes[j].frames), lanes[j].end));
    iters = std::max(iters, lead + lanes[j].end - lanes[j].begin);
    lanes[j].cells.reserve(3 * (lanes[j].end - lanes[j].begin) / g.hop + 2);
  }
  const Lanes b0 = Lanes{} + k.b0, b1 = Lanes{} + k.b1, b2 = Lanes{} + k.b2;
  const Lanes a1 = Lanes{} + k.a1, a2 = Lanes{} + k.a2;
  const Lanes h1 = Lanes{} + k.h1, h2 = Lanes{} + k.h2;
  Lanes s1a = {}, s2a = {}, s1b = {}, s2b = {};
  alignas(64) Lanes buf[FILTER_CHUNK];
  float piece[FILTER_CHUNK + PEAK_BEFORE + PEAK_AFTER];
  const auto plead = static_cast<std::ptrdiff_t>(lead);
  Peaks peaks;

  for (std::size_t t0 = 0; t0 < iters; t0 += FILTER_CHUNK) {
    const auto m = static_cast<std::ptrdiff_t>(std::min(FILTER_CHUNK, iters - t0));
    // Lane j reads position origin + t for t in [lo, hi); zeros before the
    // signal's start (the lead of the first segment) and after the segment.
    std::ptrdiff_t origin[LANES];
    for (std::size_t j = 0; j < LANES; ++j) {
      origin[j] = begin[j] - plead + static_cast<std::ptrdiff_t>(t0);
      std::ptrdiff_t lo = m, hi = m;
      if (j < count) {
        lo = std::clamp<std::ptrdiff_t>(-origin[j], 0, m);
        hi = std::clamp<std::ptrdiff_t>(end[j] - origin[j], lo, m);
      }
      if (hi > lo) {
        const std::ptrdiff_t first = origin[j] + lo - PEAK_BEFORE;
        const std::ptrdiff_t len = hi - lo + PEAK_BEFORE + PEAK_AFTER;
        const float* src = lanes[j].x.read(first, len, piece);
        peaks.add(piece_peaks(src, first, len, std::max(origin[j], begin[j]), origin[j] + hi,
                              peaks.known()));
        for (std::ptrdiff_t t = lo; t < hi; ++t) buf[t][j] = src[t - lo + PEAK_BEFORE];
      }
      for (std::ptrdiff_t t = 0; t < lo; ++t) buf[t][j] = 0.0;
      for (std::ptrdiff_t t = hi; t < m; ++t) buf[t][j] = 0.0;
    }
    // The two stages run as separate passes so each keeps its state in
    // registers; the lanes are independent, so their recurrences overlap.
    for (std::ptrdiff_t t = 0; t < m; ++t) {
      const Lanes in = buf[t];
      const Lanes y = b0 * in + s1a;
      s1a = b1 * in - a1 * y + s2a;
      s2a = b2 * in - a2 * y;
      buf[t] = y;
    }
    // The high pass leaves running sums of squares from the chunk's start:
    // a run's energy is a difference of two, over at most one chunk, so no
    // quiet run is lost next to loud ones.
    Lanes sum = {};
    for (std::ptrdiff_t t = 0; t < m; ++t) {
      const Lanes in = buf[t];
      const Lanes y = in + s1b;
      s1b = s2b - (in + in) - h1 * y;
      s2b = in - h2 * y;
      sum += y * y;
      buf[t] = sum;
    }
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
  return peaks;
}

}  // namespace tavren::r128_detail
