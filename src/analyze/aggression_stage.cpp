#include "analyze/aggression_stage.hpp"

#include <algorithm>

#include "aggression/analysis.hpp"
#include "aggression/shipped.hpp"

namespace tavren {

void set_aggression_fields(TrackAnalysis& rec, const AggressionAnalysis& a) {
  rec.aggression_score = a.score;
  rec.aggression_confidence = a.confidence;
  rec.aggression_forcefulness = a.forcefulness;
  rec.aggression_harshness = a.harshness;
  rec.aggression_tension = a.tension;
  rec.aggression_rhythm = a.rhythm;
  rec.provenance.aggression_model_id = AGGRESSION_MODEL_ID;
}

Result<void> aggression_stage(FloatView y, const FrameSeries& s,
                              std::span<const float> onset_envelope, TrackAnalysis& rec) {
  AggressionEvidenceInputs in;
  in.n_samples = y.size;
  in.mean_square = mean_square(y);
  set_frame_series(in, s, onset_envelope);
  in.beats = rec.beats;
  in.bpm = rec.bpm;
  in.n_onsets = rec.onset_frames.size();
  const std::vector<float>& mfcc = rec.mfcc_mean.value_or(std::vector<float>{});
  if (mfcc.size() > 2) {
    in.timbre_c0_mean = mfcc[0];
    in.timbre_c2_mean = mfcc[2];
  }
  const std::vector<float>& contrast = rec.spectral_contrast_mean.value_or(std::vector<float>{});
  for (std::size_t j = 0; j < in.contrast_mean.size() && j < contrast.size(); ++j)
    in.contrast_mean[j] = contrast[j];
  in.rms_mean = rec.rms_mean;
  in.centroid_mean = rec.spectral_centroid_mean;
  in.bandwidth_mean = rec.spectral_bandwidth_mean.value_or(0.0f);

  auto a = score_evidence(build_aggression_evidence(in), shipped_rank_model());
  if (!a) return fail(std::move(a.error()));
  set_aggression_fields(rec, *a);
  return {};
}

}  // namespace tavren
