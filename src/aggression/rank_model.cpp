#include "aggression/rank_model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "core/error.hpp"

namespace tavren {
namespace {

using Decoded = std::expected<RankModel, std::string>;

std::unexpected<std::string> refuse(const char* text) { return std::unexpected(std::string(text)); }

// Little-endian reads moving forward through the blob. A read that does not
// lie wholly inside the blob gives nothing; the position and the sizes are
// compared in 64 bits so no hostile offset can wrap.
class Cursor {
 public:
  Cursor(std::span<const std::uint8_t> bytes, std::uint64_t position)
      : bytes_(bytes), position_(position) {}

  std::optional<std::uint8_t> u8() {
    if (!has(1)) return std::nullopt;
    return bytes_[position_++];
  }
  std::optional<std::uint16_t> u16() {
    if (!has(2)) return std::nullopt;
    const auto v = static_cast<std::uint16_t>(bytes_[position_] | bytes_[position_ + 1] << 8);
    position_ += 2;
    return v;
  }
  std::optional<float> f32() {
    if (!has(4)) return std::nullopt;
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = bits << 8 | bytes_[position_ + i];
    position_ += 4;
    return std::bit_cast<float>(bits);
  }
  bool at_end() const { return position_ == bytes_.size(); }

 private:
  bool has(std::uint64_t length) const {
    return position_ <= bytes_.size() && length <= bytes_.size() - position_;
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t position_;
};

constexpr const char* kTruncated = "truncated rank artifact";
constexpr const char* kNonFinite = "non-finite rank artifact value";

// Reads one f32 that must be finite into `out`; the failure's text otherwise.
const char* read_finite(Cursor& in, float& out) {
  const auto v = in.f32();
  if (!v) return kTruncated;
  if (!std::isfinite(*v)) return kNonFinite;
  out = *v;
  return nullptr;
}

// Reads one tree: its node count, its nodes, then the structural checks.
const char* read_tree(Cursor& in, std::vector<RankNode>& tree) {
  const auto count = in.u16();
  if (!count) return kTruncated;
  if (*count < 1 || *count > kRankMaxNodes) return "invalid rank tree size";
  tree.resize(*count);
  for (RankNode& node : tree) {
    const auto feature = in.u8();
    const auto flag = feature ? in.u8() : std::nullopt;
    if (!flag) return kTruncated;
    if (*flag > 1) return "invalid rank node flag";
    const auto left = in.u16();
    const auto right = left ? in.u16() : std::nullopt;
    if (!right) return kTruncated;
    node.feature = *feature;
    node.leaf = *flag == 1;
    node.left = *left;
    node.right = *right;
    if (const char* failure = read_finite(in, node.threshold)) return failure;
    if (const char* failure = read_finite(in, node.value)) return failure;
  }
  const std::size_t n = tree.size();
  for (std::size_t i = 0; i < n; ++i) {
    const RankNode& node = tree[i];
    if (node.leaf) {
      if (node.feature != kRankLeafFeature) return "invalid rank leaf";
    } else if (node.feature >= kRankFeatures || node.left <= i || node.left >= n ||
               node.right <= i || node.right >= n) {
      return "invalid rank branch";
    }
  }
  return nullptr;
}

}  // namespace

Decoded decode_rank_model(const RankModelSource& source) {
  if (brevanix::sha256(source.blob) != source.blob_digest)
    return refuse("rank artifact checksum mismatch");

  RankModel model;
  Cursor in(source.blob, kRankHeaderBytes);
  float delta = 0.0f;
  for (float* field : {&model.scale, &model.offset, &delta, &model.harshness_weight})
    if (const char* failure = read_finite(in, *field)) return refuse(failure);
  if (!(model.scale > 0.0f) || delta != kRankOnsetDelta || !(model.harshness_weight >= 0.0f) ||
      !(model.harshness_weight <= kRankMaxHarshnessWeight))
    return refuse("invalid rank artifact transforms");

  for (float& center : model.centers)
    if (const char* failure = read_finite(in, center)) return refuse(failure);
  for (auto& tree : model.trees)
    if (const char* failure = read_tree(in, tree)) return refuse(failure);
  if (!in.at_end()) return refuse("rank artifact trailing bytes");

  auto linear =
      brevanix::LogisticRegression::from_artifact(source.linear_artifact, source.linear_schema);
  if (!linear) return std::unexpected(linear.error().message());
  if (linear->n_features != kRankFeatures) return refuse("rank linear width mismatch");
  model.linear = std::move(*linear);
  return model;
}

float rank_tree_value(std::span<const RankNode> tree, std::span<const float, kRankFeatures> x) {
  // Children always follow their branch in a decoded tree, so at most
  // tree.size() steps reach a leaf.
  std::size_t i = 0;
  for (std::size_t steps = 0; steps < tree.size(); ++steps) {
    const RankNode& node = tree[i];
    if (node.leaf) return node.value;
    invariant(node.feature < kRankFeatures, "rank branch feature out of range");
    const std::size_t next = node.threshold >= x[node.feature] ? node.left : node.right;
    invariant(next > i && next < tree.size(), "rank branch child out of order");
    i = next;
  }
  throw InternalError("rank tree walk did not reach a leaf");
}

}  // namespace tavren
