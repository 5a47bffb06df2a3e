// Internals of standard loudness shared by its three files: the checks and
// the summary (r128.cpp), the K-weighting and peak kernels over segments
// (r128_filter.cpp) and the segmented measurement behind R128Meter
// (r128_meter.cpp). Not part of the library's interface.
// Thread-safety: the kernels are reentrant; a Measurement is used by one
// thread at a time (its tasks run on the pool).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"
#include "loudness_ext/r128.hpp"

namespace tavren::r128_detail {

constexpr double BLOCK_SEC = 0.4;
constexpr double HOP_SEC = 0.1;
constexpr double SHORT_TERM_SEC = 3.0;

// Filtering runs segments of a channel side by side, LANES in one loop.
// Each segment starts from rest SEGMENT_LEAD_SEC early: the slowest pole of
// the K-weighting (the high pass, time constant about 4.2 ms at any rate)
// has then decayed by about e^-60, far below double rounding.
constexpr std::size_t LANES = 8;
constexpr double SEGMENT_LEAD_SEC = 0.25;
constexpr double SEGMENT_SEC = 4.0;
// The true-peak interpolation at a position reads 5 samples before it and 6
// after it.
constexpr std::ptrdiff_t PEAK_BEFORE = 5;
constexpr std::ptrdiff_t PEAK_AFTER = 6;
// "No edge here", and the length of a signal still arriving.
constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

inline std::size_t samples_of(double seconds, std::uint32_t sr) {
  return static_cast<std::size_t>(std::llround(seconds * static_cast<double>(sr)));
}

// Checks every measurement starts with: the channel count, the rate and the
// weights.
std::optional<TavrenError> check_track(std::size_t channels, std::uint32_t sr,
                                       std::span<const double> weights);

// Fills the reported values of `m` from its pooled energies and peaks.
void summarise(R128Measurement& m);

// ---- K-weighting ----

// Transposed direct form II: y = b0 x + s1; s1 <- b1 x - a1 y + s2;
// s2 <- b2 x - a2 y. The high pass has b = (1, -2, 1) and only needs a1, a2.
struct KCoefficients {
  double b0, b1, b2, a1, a2;  // high shelf
  double h1, h2;              // high pass
};

KCoefficients k_coefficients(std::uint32_t sr);

// ---- blocks, windows, cells and segments ----

// Gating blocks and short-term windows, whole ones only, every `hop`
// samples from the start. Cells lie between consecutive edges (block starts
// k hop, block ends k hop + block, window ends k hop + window), so every
// block and window is a run of whole cells and its energy a sum of cell
// energies, each filtered sample squared and added once. Which blocks and
// windows exist depends on the length; while it is not known (NONE) every
// edge of the periodic pattern counts. Both agree on every edge at least
// `block` samples before the end, which is all a streamed segment uses.
struct Grid {
  std::size_t hop, block, window, segment;

  explicit Grid(std::uint32_t sr)
      : hop(samples_of(HOP_SEC, sr)),
        block(samples_of(BLOCK_SEC, sr)),
        window(samples_of(SHORT_TERM_SEC, sr)),
        segment(samples_of(SEGMENT_SEC, sr)) {}

  std::size_t blocks(std::size_t frames) const {
    return frames >= block ? (frames - block) / hop + 1 : 0;
  }
  std::size_t windows(std::size_t frames) const {
    return frames >= window ? (frames - window) / hop + 1 : 0;
  }
  // The last edge (where the last block or window ends); 0 without blocks.
  std::size_t region(std::size_t frames) const {
    if (frames == NONE) return NONE;
    std::size_t r = 0;
    if (frames >= block) r = (blocks(frames) - 1) * hop + block;
    if (frames >= window) r = std::max(r, (windows(frames) - 1) * hop + window);
    return r;
  }
  // The first edge at or after `pos` of a signal of `frames` frames; NONE
  // when there is none.
  std::size_t edge_from(std::size_t pos, std::size_t frames) const {
    std::size_t best = NONE;
    const std::size_t start = (pos + hop - 1) / hop * hop;
    if (frames >= block && start <= frames - block) best = start;
    for (const std::size_t len : {block, window}) {
      const std::size_t end = pos <= len ? len : (pos - len + hop - 1) / hop * hop + len;
      if (end <= frames) best = std::min(best, end);
    }
    return best;
  }
  // Segments of about SEGMENT_SEC: one starting at edge `b` ends at the
  // first edge from the next multiple of `segment` on, or where the region
  // ends. The cuts depend on positions only, never on the length, so a
  // signal measured block by block is cut exactly like a whole one.
  std::size_t cut_after(std::size_t b, std::size_t frames) const {
    return std::min(edge_from((b / segment + 1) * segment, frames), region(frames));
  }
};

// ---- peaks ----

struct Peaks {
  float sample = 0.0f;
  float truep = 0.0f;

