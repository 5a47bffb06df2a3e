#include "aggression/rank_blob_writer.hpp"

#include <bit>
#include <limits>
#include <string>

#include "brevanix/byte_writer.hpp"

namespace tavren {
namespace {
using Writer = brevanix::ByteWriter;
}  // namespace

Result<std::vector<std::uint8_t>> write_rank_blob(const RankModel& model,
                                                  const brevanix::FeatureSchema& linear_schema,
                                                  float onset_delta) {
  constexpr std::size_t kMaxCount = std::numeric_limits<std::uint16_t>::max();
  for (const auto& tree : model.trees)
    if (tree.size() > kMaxCount)
      return fail(TavrenError::invalid_parameter(
          "trees", "a tree of " + std::to_string(tree.size()) + " nodes exceeds 65535"));

  Writer w;
  w.bytes(kRankBlobMagic);
  w.u32(kRankBlobVersion);
  w.u32(kRankFeatures);
  w.u32(kRankTrees);
  w.u32(AGGRESSION_MODEL_VERSION);
  w.bytes(linear_schema);
  w.f32(kRankTreeBase);
  w.f32(kRankLogisticWeight);
  w.f32(kRankTreeWeight);
  w.f32(model.scale);
  w.f32(model.offset);
  w.f32(onset_delta);
  w.f32(model.harshness_weight);
  for (const float c : model.centers) w.f32(c);
  for (const auto& tree : model.trees) {
    w.u16(static_cast<std::uint16_t>(tree.size()));
    for (const RankNode& node : tree) {
      w.u8(node.feature);
      w.u8(node.leaf ? 1 : 0);
      w.u16(node.left);
      w.u16(node.right);
      w.f32(node.threshold);
      w.f32(node.value);
    }
  }
  return w.take();
}

}  // namespace tavren
