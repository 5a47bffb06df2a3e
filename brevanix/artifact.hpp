// The self-checking binary model artifact: layout, limits and read errors.
//
// Integers and floats are little-endian; a float is an IEEE 754 binary32.
// Every artifact ends with the SHA-256 digest of all bytes before it.
//
// Format version 1 (108 + 4 * count bytes):
//   0   8   magic "BREVANIX"
//   8   2   format version (u16) = 1
//   10  2   model kind (u16), 1 = logistic regression
//   12  32  feature-schema identifier
//   44  ... logistic body (below), running up to the checksum
//   end-32  SHA-256 of every preceding byte
//
// Format version 2 (92 + t bytes):
//   0   8   magic "BREVANIX"
//   8   2   format version (u16) = 2
//   10  2   model kind (u16) = 1
//   12  2   payload version (u16) = 1
//   14  2   required flags (u16) = 0; a reader refuses any flag it does not know
//   16  4   payload length t (u32) = total length - 92
//   20  4   u32 = 1
//   24  4   u32 = 1
//   28  32  feature-schema identifier
//   60  2   section kind (u16) = 1 (logistic regression)
//   62  2   section version (u16) = 1
//   64  4   section length v (u32) = t - 8
//   68  v   logistic body
//   60+t 32 SHA-256 of every preceding byte
//
// Logistic body (32 + 4 * count bytes):
//   0   4   n_features (u32), 1 ... kMaxFeatures
//   4   4   fit_intercept (u32), 0 or 1
//   8   4   inverse_regularization (f32), finite and > 0
//   12  4   max_iter (u32), >= 1
//   16  4   tol (f32), finite and > 0
//   20  4   n_iter (u32), 1 ... max_iter
//   24  4   intercept (f32), finite
//   28  4   coefficient count (u32), equal to n_features
//   32  4*count  coefficients (f32), each finite
//
// The reader is LogisticRegression::from_artifact (logistic.hpp); the writer
// is in artifact_writer.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace brevanix {

inline constexpr std::array<std::uint8_t, 8> kArtifactMagic = {'B', 'R', 'E', 'V',
                                                               'A', 'N', 'I', 'X'};
inline constexpr std::uint16_t kModelKindLogistic = 1;
inline constexpr std::uint32_t kMaxFeatures = 1000000;

// Identifies the feature layout a model was trained on; a reader states the
// identifier it expects and refuses an artifact made for another layout.
using FeatureSchema = std::array<std::uint8_t, 32>;

enum class ArtifactErrorKind : std::uint8_t {
  Truncated,
  InvalidMagic,
  UnsupportedVersion,
  UnsupportedPayloadVersion,
  UnsupportedFlags,
  UnsupportedKind,
  ChecksumMismatch,
  FeatureSchemaMismatch,
  InvalidPayload,
  TrailingBytes,
  TooLarge,
};

// Why an artifact could not be read (or written). `value` is the offending
// u16 field of the Unsupported* kinds; `size` and `limit` belong to TooLarge.
struct ArtifactError {
  ArtifactErrorKind kind;
  std::uint16_t value = 0;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;

  static ArtifactError of(ArtifactErrorKind kind) { return {kind}; }
  static ArtifactError with_value(ArtifactErrorKind kind, std::uint16_t value) {
    return {kind, value};
  }
  static ArtifactError too_large(std::uint64_t size, std::uint64_t limit) {
    return {ArtifactErrorKind::TooLarge, 0, size, limit};
  }

  // The one-line text, e.g. "unsupported model artifact version 3".
  std::string message() const;

  bool operator==(const ArtifactError&) const = default;
};

}  // namespace brevanix
