/*
 * Estimates a per-frame fundamental frequency and voicing by probabilistic YIN. Each frame's
 * cumulative mean normalised difference yields troughs; a Beta(2, 18) prior spread over 100
 * threshold bands and shared out by Boltzmann weights gives each trough a probability, which lands
 * on a pitch bin at 120 bins per octave. Frames are evaluated independently into rows of a voiced
 * matrix plus a voiced probability; viterbi_voicing then decodes the likeliest path over voiced
 * bins and their unvoiced twins, and that path is mapped back to Hz.
 */
#include "core/pitch/pyin.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "core/limits.hpp"
#include "core/matrix.hpp"
#include "core/parallel.hpp"
#include "core/pitch/difference.hpp"
#include "core/pitch/frames.hpp"
#include "core/pitch/pitch_range.hpp"
#include "core/pitch/gamma_beta.hpp"
#include "core/pitch/viterbi.hpp"

namespace tavren {
namespace {

constexpr std::size_t kThresholds = 100;
constexpr double kBetaA = 2.0, kBetaB = 18.0;
constexpr float kBoltzmann = 2.0f;
constexpr float kNoTroughProbability = 0.01f;
constexpr float kBinsPerOctave = 120.0f;
constexpr float kMaxSemitonesPerSecond = 431.03998f;
constexpr float kVoicingStay = 0.99f;
constexpr float kMaxOctaves = 16.0f;
// Boltzmann weights e^(-2r) are exactly 0 in f32 from r = 52 on.
constexpr std::size_t kWeights = 64;

// Threshold prior and Boltzmann weights, fixed for every call.
struct PriorTables {
  std::array<float, kThresholds + 1> threshold{};   // t_k = k / 100
  std::array<float, kThresholds> mass{};            // Beta mass in [t_k, t_k+1)
  std::array<float, kThresholds + 1> mass_below{};  // mass[0] + ... + mass[c-1]
  std::array<float, kWeights> weight{};             // e^(-2r)
  std::array<float, kWeights + 1> weight_sum{};     // weight[0] + ... + weight[m-1]

