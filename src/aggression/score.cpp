#include "aggression/score.hpp"

#include <algorithm>
#include <cmath>

#include "similarity/embedding.hpp"

namespace tavren {
namespace {

// Limits to [0, 1]; NaN stays NaN so that the finiteness check refuses it.
float clamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

// The logistic function in the form that cannot overflow.
float sigmoid(float v) {
  if (v >= 0.0f) return 1.0f / (std::exp(-v) + 1.0f);
  const float e = std::exp(v);
  return e / (e + 1.0f);
}

}  // namespace

Result<RankFeatures> rank_features(const AggressionEvidence& e) {
  RankFeatures f;
  auto& x = f.x;
  // First pass: the features read straight from the evidence.
  x[0] = clamp01(e.crest_db_median / 20.0f);
  x[1] = clamp01(e.crest_db_p90 / 20.0f);
  x[2] = clamp01(e.dissonance_median / 0.15f);
  x[3] = clamp01(e.dissonance_p90 / 0.15f);
  x[4] = 0.5f + 0.5f * std::tanh((e.timbre_c0_mean + 180.0f) / 120.0f);
  x[5] = 0.5f + 0.5f * std::tanh(e.timbre_c2_mean / 30.0f);
  for (std::size_t j = 0; j < e.contrast_mean.size(); ++j)
    x[6 + j] = clamp01(e.contrast_mean[j] / 5.0f);
  x[11] = clamp01((e.centroid_mean - 500.0f) / 4500.0f);
  x[12] = clamp01((e.bandwidth_mean - 500.0f) / 3500.0f);
  x[13] = tempo_position(e.bpm);
  x[14] = clamp01(e.onset_density / 12.0f);
  x[15] = clamp01(e.danceability);
  x[16] = clamp01(e.grid_regularity);
  x[17] = clamp01(e.rms_range_db / 30.0f);
  x[18] = clamp01(e.energy);
  x[19] = clamp01(e.hf_ratio_median / 0.35f);
  x[20] = clamp01(e.hf_ratio_p90 / 0.35f);
  x[21] = clamp01(e.hf_flatness_median);
  x[22] = clamp01(std::log(1.0f + std::max(e.hf_flux_p90, 0.0f)) / 2.3978953f);  // ln 11
  x[28] = x[3];
  x[29] = clamp01(e.strong_onset_rate / 15.0f);
  x[30] = clamp01(0.5f * e.strong_onset_interval_cv);
  x[31] = clamp01(0.5f * e.onset_median);
  x[32] = clamp01(0.25f * e.onset_p90);
  x[33] = clamp01(std::log10(std::max(e.rms_spread_ratio, 1.0f)));
  x[34] = clamp01(e.peak_concentration_median);
  x[35] = clamp01(e.window_force_top2);
  x[36] = clamp01(e.window_harsh_top2);
  x[37] = clamp01(e.window_hot_fraction);
  x[38] = clamp01(e.window_product_top2);
  // Second pass: forcefulness K and harshness N, and their combinations.
  const float k = (x[31] + x[29] + (1.0f - x[0])) / 3.0f;
  const float n = (x[19] + x[21] + (1.0f - x[34])) / 3.0f;
  x[23] = k;
  x[24] = k * n;
  x[25] = x[3] * k;
  x[26] = n;
  x[27] = (1.0f - n) * x[16] * x[15];
  f.confidence = clamp01(e.confidence);

  // std::max passes a NaN first argument through, so a NaN in hf_flux_p90
  // or rms_spread_ratio reaches this check too.
  const bool finite = std::isfinite(f.confidence) &&
                      std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
  if (!finite) return fail(TavrenError::model("aggression evidence contains non-finite values"));
  return f;
}

Result<float> rank_score(const RankModel& model, const RankFeatures& features) {
  const auto& x = features.x;
  const auto& w = model.linear.coefficients;
  // Logistic stage on the centred features, accumulated in index order.
  float u = model.linear.intercept;
  const std::size_t terms = std::min(kRankFeatures, w.size());
  for (std::size_t i = 0; i < terms; ++i) u += (x[i] - model.centers[i]) * w[i];
  const float p = sigmoid(model.offset + model.scale * u);

  float t = kRankTreeBase;
  for (const auto& tree : model.trees) t += rank_tree_value(tree, x);

  const float score = clamp01(kRankLogisticWeight * p + kRankTreeWeight * clamp01(t) +
                              model.harshness_weight * (x[26] - 0.5f));
  // Finite features and a decoded model give a finite score unless the
  // logistic sum overflowed both ways (infinity minus infinity).
  if (!std::isfinite(score)) return fail(TavrenError::model("aggression rank score is not finite"));
  return score;
}

Result<AggressionAnalysis> score_evidence(const AggressionEvidence& evidence,
                                          const std::expected<RankModel, std::string>& model) {
  auto features = rank_features(evidence);
  if (!features) return fail(std::move(features.error()));
  const auto& x = features->x;

  AggressionAnalysis a;
  a.confidence = features->confidence;
  a.forcefulness = x[23];
  a.harshness = x[26];
  a.tension = x[3];
  a.rhythm = (x[16] + x[14] + x[15]) / 3.0f;
  if (a.confidence < kRankMinConfidence) return a;

  if (!model) return fail(TavrenError::model("invalid aggression rank model: " + model.error()));
  auto score = rank_score(*model, *features);
  if (!score) return fail(std::move(score.error()));
  a.score = *score;
  return a;
}

}  // namespace tavren
