// The aggression rank model and its binary blob (magic "TVRAGGR2").
//
// A rank model is a logistic stage over 39 centred features (a brevanix
// LogisticRegression with 39 coefficients, stored as its own model
// artifact) and an ensemble of 16 small regression trees; score.hpp blends
// them. The blob holds everything but the logistic stage.
//
// Blob layout (little-endian, packed):
//   0    8   magic "TVRAGGR2"
//   8    4   format version (u32) = 2
//   12   4   feature count (u32) = 39
//   16   4   tree count (u32) = 16
//   20   4   model version (u32) = AGGRESSION_MODEL_VERSION
//   24   32  feature-schema identifier of the logistic artifact
//   56   4   tree base (f32) = 0
//   60   4   logistic blend weight (f32) = 0.2
//   64   4   tree blend weight (f32) = 0.8
//   68   4   scale a (f32), > 0
//   72   4   offset b (f32)
//   76   4   onset delta (f32), exactly 0.07
//   80   4   harshness weight d (f32), in [0, 0.25]
//   84   156 centers (39 f32)
//   240  ... 16 trees, each a u16 node count n (1 ... 32) then n node records
//            of 14 bytes: u8 feature, u8 leaf flag (0 or 1), u16 left,
//            u16 right, f32 threshold, f32 value
// and nothing after the last tree. The decoder reads from offset 68 on: the
// header is pinned by the blob's SHA-256, which the module keeps beside it,
// and the scorer uses its own constants for the base and blend weights.
//
// Thread-safety: decoding is a pure function of its inputs; a decoded model
// is an immutable value shared by any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "brevanix/artifact.hpp"
#include "brevanix/logistic.hpp"
#include "brevanix/sha256.hpp"

namespace tavren {

inline constexpr std::uint32_t AGGRESSION_MODEL_VERSION = 3;

inline constexpr std::array<std::uint8_t, 8> kRankBlobMagic = {'T', 'V', 'R', 'A',
                                                               'G', 'G', 'R', '2'};
inline constexpr std::uint32_t kRankBlobVersion = 2;
inline constexpr std::size_t kRankFeatures = 39;
inline constexpr std::size_t kRankTrees = 16;
inline constexpr std::size_t kRankMaxNodes = 32;
inline constexpr std::size_t kRankHeaderBytes = 68;  // bytes before the scale
inline constexpr std::size_t kRankNodeBytes = 14;
// The feature index of every leaf.
inline constexpr std::uint8_t kRankLeafFeature = 255;

inline constexpr float kRankTreeBase = 0.0f;
inline constexpr float kRankLogisticWeight = 0.2f;
inline constexpr float kRankTreeWeight = 0.8f;
// The onset-picking delta the evidence was computed with; a blob trained on
// evidence of another delta is refused.
inline constexpr float kRankOnsetDelta = 0.07f;
inline constexpr float kRankMaxHarshnessWeight = 0.25f;

// One tree node. A branch sends a feature vector x to `left` when
// threshold >= x[feature] and to `right` otherwise; a leaf (feature 255)
// contributes `value`. In a decoded tree every branch's children have larger
// indices than the branch, so a walk from node 0 ends at a leaf within the
// tree's node count.
struct RankNode {
  float threshold = 0.0f;
  float value = 0.0f;
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  std::uint8_t feature = kRankLeafFeature;
  bool leaf = true;

  bool operator==(const RankNode&) const = default;
};

struct RankModel {
  brevanix::LogisticRegression linear;  // 39 coefficients w and intercept
  std::array<float, kRankFeatures> centers{};
  std::array<std::vector<RankNode>, kRankTrees> trees;
  float scale = 1.0f;             // a, > 0
  float offset = 0.0f;            // b
  float harshness_weight = 0.0f;  // d, in [0, 0.25]
};

// What a rank model is decoded from: the blob with the SHA-256 digest the
// module keeps for it, and the logistic stage's artifact with the
// feature-schema identifier the module expects of it.
struct RankModelSource {
  std::span<const std::uint8_t> blob;
  brevanix::Sha256Digest blob_digest{};
  std::span<const std::uint8_t> linear_artifact;
  brevanix::FeatureSchema linear_schema{};
};

// Decodes and checks a rank model, returning the first failure's text:
//  1. the blob's SHA-256 differs from blob_digest: "rank artifact checksum
//     mismatch";
//  2. the scale, offset, onset delta and harshness weight from offset 68
//     (any read past the end: "truncated rank artifact"; any f32 of the blob
//     not finite: "non-finite rank artifact value"); unless a > 0, the delta
//     is exactly 0.07 and 0 <= d <= 0.25: "invalid rank artifact transforms";
//  3. the 39 centers;
//  4. each of the 16 trees: a node count outside 1 ... 32 is "invalid rank
//     tree size", a leaf flag other than 0 or 1 "invalid rank node flag"
//     (checked as it is read); once the tree is read, node i as a branch
//     needs feature < 39 and i < left < n and i < right < n ("invalid rank
//     branch"), as a leaf feature 255 ("invalid rank leaf");
//  5. bytes after the last tree: "rank artifact trailing bytes";
//  6. the logistic artifact through LogisticRegression::from_artifact (its
//     error's text), whose feature count must be 39 ("rank linear width
//     mismatch").
// Reads are bounded by the blob: offsets are compared in 64 bits and no
// count sizes an allocation before it has been checked.
std::expected<RankModel, std::string> decode_rank_model(const RankModelSource& source);

// The value of the leaf reached from node 0 of `tree` for features `x`.
// `tree` must be a decoded tree (see RankNode); a broken one is an internal
// error.
float rank_tree_value(std::span<const RankNode> tree, std::span<const float, kRankFeatures> x);

}  // namespace tavren
