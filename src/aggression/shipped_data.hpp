// The bytes of the shipped aggression models and the identifiers kept beside
// them, defined in a source file the build generates from models/aggression/
// (cmake/EmbedModels.cmake). Read them through shipped.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brevanix/artifact.hpp"
#include "brevanix/sha256.hpp"

namespace tavren::shipped_data {

extern const std::uint8_t kRankBlob[];
extern const std::size_t kRankBlobSize;
extern const std::uint8_t kRankLinear[];
extern const std::size_t kRankLinearSize;
extern const std::uint8_t kLegacyModel[];
extern const std::size_t kLegacyModelSize;
extern const brevanix::Sha256Digest kRankBlobSha256;
extern const brevanix::FeatureSchema kRankLinearSchema;
extern const brevanix::FeatureSchema kLegacySchema;

}  // namespace tavren::shipped_data
