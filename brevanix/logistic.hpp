// Binary logistic regression read from a model artifact (artifact.hpp).
//
// from_artifact verifies and decodes an artifact of format version 1 or 2;
// predict_positive_proba scores one row of 48 features. A model is an
// ordinary value: once built it is read-only and may be shared by any
// number of threads; prediction allocates nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "brevanix/artifact.hpp"

namespace brevanix {

enum class ModelErrorKind : std::uint8_t {
  FeatureCount,
  NonFiniteFeature,
  NonFinitePrediction,
};

// Why a prediction failed. FeatureCount: `expected` is the model's feature
// count, `got` the row's. NonFiniteFeature: `row`, `column`.
// NonFinitePrediction: `row`.
struct ModelError {
  ModelErrorKind kind;
  std::uint64_t expected = 0;
  std::uint64_t got = 0;
  std::uint64_t row = 0;
  std::uint64_t column = 0;

  // The one-line text, e.g. "expected 39 features, got 48".
  std::string message() const;

  bool operator==(const ModelError&) const = default;
};

// The number of features in the rows predict_positive_proba scores.
inline constexpr std::size_t kPredictFeatures = 48;

struct LogisticRegression {
  std::vector<float> coefficients;  // one weight per feature
  std::uint32_t max_iter = 0;
  float inverse_regularization = 0.0f;
  float tol = 0.0f;
  bool fit_intercept = false;
  std::uint32_t n_features = 0;
  std::uint32_t n_iter = 0;  // iterations the training used
  float intercept = 0.0f;
  // Only coefficients, intercept and n_features take part in prediction; the
  // other fields record how the model was trained.

  // Verifies and decodes `bytes`, checking in this order and returning the
  // first failure:
  //  1. Truncated when there are fewer than 32 bytes; then the SHA-256 of all
  //     but the last 32 bytes must equal them (ChecksumMismatch). Any later
  //     read of a field past the bytes before the checksum is Truncated.
  //  2. The magic (InvalidMagic); the format version, 1 or 2
  //     (UnsupportedVersion).
  //  3. Version 1: model kind (UnsupportedKind), schema identifier equal to
  //     `expected_schema` (FeatureSchemaMismatch); the body runs from offset
  //     44 to the checksum.
  //     Version 2: model kind (UnsupportedKind), payload version
  //     (UnsupportedPayloadVersion), required flags (UnsupportedFlags), the
  //     u32 fields at 20 and 24 (InvalidPayload), schema identifier
  //     (FeatureSchemaMismatch); payload length t against the total length
  //     (shorter than 92 + t: Truncated, longer: TrailingBytes; computed in
  //     64 bits, so no t wraps); t < 2 Truncated; section kind
  //     (InvalidPayload); t < 4 Truncated; section version
  //     (UnsupportedPayloadVersion); t < 8 Truncated; section length v
  //     (above t - 8: Truncated, below: TrailingBytes); v < 4 Truncated; the
  //     body is the v bytes from offset 68.
  //  4. Body: every fixed field must lie inside the body (Truncated); then
  //     fit_intercept, n_features, coefficient count, inverse_regularization,
  //     max_iter, tol, n_iter and intercept are checked in that order
  //     (InvalidPayload); the coefficients are read in order, one past the
  //     body being Truncated and one not finite InvalidPayload; bytes after
  //     the last coefficient are TrailingBytes.
  // Memory use is bounded by the input: nothing is sized from a count
  // before the bytes it counts are known to be there.
  static std::expected<LogisticRegression, ArtifactError> from_artifact(
      std::span<const std::uint8_t> bytes, const FeatureSchema& expected_schema);

  // Probability of the positive class for one row of 48 features, in
  // [0, 1]. Fails with FeatureCount when n_features is not 48, with
  // NonFiniteFeature at the first non-finite feature (row 0), and with
  // NonFinitePrediction (row 0) when the linear score z = intercept +
  // sum(w[i] * x[i]) (in index order, over i below min(coefficient count,
  // 48), in f32) is not finite. The logistic function is evaluated in the
  // form that cannot overflow: 1 / (e^-z + 1) for z >= 0, e^z / (e^z + 1)
  // below.
  std::expected<float, ModelError> predict_positive_proba(
      std::span<const float, kPredictFeatures> features) const;
};

}  // namespace brevanix
