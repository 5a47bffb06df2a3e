#include "loudness_ext/r128.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

#include "core/audio/load.hpp"
#include "core/parallel.hpp"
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
constexpr double MIN_SEGMENT_SEC = 1.0;    // shorter segments waste their lead
constexpr std::size_t FILTER_CHUNK = 256;  // iterations per pass over the lanes' buffer
constexpr std::size_t PEAK_CHUNK = 16384;  // frames per task of the peak-only tasks
// The true-peak interpolation at a position reads 5 samples before it and 6
// after it.
constexpr std::ptrdiff_t PEAK_BEFORE = 5;
constexpr std::ptrdiff_t PEAK_AFTER = 6;
// The largest sum of |taps| over the interpolation phases is 1.726; rounded
// up with room for float rounding.
constexpr float INTERPOLATION_BOUND = 1.75f;

double energy_of(double lufs) { return std::pow(10.0, (lufs + LOUDNESS_OFFSET) / 10.0); }
double lufs_of(double energy) { return 10.0 * std::log10(energy) - LOUDNESS_OFFSET; }

// 20 log10(peak), floored at -70 (exact silence included).
float peak_db(float peak) {
  if (!(peak > 0.0f)) return R128_FLOOR;
  return static_cast<float>(
      std::max(20.0 * std::log10(static_cast<double>(peak)), static_cast<double>(R128_FLOOR)));
}

TavrenError channel_count_error(std::uint32_t channels) {
  return TavrenError::unsupported_format(std::to_string(channels) +
                                         (channels == 1 ? " channel" : " channels") +
                                         ": standard loudness is measured for up to " +
                                         std::to_string(R128_MAX_CHANNELS) + " channels (5.1)");
}

// Flushes denormal operands and results to zero while alive (per thread,
// restored on exit): filter state decaying through trailing silence would
// otherwise crawl through the denormal range at a hundred cycles a step.
class FlushDenormals {
 public:
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;
#if defined(__SSE2__)
  FlushDenormals() : saved_(_mm_getcsr()) {
    _mm_setcsr(saved_ | _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON);
  }
  ~FlushDenormals() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#else
  FlushDenormals() = default;
#endif
};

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

// Gating blocks and short-term windows, and the cells between their edges:
// every block and window is a whole run of cells, so its energy is a sum of
// cell energies, each filtered sample squared and added once.
struct Layout {
  std::size_t hop = 0, block = 0, window = 0;  // samples
  std::size_t n_blocks = 0, n_windows = 0;
  std::vector<std::size_t> edges;  // ascending; cell j is [edges[j], edges[j + 1])

  std::size_t edge_index(std::size_t pos) const {
    return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), pos) -
                                    edges.begin());
  }
  std::size_t cells() const { return edges.empty() ? 0 : edges.size() - 1; }
};

Layout make_layout(std::size_t frames, std::uint32_t sr) {
  Layout l;
  const double rate = static_cast<double>(sr);
  l.hop = static_cast<std::size_t>(std::llround(HOP_SEC * rate));
  l.block = static_cast<std::size_t>(std::llround(BLOCK_SEC * rate));
  l.window = static_cast<std::size_t>(std::llround(SHORT_TERM_SEC * rate));
  l.n_blocks = frames >= l.block ? (frames - l.block) / l.hop + 1 : 0;
  l.n_windows = frames >= l.window ? (frames - l.window) / l.hop + 1 : 0;
  if (l.n_blocks == 0) return l;
  l.edges.reserve(2 * l.n_blocks + l.n_windows);
  for (std::size_t k = 0; k < l.n_blocks; ++k) {
    l.edges.push_back(k * l.hop);
    l.edges.push_back(k * l.hop + l.block);
  }
  for (std::size_t k = 0; k < l.n_windows; ++k) l.edges.push_back(k * l.hop + l.window);
  std::sort(l.edges.begin(), l.edges.end());
  l.edges.erase(std::unique(l.edges.begin(), l.edges.end()), l.edges.end());
  return l;
}

