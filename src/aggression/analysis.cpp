// The dedicated aggression analysis and the evidence it is summarised into.
#include "aggression/analysis.hpp"

#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "aggression/shipped.hpp"
#include "beat/beat.hpp"
#include "core/audio/decoded.hpp"
#include "core/audio/resample.hpp"
#include "core/audio/signal_check.hpp"
#include "core/parallel.hpp"
#include "core/spectrum/transforms.hpp"
#include "feature/analysis_frame.hpp"
#include "onset/onset.hpp"
#include "perceptual/perceptual.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavren {
namespace {

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

float mean_of(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x;
  return sum / static_cast<float>(std::max<std::size_t>(v.size(), 1));
}

Result<void> check_signal(FloatView y) {
  if (y.empty()) return fail(TavrenError::invalid_audio("signal must contain at least one sample"));
  if (const std::size_t i = first_out_of_range(y); i < y.size) {
    if (!std::isfinite(y[i]))
      return fail(TavrenError::invalid_audio("signal sample at index " + std::to_string(i) +
                                             " is not finite"));
    return fail(sample_magnitude_error(i, y[i]));
  }
  return {};
}

}  // namespace

namespace {
// Aggression analyses running now, across all threads.
std::atomic<std::size_t> ACTIVE_ANALYSES{0};
}  // namespace

ActiveAnalysis::ActiveAnalysis() : sole_(ACTIVE_ANALYSES.fetch_add(1) == 0) {}
ActiveAnalysis::~ActiveAnalysis() { ACTIVE_ANALYSES.fetch_sub(1); }

const Result<AnalysisCache>& aggression_tables() {
  static std::once_flag once;
  static std::unique_ptr<Result<AnalysisCache>> cache;
  std::call_once(once, [] {
    cache = std::make_unique<Result<AnalysisCache>>(build_analysis_cache(AGGRESSION_SAMPLE_RATE));
  });
  return *cache;
}

void SquareSum::add(FloatView y) {
  // Sample i of the whole signal goes to lane i % 4: independent sums that
  // need not wait on each other, the same however the signal is split.
  std::size_t i = 0;
  auto one = [&](std::size_t k) {
    const double v = y[k];
    lanes[(count + k) % 4] += v * v;
  };
  for (; i < y.size && (count + i) % 4 != 0; ++i) one(i);
  if (y.contiguous()) {
    const float* x = y.data;
#if defined(__SSE2__)
    // Lanes 0 and 1 in one register, 2 and 3 in the other: the same double
    // products and sums as one at a time.
    __m128d low = _mm_loadu_pd(lanes.data()), high = _mm_loadu_pd(lanes.data() + 2);
    for (; i + 4 <= y.size; i += 4) {
      const __m128 v = _mm_loadu_ps(x + i);
      const __m128d a = _mm_cvtps_pd(v), b = _mm_cvtps_pd(_mm_movehl_ps(v, v));
      low = _mm_add_pd(low, _mm_mul_pd(a, a));
      high = _mm_add_pd(high, _mm_mul_pd(b, b));
    }
    _mm_storeu_pd(lanes.data(), low);
    _mm_storeu_pd(lanes.data() + 2, high);
#else
    double l0 = lanes[0], l1 = lanes[1], l2 = lanes[2], l3 = lanes[3];
    for (; i + 4 <= y.size; i += 4) {
      const double a = x[i], b = x[i + 1], c = x[i + 2], d = x[i + 3];
      l0 += a * a;
      l1 += b * b;
      l2 += c * c;
      l3 += d * d;
    }
    lanes = {l0, l1, l2, l3};
#endif
  } else {
    for (; i + 4 <= y.size; i += 4)
      for (std::size_t j = 0; j < 4; ++j) {
        const double v = y[i + j];
        lanes[j] += v * v;
      }
  }
  for (; i < y.size; ++i) one(i);
  count += y.size;
}

double SquareSum::mean() const {
  if (count == 0) return 0.0;
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) / static_cast<double>(count);
}

