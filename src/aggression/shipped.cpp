#include "aggression/shipped.hpp"

#include <cmath>
#include <memory>
#include <mutex>

#include "aggression/shipped_data.hpp"
#include "similarity/embedding.hpp"

namespace tavren {

RankModelSource shipped_rank_model_source() {
  return RankModelSource{
      .blob = std::span<const std::uint8_t>(shipped_data::kRankBlob, shipped_data::kRankBlobSize),
      .blob_digest = shipped_data::kRankBlobSha256,
      .linear_artifact =
          std::span<const std::uint8_t>(shipped_data::kRankLinear, shipped_data::kRankLinearSize),
      .linear_schema = shipped_data::kRankLinearSchema,
  };
}

const std::expected<RankModel, std::string>& shipped_rank_model() {
  static std::once_flag once;
  static std::unique_ptr<std::expected<RankModel, std::string>> model;
  std::call_once(once, [] {
    model = std::make_unique<std::expected<RankModel, std::string>>(
        decode_rank_model(shipped_rank_model_source()));
  });
  return *model;
}

std::span<const std::uint8_t> legacy_model_artifact() {
  return {shipped_data::kLegacyModel, shipped_data::kLegacyModelSize};
}

brevanix::FeatureSchema legacy_model_schema() { return shipped_data::kLegacySchema; }

const std::expected<brevanix::LogisticRegression, std::string>& legacy_model() {
  static std::once_flag once;
  static std::unique_ptr<std::expected<brevanix::LogisticRegression, std::string>> model;
  std::call_once(once, [] {
    auto loaded =
        brevanix::LogisticRegression::from_artifact(legacy_model_artifact(), legacy_model_schema());
    model = std::make_unique<std::expected<brevanix::LogisticRegression, std::string>>(
        loaded ? std::expected<brevanix::LogisticRegression, std::string>(std::move(*loaded))
               : std::unexpected(loaded.error().message()));
  });
  return *model;
}

Result<float> aggression_score(std::span<const float> embedding,
                               std::optional<std::uint32_t> embedding_version) {
  // The model was trained on layout 2; layout 3 is the same layout (only
  // the resampler in front of the descriptors changed), so it is accepted.
  constexpr std::uint32_t kVersion = 2;
  if (embedding_version && *embedding_version != kVersion &&
      *embedding_version != SIMILARITY_VERSION)
    return fail(TavrenError::invalid_parameter(
        "embedding_version", "expected version " + std::to_string(kVersion) + ", got " +
                                 std::to_string(*embedding_version)));
  if (embedding.size() != brevanix::kPredictFeatures)
    return fail(TavrenError::shape_mismatch(
        std::to_string(brevanix::kPredictFeatures) + " embedding values",
        std::to_string(embedding.size()) + " embedding values"));
  for (float v : embedding)
    if (!std::isfinite(v))
      return fail(TavrenError::invalid_parameter("embedding", "all values must be finite"));
  const auto& model = legacy_model();
  if (!model) return fail(TavrenError::model("invalid aggression model: " + model.error()));
  auto p = model->predict_positive_proba(
      std::span<const float, brevanix::kPredictFeatures>(embedding.data(), embedding.size()));
  if (!p) return fail(TavrenError::model("aggression inference failed: " + p.error().message()));
  return *p;
}

}  // namespace tavren
