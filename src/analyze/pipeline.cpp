// Stage by stage construction of one analysis record.
#include "analyze/pipeline.hpp"

#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "aggression/analysis.hpp"
#include "analyze/aggression_stage.hpp"
#include "analyze/beat_times_stage.hpp"
#include "analyze/meter_structure_stages.hpp"
#include "analyze/pipeline_checks.hpp"
#include "analyze/record_stages.hpp"
#include "beat/beat.hpp"
#include "core/audio/decoded.hpp"
#include "core/audio/resample.hpp"
#include "core/audio/signal_check.hpp"
#include "core/parallel.hpp"
#include "core/spectrum/transforms.hpp"
#include "core/text.hpp"
#include "feature/analysis_frame.hpp"
#include "loudness_ext/loudness.hpp"
#include "loudness_ext/r128.hpp"
#include "onset/onset.hpp"
#include "perceptual/perceptual.hpp"
#include "similarity/embedding.hpp"
#include "tonal/chords.hpp"
#include "tonal/hpcp.hpp"
#include "tonal/key.hpp"

namespace tavren {
namespace {

// Per-thread tables: the primary slot keeps the first rate a thread
// analysed, the secondary one the most recent other rate. The tables are
// shared immutable objects, so an analysis keeps its own reference even if
// a nested task on the same thread replaces a slot meanwhile.
thread_local std::shared_ptr<const AnalysisCache> ANALYSIS_CACHE;
thread_local std::shared_ptr<const AnalysisCache> SECONDARY_ANALYSIS_CACHE;

Result<std::shared_ptr<const AnalysisCache>> analysis_tables(std::uint32_t sr) {
  if (ANALYSIS_CACHE && ANALYSIS_CACHE->sample_rate == sr) return ANALYSIS_CACHE;
  if (SECONDARY_ANALYSIS_CACHE && SECONDARY_ANALYSIS_CACHE->sample_rate == sr)
    return SECONDARY_ANALYSIS_CACHE;
  auto built = build_analysis_cache(sr);
  if (!built) return fail(std::move(built.error()));
  auto shared = std::make_shared<const AnalysisCache>(std::move(*built));
  if (!ANALYSIS_CACHE)
    ANALYSIS_CACHE = shared;
  else
    SECONDARY_ANALYSIS_CACHE = shared;
  return shared;
}

float mean_of(const std::vector<float>& v) {
  float sum = 0.0f;
  for (float x : v) sum += x;
  return sum / static_cast<float>(std::max<std::size_t>(v.size(), 1));
}

// What the frames of stage 3 give, with the loudness measured beside them.
struct FrameStage {
  FrameSeries s;
  float integrated_lufs = 0.0f;
  float true_peak = 0.0f;
  LoudnessMetrics loudness;
  std::optional<float> replaygain_db;
};

// ReplayGain 2.0 of a mono signal: -18 LUFS minus its gated integrated
// loudness; absent when no block passes the absolute gate (silence, or less
// than 400 ms) and below the lowest rate the gated measure supports.
std::optional<float> signal_replaygain_db(FloatView y, std::uint32_t sr) {
  const FloatView channels[] = {y};
  const double weights[] = {1.0};
  auto m = r128_measure(channels, sr, weights);
  if (!m) return std::nullopt;
  return m->replaygain_db;
}

// Stage 3 over frames [0, done) already computed (from `padded`, y with the
// frame padding around it) and the rest computed here. The loudness of stage
// 8 needs only the signal, so it is measured meanwhile: its serial filter
// runs beside the frame tasks.
FrameStage frame_stage(FloatView y, const float* padded, const AnalysisCache& cache, bool extended,
                       bool aggression, const AnalysisConfig& config, std::uint32_t sr,
                       std::vector<FrameResult>& frames, std::size_t done,
                       std::optional<float> lufs = std::nullopt) {
  const bool want_loudness = config.wants("loudness");
  FrameStage st;
  if (lufs && !want_loudness) {
    // Nothing is left to measure beside the frames.
    st.integrated_lufs = *lufs;
    compute_frames(padded, cache, extended || aggression, aggression, done, frames.size(), frames,
                   true);
    st.s = gather_frames(frames, extended || aggression, aggression);
    return st;
  }
  oneapi::tbb::parallel_invoke(
      [&] {
        compute_frames(padded, cache, extended || aggression, aggression, done, frames.size(),
                       frames, true);
        st.s = gather_frames(frames, extended || aggression, aggression);
      },
      [&] {
        st.integrated_lufs = lufs ? *lufs : loudness_lufs(y, sr);
        if (want_loudness) {
          st.loudness = loudness_metrics(y, sr);
          // A file analysis measures the gain and the peak of the file itself.
          if (config.replaygain_from_signal) {
            st.true_peak = true_peak_db(y);
            st.replaygain_db = signal_replaygain_db(y, sr);
          }
        }
      });
  return st;
}

Result<TrackAnalysis> analyze_from_frames(FloatView y, std::uint32_t sr, bool extended,
                                          const AnalysisConfig& config, float zcr,
                                          const AnalysisCache& cache, FrameStage st);

Result<TrackAnalysis> analyze_signal_inner(FloatView y, std::uint32_t sr, bool extended,
                                           const AnalysisConfig& config, float zcr) {
  // 1. Models must match this build's embedding layout.
  if (auto r = check_model_versions(config); !r) return fail(std::move(r.error()));
  const bool aggression = config.needs_aggression();

  // 2. Tables for this rate.
  auto tables = analysis_tables(sr);
  if (!tables) return fail(std::move(tables.error()));
  const AnalysisCache& cache = **tables;

  // 3. Frames, and the loudness beside them.
  FrameStage st;
  {
    const std::vector<float> padded = padded_signal(y);
    std::vector<FrameResult> frames(y.size / kAnalysisHop + 1);
    st = frame_stage(y, padded.data(), cache, extended, aggression, config, sr,
                     frames, 0);
  }
  return analyze_from_frames(y, sr, extended, config, zcr, cache, std::move(st));
}

Result<TrackAnalysis> analyze_from_frames(FloatView y, std::uint32_t sr, bool extended,
                                          const AnalysisConfig& config, float zcr,
                                          const AnalysisCache& cache, FrameStage st) {
  const bool aggression = config.needs_aggression();
  const bool want_loudness = config.wants("loudness");
  FrameSeries& s = st.s;
  const float integrated_lufs = st.integrated_lufs, true_peak = st.true_peak;
  LoudnessMetrics& loudness = st.loudness;
  const std::size_t n = s.n;

  // 4. Mel decibels, 5. onset envelope.
  FloatMatrix mel_db = std::move(s.mel);  // clipped when gathered
  const std::vector<float> envelope = onset_envelope(mel_db);

  TrackAnalysis rec;
  rec.zero_crossing_rate = zcr;

  // 6. Beats and tempo from the envelope; a tempo range the tracker refuses
  // ends the analysis.
  auto beats = beat_track_detailed(std::nullopt, FloatView(envelope), sr, kAnalysisHop, true,
                                   config.bpm_min, config.bpm_max, 120.0f, 100.0f);
  if (!beats) return fail(std::move(beats.error()));
  rec.bpm = beats->bpm;
  rec.bpm_raw = beats->bpm_raw;
  rec.bpm_candidates = std::move(beats->bpm_candidates);
  rec.beats = std::move(beats->beats);

  // 7. Onsets: peaks of the envelope of the codec-robust range (given an
  // envelope this cannot fail).
  const float robust_floor = codec_robust_floor(s);
  auto onsets = onset_detect(std::nullopt, FloatView(onset_envelope_above(mel_db, robust_floor)),
                             sr, kAnalysisHop, false, 0, 0.07f);
  if (!onsets) return fail(std::move(onsets.error()));
  rec.onset_frames = std::move(*onsets);

  // 8. Loudness: integrated always; peak, curve, range and gain on request.
  rec.loudness_lufs = integrated_lufs;
  if (want_loudness) {
    if (config.replaygain_from_signal) rec.true_peak_db = true_peak;
    rec.loudness_curve = std::move(loudness.loudness_curve);
    rec.loudness_momentary_max_db = loudness.loudness_momentary_max_db;
    rec.loudness_range_lu = loudness.loudness_range_lu;
    rec.replaygain_db = st.replaygain_db;
  }

  // 9. Summary statistics.
  rec.duration_sec = static_cast<float>(y.size) / static_cast<float>(sr);
  rec.rms_mean = mean_of(s.rms);
  rec.rms_max = s.rms.empty() ? 0.0f : *std::max_element(s.rms.begin(), s.rms.end());
  rec.dynamic_range_db = dynamic_range_db(s.rms);
  rec.spectral_centroid_mean = mean_of(s.centroid);
  rec.onset_density = rec.duration_sec > 0.0f
                          ? static_cast<float>(rec.onset_frames.size()) / rec.duration_sec
                          : 0.0f;
  std::optional<float> best_score;
  if (!rec.bpm_candidates.empty()) best_score = rec.bpm_candidates.front().second;
  rec.bpm_confidence =
      bpm_confidence(best_score, rec.bpm, rec.beats.size(), rec.duration_sec, rec.onset_density);
  if (extended) {
    rec.spectral_bandwidth_mean = mean_of(s.bandwidth);
    rec.spectral_rolloff_mean = mean_of(s.rolloff);
    rec.spectral_flatness_mean = mean_of(s.flatness);

    rec.mfcc_mean = mean_cepstrum_above(mel_db, cache.dct, robust_floor);

    std::vector<float> chroma(kChromaBins, 0.0f);
    for (std::size_t t = 0; t < n; ++t) {
      float peak = 0.0f;
      for (std::size_t j = 0; j < kChromaBins; ++j) peak = std::max(peak, s.chroma(j, t));
      if (peak > 0.0f)
        for (std::size_t j = 0; j < kChromaBins; ++j) chroma[j] += s.chroma(j, t) / peak;
    }
    for (float& v : chroma) v /= static_cast<float>(n);
    rec.chroma_mean = std::move(chroma);

    std::vector<float> contrast(kContrastBands + 1, 0.0f);
    for (std::size_t j = 0; j <= kContrastBands; ++j) {
      const float* row = s.contrast.row(j);
      for (std::size_t t = 0; t < n; ++t) contrast[j] += row[t];
      contrast[j] /= static_cast<float>(n);
    }
    rec.spectral_contrast_mean = std::move(contrast);
  }

  // 10. Tempo curve from the beat positions.
  if (config.wants("tempo_curve")) {
    std::vector<float> curve = tempo_curve(rec.beats, sr, kAnalysisHop, 5);
    rec.tempo_variability = tempo_variability(curve);
    rec.tempo_curve = std::move(curve);
  }

  // 11. Time signature from bar-level cues of the tracked beats; 12. beat
  // grid. The harmonic pitch classes (extended only) are read before stage
  // 13 normalises them.
  const FloatMatrix* pitch_classes = extended ? &s.hpcp : nullptr;
  std::optional<std::size_t> beats_per_bar;
  if (extended && config.wants("time_signature"))
    if (auto r = time_signature_stage(mel_db, pitch_classes, envelope, sr, n, rec, beats_per_bar);
        !r)
      return fail(std::move(r.error()));
  if (config.wants("beatgrid"))
    beatgrid_stage(mel_db, pitch_classes, envelope, sr, rec, beats_per_bar);
  // The beats and downbeats to the millisecond, from the signal itself.
  if (config.wants("beatgrid")) beat_times_stage(y, sr, rec);

  // 13. Chords from the beat-synchronous pitch classes; dissonance.
  if (extended && (config.wants("chords") || config.wants("dissonance"))) {
    normalize_profile_columns(s.hpcp);
    if (config.wants("chords")) {
      auto labels = chords_from_beats(s.hpcp.view(), rec.beats);
      if (!labels) return fail(std::move(labels.error()));
      const ChordSummary summary = chord_descriptors(*labels, rec.duration_sec);
      rec.chord_events =
          chord_events_from_labels(*labels, rec.beats, n, static_cast<float>(sr), rec.duration_sec);
      rec.chord_change_rate = summary.chord_change_rate;
      rec.predominant_chord = summary.predominant_chord;
      rec.chord_sequence = std::move(*labels);
    }
    if (config.wants("dissonance")) rec.dissonance = mean_of(s.dissonance);
  }

  // 14. Perceptual descriptors and the key they share.
  std::optional<KeyEstimate> key;
  if (extended) {
    const float bandwidth = rec.spectral_bandwidth_mean.value_or(0.0f);
    if (config.wants("energy"))
      rec.energy = energy(rec.rms_mean, rec.spectral_centroid_mean, rec.onset_density, bandwidth);
    if (config.wants("danceability"))
      rec.danceability = danceability_heuristic(rec.beats, rec.bpm, rec.onset_density);
    if (config.wants("key") || config.wants("valence") || config.wants("mood"))
      key = detect_key(*rec.chroma_mean);
    if (config.wants("valence")) rec.valence = valence(*key, rec.spectral_centroid_mean, rec.bpm);
    if (config.wants("acousticness"))
      rec.acousticness = acousticness(rec.spectral_flatness_mean.value_or(0.0f),
                                      rec.spectral_rolloff_mean.value_or(0.0f),
                                      rec.spectral_centroid_mean, rec.onset_density);
    if (config.wants("mood")) {
      const MoodScores m =
          mood_scores({.key = key,
                       .beats = rec.beats,
                       .bpm = rec.bpm,
                       .rms_mean = rec.rms_mean,
                       .centroid = rec.spectral_centroid_mean,
                       .onset_density = rec.onset_density,
                       .bandwidth = bandwidth,
                       .dissonance = config.wants("dissonance") ? rec.dissonance : std::nullopt,
                       .dynamic_range_db = rec.dynamic_range_db});
      rec.mood_happy = m.happy;
      rec.mood_aggressive = m.aggressive;
      rec.mood_relaxed = m.relaxed;
      rec.mood_sad = m.sad;
    }
  }

  // 15. Aggression from this analysis' own frames (the rate is 22050 Hz
  // here: other rates take the canonical path).
  if (aggression)
    if (auto r = aggression_stage(y, s, envelope, rec); !r) return fail(std::move(r.error()));

  // 16. Fingerprint.
  if (config.wants("fingerprint")) fingerprint_stage(y, sr, rec);

  // 17. Key text, only when key or valence asked for the detection.
  if (key && (config.wants("key") || config.wants("valence"))) {
    rec.key = key->name();
    rec.key_confidence = key->confidence;
    rec.key_camelot = camelot(key->tonic, key->mode);
  }

  // 18. Structure: sections, energy curve, intro and outro.
  if (extended && config.wants("structure")) structure_stage(s, mel_db, cache.dct, sr, rec);

  // 19. Silence at the ends.
  if (config.wants("silence")) {
    auto [lead, trail] = silence_offsets(s.rms, sr);
    rec.leading_silence_sec = lead;
    rec.trailing_silence_sec = trail;
  }

  // 20. Key candidates.
  if (extended && config.wants("key_candidates")) {
    std::vector<KeyCandidateEntry> rows;
    for (const KeyCandidate& c : detect_key_candidates(*rec.chroma_mean))
      rows.push_back({c.key, c.camelot, c.score});
    rec.key_candidates = std::move(rows);
  }

  // 21. Vocalness heuristic.
  if (extended && (config.wants("vocalness") || config.wants("instrumentalness"))) {
    const std::optional<float> v =
        vocalness_heuristic(*rec.spectral_contrast_mean, rec.spectral_flatness_mean.value_or(0.0f),
                            rec.rms_mean, ContrastKind::CodecRobust);
    if (v) {
      if (config.wants("vocalness")) rec.vocalness = *v;
      if (config.wants("instrumentalness")) rec.instrumentalness = instrumentalness(*v);
    }
  }

  // 22. Provenance.
  AnalysisProvenance& p = rec.provenance;
  p.schema_version = ANALYSIS_SCHEMA_VERSION;
  p.sample_rate = sr;
  p.hop_length = kAnalysisHop;
  p.mode = config.mode;
  p.requested_features = config.requested_feature_names();
  p.bpm_min = config.bpm_min;
  p.bpm_max = config.bpm_max;
  if (config.genre_model) p.genre_model_id = config.genre_model->id;
  if (config.vocalness_model) p.vocalness_model_id = config.vocalness_model->model.id;

  // 23. Embedding, for the record and for the genre and vocalness models.
  const bool models = config.genre_model != nullptr || config.vocalness_model != nullptr;
  if (const auto e = embedding_stage(rec, config.wants("embedding"), models); e && models)
    if (auto r = model_stage(rec, config, *e); !r) return fail(std::move(r.error()));

  // 24. Evidence computed only for models or aggression leaves the record.
  if (models || aggression) suppress_internal_embedding_components(rec, config);
  return rec;
}

}  // namespace

Result<TrackAnalysis> analyze_signal(FloatView y, std::uint32_t sr, const AnalysisConfig& config) {
  if (auto r = check_entry(y, sr, config); !r) return fail(std::move(r.error()));
  if (sr != AGGRESSION_SAMPLE_RATE && config.needs_aggression())
    return analyze_signal_with_canonical_aggression(y, sr, config);
  auto zcr = validated_zero_crossing_rate(y);
  if (!zcr) return fail(std::move(zcr.error()));
  return analyze_signal_inner(y, sr, config.needs_extended(), config, *zcr);
}

Result<std::shared_ptr<const AnalysisCache>> analysis_cache_for(std::uint32_t sr) {
  return analysis_tables(sr);
}

Result<TrackAnalysis> analyze_streamed_signal(std::vector<float>& padded, std::size_t n,
                                              std::uint32_t sr, const AnalysisConfig& config,
                                              std::vector<FrameResult>& frames, std::size_t done,
                                              std::optional<float> lufs) {
  const bool aggression = config.needs_aggression();
  invariant(!aggression || sr == AGGRESSION_SAMPLE_RATE,
            "a streamed analysis computes aggression only at its own rate");
  constexpr std::size_t pad = kAnalysisFft / 2;
  invariant(padded.size() >= pad + n, "the padded signal holds the samples");
  padded.resize(pad + n + pad, 0.0f);
  const FloatView y(padded.data() + pad, n);
  if (auto r = check_entry(y, sr, config); !r) return fail(std::move(r.error()));
  auto zcr = validated_zero_crossing_rate(y);
  if (!zcr) return fail(std::move(zcr.error()));
  if (auto r = check_model_versions(config); !r) return fail(std::move(r.error()));
  auto tables = analysis_tables(sr);
  if (!tables) return fail(std::move(tables.error()));
  const AnalysisCache& cache = **tables;
  const bool extended = config.needs_extended();
  frames.resize(n / kAnalysisHop + 1);
  FrameStage st =
      frame_stage(y, padded.data(), cache, extended, aggression, config, sr,
                  frames, std::min(done, frames.size()), lufs);
  return analyze_from_frames(y, sr, extended, config, *zcr, cache, std::move(st));
}

Result<TrackAnalysis> analyze_signal_with_canonical_aggression(FloatView y, std::uint32_t sr,
                                                               const AnalysisConfig& config) {
  auto y22050 = resample(y, sr, AGGRESSION_SAMPLE_RATE);
  if (!y22050) return fail(std::move(y22050.error()));
  return analyze_signal_with_precomputed_aggression(y, sr, FloatView(*y22050), config);
}

Result<TrackAnalysis> analyze_signal_with_precomputed_aggression(FloatView y, std::uint32_t sr,
                                                                 FloatView y22050,
                                                                 const AnalysisConfig& config) {
  if (auto r = check_entry(y, sr, config); !r) return fail(std::move(r.error()));
  const AnalysisConfig rest = without_aggression(config);
  auto zcr = validated_zero_crossing_rate(y);
  if (!zcr) return fail(std::move(zcr.error()));
  auto rec = analyze_signal_inner(y, sr, rest.needs_extended(), rest, *zcr);
  if (!rec) return rec;
  auto aggression = analyze_canonical_aggression(y22050);
  if (!aggression) return fail(std::move(aggression.error()));
  set_aggression_fields(*rec, *aggression);
  rec->provenance.requested_features = config.requested_feature_names();
  return rec;
}

}  // namespace tavren