  void add(Peaks o) {
    sample = std::max(sample, o.sample);
    truep = std::max(truep, o.truep);
  }
  float known() const { return std::max(sample, truep); }
};

// out[i] = q[i * stride] for i in [0, n). Stereo, the common case, has a
// loop of its own that the compiler vectorises (two loads, one shuffle).
inline void gather(const float* q, std::ptrdiff_t stride, float* out, std::ptrdiff_t n) {
  if (stride == 2) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = q[2 * i];
  } else {
    for (std::ptrdiff_t i = 0; i < n; ++i, q += stride) out[i] = *q;
  }
}

// Samples of one channel at positions [first, last): position p is
// data[(p - first) * stride]. Positions before 0 read the signal's first
// sample, and when `ends` (last is the signal's end) positions from last on
// its last sample: the edge samples repeat beyond the ends, as true_peak_db
// does. No other position may be read.
struct Source {
  const float* data = nullptr;
  std::ptrdiff_t stride = 1;
  std::size_t first = 0, last = 0;
  bool ends = false;

  // Asks the caches for the positions of [p, p + len) held here: a hint for
  // the piece after the one being read (the buffers are read long after they
  // were written, so they come from memory). Nothing is read.
  void prefetch(std::ptrdiff_t p, std::ptrdiff_t len) const {
    const auto lo_pos = static_cast<std::ptrdiff_t>(first);
    const std::ptrdiff_t lo = std::max(p, lo_pos);
    const std::ptrdiff_t hi = std::min(p + len, static_cast<std::ptrdiff_t>(last));
    if (hi <= lo) return;
    const auto* a = reinterpret_cast<const char*>(data + (lo - lo_pos) * stride);
    const auto* end = reinterpret_cast<const char*>(data + (hi - lo_pos) * stride);
    for (; a < end; a += 64) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
      // As an instruction: a loop of __builtin_prefetch alone has no effect
      // the compiler must keep, and is dropped.
      asm volatile("prefetcht0 %0" : : "m"(*a));
#else
      __builtin_prefetch(a);
#endif
    }
  }

  // Positions [p, p + len), in place when contiguous and available.
  const float* read(std::ptrdiff_t p, std::ptrdiff_t len, float* out) const {
    const auto lo_pos = static_cast<std::ptrdiff_t>(first);
    const auto hi_pos = static_cast<std::ptrdiff_t>(last);
    if (stride == 1 && p >= lo_pos && p + len <= hi_pos) return data + (p - lo_pos);
    invariant((p >= lo_pos || first == 0) && (p + len <= hi_pos || ends) && last > first,
              "loudness piece outside the samples held");
    const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(-p, 0, len);
    const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(hi_pos - p, lo, len);
    gather(data + (p + lo - lo_pos) * stride, stride, out + lo, hi - lo);
    for (std::ptrdiff_t j = 0; j < lo; ++j) out[j] = data[-lo_pos * stride];
    for (std::ptrdiff_t j = hi; j < len; ++j) out[j] = data[(hi_pos - 1 - lo_pos) * stride];
    return out;
  }
};

// Peaks of positions [b, e) of x, in pieces; `known` is a peak already
// found in the same measurement (a sample magnitude or an interpolated
// value): stretches that cannot beat it are not interpolated, which leaves
// the largest peak of the measurement exact. The sample peak covers [b, e).
Peaks run_peaks(const Source& x, std::size_t b, std::size_t e, float known);

// ---- filtering ----

// One lane of a filtering task: a segment [begin, end) of one channel, both
// ends cell edges, in a signal of `frames` frames (NONE while it streams).
// `keep` holds the samples x reads when the measurement owns them.
struct Lane {
  Source x;
  std::size_t begin = 0, end = 0, frames = NONE;
  std::size_t channel = 0;
  std::shared_ptr<const float[]> keep;
  std::vector<double> cells;  // out: the energy of each cell, in order
};

// Filters up to LANES segments side by side, appends the energy of every
// cell they cover to their lanes and returns the peaks of the segments
// ([begin, end) of each; `known` as for run_peaks). Each chunk of a lane is
// read once into a float piece that feeds both the filter and the block
// maxima of the peaks; the lanes of a task are mostly the channels of the
// same frames, so interleaved input is read from memory once.
Peaks filter_lanes(std::span<Lane> lanes, const KCoefficients& k, const Grid& g, std::size_t lead,
                   float known);

// The measurement of whole channels given as views (nothing is copied).
R128Measurement measure_views(std::span<const FloatView> channels, std::uint32_t sr,
                              std::span<const double> weights);

}  // namespace tavren::r128_detail