double mean_square(FloatView y) {
  SquareSum s;
  s.add(y);
  return s.mean();
}

void finish_frames(const float* padded, const AnalysisCache& cache, std::size_t done,
                   std::vector<FrameResult>& frames, bool parallel) {
  // The frames aggression_evenly_sample picks from a series of this length.
  const std::size_t n = frames.size();
  const std::vector<std::size_t> sampled = aggression_sample_indices(n);
  // Work items: first the frames from `done` on (a sampled one computed
  // with its dissonance), then one per sampled frame already computed,
  // whose dissonance comes from computing it again. Every item writes its
  // own frame only.
  const auto first_new = std::lower_bound(sampled.begin(), sampled.end(), done);
  const std::size_t early = static_cast<std::size_t>(first_new - sampled.begin());
  const std::size_t rest = n - done;
  auto run = [&](std::size_t a, std::size_t b) {
    thread_local FrameScratch scratch;
    FrameResult full;
    for (std::size_t i = a; i < b; ++i) {
      if (i < rest) {
        const std::size_t t = done + i;
        const bool with_dissonance = std::binary_search(first_new, sampled.end(), t);
        compute_frame(cache, padded + t * kAnalysisHop, false, true, scratch, frames[t],
                      with_dissonance);
      } else {
        const std::size_t t = sampled[i - rest];
        compute_frame(cache, padded + t * kAnalysisHop, false, true, scratch, full, true);
        frames[t].dissonance = full.dissonance;
      }
    }
  };
  if (parallel)
    for_frames(rest + early, run);
  else
    run(0, rest + early);
}

void set_frame_series(AggressionEvidenceInputs& in, const FrameSeries& s,
                      std::span<const float> onset_envelope) {
  in.rms = s.rms;
  in.dissonance = s.dissonance;
  in.crest_db = s.crest_db;
  in.hf_ratio = s.hf_ratio;
  in.hf_flatness = s.hf_flatness;
  in.hf_power = s.hf_power;
  in.peak_concentration = s.peak_concentration;
  in.onset_envelope = onset_envelope;
}

