#include "loudness_ext/r128.hpp"

#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/load.hpp"
#include "core/denormals.hpp"
#include "loudness_ext/loudness.hpp"

namespace tavren {
namespace {

// Offset that cancels the K-weighting gain near 1 kHz.
constexpr double LOUDNESS_OFFSET = 0.691;
constexpr double ABSOLUTE_GATE_LUFS = -70.0;
constexpr double RELATIVE_GATE_LU = -10.0;  // integrated loudness
constexpr double RANGE_GATE_LU = -20.0;     // loudness range
constexpr double SURROUND_WEIGHT = 1.41;    // +1.5 dB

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
constexpr std::size_t FILTER_CHUNK = 256;  // iterations per pass over the lanes' buffer
constexpr std::size_t PEAK_CHUNK = 4096;   // frames per piece of a peak-only run
// The true-peak interpolation at a position reads 5 samples before it and 6
// after it.
constexpr std::ptrdiff_t PEAK_BEFORE = 5;
constexpr std::ptrdiff_t PEAK_AFTER = 6;
// The largest sum of |taps| over the interpolation phases is 1.726; rounded
// up with room for float rounding.
constexpr float INTERPOLATION_BOUND = 1.75f;
// Works queued on the pool while a track streams in; with more pending, the
// pushing thread measures the next work itself, so samples never pile up.
constexpr std::size_t QUEUED_WORKS = 2;
// "No edge here", and the length of a signal still arriving.
constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

double energy_of(double lufs) { return std::pow(10.0, (lufs + LOUDNESS_OFFSET) / 10.0); }
double lufs_of(double energy) { return 10.0 * std::log10(energy) - LOUDNESS_OFFSET; }

// 20 log10(peak), floored at -70 (exact silence included).
float peak_db(float peak) {
  if (!(peak > 0.0f)) return R128_FLOOR;
  return static_cast<float>(
      std::max(20.0 * std::log10(static_cast<double>(peak)), static_cast<double>(R128_FLOOR)));
}

std::size_t samples_of(double seconds, std::uint32_t sr) {
  return static_cast<std::size_t>(std::llround(seconds * static_cast<double>(sr)));
}

TavrenError channel_count_error(std::uint32_t channels) {
  return TavrenError::unsupported_format(std::to_string(channels) +
                                         (channels == 1 ? " channel" : " channels") +
                                         ": standard loudness is measured for up to " +
                                         std::to_string(R128_MAX_CHANNELS) + " channels (5.1)");
}

// The checks every measurement starts with.
std::optional<TavrenError> check_track(std::size_t channels, std::uint32_t sr,
                                       std::span<const double> weights) {
  if (channels == 0 || channels > R128_MAX_CHANNELS)
    return channel_count_error(static_cast<std::uint32_t>(
        std::min<std::size_t>(channels, std::numeric_limits<std::uint32_t>::max())));
  if (sr < R128_MIN_RATE)
    return TavrenError::invalid_parameter("sr", "sample rate must be at least " +
                                                    std::to_string(R128_MIN_RATE) + " Hz, got " +
                                                    std::to_string(sr));
  // The segment buffers are sized from the rate: an absurd one would ask for
  // gigabytes before any sample arrives.
  if (sr > MAX_SAMPLE_RATE) return TavrenError::invalid_parameter("sr", implausible_rate_text(sr));
  if (weights.size() != channels)
    return TavrenError::shape_mismatch(std::to_string(channels) + " channel weights",
                                       std::to_string(weights.size()));
  for (double w : weights)
    if (!(w >= 0.0) || !std::isfinite(w))
      return TavrenError::invalid_parameter("weights",
                                            "channel weights must be finite and not negative");
  return std::nullopt;
}

// ---- K-weighting, LANES segments at a time ----

using Lanes = double __attribute__((vector_size(LANES * sizeof(double))));

// Transposed direct form II: y = b0 x + s1; s1 <- b1 x - a1 y + s2;
// s2 <- b2 x - a2 y. The high pass has b = (1, -2, 1) and only needs a1, a2.
struct KCoefficients {
  double b0, b1, b2, a1, a2;  // high shelf
  double h1, h2;              // high pass
};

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

