#include "beat/beat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/autocorrelate.hpp"
#include "core/limits.hpp"
#include "onset/onset.hpp"

namespace tavren {
namespace {

constexpr float kMinBpm = 30.0f;
constexpr float kMaxBpm = 320.0f;
constexpr float kFastestCandidateBpm = 300.0f;  // the shortest lag searched
constexpr std::size_t kMaxCandidates = 5;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Float to count with saturation: negative and NaN give 0, anything at or
// above 2^64 gives the largest count.
std::size_t saturate(float v) {
  constexpr float kTop = static_cast<float>(std::numeric_limits<std::size_t>::max());
  if (!(v > 0.0f)) return 0;
  if (v >= kTop) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

float frames_per_minute(std::uint32_t sr, std::size_t hop_length) {
  return static_cast<float>(sr) / static_cast<float>(hop_length) * 60.0f;
}

// An envelope that carries no rhythm at all: too short, without finite
// extremes, silent or flat. NaN values are ignored when looking for the
// extremes, so an all-NaN envelope has none.
bool degenerate(std::span<const float> env) {
  if (env.size() < 4) return true;
  float lo = kInf, hi = -kInf;
  for (float v : env) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) return true;
  return !(hi > 1e-10f) || !(hi - lo > 1e-10f);
}

struct Candidate {
  std::size_t lag;
  float bpm;
  float score;
};

// Slow picks are often the half (or two-thirds) tempo of the felt beat. Each
// rule applies to a band of best tempi and moves to the strongest candidate
// at the given ratio that lands in the usual dance range and keeps enough of
// the best score. All ranges are inclusive.
struct OctaveRule {
  float best_lo, best_hi;  // applies when best_lo <= b < best_hi ...
  float min_best_score;    // ... and the best score is at least this
  float score_factor;      // candidate score >= factor * best score
  float ratio_lo, ratio_hi;
  float bpm_lo, bpm_hi;
};

constexpr OctaveRule kOctaveRules[] = {
    {-kInf, 75.0f, -kInf, 0.5f, 1.8f, 2.2f, 115.0f, 150.0f},     // double
    {75.0f, 90.0f, -kInf, 0.75f, 1.42f, 1.62f, 120.0f, 145.0f},  // three-halves
    {90.0f, 95.0f, 4.0f, 0.85f, 1.42f, 1.62f, 120.0f, 145.0f},   // three-halves, strict
};

const Candidate& octave_corrected(const std::vector<Candidate>& cands, const Candidate& best) {
  const float b = best.bpm, s = best.score;
  for (const OctaveRule& r : kOctaveRules) {
    if (!(b >= r.best_lo && b < r.best_hi && s >= r.min_best_score)) continue;
    const Candidate* pick = nullptr;
    for (const Candidate& c : cands) {
      const float ratio = c.bpm / b;
      const bool fits = ratio >= r.ratio_lo && ratio <= r.ratio_hi && c.bpm >= r.bpm_lo &&
                        c.bpm <= r.bpm_hi && c.score >= r.score_factor * s;
      if (fits && (pick == nullptr || c.score >= pick->score)) pick = &c;  // later wins ties
    }
    return pick != nullptr ? *pick : best;
  }
  return best;
}

// Tempo of `lag` refined by a parabola through the autocorrelation around it,
// which recovers periods that fall between whole frames.
float refined_tempo(const std::vector<float>& ac, std::size_t lag, float fps, float fpm) {
  const float plain = fpm / static_cast<float>(lag);
  if (!(lag + 1 < ac.size()) || !std::isfinite(fps) || fps == 0.0f) return plain;
  const float y0 = ac[lag - 1], y1 = ac[lag], y2 = ac[lag + 1];
  if (!std::isfinite(y0) || !std::isfinite(y1) || !std::isfinite(y2)) return plain;
  const float curvature = y0 - 2.0f * y1 + y2;
  if (!(y1 >= y0 && y1 >= y2 && std::fabs(curvature) > 1e-12f)) return plain;
  const float delta = std::clamp(0.5f * (y0 - y2) / curvature, -0.5f, 0.5f);
  const float pos = static_cast<float>(lag) + delta;
  return std::isnormal(pos) && pos > 0.0f ? fpm / pos : plain;
}

Result<void> check_range(std::optional<float> bpm_min, std::optional<float> bpm_max) {
  if (bpm_min.has_value() != bpm_max.has_value())
    return fail(TavrenError::invalid_parameter("bpm_range",
                                               "bpm_min and bpm_max must be provided together"));
  if (!bpm_min) return {};
  const float lo = *bpm_min, hi = *bpm_max;
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo) || !(lo > 0.0f))
    return fail(TavrenError::invalid_parameter(
        "bpm_range", "expected finite values with 0 < bpm_min < bpm_max"));
  if (hi < 2.0f * lo)
    return fail(TavrenError::invalid_parameter(
        "bpm_range", "bpm_max must be at least double bpm_min for octave folding"));
  // The final tempo is clamped to [30, 320]; a range reaching past either end
  // could come back with a tempo outside it, so it is refused up front.
  if (lo < kMinBpm)
    return fail(TavrenError::invalid_parameter("bpm_min",
                                               "must be at least 30 (got " + format_f32(lo) + ")"));
  if (hi > kMaxBpm)
    return fail(TavrenError::invalid_parameter("bpm_max",
                                               "must be at most 320 (got " + format_f32(hi) + ")"));
  return {};
}