namespace {

float per_second(const AggressionEvidenceInputs& in, std::size_t count) {
  const float duration =
      static_cast<float>(in.n_samples) / static_cast<float>(AGGRESSION_SAMPLE_RATE);
  return duration > 0.0f ? static_cast<float>(count) / duration : 0.0f;
}

// The evidence values of the per-frame series alone (no onset envelope,
// beats or means); returns the 0.9 quantile of the rms, which the presence
// reads.
float add_frame_statistics(const AggressionEvidenceInputs& in, AggressionEvidence& e) {
  Quantiles crest(in.crest_db);
  e.crest_db_median = crest(0.5f);
  e.crest_db_p90 = crest(0.9f);
  Quantiles dissonance(aggression_evenly_sample(in.dissonance));
  e.dissonance_median = dissonance(0.5f);
  e.dissonance_p90 = dissonance(0.9f);
  e.rms_range_db = dynamic_range_db(std::vector<float>(in.rms.begin(), in.rms.end()));
  Quantiles hf_ratio(in.hf_ratio);
  e.hf_ratio_median = hf_ratio(0.5f);
  e.hf_ratio_p90 = hf_ratio(0.9f);
  e.hf_flatness_median = Quantiles(in.hf_flatness)(0.5f);
  std::vector<float> flux;
  for (std::size_t t = 1; t < in.hf_power.size(); ++t)
    flux.push_back(std::max(0.0f, in.hf_power[t] - in.hf_power[t - 1]) /
                   std::max(in.hf_power[t], 1e-12f));
  e.hf_flux_p90 = aggression_quantile(flux, 0.9f);
  Quantiles rms(in.rms);
  const float rms_p90 = rms(0.9f);
  e.rms_spread_ratio = rms_p90 / std::max(rms(0.1f), 1e-12f);
  e.peak_concentration_median = Quantiles(in.peak_concentration)(0.5f);
  return rms_p90;
}

// The evidence values of the onset envelope (and the window summaries,
// which read it beside the frame series).
void add_onset_statistics(const AggressionEvidenceInputs& in, AggressionEvidence& e) {
  // The onset envelope relative to its 0.9 quantile, limited to [0, 4].
  const float q = std::max(aggression_quantile(in.onset_envelope, 0.9f), 1e-12f);
  std::vector<float> normalized(in.onset_envelope.size());
  for (std::size_t i = 0; i < normalized.size(); ++i)
    normalized[i] = std::min(std::max(in.onset_envelope[i] / q, 0.0f), 4.0f);
  Quantiles normalized_quantiles(normalized);
  const float onset_median = normalized_quantiles(0.5f);
  const float strong_at = std::max(onset_median + 0.25f, 0.3f);
  std::vector<std::size_t> strong;
  for (std::size_t i = 0; i < normalized.size(); ++i)
    if (normalized[i] >= strong_at) strong.push_back(i);
  e.strong_onset_rate = per_second(in, strong.size());
  e.strong_onset_interval_cv = aggression_interval_cv(strong);
  e.onset_median = onset_median;
  e.onset_p90 = normalized_quantiles(0.9f);

  const auto w =
      aggression_window_summaries(in.crest_db, in.hf_ratio, in.hf_flatness, in.peak_concentration,
                                  normalized, AGGRESSION_SAMPLE_RATE);
  e.window_force_top2 = w[0];
  e.window_harsh_top2 = w[1];
  e.window_hot_fraction = w[2];
  e.window_product_top2 = w[3];
}

// The rest, once both kinds of statistics are there: the values of the
// means, beats and onsets, and the presence.
void add_final_values(const AggressionEvidenceInputs& in, float rms_p90, AggressionEvidence& e) {
  e.timbre_c0_mean = in.timbre_c0_mean;
  e.timbre_c2_mean = in.timbre_c2_mean;
  e.contrast_mean = in.contrast_mean;
  e.centroid_mean = in.centroid_mean;
  e.bandwidth_mean = in.bandwidth_mean;
  e.bpm = in.bpm;
  e.onset_density = per_second(in, in.n_onsets);
  e.danceability = danceability_heuristic(in.beats, in.bpm, e.onset_density);
  e.grid_regularity = aggression_grid_regularity(in.beats);
  e.energy = energy(in.rms_mean, in.centroid_mean, e.onset_density, in.bandwidth_mean);

  // Presence: the share of frames near the track's loud level, weighted by
  // how tonal the typical frame is; nothing for a digitally silent signal.
  const std::size_t frames = in.rms.size();
  if (std::sqrt(in.mean_square) > 1e-6 && frames > 0) {
    const float floor_level = 0.1f * std::max(rms_p90, 1e-12f);
    std::size_t active = 0;
    for (float r : in.rms) active += r >= floor_level ? 1 : 0;
    e.confidence =
        clamp01(static_cast<float>(active) / static_cast<float>(frames) *
                (0.5f * e.peak_concentration_median + 0.5f * (1.0f - e.hf_flatness_median)));
  }
}

}  // namespace

AggressionEvidence build_aggression_evidence(const AggressionEvidenceInputs& in) {
  // The two kinds of statistics are independent: two tasks, each writing
  // its own fields.
  AggressionEvidence e;
  float rms_p90 = 0.0f;
  oneapi::tbb::parallel_invoke([&] { rms_p90 = add_frame_statistics(in, e); },
                               [&] { add_onset_statistics(in, e); });
  add_final_values(in, rms_p90, e);
  return e;
}