  // Positions [p, p + len), in place when contiguous and available.
  const float* read(std::ptrdiff_t p, std::ptrdiff_t len, float* out) const {
    const auto lo_pos = static_cast<std::ptrdiff_t>(first);
    const auto hi_pos = static_cast<std::ptrdiff_t>(last);
    if (stride == 1 && p >= lo_pos && p + len <= hi_pos) return data + (p - lo_pos);
    invariant((p >= lo_pos || first == 0) && (p + len <= hi_pos || ends) && last > first,
              "loudness piece outside the samples held");
    const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(-p, 0, len);
    const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(hi_pos - p, lo, len);
    const float* q = data + (p + lo - lo_pos) * stride;
    for (std::ptrdiff_t j = lo; j < hi; ++j, q += stride) out[j] = *q;
    for (std::ptrdiff_t j = 0; j < lo; ++j) out[j] = data[-lo_pos * stride];
    for (std::ptrdiff_t j = hi; j < len; ++j) out[j] = data[(hi_pos - 1 - lo_pos) * stride];
    return out;
  }
};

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

// Peaks of positions [b, e) of x, in pieces.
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

// ---- gating ----

// Loudness of the blocks passing both gates; absent when none passes the
// absolute gate.
std::optional<double> gated_loudness(std::span<const double> z) {
  const double absolute = energy_of(ABSOLUTE_GATE_LUFS);
  double sum = 0.0;
  std::size_t n = 0;
  for (double v : z)
    if (v > absolute) sum += v, ++n;
  if (n == 0) return std::nullopt;
  const double relative = sum / static_cast<double>(n) * std::pow(10.0, RELATIVE_GATE_LU / 10.0);
  double kept = 0.0;
  std::size_t m = 0;
  for (double v : z)
    if (v > absolute && v > relative) kept += v, ++m;
  return lufs_of(kept / static_cast<double>(m));  // the loudest block always passes
}

double loudness_range(std::span<const double> s) {
  const double absolute = energy_of(ABSOLUTE_GATE_LUFS);
  double sum = 0.0;
  std::size_t n = 0;
  for (double v : s)
    if (v > absolute) sum += v, ++n;
  if (n < 2) return 0.0;
  const double relative = sum / static_cast<double>(n) * std::pow(10.0, RANGE_GATE_LU / 10.0);
  std::vector<double> kept;
  kept.reserve(n);
  for (double v : s)
    if (v > absolute && v >= relative) kept.push_back(lufs_of(v));
  if (kept.size() < 2) return 0.0;
  std::sort(kept.begin(), kept.end());
  const auto percentile = [&](double q) {
    const double pos = q * static_cast<double>(kept.size() - 1);
    const auto i = static_cast<std::size_t>(pos);
    const double f = pos - static_cast<double>(i);
    return f == 0.0 ? kept[i] : (1.0 - f) * kept[i] + f * kept[i + 1];
  };
  return std::max(0.0, percentile(0.95) - percentile(0.10));
}

// The reported values from the pooled energies and peaks.
void summarise(R128Measurement& m) {
  const std::optional<double> integrated = gated_loudness(m.block_energies);
  m.integrated_lufs =
      integrated ? static_cast<float>(std::max(*integrated, ABSOLUTE_GATE_LUFS)) : R128_FLOOR;
  m.replaygain_db.reset();
  if (integrated) m.replaygain_db = static_cast<float>(REPLAYGAIN_REFERENCE_LUFS - *integrated);
  m.loudness_range_lu = static_cast<float>(loudness_range(m.short_term_energies));
  m.true_peak = std::max(m.true_peak, m.sample_peak);
  m.sample_peak_dbfs = peak_db(m.sample_peak);
  m.true_peak_dbtp = peak_db(m.true_peak);
  m.replaygain_peak = m.true_peak;
}

// ---- the measurement ----

// Peaks only, of positions [begin, end) of a channel: channels of weight 0
// and the frames after the last block and window.
struct PeakRun {
  Source x;
  std::size_t begin = 0, end = 0;
  std::shared_ptr<const float[]> keep;
};

// One task: up to LANES lanes (segments of weighted channels in time order,
// channel after channel) and the peak runs that came with them.
struct Work {
  std::vector<Lane> lanes;
  std::vector<PeakRun> runs;
  Peaks peaks;  // out
};

// Measures a track cut into segments. Streaming, push() copies interleaved
// frames into a buffer that starts at the current segment's lead; once the
// frames reach a block past the segment's end (so every edge inside it is
// final), the buffer goes to the segment's lanes and the next segment's
// buffer starts with a copy of the overlap. Every LANES lanes make a work for
// the pool. finish() cuts what remains with the final length, also for a
// whole signal given as views (then nothing is copied), waits for the works
// and sums the cells of each block and window. Cells and peaks are gathered
// by position, so nothing depends on the schedule or on the block sizes.
class Measurement {
 public:
  Measurement(std::uint32_t channels, std::uint32_t sr, std::span<const double> weights)
      : channels_(channels),
        sr_(sr),
        weights_(weights.begin(), weights.end()),
        k_(k_coefficients(sr)),
        grid_(sr),
        lead_(samples_of(SEGMENT_LEAD_SEC, sr)) {
    seg_end_ = grid_.cut_after(0, NONE);
    target_ = seg_end_ + grid_.block;
  }
  Measurement(std::span<const FloatView> views, std::uint32_t sr, std::span<const double> weights)
      : Measurement(static_cast<std::uint32_t>(views.size()), sr, weights) {
    views_.assign(views.begin(), views.end());
    frames_ = views.empty() ? 0 : views[0].size;
  }
  Measurement(const Measurement&) = delete;
  Measurement& operator=(const Measurement&) = delete;
  ~Measurement() {
    group_.cancel();
    try {
      group_.wait();
    } catch (...) {  // a failed work of a measurement nobody finishes
    }
  }