// Segment boundaries as edge indices: cut[s] .. cut[s + 1] is segment s.
std::vector<std::size_t> segment_cuts(const Layout& l, std::uint32_t sr) {
  // Segments of SEGMENT_SEC; a shorter signal is cut into up to LANES
  // segments of at least MIN_SEGMENT_SEC, so one task still runs side by side.
  const std::size_t region = l.edges.back();
  const double seconds = static_cast<double>(region) / static_cast<double>(sr);
  const double length = std::clamp(seconds / LANES, MIN_SEGMENT_SEC, SEGMENT_SEC);
  const auto n = std::max<std::size_t>(1, static_cast<std::size_t>(seconds / length));
  std::vector<std::size_t> cut{0};
  for (std::size_t s = 1; s < n; ++s) {
    const std::size_t e = l.edge_index(s * (region / n));
    if (e > cut.back() && e < l.cells()) cut.push_back(e);
  }
  cut.push_back(l.cells());
  return cut;
}

// ---- peaks ----

struct Peaks {
  float sample = 0.0f;
  float truep = 0.0f;

  void add(Peaks o) {
    sample = std::max(sample, o.sample);
    truep = std::max(truep, o.truep);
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

// Positions [first, first + len) of x into out, contiguous; positions
// outside the signal repeat its edge samples, as true_peak_db does.
void copy_clamped(FloatView x, std::ptrdiff_t first, std::ptrdiff_t len, float* out) {
  const auto n = static_cast<std::ptrdiff_t>(x.size);
  const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(-first, 0, len);
  const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(n - first, lo, len);
  if (lo < hi) {
    const float* p = x.data + (first + lo) * x.stride;
    for (std::ptrdiff_t j = lo; j < hi; ++j, p += x.stride) out[j] = *p;
  }
  for (std::ptrdiff_t j = 0; j < lo; ++j) out[j] = x.data[0];
  for (std::ptrdiff_t j = hi; j < len; ++j) out[j] = x.data[(n - 1) * x.stride];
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

// Peaks of positions [b, e) of x.
Peaks peak_chunk(FloatView x, std::size_t b, std::size_t e) {
  const auto lo = static_cast<std::ptrdiff_t>(b), hi = static_cast<std::ptrdiff_t>(e);
  const std::ptrdiff_t first = lo - PEAK_BEFORE, len = hi - lo + PEAK_BEFORE + PEAK_AFTER;
  if (x.stride == 1 && first >= 0 && first + len <= static_cast<std::ptrdiff_t>(x.size))
    return piece_peaks(x.data + first, first, len, lo, hi, 0.0f);
  const auto piece = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(len));
  copy_clamped(x, first, len, piece.get());
  return piece_peaks(piece.get(), first, len, lo, hi, 0.0f);
}

// ---- filtering ----

// One lane of a filtering task: a segment (a run of cells) of one channel.
struct Lane {
  FloatView x;
  std::size_t first_cell = 0, end_cell = 0;
  double* cells = nullptr;  // the channel's cell energies
};

// Filters up to LANES segments side by side, writes the energy of every
// cell they cover and returns the peaks of the segments. Each chunk of a
// lane is read once into a float piece (with the neighbours the true peak
// interpolates from) that feeds both the filter and the peaks; the lanes of
// a task are the channels of the same frames, so interleaved input is read
// from memory once.
Peaks filter_lanes(std::span<const Lane> lanes, const KCoefficients& k, const Layout& l,
                   std::size_t lead) {
  FlushDenormals ftz;
  const std::size_t count = lanes.size();
  std::ptrdiff_t begin[LANES] = {}, end[LANES] = {};
  std::size_t cell[LANES] = {};
  double acc[LANES] = {};
  std::size_t iters = 0;
  for (std::size_t j = 0; j < count; ++j) {
    cell[j] = lanes[j].first_cell;
    begin[j] = static_cast<std::ptrdiff_t>(l.edges[lanes[j].first_cell]);
    end[j] = static_cast<std::ptrdiff_t>(l.edges[lanes[j].end_cell]);
    iters = std::max(iters, lead + static_cast<std::size_t>(end[j] - begin[j]));
  }
  const Lanes b0 = Lanes{} + k.b0, b1 = Lanes{} + k.b1, b2 = Lanes{} + k.b2;
  const Lanes a1 = Lanes{} + k.a1, a2 = Lanes{} + k.a2;
  const Lanes h1 = Lanes{} + k.h1, h2 = Lanes{} + k.h2;
  Lanes s1a = {}, s2a = {}, s1b = {}, s2b = {};
  alignas(64) Lanes buf[FILTER_CHUNK];
  constexpr std::ptrdiff_t PIECE = FILTER_CHUNK + PEAK_BEFORE + PEAK_AFTER;
  float piece[PIECE];
  const auto plead = static_cast<std::ptrdiff_t>(lead);
  Peaks peaks;

  for (std::size_t t0 = 0; t0 < iters; t0 += FILTER_CHUNK) {
    const auto m = static_cast<std::ptrdiff_t>(std::min(FILTER_CHUNK, iters - t0));
    // Lane j reads position origin + t; zeros before the signal's start (the
    // lead of the first segment) and after the segment's end.
    std::ptrdiff_t origin[LANES];
    for (std::size_t j = 0; j < LANES; ++j) {
      origin[j] = begin[j] - plead + static_cast<std::ptrdiff_t>(t0);
      std::ptrdiff_t lo = m, hi = m;
      if (j < count) {
        lo = std::clamp<std::ptrdiff_t>(-origin[j], 0, m);
        hi = std::clamp<std::ptrdiff_t>(end[j] - origin[j], lo, m);
        // Contiguous input inside the signal is read in place.
        const FloatView& x = lanes[j].x;
        const std::ptrdiff_t first = origin[j] - PEAK_BEFORE, len = m + PEAK_BEFORE + PEAK_AFTER;
        const float* src = piece;
        if (x.stride == 1 && first >= 0 && first + len <= static_cast<std::ptrdiff_t>(x.size))
          src = x.data + first;
        else
          copy_clamped(x, first, len, piece);
        const float known = std::max(peaks.sample, peaks.truep);
        peaks.add(piece_peaks(src, first, len, std::max(origin[j], begin[j]),
                              std::min(origin[j] + m, end[j]), known));
        for (std::ptrdiff_t t = lo; t < hi; ++t) buf[t][j] = src[t + PEAK_BEFORE];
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
        const auto edge = static_cast<std::ptrdiff_t>(l.edges[cell[j] + 1]);
        const std::ptrdiff_t run = std::min(stop, edge);
        const double before = pos > origin[j] ? buf[pos - 1 - origin[j]][j] : 0.0;
        acc[j] += buf[run - 1 - origin[j]][j] - before;
        pos = run;
        if (pos == edge) {
          lanes[j].cells[cell[j]++] = acc[j];
          acc[j] = 0.0;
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

}  // namespace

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
  const auto n_channels = static_cast<std::uint32_t>(
      std::min<std::size_t>(channels.size(), std::numeric_limits<std::uint32_t>::max()));
  if (channels.empty() || channels.size() > R128_MAX_CHANNELS)
    return fail(channel_count_error(n_channels));
  if (sr < R128_MIN_RATE)
    return fail(TavrenError::invalid_parameter("sr", "sample rate must be at least " +
                                                         std::to_string(R128_MIN_RATE) +
                                                         " Hz, got " + std::to_string(sr)));
  if (weights.size() != channels.size())
    return fail(TavrenError::shape_mismatch(std::to_string(channels.size()) + " channel weights",
                                            std::to_string(weights.size())));
  for (double w : weights)
    if (!(w >= 0.0) || !std::isfinite(w))
      return fail(TavrenError::invalid_parameter("weights",
                                                 "channel weights must be finite and "
                                                 "not negative"));
  const std::size_t frames = channels[0].size;
  for (const FloatView& c : channels)
    if (c.size != frames)
      return fail(TavrenError::shape_mismatch("channels of " + std::to_string(frames) + " samples",
                                              "a channel of " + std::to_string(c.size)));

  R128Measurement m;
  m.channels = n_channels;
  m.sample_rate = sr;
  m.duration_sec = static_cast<float>(static_cast<double>(frames) / static_cast<double>(sr));

  const Layout layout = make_layout(frames, sr);
  const KCoefficients k = k_coefficients(sr);
  const std::size_t lead =
      static_cast<std::size_t>(std::llround(SEGMENT_LEAD_SEC * static_cast<double>(sr)));

  // Filtering tasks take LANES (segment, channel) pairs in time order, so
  // the lanes of a task read the same frames; they also measure the peaks of
  // their segments. Channels of weight 0 (the LFE) are not filtered; their
  // peaks, and those of the frames after the last block or window, come from
  // true-peak tasks over runs of PEAK_CHUNK frames.
  const std::size_t n_cells = layout.cells();
  std::vector<double> cells(channels.size() * n_cells, 0.0);
  std::vector<Lane> lanes;
  std::vector<std::size_t> covered(channels.size(), 0);  // frames filtered from the start
  if (layout.n_blocks > 0) {
    const std::vector<std::size_t> cut = segment_cuts(layout, sr);
    for (std::size_t s = 0; s + 1 < cut.size(); ++s)
      for (std::size_t c = 0; c < channels.size(); ++c)
        if (weights[c] != 0.0)
          lanes.push_back({channels[c], cut[s], cut[s + 1], cells.data() + c * n_cells});
    for (std::size_t c = 0; c < channels.size(); ++c)
      if (weights[c] != 0.0) covered[c] = layout.edges.back();
  }
  struct PeakTask {
    std::size_t channel, begin, end;
  };
  std::vector<PeakTask> peak_tasks;
  for (std::size_t c = 0; c < channels.size(); ++c)
    for (std::size_t b = covered[c]; b < frames; b += PEAK_CHUNK)
      peak_tasks.push_back({c, b, std::min(frames, b + PEAK_CHUNK)});

  const std::size_t filter_tasks = (lanes.size() + LANES - 1) / LANES;
  std::vector<Peaks> peaks(filter_tasks + peak_tasks.size());
  parallel_for(peaks.size(), [&](std::size_t i) {
    if (i < filter_tasks) {
      const std::size_t first = i * LANES;
      const std::size_t count = std::min(LANES, lanes.size() - first);
      peaks[i] = filter_lanes(std::span(lanes).subspan(first, count), k, layout, lead);
    } else {
      const PeakTask& t = peak_tasks[i - filter_tasks];
      peaks[i] = peak_chunk(channels[t.channel], t.begin, t.end);
    }
  });
  Peaks all;
  for (const Peaks& p : peaks) all.add(p);
  m.sample_peak = all.sample;
  m.true_peak = all.truep;

  // Weighted mean square of a run of samples [a, a + len), from the cells.
  const auto energy = [&](std::size_t a, std::size_t len) {
    const std::size_t first = layout.edge_index(a), last = layout.edge_index(a + len);
    double z = 0.0;
    for (std::size_t c = 0; c < channels.size(); ++c) {
      if (weights[c] == 0.0) continue;
      const double* cell = cells.data() + c * n_cells;
      double sum = 0.0;
      for (std::size_t j = first; j < last; ++j) sum += cell[j];
      z += weights[c] * (sum / static_cast<double>(len));
    }
    return std::isfinite(z) ? z : 0.0;  // a NaN or infinity reached the filter: silence
  };
  m.block_energies.resize(layout.n_blocks);
  for (std::size_t j = 0; j < layout.n_blocks; ++j)
    m.block_energies[j] = energy(j * layout.hop, layout.block);
  m.short_term_energies.resize(layout.n_windows);
  for (std::size_t j = 0; j < layout.n_windows; ++j)
    m.short_term_energies[j] = energy(j * layout.hop, layout.window);

  summarise(m);
  return m;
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
    views.emplace_back(samples.data() + c, frames, static_cast<std::ptrdiff_t>(channels));
  return r128_measure(views, sr, weights);
}

Result<R128Measurement> r128_measure_file(const std::string& path) {
  auto audio = read_audio(path, ChannelMix::Interleaved);
  if (!audio) return fail(std::move(audio.error()));
  auto weights = r128_channel_weights(audio->channels, audio->channel_mask);
  if (!weights) return fail(TavrenError::unsupported_format(path + ": " + weights.error().text()));
  if (audio->sample_rate < R128_MIN_RATE)
    return fail(TavrenError::invalid_parameter(
        "sr", path + ": sample rate must be at least " + std::to_string(R128_MIN_RATE) +
                  " Hz, got " + std::to_string(audio->sample_rate)));
  return r128_measure_interleaved(audio->samples, audio->channels, audio->sample_rate, *weights);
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
