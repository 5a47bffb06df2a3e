#include "brevanix/artifact_writer.hpp"

#include <algorithm>
#include <bit>

#include "brevanix/byte_writer.hpp"
#include "brevanix/sha256.hpp"
#include "core/error.hpp"

namespace brevanix {
namespace {

constexpr std::uint64_t kChecksumBytes = 32;
constexpr std::uint64_t kBodyFixedBytes = 32;
constexpr std::uint64_t kV1HeaderBytes = 44;
constexpr std::uint64_t kV2HeaderBytes = 60;
constexpr std::uint64_t kSectionHeaderBytes = 8;

using Writer = ByteWriter;

void write_body(Writer& w, const LogisticRegression& model) {
  w.u32(model.n_features);
  w.u32(model.fit_intercept ? 1 : 0);
  w.f32(model.inverse_regularization);
  w.u32(model.max_iter);
  w.f32(model.tol);
  w.u32(model.n_iter);
  w.f32(model.intercept);
  w.u32(static_cast<std::uint32_t>(model.coefficients.size()));
  for (const float c : model.coefficients) w.f32(c);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ArtifactError> write_artifact(
    const LogisticRegression& model, const FeatureSchema& schema, std::uint16_t version) {
  if (version != 1 && version != 2)
    return std::unexpected(
        ArtifactError::with_value(ArtifactErrorKind::UnsupportedVersion, version));
  const std::uint64_t header = version == 1 ? kV1HeaderBytes : kV2HeaderBytes + kSectionHeaderBytes;
  const std::uint64_t fixed = header + kBodyFixedBytes + kChecksumBytes;
  const std::uint64_t count = model.coefficients.size();
  if (count > kMaxFeatures)
    return std::unexpected(ArtifactError::too_large(fixed + 4 * count, fixed + 4 * kMaxFeatures));
  const std::uint64_t body = kBodyFixedBytes + 4 * count;

  Writer w;
  w.reserve(static_cast<std::size_t>(fixed + 4 * count));
  w.bytes(kArtifactMagic);
  w.u16(version);
  w.u16(kModelKindLogistic);
  if (version == 1) {
    w.bytes(schema);
  } else {
    w.u16(1);                                                       // payload version
    w.u16(0);                                                       // required flags: none
    w.u32(static_cast<std::uint32_t>(kSectionHeaderBytes + body));  // payload length
    w.u32(1);
    w.u32(1);
    w.bytes(schema);
    w.u16(kModelKindLogistic);  // section kind
    w.u16(1);                   // section version
    w.u32(static_cast<std::uint32_t>(body));
  }
  write_body(w, model);
  auto out = w.take();
  out.resize(out.size() + kChecksumBytes);
  seal_artifact(out);
  return out;
}

void seal_artifact(std::span<std::uint8_t> artifact) {
  tavren::invariant(artifact.size() >= kChecksumBytes, "artifact shorter than its checksum");
  const auto content = artifact.first(artifact.size() - kChecksumBytes);
  const Sha256Digest digest = sha256(content);
  std::copy(digest.begin(), digest.end(), artifact.begin() + content.size());
}

}  // namespace brevanix
