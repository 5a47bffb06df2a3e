// libFuzzer target: the rank blob decoder. Each input is tried three ways,
// each time with the digest of the bytes tried, so mutations get past the
// checksum: as a whole blob; as the blob after a fixed 68-byte header (the
// decoder reads from offset 68 on); and as patches (offset, byte) applied to
// a valid blob, which reach the tree checks that random bytes seldom do.
// Every refusal has a text; a model that decodes satisfies the decoder's
// rules, writes back to the same bytes after the header, and scores
// evidence in [0, 1] or fails with a text.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "aggression/evidence.hpp"
#include "aggression/rank_blob_writer.hpp"
#include "aggression/rank_model.hpp"
#include "aggression/score.hpp"
#include "brevanix/artifact_writer.hpp"
#include "brevanix/sha256.hpp"

namespace {

using namespace tavren;
using Bytes = std::vector<std::uint8_t>;

const brevanix::FeatureSchema kSchema = {'f', 'u', 'z', 'z', '-', 'r', 'a', 'n', 'k'};

// A small valid model: every tree splits feature t at 0.5 into two leaves.
RankModel seed_model() {
  RankModel m;
  m.linear.n_features = kRankFeatures;
  m.linear.coefficients.assign(kRankFeatures, 0.25f);
  m.linear.max_iter = 100;
  m.linear.inverse_regularization = 0.1f;
  m.linear.tol = 1e-6f;
  m.linear.n_iter = 4;
  m.centers.fill(0.5f);
  for (std::size_t t = 0; t < kRankTrees; ++t)
    m.trees[t] = {RankNode{0.5f, 0.0f, 1, 2, static_cast<std::uint8_t>(t), false},
                  RankNode{0.0f, 0.01f}, RankNode{0.0f, 0.05f}};
  m.scale = 4.0f;
  m.offset = -0.1f;
  m.harshness_weight = 0.1f;
  return m;
}

const Bytes& valid_blob() {
  static const Bytes blob = write_rank_blob(seed_model(), kSchema).value();
  return blob;
}
const Bytes& linear_artifact() {
  static const Bytes artifact = brevanix::write_artifact(seed_model().linear, kSchema, 1).value();
  return artifact;
}

void check(std::span<const std::uint8_t> blob) {
  const RankModelSource source{blob, brevanix::sha256(blob), linear_artifact(), kSchema};
  const auto model = decode_rank_model(source);
  if (!model) {
    if (model.error().empty()) std::abort();
    return;
  }
  const RankModel& m = *model;
  if (!(m.scale > 0.0f) || !std::isfinite(m.scale) || !std::isfinite(m.offset) ||
      !(m.harshness_weight >= 0.0f && m.harshness_weight <= 0.25f))
    std::abort();
  for (const auto& tree : m.trees) {
    if (tree.empty() || tree.size() > kRankMaxNodes) std::abort();
    for (std::size_t i = 0; i < tree.size(); ++i) {
      const RankNode& n = tree[i];
      if (!std::isfinite(n.threshold) || !std::isfinite(n.value)) std::abort();
      if (n.leaf ? n.feature != kRankLeafFeature
                 : n.feature >= kRankFeatures || n.left <= i || n.left >= tree.size() ||
                       n.right <= i || n.right >= tree.size())
        std::abort();
    }
  }
  const auto again = write_rank_blob(m, kSchema);
  if (!again || again->size() != blob.size() ||
      !std::equal(again->begin() + kRankHeaderBytes, again->end(), blob.begin() + kRankHeaderBytes))
    std::abort();

  // Scores of a few evidence records stay in [0, 1] or fail with a text.
  const std::expected<RankModel, std::string> loaded(m);
  for (const float level : {0.0f, 0.5f, 1.0f, 3.0f}) {
    std::array<float, kEvidenceCount> values;
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = level * static_cast<float>(i % 4 + 1);
    values[33] = 0.5f;
    const auto a = score_evidence(evidence_from_values(values), loaded);
    if (!a) {
      if (a.error().text().empty()) std::abort();
      continue;
    }
    if (!a->score || !(*a->score >= 0.0f && *a->score <= 1.0f)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check(input);

  Bytes headed(valid_blob().begin(), valid_blob().begin() + kRankHeaderBytes);
  headed.insert(headed.end(), input.begin(), input.end());
  check(headed);

  // Patches of three bytes: a little-endian u16 offset into the valid blob
  // (taken modulo its length) and the byte to write there. A leftover byte
  // cuts the blob to that many bytes from its end.
  Bytes patched = valid_blob();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3)
    patched[(data[i] | data[i + 1] << 8) % patched.size()] = data[i + 2];
  if (i < size) patched.resize(patched.size() - std::min<std::size_t>(data[i], patched.size()));
  check(patched);
  return 0;
}
