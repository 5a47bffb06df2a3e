// Weighted comparison of two embeddings.
//
// embedding_distance(a, b, profile) is a weighted root-mean-square
// difference in [0, 1]: with two vectors of EMBEDDING_DIM values each
// component is weighted by the profile's table; otherwise the first
// min(len a, len b) components are compared with weight 1 each. A
// non-finite value counts as 0 at its position, and two vectors with
// nothing to compare (either empty) are at distance 1. similarity maps the
// distance linearly onto [0, 1]: 1 for identical vectors, 0 from distance
// 0.38 on. Neither fails; any lengths and values are accepted. Both compute
// in single precision.
//
// Profiles are chosen by exact (case-sensitive) name: "default" weighs the
// tempo position twice as much as any other component and balances timbre,
// rhythm, key and mood; "timbre" weighs the cepstral coefficients and the
// contrast bands most and rhythm, loudness and mood little. Each profile has
// its own version number, published beside its name.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "similarity/embedding.hpp"

namespace tavren {

enum class SimilarityProfile : std::uint8_t { Default, Timbre };

struct SimilarityProfileInfo {
  std::string_view name;
  SimilarityProfile profile;
  std::uint32_t version;
};

// The profiles by name, in the order error messages list them.
inline constexpr std::array<SimilarityProfileInfo, 2> SIMILARITY_PROFILES = {{
    {"default", SimilarityProfile::Default, 2},
    {"timbre", SimilarityProfile::Timbre, 1},
}};

// One weight per embedding component.
const std::array<float, EMBEDDING_DIM>& profile_weights(SimilarityProfile profile);

// The profile named exactly `name`, or nothing.
std::optional<SimilarityProfile> parse_profile(std::string_view name);

// The message for a name parse_profile refuses: "unknown similarity profile
// \"{name}\"; valid profiles: default, timbre", the name quoted and escaped as
// a JSON string literal would be (quote, backslash and control characters).
std::string unknown_profile_message(std::string_view name);

float embedding_distance(std::span<const float> a, std::span<const float> b,
                         SimilarityProfile profile);

// 1 - distance / 0.38, limited to [0, 1].
float similarity(std::span<const float> a, std::span<const float> b, SimilarityProfile profile);

}  // namespace tavren