// Local score: the standardised envelope smoothed by a Gaussian of width
// P/32 centred on each frame, normalised by the full kernel sum.
std::vector<float> local_score(const std::vector<float>& env, std::size_t period) {
  const std::size_t n = env.size();
  const std::size_t taps = 2 * period + 1;
  std::vector<float> g(taps);
  double gsum = 0.0;
  for (std::size_t i = 0; i < taps; ++i) {
    const float z =
        32.0f * (static_cast<float>(i) - static_cast<float>(period)) / static_cast<float>(period);
    g[i] = std::exp(-0.5f * z * z);
    gsum += g[i];
  }
  // Far taps underflow to zero for long periods; skipping them keeps the
  // work proportional to the kernel's real support.
  std::size_t first = 0;
  while (first < period && g[first] == 0.0f) ++first;
  const std::size_t last = taps - 1 - first;

  std::vector<float> local(n);
  for (std::size_t t = 0; t < n; ++t) {
    // Frame t - period + i must lie in [0, n).
    const std::size_t i_lo = std::max(first, period > t ? period - t : std::size_t{0});
    const std::size_t i_hi = std::min(last, n - 1 - t + period);
    double acc = 0.0;
    for (std::size_t i = i_lo; i <= i_hi; ++i) acc += double{env[t + i - period]} * g[i];
    local[t] = static_cast<float>(acc / gsum);
  }
  return local;
}

// Dynamic-programming beat placement at a fixed period: every frame links to
// the best earlier frame between 2P and P/2 frames back, penalised by the
// squared log deviation of that interval from P. Envelope `env` is
// standardised in place.
std::vector<std::size_t> track_beats(std::vector<float>& env, float fpm, float bpm, float tightness,
                                     bool trim) {
  const std::size_t n = env.size();
  // A tiny tempo would ask for a period longer than the envelope; no beat
  // could be placed twice anyway, and the window cost must stay bounded.
  const std::size_t period = std::min(saturate(std::round(fpm / bpm)), n);
  if (period == 0) return {};

  double sum = 0.0;
  for (float v : env) sum += v;
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (float v : env) ss += (v - mean) * (v - mean);
  const double var = ss / static_cast<double>(n);
  if (var > 0.0) {
    const double scale = 1.0 / (std::sqrt(var) + 1e-10);
    for (float& v : env) v = static_cast<float>((v - mean) * scale);
  }

  const std::vector<float> local = local_score(env, period);

  // Transition penalty by interval d = t - l, 1 <= d <= 2P.
  std::vector<float> penalty(2 * period + 1, 0.0f);
  const float log_period = std::log(static_cast<float>(period));
  for (std::size_t d = 1; d <= 2 * period; ++d) {
    const float dev = std::log(static_cast<float>(d)) - log_period;
    penalty[d] = tightness * (dev * dev);
  }

  std::vector<float> cum(n);
  std::vector<std::size_t> back(n);
  const std::size_t span_far = 2 * period, span_near = period / 2;
  for (std::size_t t = 0; t < n; ++t) {
    const std::size_t l_lo = t > span_far ? t - span_far : 0;
    const std::size_t l_hi = t > span_near ? t - span_near : 0;
    float best = -kInf;
    std::size_t best_l = t;
    for (std::size_t l = l_lo; l < l_hi; ++l) {
      const float v = cum[l] - penalty[t - l];
      if (v > best) {  // strict: the earliest frame wins ties, NaN never wins
        best = v;
        best_l = l;
      }
    }
    if (best > -kInf) {
      cum[t] = best + local[t];
      back[t] = best_l;
    } else {
      cum[t] = local[t];
      back[t] = t;
    }
  }

  std::size_t last = n > span_far ? n - span_far : 0;
  float top = -kInf;
  for (std::size_t t = last; t < n; ++t) {
    if (cum[t] > top) {
      top = cum[t];
      last = t;
    }
  }
  std::vector<std::size_t> beats{last};
  for (std::size_t b = last; back[b] < b;) {
    b = back[b];
    beats.push_back(b);
  }
  std::reverse(beats.begin(), beats.end());
  return trim ? trim_beats(local, beats) : beats;
}

}  // namespace