  void push(std::span<const float> interleaved) {
    invariant(views_.empty() && !finished_, "samples pushed to a finished loudness measurement");
    invariant(interleaved.size() % channels_ == 0, "loudness block of partial frames");
    const float* p = interleaved.data();
    std::size_t left = interleaved.size() / channels_;
    while (left > 0) {
      if (!pending_) pending_ = allocate(target_ - pending_first_);
      const std::size_t take = std::min(left, target_ - frames_);
      std::memcpy(pending_.get() + (frames_ - pending_first_) * channels_, p,
                  take * channels_ * sizeof(float));
      frames_ += take;
      p += take * channels_;
      left -= take;
      if (frames_ == target_) close_segment();
    }
  }

  R128Measurement finish() {
    invariant(!finished_, "loudness measurement finished twice");
    finished_ = true;
    const std::size_t n = frames_, region = grid_.region(n);
    for (std::size_t b = seg_begin_; b < region;) {
      const std::size_t e = grid_.cut_after(b, n);
      add_segment(b, e, n, [&](std::size_t c) { return final_source(c); }, pending_);
      b = e;
    }
    // The frames after the last block and window: peaks only.
    for (std::size_t c = 0; c < channels_ && region < n; ++c)
      runs_.push_back({final_source(c), region, n, pending_});
    flush(true);
    group_.wait();
    pending_.reset();

    R128Measurement m;
    m.channels = channels_;
    m.sample_rate = sr_;
    m.duration_sec = static_cast<float>(static_cast<double>(n) / static_cast<double>(sr_));
    std::vector<std::vector<double>> cells(channels_);
    Peaks all;
    for (const auto& w : works_) {
      all.add(w->peaks);
      for (const Lane& l : w->lanes)
        cells[l.channel].insert(cells[l.channel].end(), l.cells.begin(), l.cells.end());
    }
    m.sample_peak = all.sample;
    m.true_peak = all.truep;

    std::vector<std::size_t> edges;  // ascending; cell j is [edges[j], edges[j + 1])
    for (std::size_t e = region > 0 ? 0 : NONE; e <= region; e = grid_.edge_from(e + 1, n))
      edges.push_back(e);
    for (std::size_t c = 0; c < channels_; ++c)
      invariant(weights_[c] == 0.0 || cells[c].size() + 1 == std::max<std::size_t>(edges.size(), 1),
                "loudness cells do not match the blocks");
    const auto index = [&](std::size_t pos) {
      return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), pos) -
                                      edges.begin());
    };
    // Weighted mean square of a run of samples [a, a + len), from the cells.
    const auto energy = [&](std::size_t a, std::size_t len) {
      const std::size_t first = index(a), last = index(a + len);
      double z = 0.0;
      for (std::size_t c = 0; c < channels_; ++c) {
        if (weights_[c] == 0.0) continue;
        double sum = 0.0;
        for (std::size_t j = first; j < last; ++j) sum += cells[c][j];
        z += weights_[c] * (sum / static_cast<double>(len));
      }
      return std::isfinite(z) ? z : 0.0;  // a NaN or infinity reached the filter: silence
    };
    m.block_energies.resize(grid_.blocks(n));
    for (std::size_t j = 0; j < m.block_energies.size(); ++j)
      m.block_energies[j] = energy(j * grid_.hop, grid_.block);
    m.short_term_energies.resize(grid_.windows(n));
    for (std::size_t j = 0; j < m.short_term_energies.size(); ++j)
      m.short_term_energies[j] = energy(j * grid_.hop, grid_.window);
    summarise(m);
    return m;
  }

  std::size_t peak_held_samples() const { return peak_held_; }

 private:
  // Uninitialised interleaved frames, counted as held until released.
  std::shared_ptr<float[]> allocate(std::size_t frames) {
    const std::size_t n = frames * channels_;
    peak_held_ = std::max(peak_held_, held_.fetch_add(n) + n);
    std::atomic<std::size_t>* held = &held_;
    return std::shared_ptr<float[]>(new float[n], [held, n](float* p) {
      delete[] p;
      held->fetch_sub(n);
    });
  }

  // Channel c of the frames left when the signal is complete.
  Source final_source(std::size_t c) const {
    if (!views_.empty()) return {views_[c].data, views_[c].stride, 0, frames_, true};
    return {pending_.get() + c, static_cast<std::ptrdiff_t>(channels_), pending_first_, frames_,
            true};
  }

  // The lanes and peak runs of segment [b, e) of a signal of `frames` frames.
  template <class SourceOf>
  void add_segment(std::size_t b, std::size_t e, std::size_t frames, SourceOf source_of,
                   const std::shared_ptr<float[]>& keep) {
    for (std::size_t c = 0; c < channels_; ++c) {
      if (weights_[c] != 0.0)
        lanes_.push_back({source_of(c), b, e, frames, c, keep, {}});
      else
        runs_.push_back({source_of(c), b, e, keep});
    }
  }

  // The frames reach a block past the current segment's end: its lanes take
  // the buffer, the next segment's buffer starts with its lead.
  void close_segment() {
    const std::shared_ptr<float[]> buffer = std::move(pending_);
    const std::size_t first = pending_first_;
    add_segment(
        seg_begin_, seg_end_, NONE,
        [&](std::size_t c) {
          return Source{buffer.get() + c, static_cast<std::ptrdiff_t>(channels_), first, frames_,
                        false};
        },
        buffer);
    seg_begin_ = seg_end_;
    seg_end_ = grid_.cut_after(seg_begin_, NONE);
    target_ = seg_end_ + grid_.block;
    const std::size_t reach = lead_ + PEAK_BEFORE;
    pending_first_ = seg_begin_ > reach ? seg_begin_ - reach : 0;
    pending_ = allocate(target_ - pending_first_);
    std::memcpy(pending_.get(), buffer.get() + (pending_first_ - first) * channels_,
                (frames_ - pending_first_) * channels_ * sizeof(float));
    flush(false);
  }

  // Hands full works to the pool; with `all`, everything that waits.
  void flush(bool all) {
    while (lanes_.size() >= LANES || (lanes_.empty() && runs_.size() >= LANES) ||
           (all && (!lanes_.empty() || !runs_.empty()))) {
      auto w = std::make_unique<Work>();
      const std::size_t n_lanes = std::min(LANES, lanes_.size());
      const std::size_t n_runs = n_lanes > 0 ? runs_.size() : std::min(LANES, runs_.size());
      std::move(lanes_.begin(), lanes_.begin() + n_lanes, std::back_inserter(w->lanes));
      lanes_.erase(lanes_.begin(), lanes_.begin() + n_lanes);
      std::move(runs_.begin(), runs_.begin() + n_runs, std::back_inserter(w->runs));
      runs_.erase(runs_.begin(), runs_.begin() + n_runs);
      Work* work = works_.emplace_back(std::move(w)).get();
      if (!all && queued_.load() >= QUEUED_WORKS) {
        run(*work);  // the pool is behind: measure here rather than hold more samples
        continue;
      }
      queued_.fetch_add(1);
      group_.run([this, work] {
        run(*work);
        queued_.fetch_sub(1);
      });
    }
  }

  void run(Work& w) const {
    if (!w.lanes.empty()) w.peaks = filter_lanes(w.lanes, k_, grid_, lead_);
    for (const PeakRun& r : w.runs) w.peaks.add(run_peaks(r.x, r.begin, r.end, w.peaks.known()));
    for (Lane& l : w.lanes) l.keep.reset();
    for (PeakRun& r : w.runs) r.keep.reset();
  }

  const std::uint32_t channels_, sr_;
  const std::vector<double> weights_;
  const KCoefficients k_;
  const Grid grid_;
  const std::size_t lead_;
  std::vector<FloatView> views_;  // a whole signal, read in place

  std::atomic<std::size_t> held_{0};  // samples allocated and not yet released
  std::size_t peak_held_ = 0;
  std::size_t frames_ = 0;                   // frames pushed (or viewed)
  std::size_t seg_begin_ = 0, seg_end_ = 0;  // the segment being filled
  std::size_t target_ = 0;                   // frames that close it
  std::shared_ptr<float[]> pending_;         // frames from pending_first_ on
  std::size_t pending_first_ = 0;
  std::vector<Lane> lanes_;  // waiting for a work
  std::vector<PeakRun> runs_;
  std::vector<std::unique_ptr<Work>> works_;  // in time order
  std::atomic<std::size_t> queued_{0};
  bool finished_ = false;
  tbb::task_group group_;  // last: waited for before the rest goes
};

}  // namespace

