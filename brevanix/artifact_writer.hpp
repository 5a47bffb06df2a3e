// Writes logistic-regression models as artifacts (layout in artifact.hpp).
//
// Used by the training tools and by tests that build artifacts instead of
// keeping binary files. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "brevanix/artifact.hpp"
#include "brevanix/logistic.hpp"

namespace brevanix {

// The artifact of `model` for `schema` in format `version` (1 or 2), sealed
// with its checksum. The fields are written as they stand, without the
// reader's checks (the n_features field is model.n_features, the coefficient
// count is coefficients.size()), so a caller that needs a loadable artifact
// reads the result back with from_artifact. Fails with UnsupportedVersion
// for another version, and with TooLarge (the size the artifact would have,
// the largest size the reader accepts) for more than kMaxFeatures
// coefficients.
std::expected<std::vector<std::uint8_t>, ArtifactError> write_artifact(
    const LogisticRegression& model, const FeatureSchema& schema, std::uint16_t version);

// Rewrites the last 32 bytes of `artifact` with the SHA-256 of the bytes
// before them. `artifact` must hold at least 32 bytes.
void seal_artifact(std::span<std::uint8_t> artifact);

}  // namespace brevanix
