// Scoring aggression evidence with a rank model: the 39 rank features, the
// logistic stage, the trees, their blend into one score, and the four
// component scores.
//
// Inputs: an AggressionEvidence (evidence.hpp) and a decoded RankModel, or
// the text of its decoding failure (rank_model.hpp). Output: an
// AggressionAnalysis whose values lie in [0, 1]. Failures are ModelError:
// "aggression evidence contains non-finite values", "invalid aggression
// rank model: {}" with the decoding text, and "aggression rank score is not
// finite" for a model whose logistic sum overflows on the features.
//
// Thread-safety: pure functions; the model is only read.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>

#include "aggression/evidence.hpp"
#include "aggression/rank_model.hpp"
#include "core/error.hpp"

namespace tavren {

struct AggressionAnalysis {
  std::optional<float> score;  // absent when the confidence is below 0.1
  float confidence = 0.0f;
  float forcefulness = 0.0f;
  float harshness = 0.0f;
  float tension = 0.0f;
  float rhythm = 0.0f;

  bool operator==(const AggressionAnalysis&) const = default;
};

// Below this presence confidence no score is given, only the components.
inline constexpr float kRankMinConfidence = 0.1f;

struct RankFeatures {
  std::array<float, kRankFeatures> x{};
  float confidence = 0.0f;  // clamp01(evidence.confidence)
};

// The 39 features of `evidence`, each mapped to about [0, 1], and the
// presence confidence. Features 23 to 27 combine others (forcefulness K,
// harshness N and their products), so they are filled in a second pass.
// A NaN evidence value stays NaN through the limits; any non-finite feature
// or confidence fails with "aggression evidence contains non-finite values".
// (A non-positive, infinite or NaN bpm maps to tempo position 0, as in the
// embedding, and is not refused.)
Result<RankFeatures> rank_features(const AggressionEvidence& evidence);

// The blended score in [0, 1] of finite features under `model`:
// clamp01(0.2 * p + 0.8 * clamp01(T) + d * (N - 0.5)), with p the logistic
// stage on the centred features, T the tree sum and N = x[26]. Fails with
// "aggression rank score is not finite" when the logistic sum overflows
// (possible only for a model with extreme centers or weights).
Result<float> rank_score(const RankModel& model, const RankFeatures& features);

// The analysis of `evidence`: its features; when the confidence is at least
// 0.1, the score under `model` (a decoding failure then gives "invalid
// aggression rank model: {}"); and the component scores.
Result<AggressionAnalysis> score_evidence(const AggressionEvidence& evidence,
                                          const std::expected<RankModel, std::string>& model);

}  // namespace tavren
