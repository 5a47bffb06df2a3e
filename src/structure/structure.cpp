#include "structure/structure.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "perceptual/perceptual.hpp"

namespace tavren {
namespace {

using structure_detail::kBandHalfWidth;
using structure_detail::kKernelSize;
using structure_detail::kTimbreSize;
using structure_detail::TimbreVector;

// Fewer blocks than this (about 16 seconds) are never split.
constexpr std::size_t kMinBlocksForBoundaries = 32;
// Boundaries are at least this many blocks apart; at most this many are kept.
constexpr std::size_t kMinBoundarySpacing = 16;
constexpr std::size_t kMaxBoundaries = 11;
// Floor of the boundary threshold on the normalised novelty.
constexpr float kMinThreshold = 0.25f;
// Section starts closer than this to either end of the track are not used.
constexpr float kEdgeMarginSec = 4.0f;
// Times closer than this are one time.
constexpr float kTimeEpsilon = 0.001f;
// Intro end and outro start snap to a section start closer than this.
constexpr float kSnapDistanceSec = 5.0f;
constexpr std::size_t kBandWidth = 2 * kBandHalfWidth + 1;

// The block summaries everything else is derived from.
struct Blocks {
  std::vector<float> start_sec;
  std::vector<float> energy;
  std::vector<TimbreVector> timbre;
  float hop_sec = 0.0f;
};

// Frames per block (about one second) and between block starts (about half
// a second). Both are at most max(n_frames, 1): a longer block would only
// cover the same frames, and rounding a huge fps must not overflow.
struct BlockGrid {
  std::size_t length = 1;
  std::size_t hop = 1;
  float hop_sec = 0.0f;
};

BlockGrid block_grid(float fps, std::size_t n_frames) {
  const float length = std::max(1.0f, std::round(fps));
  const float hop = std::max(1.0f, std::round(0.5f * fps));
  const float cap = static_cast<float>(std::max<std::size_t>(n_frames, 1));
  BlockGrid g;
  g.length = length >= cap ? std::max<std::size_t>(n_frames, 1) : static_cast<std::size_t>(length);
  g.hop = hop >= cap ? std::max<std::size_t>(n_frames, 1) : static_cast<std::size_t>(hop);
  g.hop_sec = hop / fps;
  return g;
}

double mean_of(std::span<const float> values) {
  double sum = 0.0;
  for (float v : values) sum += v;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// Energy and mean cepstrum of every block. Blocks start every `hop` frames
// until one whose nominal end (start + length) reaches the end of the series; the
// last blocks may be shorter than `length` (a block with no frames counts
// as one frame long, so its means are 0).
Blocks summarise_blocks(std::span<const float> rms, std::span<const float> centroid,
                        std::span<const float> bandwidth, const FloatMatrix& mel_db,
                        const FloatMatrix& dct, std::span<const std::size_t> onset_frames,
                        float fps) {
  const std::size_t n_frames = rms.size();
  const BlockGrid grid = block_grid(fps, n_frames);
  const bool has_bandwidth = bandwidth.size() == n_frames;
  const std::size_t n_bands = mel_db.rows;

  std::vector<std::size_t> onsets(onset_frames.begin(), onset_frames.end());
  std::sort(onsets.begin(), onsets.end());

  Blocks b;
  b.hop_sec = grid.hop_sec;
  const std::size_t n_blocks =
      n_frames <= grid.length ? 1 : 1 + (n_frames - grid.length + grid.hop - 1) / grid.hop;
  b.start_sec.reserve(n_blocks);
  b.energy.reserve(n_blocks);
  b.timbre.reserve(n_blocks);

  std::vector<double> mean_db(n_bands, 0.0);
  for (std::size_t s = 0;; s += grid.hop) {
    const std::size_t end = std::min(n_frames, s + grid.length);
    const std::size_t count = end - s;
    const double n = static_cast<double>(std::max<std::size_t>(count, 1));
    const float nf = static_cast<float>(n);

    const auto block_mean = [&](std::span<const float> series) {
      double sum = 0.0;
      for (float x : series.subspan(s, count)) sum += x;
      return static_cast<float>(sum / n);
    };
    const float mean_rms = block_mean(rms);
    const float mean_centroid = block_mean(centroid);
    const float mean_bandwidth = has_bandwidth ? block_mean(bandwidth) : 0.0f;

    // Onsets per second; the onset window is the block's (at least one) frames.
    const std::size_t window_end = s + std::max<std::size_t>(count, 1);
    const auto first = std::lower_bound(onsets.begin(), onsets.end(), s);
    const auto last = std::lower_bound(first, onsets.end(), window_end);
    const float onset_rate = static_cast<float>(last - first) / std::max(nf / fps, 1e-6f);

    // With no bandwidth series the spread term is 0, as energy() gives for 0 Hz.
    b.energy.push_back(energy(mean_rms, mean_centroid, onset_rate, mean_bandwidth));
    b.start_sec.push_back(static_cast<float>(s) / fps);

    // The cepstrum of the block's mean decibel column (the DCT is linear, so
    // this is also the mean of the per-frame cepstra).
    for (std::size_t band = 0; band < n_bands; ++band) {
      const float* row = mel_db.row(band) + s;
      double acc = 0.0;
      for (std::size_t t = 0; t < count; ++t) acc += row[t];
      mean_db[band] = acc / n;
    }
    TimbreVector v{};
    for (std::size_t c = 0; c < kTimbreSize; ++c) {
      const float* coeffs = dct.row(c);
      double acc = 0.0;
      for (std::size_t band = 0; band < n_bands; ++band) acc += coeffs[band] * mean_db[band];
      v[c] = static_cast<float>(acc);
    }
    b.timbre.push_back(v);

    if (s + grid.length >= n_frames) break;
  }
  return b;
}

// Block indices of the section boundaries (none for short tracks or tracks
// whose timbre does not change).
std::vector<std::size_t> find_boundaries(std::span<const TimbreVector> timbre) {
  if (timbre.size() < kMinBlocksForBoundaries) return {};
  const std::vector<TimbreVector> units = structure_detail::unit_vectors(timbre);
  if (units.empty()) return {};
  std::vector<float> nov = structure_detail::novelty(units);
  float m = 0.0f;
  for (float v : nov) m = std::max(m, v);
  if (!(m > 1e-6f)) return {};
  for (float& v : nov) v = std::max(v / m, 0.0f);
  return pick_boundaries(nov);
}

float mean_energy(std::span<const float> energies) { return static_cast<float>(mean_of(energies)); }

std::vector<SegmentEvent> build_segments(const Blocks& b, std::span<const std::size_t> boundaries,
                                         float duration) {
  std::vector<float> times{0.0f};
  for (std::size_t k : boundaries) {
    const float t = b.start_sec[k];
    if (t > kEdgeMarginSec && t < duration - kEdgeMarginSec) times.push_back(t);
  }
  times.push_back(duration);
  std::sort(times.begin(), times.end());
  std::vector<float> kept{times.front()};
  for (std::size_t i = 1; i < times.size(); ++i)
    if (!(times[i] - kept.back() < kTimeEpsilon)) kept.push_back(times[i]);

  const float overall = mean_energy(b.energy);
  std::vector<SegmentEvent> segments;
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
    const float start = kept[i];
    const float end = kept[i + 1];
    if (!(end - start >= kTimeEpsilon)) continue;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 0; k < b.start_sec.size(); ++k) {
      if (b.start_sec[k] >= start && b.start_sec[k] < end) {
        sum += b.energy[k];
        ++count;
      }
    }
    const float e = count ? static_cast<float>(sum / static_cast<double>(count)) : overall;
    segments.push_back({start, end, e});
  }
  if (segments.empty()) segments.push_back({0.0f, duration, overall});
  return segments;
}

// The first of `starts` nearest to `t` when it is closer than the snapping
// distance, else `t`.
float snap(float t, std::span<const float> starts) {
  float best = t;
  float best_distance = kSnapDistanceSec;
  for (float c : starts) {
    const float d = std::abs(c - t);
    if (d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

// Intro end and outro start: the first block reaching the mid level of the
// energy curve, and the end (start plus one hop) of the last block reaching
// it, snapped to nearby section starts.
void find_intro_outro(const Blocks& b, std::span<const SegmentEvent> segments, float duration,
                      StructureResult& out) {
  out.intro_end_sec = 0.0f;
  out.outro_start_sec = duration;
  const std::vector<float>& curve = b.energy;
  if (curve.empty()) return;
  const float p10 = percentile(curve, 10.0f);
  const float p90 = percentile(curve, 90.0f);
  const float mid = p10 + 0.5f * (p90 - p10);

  float first_loud = 0.0f;
  float last_loud = duration;
  for (std::size_t k = 0; k < curve.size(); ++k) {
    if (curve[k] >= mid) {
      first_loud = b.start_sec[k];
      break;
    }
  }
  for (std::size_t k = curve.size(); k-- > 0;) {
    if (curve[k] >= mid) {
      last_loud = std::min(b.start_sec[k] + b.hop_sec, duration);
      break;
    }
  }

  if (segments.size() >= 2) {
    std::vector<float> starts;
    for (std::size_t i = 1; i < segments.size(); ++i) starts.push_back(segments[i].start_sec);
    first_loud = snap(first_loud, starts);
    last_loud = snap(last_loud, starts);
  }
  if (last_loud > first_loud) {
    out.intro_end_sec = std::max(first_loud, 0.0f);
    out.outro_start_sec = std::min(last_loud, duration);
  }
}

}  // namespace

namespace structure_detail {

const NoveltyKernel& novelty_kernel() {
  static const NoveltyKernel kernel = [] {
    NoveltyKernel k{};
    const float centre = 0.5f * static_cast<float>(kKernelSize - 1);
    for (std::size_t r = 0; r < kKernelSize; ++r) {
      for (std::size_t t = 0; t < kKernelSize; ++t) {
        const float x = static_cast<float>(r) - centre;
        const float y = static_cast<float>(t) - centre;
        const float weight = std::exp(-(x * x + y * y) / 32.0f);
        k[r][t] = (x * y > 0.0f) ? weight : -weight;
      }
    }
    return k;
  }();
  return kernel;
}

std::vector<TimbreVector> unit_vectors(std::span<const TimbreVector> vectors) {
  if (vectors.empty()) return {};
  TimbreVector mu{};
  for (std::size_t c = 0; c < kTimbreSize; ++c) {
    double sum = 0.0;
    for (const TimbreVector& v : vectors) sum += v[c];
    mu[c] = static_cast<float>(sum / static_cast<double>(vectors.size()));
  }
  const auto length = [](const TimbreVector& v) {
    double sq = 0.0;
    for (float x : v) sq += static_cast<double>(x) * x;
    return static_cast<float>(std::sqrt(sq));
  };

  std::vector<TimbreVector> units(vectors.size());
  std::vector<float> lengths(vectors.size());
  float largest_centred = 0.0f;
  float largest = 0.0f;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (std::size_t c = 0; c < kTimbreSize; ++c) units[i][c] = vectors[i][c] - mu[c];
    lengths[i] = length(units[i]);
    largest_centred = std::max(largest_centred, lengths[i]);
    largest = std::max(largest, length(vectors[i]));
  }
  // Vectors that differ only by rounding noise would otherwise be scaled up
  // into full-size, random directions and produce spurious boundaries.
  if (!(largest_centred > 0.001f) || !(largest_centred > 0.01f * std::max(largest, 1e-6f)))
    return {};
  for (std::size_t i = 0; i < units.size(); ++i)
    if (lengths[i] > 1e-9f)
      for (float& x : units[i]) x /= lengths[i];
  return units;
}

std::vector<float> novelty(std::span<const TimbreVector> units) {
  const std::size_t n = units.size();
  const std::size_t half = kKernelSize / 2;
  std::vector<float> nov(n, 0.0f);
  if (n < kKernelSize) return nov;

  // band[p * kBandWidth + kBandHalfWidth + (q - p)] = u_p . u_q for
  // |q - p| <= kBandHalfWidth: the only similarities the kernel reads, so
  // memory grows with the block count rather than its square. Each pair is
  // computed once; the product is symmetric term by term, so both halves
  // hold the same value a full matrix would.
  std::vector<float> band(n * kBandWidth, 0.0f);
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t d = 0; d <= kBandHalfWidth && p + d < n; ++d) {
      const std::size_t q = p + d;
      float dot = 0.0f;
      for (std::size_t c = 0; c < kTimbreSize; ++c) dot += units[p][c] * units[q][c];
      band[p * kBandWidth + kBandHalfWidth + d] = dot;
      band[q * kBandWidth + kBandHalfWidth - d] = dot;
    }
  }

  const NoveltyKernel& kernel = novelty_kernel();
  for (std::size_t k = half; k + half <= n; ++k) {
    float acc = 0.0f;
    for (std::size_t r = 0; r < kKernelSize; ++r) {
      // Row p = k - 8 + r of the similarity; column q = k - 8 + t sits at
      // offset q - p = t - r from the diagonal.
      const float* row = band.data() + (k - half + r) * kBandWidth + kBandHalfWidth - r;
      for (std::size_t t = 0; t < kKernelSize; ++t) acc += kernel[r][t] * row[t];
    }
    nov[k] = acc;
  }
  return nov;
}

}  // namespace structure_detail