// The meter is a Measurement behind a pointer, so it can move.
struct R128Meter::Impl {
  Measurement m;
};

R128Meter::R128Meter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
R128Meter::R128Meter(R128Meter&&) noexcept = default;
R128Meter& R128Meter::operator=(R128Meter&&) noexcept = default;
R128Meter::~R128Meter() = default;

Result<R128Meter> R128Meter::create(std::uint32_t channels, std::uint32_t sr,
                                    std::span<const double> weights) {
  if (auto e = check_track(channels, sr, weights)) return fail(std::move(*e));
  return R128Meter(std::unique_ptr<Impl>(new Impl{{channels, sr, weights}}));
}

void R128Meter::push(std::span<const float> interleaved) { impl_->m.push(interleaved); }

R128Measurement R128Meter::finish() { return impl_->m.finish(); }

std::size_t R128Meter::peak_held_samples() const { return impl_->m.peak_held_samples(); }

Result<std::vector<double>> r128_channel_weights(std::uint32_t channels,
                                                 std::uint64_t channel_mask) {
  if (channels == 0 || channels > R128_MAX_CHANNELS) return fail(channel_count_error(channels));
  std::vector<double> w(channels, 1.0);
  if (channel_mask != 0 && std::popcount(channel_mask) == static_cast<int>(channels)) {
    std::size_t i = 0;
    for (int bit = 0; bit < 64; ++bit) {
      if (!((channel_mask >> bit) & 1u)) continue;
      switch (bit) {
        case 3:   // LFE
        case 35:  // LFE2
          w[i] = 0.0;
          break;
        case 4:   // back left
        case 5:   // back right
        case 8:   // back centre
        case 9:   // side left
        case 10:  // side right
          w[i] = SURROUND_WEIGHT;
          break;
        default:
          break;
      }
      ++i;
    }
    return w;
  }
  // ITU/SMPTE order; only six channels carry an LFE at index 3.
  for (std::uint32_t i = 3; i < channels; ++i)
    w[i] = channels == 6 && i == 3 ? 0.0 : SURROUND_WEIGHT;
  return w;
}