Result<AggressionEvidence> evidence_from_frames(FrameSeries&& s, const AnalysisCache& cache,
                                                std::size_t n_samples, double mean_sq) {
  const FloatMatrix mel_db = std::move(s.mel);  // clipped when gathered
  AggressionEvidenceInputs in;
  in.n_samples = n_samples;
  in.mean_square = mean_sq;
  std::vector<float> envelope;  // made by the second task below
  set_frame_series(in, s, {});

  // The statistics of the frame series need nothing else: one task. The
  // other makes the onset envelope, then tracks the beats beside the onsets
  // and the frame means, then summarises the envelope. The tasks write
  // different fields.
  AggressionEvidence e;
  float rms_p90 = 0.0f;
  std::optional<Result<BeatTrackResult>> beats;
  std::optional<Result<std::vector<std::size_t>>> onsets;
  auto track_beats = [&] {
    beats.emplace(beat_track_detailed(std::nullopt, FloatView(envelope), AGGRESSION_SAMPLE_RATE,
                                      kAnalysisHop, true, std::nullopt, std::nullopt, 120.0f,
                                      100.0f));
  };
  auto onsets_and_means = [&] {
    // Onsets and cepstrum read the codec-robust range, as the record's do.
    const float floor = codec_robust_floor(s);
    const std::vector<float> onset_strength = onset_envelope_above(mel_db, floor);
    onsets.emplace(onset_detect(std::nullopt, FloatView(onset_strength), AGGRESSION_SAMPLE_RATE,
                                kAnalysisHop, false, 0, 0.07f));
    const std::vector<float> cepstrum = mean_cepstrum_above(mel_db, cache.dct, floor);
    in.timbre_c0_mean = cepstrum[0];
    in.timbre_c2_mean = cepstrum[2];
    for (std::size_t j = 0; j < in.contrast_mean.size(); ++j)
      in.contrast_mean[j] = mean_of(std::span<const float>(s.contrast.row(j), s.n));
    in.rms_mean = mean_of(s.rms);
    in.centroid_mean = mean_of(s.centroid);
    in.bandwidth_mean = mean_of(s.bandwidth);
  };
  auto envelope_work = [&] {
    envelope = onset_envelope(mel_db);
    in.onset_envelope = envelope;
    oneapi::tbb::parallel_invoke(track_beats, onsets_and_means);
    add_onset_statistics(in, e);
  };
  oneapi::tbb::parallel_invoke([&] { rms_p90 = add_frame_statistics(in, e); }, envelope_work);
  if (!*beats) return fail(std::move(beats->error()));
  if (!*onsets) return fail(std::move(onsets->error()));
  in.beats = (*beats)->beats;
  in.bpm = (*beats)->bpm;
  in.n_onsets = (*onsets)->size();
  add_final_values(in, rms_p90, e);
  return e;
}

Result<AggressionEvidence> canonical_aggression_evidence(FloatView y) {
  if (auto r = check_signal(y); !r) return fail(std::move(r.error()));
  const ActiveAnalysis active;
  const Result<AnalysisCache>& tables = aggression_tables();
  if (!tables) return fail(tables.error());
  const std::vector<float> padded = padded_signal(y);
  std::vector<FrameResult> frames(y.size / kAnalysisHop + 1);
  finish_frames(padded.data(), *tables, 0, frames, active.sole());
  return evidence_from_frames(gather_frames(frames, false, true), *tables, y.size, mean_square(y));
}

Result<AggressionAnalysis> analyze_canonical_aggression(FloatView y) {
  auto evidence = canonical_aggression_evidence(y);
  if (!evidence) return fail(std::move(evidence.error()));
  return score_evidence(*evidence, shipped_rank_model());
}

Result<AggressionAnalysis> analyze_aggression_signal(FloatView y, std::uint32_t sr) {
  if (sr == 0)
    return fail(TavrenError::invalid_parameter("sr", "sample rate must be greater than zero"));
  if (!plausible_rate(sr))
    return fail(TavrenError::invalid_parameter("sr", implausible_rate_text(sr)));
  if (sr == AGGRESSION_SAMPLE_RATE) return analyze_canonical_aggression(y);
  auto resampled = resample(y, sr, AGGRESSION_SAMPLE_RATE);
  if (!resampled) return fail(std::move(resampled.error()));
  return analyze_canonical_aggression(FloatView(*resampled));
}

}  // namespace tavren