Result<TempoEstimate> estimate_tempo(std::span<const float> envelope, std::uint32_t sr,
                                     std::size_t hop_length, std::optional<float> bpm_min,
                                     std::optional<float> bpm_max, float start_bpm) {
  const std::size_t n = envelope.size();
  const float fps = static_cast<float>(sr) / static_cast<float>(hop_length);
  const float fpm = frames_per_minute(sr, hop_length);
  const TempoEstimate fallback{start_bpm, start_bpm, {}};

  // Four seconds of lags cover every tempo down to 30 bpm (fpm / 30 frames).
  const std::size_t max_lags = std::min(saturate(std::floor(4.0f * fps)), n);
  if (max_lags == 0) return fallback;
  auto ac = autocorrelate(FloatView(envelope.data(), n), max_lags);
  if (!ac) return fail(std::move(ac.error()));

  const std::size_t lag_lo = saturate(std::ceil(fpm / kFastestCandidateBpm));
  const std::size_t lag_hi = std::min(max_lags - 1, saturate(std::floor(fpm / kMinBpm)));
  if (lag_hi <= lag_lo) return fallback;

  // Log-normal prior, one octave wide, around start_bpm: the autocorrelation
  // alone cannot tell a tempo from its multiples.
  const float log_start = std::log2(start_bpm);
  std::vector<Candidate> cands;
  cands.reserve(lag_hi - lag_lo + 1);
  for (std::size_t lag = lag_lo; lag <= lag_hi; ++lag) {
    const float bpm = fpm / static_cast<float>(lag);
    const float dev = std::log2(bpm) - log_start;
    const float weight = std::exp(-0.5f * dev * dev);
    const float score = (*ac)[lag] * (weight + 1.0f);
    if (std::isfinite(bpm) && std::isfinite(score)) cands.push_back({lag, bpm, score});
  }
  if (cands.empty()) return fallback;

  const Candidate* best = &cands.front();
  for (const Candidate& c : cands)
    if (c.score >= best->score) best = &c;  // later (slower) wins ties
  const Candidate& chosen = octave_corrected(cands, *best);
  const float raw = refined_tempo(*ac, chosen.lag, fps, fpm);

  if (auto ok = check_range(bpm_min, bpm_max); !ok) return fail(std::move(ok.error()));
  float folded = raw;
  if (bpm_min && std::isnormal(raw) && raw > 0.0f) {
    while (folded < *bpm_min) folded *= 2.0f;
    while (folded > *bpm_max) folded *= 0.5f;
  }

  TempoEstimate est;
  est.bpm = std::clamp(folded, kMinBpm, kMaxBpm);
  est.bpm_raw = std::clamp(raw, kMinBpm, kMaxBpm);
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  const std::size_t keep = std::min(cands.size(), kMaxCandidates);
  est.candidates.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) est.candidates.emplace_back(cands[i].bpm, cands[i].score);
  return est;
}

Result<std::vector<float>> rhythm_envelope(std::optional<FloatView> y,
                                           std::optional<FloatView> onset_envelope,
                                           std::uint32_t sr, std::size_t hop_length,
                                           const char* missing_reason) {
  if (onset_envelope) return onset_envelope->to_vector();
  if (y) return onset_strength(*y, sr, hop_length);
  return fail(TavrenError::invalid_parameter("y", missing_reason));
}