Result<R128Measurement> r128_measure(std::span<const FloatView> channels, std::uint32_t sr,
                                     std::span<const double> weights) {
  if (auto e = check_track(channels.size(), sr, weights)) return fail(std::move(*e));
  const std::size_t frames = channels[0].size;
  for (const FloatView& c : channels)
    if (c.size != frames)
      return fail(TavrenError::shape_mismatch("channels of " + std::to_string(frames) + " samples",
                                              "a channel of " + std::to_string(c.size)));
  return Measurement(channels, sr, weights).finish();
}

Result<R128Measurement> r128_measure_interleaved(std::span<const float> samples,
                                                 std::uint32_t channels, std::uint32_t sr,
                                                 std::span<const double> weights) {
  if (channels == 0 || channels > R128_MAX_CHANNELS) return fail(channel_count_error(channels));
  if (samples.size() % channels != 0)
    return fail(TavrenError::shape_mismatch(
        "a multiple of " + std::to_string(channels) + " interleaved samples",
        std::to_string(samples.size())));
  const std::size_t frames = samples.size() / channels;
  std::vector<FloatView> views;
  for (std::uint32_t c = 0; c < channels; ++c)
    views.emplace_back(frames > 0 ? samples.data() + c : samples.data(), frames,
                       static_cast<std::ptrdiff_t>(channels));
  return r128_measure(views, sr, weights);
}