  // mass[k] is the Beta probability between consecutive thresholds; because beta_inc gives 0 at 0
  // and 1 at 1, the masses telescope to about 1 in total.
  PriorTables() {
    std::array<float, kThresholds + 1> cdf{};
    for (std::size_t k = 0; k <= kThresholds; ++k) {
      threshold[k] = static_cast<float>(k) / static_cast<float>(kThresholds);
      cdf[k] = static_cast<float>(beta_inc(threshold[k], kBetaA, kBetaB));
    }
    for (std::size_t k = 0; k < kThresholds; ++k) {
      mass[k] = cdf[k + 1] - cdf[k];
      mass_below[k + 1] = mass_below[k] + mass[k];
    }
    for (std::size_t r = 0; r < kWeights; ++r) {
      weight[r] = std::exp(-kBoltzmann * static_cast<float>(r));
      weight_sum[r + 1] = weight_sum[r] + weight[r];
    }
  }
  float boltzmann(std::size_t r) const { return r < kWeights ? weight[r] : 0.0f; }
  // Sum of the first m weights; later ones no longer change an f32 sum.
  float boltzmann_sum(std::size_t m) const { return weight_sum[std::min(m, kWeights)]; }
};

// A function-local static is built on first use and initialised once even when first reached from
// several threads, so all pyin calls share one table.
const PriorTables& prior_tables() {
  static const PriorTables tables;
  return tables;
}

// One local minimum of the difference curve: its lag, its value, and the prior probability
// accumulated for it.
struct Trough {
  std::size_t lag;
  float height;
  float prior;
};

struct FrameContext {
  const PriorTables& tables;
  float fmin, fmax, sr;
  std::size_t n_bins;
};

// Fills the voiced observation of one frame (n_bins values, zero on entry)
// from its difference curve d; returns the voiced probability.
float frame_observation(const FrameContext& ctx, std::span<const float> d,
                        std::vector<Trough>& troughs, std::span<float> voiced) {
  const std::size_t len = d.size();
  troughs.clear();
  // Lag 0 counts as a trough only when the curve rises right after it; d[0] is 1, so this needs
  // d[1] > 1.
  if (len >= 2 && d[0] < d[1]) troughs.push_back({0, d[0], 0.0f});
  for (std::size_t l = 1; l + 1 < len; ++l)
    if (d[l] < d[l - 1] && d[l] <= d[l + 1]) troughs.push_back({l, d[l], 0.0f});
  // An all-zero frame has d equal to 1 everywhere, finds no trough, and leaves its row at zero
  // with voiced probability 0.
  if (troughs.empty()) return 0.0f;

  const PriorTables& tab = ctx.tables;
  // Each threshold band's mass goes to the troughs below its upper
  // threshold, earlier (shorter-lag) troughs weighted more.
  for (std::size_t k = 0; k < kThresholds; ++k) {
    // Band k covers [t_k, t_k+1); a trough passes the band when its height is below the upper
    // edge.
    const float t = tab.threshold[k + 1];
    std::size_t m = 0;
    for (const Trough& tr : troughs) m += tr.height < t ? 1 : 0;
    if (m == 0) continue;
    // A single passing trough takes the band's whole mass, as its Boltzmann share would be 1
    // anyway.
    if (m == 1) {
      for (Trough& tr : troughs)
        if (tr.height < t) tr.prior += tab.mass[k];
      continue;
    }
    // Example: two passing troughs get weights 1 and e^-2 over z = 1 + e^-2, about 0.881 and 0.119
    // of the band's mass, in lag order.
    const float z = std::max(tab.boltzmann_sum(m), 1e-30f);
    std::size_t r = 0;
    for (Trough& tr : troughs)
      if (tr.height < t) tr.prior += (tab.boltzmann(r++) / z) * tab.mass[k];
  }
  // The lowest trough also takes a small share of the mass of the
  // thresholds it does not pass.
  std::size_t g = 0;
  // g is the first trough of smallest height.
  for (std::size_t i = 1; i < troughs.size(); ++i)
    if (troughs[i].height < troughs[g].height) g = i;
  std::size_t c = 0;
  while (c < kThresholds && tab.threshold[c + 1] <= troughs[g].height) ++c;
  troughs[g].prior += kNoTroughProbability * tab.mass_below[c];

  // Rounding can put a frequency near fmax one bin past floor(octaves * 120), so the bin index is
  // clamped to the last bin.
  const std::size_t last = ctx.n_bins - 1;
  for (const Trough& tr : troughs) {
    if (!(tr.prior > 0.0f)) continue;
    // The trough's lag is refined to a fractional lag; a result at or below 0, possible at lag 0,
    // gives no frequency and is dropped.
    const float tau = parabolic_interpolation(d, tr.lag);
    if (!(tau > 0.0f)) continue;
    const float f = ctx.sr / tau;
    if (!(f >= ctx.fmin && f <= ctx.fmax)) continue;
    // Example: fmin = 100 and f = 200 give log2(2) * 120 = 120, bin 120; the 1e9 cap keeps the
    // cast in range.
    const float pos = std::round(std::log2(f / ctx.fmin) * kBinsPerOctave);
    const std::size_t b =
        pos <= 0.0f ? 0 : std::min(last, static_cast<std::size_t>(std::min(pos, 1e9f)));
    // Troughs that round to the same bin add up.
    voiced[b] += tr.prior;
  }
  float v = 0.0f;
  for (float p : voiced) v += p;
  // The sum covers the passed bands plus a 0.01 share of the rest, so it stays near or below 1;
  // the clamp keeps f32 rounding inside [0, 1].
  return std::clamp(v, 0.0f, 1.0f);
}

}  // namespace

Result<PyinResult> pyin(FloatView y, float fmin, float fmax, std::uint32_t sr,
                        std::size_t frame_length, std::optional<std::size_t> hop_length) {
  if (auto ok = check_pitch_range(fmin, fmax, sr); !ok) return fail(std::move(ok.error()));
  // This runs after check_pitch_range, so both values are positive; the 16-octave cap keeps n_bins
  // at most 1921, and 2 * n_bins states fit viterbi_voicing's 16-bit back pointers.
  const float octaves = std::log2(fmax / fmin);
  if (!(octaves <= kMaxOctaves))
    return fail(TavrenError::invalid_parameter(
        "fmax", "must be at most 16 octaves above fmin=" + format_f32(fmin) + "Hz, got " +
                    format_f32(fmax) + "Hz"));
  const float srf = static_cast<float>(sr);
  // frame_length 0 is reported as an fmin error that names the length the lowest pitch needs.
  if (frame_length == 0) return fail(fmin_needs_frame_length(fmin, lag_ceil(srf, fmin), nullptr));
  if (frame_length == 1)
    return fail(TavrenError::invalid_parameter("frame_length", "must be >= 2, got 1"));
  if (auto ok = check_frame_length_limit(frame_length); !ok) return fail(std::move(ok.error()));

  // The lag range is cut at the frame: frame_length >= 2, so tau_max >= 1.
  const std::size_t tau_max =
      static_cast<std::size_t>(std::min<std::uint64_t>(frame_length - 1, lag_ceil(srf, fmin)));
  // Example: fmin 50 and fmax 800 span 4 octaves, giving 480 + 1 = 481 bins.
  const std::size_t n_bins = static_cast<std::size_t>(std::floor(octaves * kBinsPerOctave)) + 1;
  const std::size_t hop = hop_length.value_or(frame_length / 4);
  // Half a frame of zeros on each side centres frame t on sample t * hop when frame_length is
  // even.
  const std::size_t pad = frame_length / 2;
  auto counted = frame_count(y.size + 2 * pad, frame_length, hop);
  if (!counted) return fail(std::move(counted.error()));
  const std::size_t n_frames = *counted;
  // The voiced and unvoiced states together need n_frames * 2 * n_bins values; the limit is
  // reported against hop_length, which sets the frame count.
  if (auto ok = check_elements("hop_length", n_frames, 2 * n_bins); !ok)
    return fail(std::move(ok.error()));

  const FrameContext ctx{prior_tables(), fmin, fmax, srf, n_bins};
  FloatMatrix voiced(n_frames, n_bins);
  std::vector<float> probability(n_frames);
  // Each chunk owns its reader, difference buffer and trough list, and each frame writes only its
  // own row and probability slot, so chunk scheduling does not change results.
  for_frames(n_frames, [&](std::size_t begin, std::size_t end) {
    FrameReader reader(y, frame_length, hop, pad);
    std::vector<float> d(tau_max + 1);
    std::vector<Trough> troughs;
    for (std::size_t t = begin; t < end; ++t) {
      cumulative_mean_normalized_difference(reader.frame(t), tau_max, d);
      probability[t] = frame_observation(ctx, d, troughs, std::span<float>(voiced.row(t), n_bins));
    }
  });

  // Band of reachable bins per hop: the maximum pitch slope in bins.
  const float slope = std::round((static_cast<float>(hop) * kMaxSemitonesPerSecond) / srf);
  // A slope of n_bins or more makes every bin reachable from every other.
  const std::size_t width =
      slope >= static_cast<float>(n_bins) ? n_bins : 5 * static_cast<std::size_t>(slope);
  const VoicingModel model{n_bins, width, kVoicingStay, 1.0f - kVoicingStay};
  std::vector<float> unvoiced(n_frames);
  for (std::size_t t = 0; t < n_frames; ++t)
    unvoiced[t] = (1.0f - probability[t]) / static_cast<float>(n_bins);
  auto states = viterbi_voicing(model, voiced, unvoiced);
  if (!states) return fail(std::move(states.error()));

  PyinResult out;
  out.f0.resize(n_frames);
  out.voiced_flag.resize(n_frames);
  for (std::size_t t = 0; t < n_frames; ++t) {
    // States below n_bins are voiced bins; state n_bins + b is the unvoiced twin of bin b.
    const std::size_t s = (*states)[t];
    const bool is_voiced = s < n_bins;
    // The reported pitch is bin b's centre, fmin * 2^(b / 120), not the trough's refined
    // frequency.
    out.f0[t] = is_voiced ? fmin * std::exp2(static_cast<float>(s) / kBinsPerOctave)
                          : std::numeric_limits<float>::quiet_NaN();
    out.voiced_flag[t] = is_voiced ? 1 : 0;
  }
  out.voiced_probability = std::move(probability);
  return out;
}

}  // namespace tavren