Result<BeatTrackResult> beat_track_detailed(std::optional<FloatView> y,
                                            std::optional<FloatView> onset_envelope,
                                            std::uint32_t sr, std::size_t hop_length, bool trim,
                                            std::optional<float> bpm_min,
                                            std::optional<float> bpm_max, float start_bpm,
                                            float tightness) {
  // The rate and hop set the frame rate every lag and period divides;
  // start_bpm centres a logarithmic prior; tightness scales the penalties
  // (0 turns them off, a negative value would reward off-tempo beats).
  if (auto ok = first_failure(
          {check_nonzero("sr", sr), check_positive_size("hop_length", hop_length),
           check_positive("start_bpm", start_bpm), check_non_negative("tightness", tightness)});
      !ok)
    return fail(std::move(ok.error()));

  auto source = rhythm_envelope(y, onset_envelope, sr, hop_length,
                                "either y or onset_envelope must be provided");
  if (!source) return fail(std::move(source.error()));
  std::vector<float> env = std::move(*source);

  BeatTrackResult out;
  if (degenerate(env)) {
    out.bpm = out.bpm_raw = start_bpm;
    return out;
  }
  auto est = estimate_tempo(env, sr, hop_length, bpm_min, bpm_max, start_bpm);
  if (!est) return fail(std::move(est.error()));
  out.bpm = est->bpm;
  out.bpm_raw = est->bpm_raw;
  out.bpm_candidates = std::move(est->candidates);
  out.beats = track_beats(env, frames_per_minute(sr, hop_length), out.bpm, tightness, trim);
  return out;
}

std::vector<std::size_t> trim_beats(std::span<const float> local_score,
                                    std::span<const std::size_t> beats) {
  float top = 0.0f;
  for (float v : local_score)
    if (v > top) top = v;
  const float threshold = 0.01f * top;
  const auto strong = [&](std::size_t b) {
    return b < local_score.size() && local_score[b] >= threshold;
  };
  const auto first = std::find_if(beats.begin(), beats.end(), strong);
  if (first == beats.end()) return {beats.begin(), beats.end()};
  const auto last = std::find_if(beats.rbegin(), beats.rend(), strong).base();
  return {first, last};
}

Result<std::vector<float>> checked_tempo_curve(const std::vector<std::size_t>& beats,
                                               std::uint32_t sr, std::size_t hop_length,
                                               std::optional<std::size_t> smooth) {
  if (auto ok =
          first_failure({check_nonzero("sr", sr), check_positive_size("hop_length", hop_length)});
      !ok)
    return fail(std::move(ok.error()));
  return tempo_curve(beats, sr, hop_length, smooth);
}

std::vector<float> tempo_curve(const std::vector<std::size_t>& beats, std::uint32_t sr,
                               std::size_t hop_length, std::optional<std::size_t> smooth) {
  if (beats.size() < 2) return {};
  const float hop = static_cast<float>(hop_length), rate = static_cast<float>(sr);
  std::vector<float> curve(beats.size() - 1);
  for (std::size_t i = 0; i + 1 < beats.size(); ++i) {
    const float d = (static_cast<float>(beats[i + 1]) - static_cast<float>(beats[i])) * hop / rate;
    curve[i] = d > 0.0f ? 60.0f / d : 0.0f;
  }
  if (!smooth || *smooth <= 2 || curve.size() < *smooth) return curve;

  // Running median over an odd window; the first and last h values keep
  // their raw tempo because their window would run off the curve.
  const std::size_t width = *smooth | 1, h = width / 2;
  std::vector<float> out = curve, window(width);
  for (std::size_t i = h; i + h < curve.size(); ++i) {
    std::copy(curve.begin() + static_cast<std::ptrdiff_t>(i - h),
              curve.begin() + static_cast<std::ptrdiff_t>(i + h + 1), window.begin());
    std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(h), window.end());
    out[i] = window[h];
  }
  return out;
}

float tempo_variability(const std::vector<float>& curve) {
  if (curve.empty()) return 0.0f;
  double sum = 0.0;
  for (float v : curve) sum += v;
  const double n = static_cast<double>(curve.size());
  const double mean = sum / n;
  if (mean <= 0.0) return 0.0f;
  double ss = 0.0;
  for (float v : curve) ss += (v - mean) * (v - mean);
  return static_cast<float>(std::sqrt(ss / n) / mean);
}

}  // namespace tavren