Result<R128Measurement> r128_measure_file(const std::string& path) {
  // The meter is made from the first block's shape (or, for a file without
  // samples, from the final one), so a refused channel count or rate stops
  // the reading before anything is measured.
  std::optional<R128Meter> meter;
  const auto start = [&](const AudioShape& shape) -> std::optional<TavrenError> {
    auto weights = r128_channel_weights(shape.channels, shape.channel_mask);
    if (!weights) return TavrenError::unsupported_format(path + ": " + weights.error().text());
    if (shape.sample_rate < R128_MIN_RATE)
      return TavrenError::invalid_parameter("sr", path + ": sample rate must be at least " +
                                                      std::to_string(R128_MIN_RATE) + " Hz, got " +
                                                      std::to_string(shape.sample_rate));
    auto made = R128Meter::create(shape.channels, shape.sample_rate, *weights);
    if (!made) return std::move(made.error());
    meter.emplace(std::move(*made));
    return std::nullopt;
  };
  auto shape = read_audio_blocks(
      path, [&](const AudioShape& s, std::span<const float> block) -> std::optional<TavrenError> {
        if (!meter)
          if (auto e = start(s)) return e;
        meter->push(block);
        return std::nullopt;
      });
  // A reader's failure can come after blocks were measured: they are dropped.
  if (!shape) return fail(std::move(shape.error()));
  if (!meter)
    if (auto e = start(*shape)) return fail(std::move(*e));
  return meter->finish();
}

R128Measurement r128_album(std::span<const R128Measurement> tracks) {
  R128Measurement album;
  double duration = 0.0;
  std::size_t blocks = 0, windows = 0;
  for (const R128Measurement& t : tracks) {
    blocks += t.block_energies.size();
    windows += t.short_term_energies.size();
  }
  album.block_energies.reserve(blocks);
  album.short_term_energies.reserve(windows);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const R128Measurement& t = tracks[i];
    album.channels = i == 0 || album.channels == t.channels ? t.channels : 0;
    album.sample_rate = i == 0 || album.sample_rate == t.sample_rate ? t.sample_rate : 0;
    duration += static_cast<double>(t.duration_sec);
    album.block_energies.insert(album.block_energies.end(), t.block_energies.begin(),
                                t.block_energies.end());
    album.short_term_energies.insert(album.short_term_energies.end(), t.short_term_energies.begin(),
                                     t.short_term_energies.end());
    album.sample_peak = std::max(album.sample_peak, t.sample_peak);
    album.true_peak = std::max(album.true_peak, t.true_peak);
  }
  album.duration_sec = static_cast<float>(duration);
  summarise(album);
  return album;
}

}  // namespace tavren
