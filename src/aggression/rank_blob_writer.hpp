// Writes rank models as "TVRAGGR2" blobs (layout in rank_model.hpp).
//
// Used by the tests, which build blobs instead of keeping binary files, and
// by the training tools. The logistic stage is not part of the blob: write
// it with brevanix::write_artifact. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "aggression/rank_model.hpp"
#include "brevanix/artifact.hpp"
#include "core/error.hpp"

namespace tavren {

// The blob of `model` whose header names `linear_schema`. Every field is
// written as it stands, without the decoder's checks (a node's leaf flag is
// 0 or 1, its feature whatever the node holds; the node count is the tree's
// length), so a caller that needs a loadable blob decodes the result. The
// header's feature count, tree count, model version, tree base and blend
// weights are the constants of rank_model.hpp, and the onset delta is
// `onset_delta`. Fails with InvalidParameter ("trees") for a tree of more
// than 65535 nodes, whose count the u16 field cannot hold.
Result<std::vector<std::uint8_t>> write_rank_blob(const RankModel& model,
                                                  const brevanix::FeatureSchema& linear_schema,
                                                  float onset_delta = kRankOnsetDelta);

}  // namespace tavren
