#include "brevanix/logistic.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "brevanix/sha256.hpp"

namespace brevanix {
namespace {

using Kind = ArtifactErrorKind;

std::unexpected<ArtifactError> fail(Kind kind) { return std::unexpected(ArtifactError::of(kind)); }
std::unexpected<ArtifactError> fail(Kind kind, std::uint16_t value) {
  return std::unexpected(ArtifactError::with_value(kind, value));
}

// Little-endian reads at fixed offsets of a byte range. A read that does not
// lie wholly inside the range gives nothing, which the caller reports as
// Truncated; offsets and sizes are compared in 64 bits so none can wrap.
class Bytes {
 public:
  explicit Bytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }
  bool has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  std::span<const std::uint8_t> range(std::size_t offset, std::size_t length) const {
    return bytes_.subspan(offset, length);
  }
  std::optional<std::uint16_t> u16(std::size_t offset) const {
    if (!has(offset, 2)) return std::nullopt;
    return static_cast<std::uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
  }
  std::optional<std::uint32_t> u32(std::size_t offset) const {
    if (!has(offset, 4)) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes_[offset + i];
    return v;
  }
  std::optional<float> f32(std::size_t offset) const {
    const auto bits = u32(offset);
    if (!bits) return std::nullopt;
    return std::bit_cast<float>(*bits);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

// Decodes the logistic body: the fixed fields, then the coefficients.
std::expected<LogisticRegression, ArtifactError> read_body(Bytes body) {
  const auto n_features = body.u32(0);
  const auto fit_intercept = body.u32(4);
  const auto inverse_regularization = body.f32(8);
  const auto max_iter = body.u32(12);
  const auto tol = body.f32(16);
  const auto n_iter = body.u32(20);
  const auto intercept = body.f32(24);
  const auto count = body.u32(28);
  if (!n_features || !fit_intercept || !inverse_regularization || !max_iter || !tol || !n_iter ||
      !intercept || !count)
    return fail(Kind::Truncated);

  if (*fit_intercept > 1 || *n_features < 1 || *n_features > kMaxFeatures ||
      *count != *n_features || !positive_finite(*inverse_regularization) || *max_iter == 0 ||
      !positive_finite(*tol) || *n_iter < 1 || *n_iter > *max_iter || !std::isfinite(*intercept))
    return fail(Kind::InvalidPayload);

  LogisticRegression model;
  model.n_features = *n_features;
  model.fit_intercept = *fit_intercept == 1;
  model.inverse_regularization = *inverse_regularization;
  model.max_iter = *max_iter;
  model.tol = *tol;
  model.n_iter = *n_iter;
  model.intercept = *intercept;
  // Reserve no more than the body can hold: the count is not trusted yet.
  model.coefficients.reserve(std::min<std::size_t>(*count, (body.size() - 32) / 4));
  std::size_t offset = 32;
  for (std::uint32_t i = 0; i < *count; ++i, offset += 4) {
    const auto w = body.f32(offset);
    if (!w) return fail(Kind::Truncated);
    if (!std::isfinite(*w)) return fail(Kind::InvalidPayload);
    model.coefficients.push_back(*w);
  }
  if (offset != body.size()) return fail(Kind::TrailingBytes);
  return model;
}

}  // namespace

std::expected<LogisticRegression, ArtifactError> LogisticRegression::from_artifact(
    std::span<const std::uint8_t> bytes, const FeatureSchema& expected_schema) {
  constexpr std::size_t kChecksumBytes = 32;
  if (bytes.size() < kChecksumBytes) return fail(Kind::Truncated);
  const auto content = bytes.first(bytes.size() - kChecksumBytes);
  const Sha256Digest digest = sha256(content);
  if (!equal(digest, bytes.last(kChecksumBytes))) return fail(Kind::ChecksumMismatch);

  // Every field below is read from the bytes before the checksum.
  const Bytes in(content);
  if (!in.has(0, kArtifactMagic.size())) return fail(Kind::Truncated);
  if (!equal(in.range(0, kArtifactMagic.size()), kArtifactMagic)) return fail(Kind::InvalidMagic);
  const auto version = in.u16(8);
  if (!version) return fail(Kind::Truncated);
  if (*version != 1 && *version != 2) return fail(Kind::UnsupportedVersion, *version);

  const auto kind = in.u16(10);
  if (!kind) return fail(Kind::Truncated);
  if (*kind != kModelKindLogistic) return fail(Kind::UnsupportedKind, *kind);

  if (*version == 1) {
    constexpr std::size_t kSchema = 12, kBody = 44;
    if (!in.has(kSchema, expected_schema.size())) return fail(Kind::Truncated);
    if (!equal(in.range(kSchema, expected_schema.size()), expected_schema))
      return fail(Kind::FeatureSchemaMismatch);
    return read_body(Bytes(content.subspan(kBody)));
  }

  const auto payload_version = in.u16(12);
  if (!payload_version) return fail(Kind::Truncated);
  if (*payload_version != 1) return fail(Kind::UnsupportedPayloadVersion, *payload_version);
  const auto flags = in.u16(14);
  if (!flags) return fail(Kind::Truncated);
  if (*flags != 0) return fail(Kind::UnsupportedFlags, *flags);
  for (const std::size_t offset : {20, 24}) {
    const auto field = in.u32(offset);
    if (!field) return fail(Kind::Truncated);
    if (*field != 1) return fail(Kind::InvalidPayload);
  }
  constexpr std::size_t kSchema = 28, kPayload = 60;
  if (!in.has(kSchema, expected_schema.size())) return fail(Kind::Truncated);
  if (!equal(in.range(kSchema, expected_schema.size()), expected_schema))
    return fail(Kind::FeatureSchemaMismatch);

  // The header is complete here, so the payload length field is present.
  const std::uint64_t t = *in.u32(16);
  const std::uint64_t wanted = kPayload + t + kChecksumBytes;
  if (bytes.size() < wanted) return fail(Kind::Truncated);
  if (bytes.size() > wanted) return fail(Kind::TrailingBytes);
  // From here the payload fills the bytes from offset 60 to the checksum.
  if (t < 2) return fail(Kind::Truncated);
  if (*in.u16(60) != kModelKindLogistic) return fail(Kind::InvalidPayload);
  if (t < 4) return fail(Kind::Truncated);
  const std::uint16_t section_version = *in.u16(62);
  if (section_version != 1) return fail(Kind::UnsupportedPayloadVersion, section_version);
  if (t < 8) return fail(Kind::Truncated);
  const std::uint64_t v = *in.u32(64);
  if (v > t - 8) return fail(Kind::Truncated);
  if (v < t - 8) return fail(Kind::TrailingBytes);
  if (v < 4) return fail(Kind::Truncated);
  return read_body(Bytes(content.subspan(68, static_cast<std::size_t>(v))));
}

std::string ModelError::message() const {
  switch (kind) {
    case ModelErrorKind::FeatureCount:
      return "expected " + std::to_string(expected) + " features, got " + std::to_string(got);
    case ModelErrorKind::NonFiniteFeature:
      return "feature at row " + std::to_string(row) + ", column " + std::to_string(column) +
             " is not finite";
    case ModelErrorKind::NonFinitePrediction:
      return "prediction for row " + std::to_string(row) + " is not finite";
  }
  return "model error";
}

std::expected<float, ModelError> LogisticRegression::predict_positive_proba(
    std::span<const float, kPredictFeatures> features) const {
  if (n_features != kPredictFeatures)
    return std::unexpected(ModelError{ModelErrorKind::FeatureCount, n_features, kPredictFeatures});
  for (std::size_t j = 0; j < features.size(); ++j)
    if (!std::isfinite(features[j]))
      return std::unexpected(ModelError{ModelErrorKind::NonFiniteFeature, 0, 0, 0, j});
  float z = intercept;
  const std::size_t terms = std::min(coefficients.size(), features.size());
  for (std::size_t i = 0; i < terms; ++i) z += coefficients[i] * features[i];
  if (!std::isfinite(z)) return std::unexpected(ModelError{ModelErrorKind::NonFinitePrediction});
  if (z >= 0.0f) return 1.0f / (std::exp(-z) + 1.0f);
  const float e = std::exp(z);
  return e / (e + 1.0f);
}

}  // namespace brevanix