std::vector<std::size_t> pick_boundaries(std::span<const float> novelty) {
  const std::size_t n = novelty.size();
  double sum = 0.0;
  std::size_t positives = 0;
  for (float v : novelty) {
    if (v > 0.0f) {
      sum += v;
      ++positives;
    }
  }
  float threshold = kMinThreshold;
  if (positives > 0) {
    const double mean = sum / static_cast<double>(positives);
    double sq = 0.0;
    for (float v : novelty) {
      if (v > 0.0f) sq += (v - mean) * (v - mean);
    }
    const double deviation = std::sqrt(sq / static_cast<double>(positives));
    threshold = std::max(static_cast<float>(mean + 2.0 * deviation), kMinThreshold);
  }

  std::vector<std::size_t> candidates;
  for (std::size_t k = 1; k + 1 < n; ++k) {
    const float v = novelty[k];
    if (v >= threshold && v > novelty[k - 1] && v >= novelty[k + 1]) candidates.push_back(k);
  }
  // Candidates are never NaN (they passed v >= threshold), so this order is strict weak.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return novelty[a] > novelty[b]; });

  std::vector<std::size_t> accepted;
  for (std::size_t k : candidates) {
    if (accepted.size() == kMaxBoundaries) break;
    const bool too_close = std::any_of(accepted.begin(), accepted.end(), [&](std::size_t a) {
      return (k > a ? k - a : a - k) < kMinBoundarySpacing;
    });
    if (!too_close) accepted.push_back(k);
  }
  std::sort(accepted.begin(), accepted.end());
  return accepted;
}

