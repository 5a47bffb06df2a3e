// The aggression models compiled into the module: the rank model (its
// TVRAGGR2 blob and the artifact of its logistic stage) and the legacy
// embedding model. Their bytes, the blob's SHA-256 digest and the two
// feature-schema identifiers are embedded at build time from
// models/aggression/ (written by training/aggression/train.py).
//
// Each model is decoded once per process, on first use, under a one-time
// guard; the result (the model, or the text of the decoding failure) never
// changes afterwards and is shared read-only by all threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "aggression/rank_model.hpp"
#include "brevanix/logistic.hpp"
#include "core/error.hpp"

namespace tavren {

inline constexpr const char* LEGACY_AGGRESSION_MODEL_ID = "aggression-logistic-v1";

// What the shipped rank model is decoded from.
RankModelSource shipped_rank_model_source();

// The shipped rank model, or the message of its decoding failure.
const std::expected<RankModel, std::string>& shipped_rank_model();

// The legacy model's artifact and the feature-schema identifier expected of it.
std::span<const std::uint8_t> legacy_model_artifact();
brevanix::FeatureSchema legacy_model_schema();

// The legacy aggression model (48 embedding features), or the message of
// its artifact error.
const std::expected<brevanix::LogisticRegression, std::string>& legacy_model();

// The legacy embedding score: the probability under the legacy model of a
// 48-value embedding (layout version 2, which SIMILARITY_VERSION 3 shares).
// Errors, in this order: InvalidParameter `embedding_version` ("expected
// version 2, got {}") when a version other than 2 or SIMILARITY_VERSION is
// given; ShapeMismatch ("48 embedding values",
// "{n} embedding values"); InvalidParameter `embedding` ("all values must
// be finite"); ModelError "invalid aggression model: {}" when the shipped
// artifact does not load, "aggression inference failed: {}" when the
// prediction fails.
Result<float> aggression_score(std::span<const float> embedding,
                               std::optional<std::uint32_t> embedding_version);

}  // namespace tavren
