#include "brevanix/artifact.hpp"

#include <charconv>

namespace brevanix {
namespace {

// Lower-case hexadecimal without prefix or padding ("1a").
std::string hex(std::uint16_t value) {
  char text[8];
  const auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
  return std::string(text, end);
}

}  // namespace

std::string ArtifactError::message() const {
  switch (kind) {
    case ArtifactErrorKind::Truncated:
      return "model artifact is truncated";
    case ArtifactErrorKind::InvalidMagic:
      return "model artifact has invalid magic";
    case ArtifactErrorKind::UnsupportedVersion:
      return "unsupported model artifact version " + std::to_string(value);
    case ArtifactErrorKind::UnsupportedPayloadVersion:
      return "unsupported model payload version " + std::to_string(value);
    case ArtifactErrorKind::UnsupportedFlags:
      return "unsupported required artifact flags " + hex(value);
    case ArtifactErrorKind::UnsupportedKind:
      return "unsupported model artifact kind " + std::to_string(value);
    case ArtifactErrorKind::ChecksumMismatch:
      return "model artifact checksum mismatch";
    case ArtifactErrorKind::FeatureSchemaMismatch:
      return "model artifact feature schema mismatch";
    case ArtifactErrorKind::InvalidPayload:
      return "model artifact payload is invalid";
    case ArtifactErrorKind::TrailingBytes:
      return "model artifact contains trailing bytes";
    case ArtifactErrorKind::TooLarge:
      return "model artifact size " + std::to_string(size) + " exceeds limit " +
             std::to_string(limit);
  }
  return "model artifact error";
}

}  // namespace brevanix