float percentile(std::span<const float> values, float q) {
  if (values.empty()) return 0.0f;
  std::vector<float> sorted(values.begin(), values.end());
  // NaNs go last, so the order stays a strict weak ordering.
  std::sort(sorted.begin(), sorted.end(),
            [](float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
  const std::size_t last = sorted.size() - 1;
  const float pos = std::round(q / 100.0f * static_cast<float>(last));
  std::size_t index = 0;
  if (pos > 0.0f)
    index = pos >= static_cast<float>(last) ? last : std::min(last, static_cast<std::size_t>(pos));
  return sorted[index];
}

StructureResult analyze_structure(std::span<const float> rms, std::span<const float> centroid,
                                  std::span<const float> bandwidth, const FloatMatrix& mel_db,
                                  const FloatMatrix& dct, std::span<const std::size_t> onset_frames,
                                  float fps, float duration) {
  const std::size_t n_frames = rms.size();
  invariant(centroid.size() >= n_frames, "analyze_structure: centroid shorter than rms");
  invariant(mel_db.cols >= n_frames, "analyze_structure: mel_db has fewer frames than rms");
  invariant(dct.rows == kTimbreSize && dct.cols == mel_db.rows,
            "analyze_structure: dct is not 13 x mel bands");
  // A negative or NaN duration would give sections ending before they start.
  if (!(duration > 0.0f)) duration = 0.0f;

  StructureResult out;
  if (!(fps > 0.0f) || !std::isfinite(fps)) {
    // No frame rate, no blocks: one empty-energy section over the track.
    out.segments.push_back({0.0f, duration, 0.0f});
    out.outro_start_sec = duration;
    return out;
  }

  Blocks b = summarise_blocks(rms, centroid, bandwidth, mel_db, dct, onset_frames, fps);
  const float overall = mean_energy(b.energy);
  // Written so that a NaN mean gives level 1 instead of an undefined cast.
  const float scaled = (overall - 0.25f) / 0.35f;
  const float level = scaled > 0.0f ? std::min(scaled, 1.0f) : 0.0f;
  out.energy_level = static_cast<std::uint8_t>(std::round(level * 9.0f) + 1.0f);

  const std::vector<std::size_t> boundaries = find_boundaries(b.timbre);
  out.segments = build_segments(b, boundaries, duration);
  find_intro_outro(b, out.segments, duration, out);
  out.energy_curve_hop_sec = b.hop_sec;
  out.energy_curve = std::move(b.energy);
  return out;
}

}  // namespace tavren
