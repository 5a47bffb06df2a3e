// The aggression rank model: blobs built by the writer decode to the same
// model, every decoding check fires with its text and in its order, trees
// send a feature equal to the threshold left, and scoring matches the
// features, blend and component scores computed again here in double
// precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "aggression/evidence.hpp"
#include "aggression/rank_blob_writer.hpp"
#include "aggression/rank_model.hpp"
#include "aggression/score.hpp"
#include "brevanix/artifact_writer.hpp"
#include "brevanix/sha256.hpp"

namespace tavren {
namespace {

using brevanix::FeatureSchema;
using brevanix::LogisticRegression;
using Bytes = std::vector<std::uint8_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Offsets in the blob.
constexpr std::size_t kScaleAt = 68, kOffsetAt = 72, kDeltaAt = 76, kWeightAt = 80;
constexpr std::size_t kCentersAt = 84, kTreesAt = 240;

FeatureSchema schema_named(const char* name) {
  FeatureSchema s{};
  std::memcpy(s.data(), name, std::min(std::strlen(name), s.size()));
  return s;
}
const FeatureSchema kSchema = schema_named("test-rank-features-a");

LogisticRegression make_linear(std::uint32_t n) {
  LogisticRegression m;
  for (std::uint32_t i = 0; i < n; ++i)
    m.coefficients.push_back(static_cast<float>(static_cast<int>(i * 5 % 11) - 5) * 0.1f);
  m.max_iter = 100;
  m.inverse_regularization = 0.1f;
  m.tol = 1e-6f;
  m.fit_intercept = true;
  m.n_features = n;
  m.n_iter = 4;
  m.intercept = 0.3f;
  return m;
}

RankNode leaf(float value) { return RankNode{0.0f, value, 0, 0, kRankLeafFeature, true}; }
RankNode branch(std::uint8_t feature, float threshold, std::uint16_t left, std::uint16_t right) {
  return RankNode{threshold, 0.0f, left, right, feature, false};
}

// Tree t: node 0 splits feature 3t mod 39 at 0.5 (left: leaf 1); node 2
// splits feature 7t + 5 mod 39 at 0.25 (leaves 3 and 4).
std::vector<RankNode> make_tree(std::size_t t) {
  const float f = static_cast<float>(t);
  return {branch(static_cast<std::uint8_t>(3 * t % 39), 0.5f, 1, 2),
          leaf(0.01f * static_cast<float>(t % 5 + 1)),
          branch(static_cast<std::uint8_t>((7 * t + 5) % 39), 0.25f, 3, 4),
          leaf(0.02f + 0.001f * f), leaf(0.05f - 0.002f * f)};
}

RankModel make_model() {
  RankModel m;
  m.linear = make_linear(39);
  for (std::size_t i = 0; i < kRankFeatures; ++i)
    m.centers[i] = 0.5f + 0.01f * static_cast<float>(static_cast<int>(i % 7) - 3);
  for (std::size_t t = 0; t < kRankTrees; ++t) m.trees[t] = make_tree(t);
  m.scale = 4.0f;
  m.offset = -0.12f;
  m.harshness_weight = 0.1f;
  return m;
}

std::uint32_t get_u32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Offset of node `node` of tree `tree` in a blob of make_model()'s shape
// (every tree 5 nodes unless changed before it).
std::size_t node_at(std::size_t tree, std::size_t node) {
  return kTreesAt + tree * (2 + 5 * kRankNodeBytes) + 2 + node * kRankNodeBytes;
}

// Everything decode_rank_model reads, built from parts a case may change.
struct Inputs {
  RankModel model = make_model();
  float onset_delta = kRankOnsetDelta;
  FeatureSchema artifact_schema = kSchema;  // written into the logistic artifact
  std::function<void(Bytes&)> patch_blob;   // applied before the digest is taken
  bool stale_digest = false;                // digest of the unpatched blob
  std::function<void(Bytes&)> patch_artifact;
};

std::expected<RankModel, std::string> decode(const Inputs& in) {
  auto blob = write_rank_blob(in.model, kSchema, in.onset_delta);
  EXPECT_TRUE(blob) << blob.error().message();
  Bytes b = blob ? *blob : Bytes{};
  const auto original_digest = brevanix::sha256(b);
  if (in.patch_blob) in.patch_blob(b);
  auto artifact = brevanix::write_artifact(in.model.linear, in.artifact_schema, 1);
  EXPECT_TRUE(artifact);
  Bytes a = artifact ? *artifact : Bytes{};
  if (in.patch_artifact) in.patch_artifact(a);
  const RankModelSource source{b, in.stale_digest ? original_digest : brevanix::sha256(b), a,
                               kSchema};
  return decode_rank_model(source);
}

std::string verdict(const Inputs& in) {
  const auto m = decode(in);
  return m ? "ok" : m.error();
}

TEST(RankBlob, WriterLayout) {
  const RankModel model = make_model();
  const auto blob = write_rank_blob(model, kSchema);
  ASSERT_TRUE(blob);
  const Bytes& b = *blob;
  ASSERT_EQ(b.size(), kTreesAt + kRankTrees * (2 + 5 * kRankNodeBytes));
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "TVRAGGR2");
  EXPECT_EQ(get_u32(b, 8), 2u);
  EXPECT_EQ(get_u32(b, 12), 39u);
  EXPECT_EQ(get_u32(b, 16), 16u);
  EXPECT_EQ(get_u32(b, 20), 3u);
  EXPECT_TRUE(std::equal(kSchema.begin(), kSchema.end(), b.begin() + 24));
  EXPECT_EQ(std::bit_cast<float>(get_u32(b, 56)), 0.0f);
  EXPECT_EQ(std::bit_cast<float>(get_u32(b, 60)), 0.2f);
  EXPECT_EQ(std::bit_cast<float>(get_u32(b, 64)), 0.8f);
  EXPECT_EQ(std::bit_cast<float>(get_u32(b, kScaleAt)), 4.0f);
  EXPECT_EQ(std::bit_cast<float>(get_u32(b, kOffsetAt)), -0.12f);
  EXPECT_EQ(std::bit_cast<float>(get_u32(b, kDeltaAt)), 0.07f);
  EXPECT_EQ(std::bit_cast<float>(get_u32(b, kWeightAt)), 0.1f);
  EXPECT_EQ(std::bit_cast<float>(get_u32(b, kCentersAt + 4 * 38)), model.centers[38]);
  // Tree 1: node count 5, then node 0 = feature 3, flag 0, left 1, right 2,
  // threshold 0.5.
  const std::size_t t1 = kTreesAt + 2 + 5 * kRankNodeBytes;
  EXPECT_EQ(b[t1] | b[t1 + 1] << 8, 5);
  const std::size_t n0 = t1 + 2;
  EXPECT_EQ(b[n0], 3);
  EXPECT_EQ(b[n0 + 1], 0);
  EXPECT_EQ(b[n0 + 2] | b[n0 + 3] << 8, 1);
  EXPECT_EQ(b[n0 + 4] | b[n0 + 5] << 8, 2);
  EXPECT_EQ(std::bit_cast<float>(get_u32(b, n0 + 6)), 0.5f);
  EXPECT_EQ(b[n0 + kRankNodeBytes], 255);  // node 1 is a leaf
  EXPECT_EQ(b[n0 + kRankNodeBytes + 1], 1);
}

TEST(RankBlob, WriterRefusesTreesItCannotCount) {
  RankModel model = make_model();
  model.trees[3].assign(65536, leaf(0.0f));
  const auto blob = write_rank_blob(model, kSchema);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().kind(), ErrorKind::InvalidParameter);
  EXPECT_STREQ(blob.error().param(), "trees");
}

TEST(RankBlob, RoundTrips) {
  const RankModel model = make_model();
  const auto back = decode(Inputs{});
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->scale, model.scale);
  EXPECT_EQ(back->offset, model.offset);
  EXPECT_EQ(back->harshness_weight, model.harshness_weight);
  EXPECT_EQ(back->centers, model.centers);
  EXPECT_EQ(back->trees, model.trees);
  EXPECT_EQ(back->linear.coefficients, model.linear.coefficients);
  EXPECT_EQ(back->linear.intercept, model.linear.intercept);
  EXPECT_EQ(back->linear.n_features, 39u);
  // What decodes writes back to the same bytes.
  EXPECT_EQ(write_rank_blob(*back, kSchema).value(), write_rank_blob(model, kSchema).value());
}

TEST(RankBlob, AcceptsTheLimits) {
  // Node counts 1 and 32, a branch whose children are both the last node,
  // the smallest positive scale and the ends of the harshness weight range.
  Inputs in;
  in.model.trees[0] = {leaf(0.5f)};
  std::vector<RankNode> chain;
  for (std::uint16_t i = 0; i < 31; ++i) chain.push_back(branch(i, 0.5f, i + 1, 31));
  chain.push_back(leaf(0.25f));
  in.model.trees[15] = chain;
  in.model.trees[7] = {branch(38, 0.0f, 1, 1), leaf(1.0f)};
  in.model.scale = std::numeric_limits<float>::denorm_min();
  for (const float d : {0.0f, 0.25f}) {
    in.model.harshness_weight = d;
    EXPECT_EQ(verdict(in), "ok") << d;
  }
}

struct DecodeCase {
  const char* name;
  std::function<void(Inputs&)> change;
  const char* text;
};

Inputs changed(const std::function<void(Inputs&)>& change) {
  Inputs in;
  change(in);
  return in;
}

std::function<void(Bytes&)> truncate_to(std::size_t size) {
  return [size](Bytes& b) { b.resize(size); };
}
std::function<void(Bytes&)> set_byte(std::size_t at, std::uint8_t v) {
  return [at, v](Bytes& b) { b[at] = v; };
}

TEST(RankBlob, EveryCheckHasItsText) {
  constexpr const char* kTruncated = "truncated rank artifact";
  constexpr const char* kNonFinite = "non-finite rank artifact value";
  constexpr const char* kTransforms = "invalid rank artifact transforms";
  constexpr const char* kSize = "invalid rank tree size";
  constexpr const char* kFlag = "invalid rank node flag";
  constexpr const char* kBranch = "invalid rank branch";
  constexpr const char* kLeaf = "invalid rank leaf";
  const float above_delta = std::nextafter(kRankOnsetDelta, 1.0f);
  const float above_quarter = std::nextafter(0.25f, 1.0f);
  const std::size_t full = node_at(16, 0) - 2;

  const DecodeCase cases[] = {
      // 1. The checksum comes first: even the header's bytes count.
      {"header byte changed",
       [](Inputs& in) {
         in.patch_blob = set_byte(0, 'X');
         in.stale_digest = true;
       },
       "rank artifact checksum mismatch"},
      {"last byte changed",
       [full](Inputs& in) {
         in.patch_blob = set_byte(full - 1, 7);
         in.stale_digest = true;
       },
       "rank artifact checksum mismatch"},
      // Truncation at every kind of field.
      {"empty blob", [](Inputs& in) { in.patch_blob = truncate_to(0); }, kTruncated},
      {"header only", [](Inputs& in) { in.patch_blob = truncate_to(kScaleAt); }, kTruncated},
      {"inside the scale", [](Inputs& in) { in.patch_blob = truncate_to(kScaleAt + 3); },
       kTruncated},
      {"inside the centers", [](Inputs& in) { in.patch_blob = truncate_to(kCentersAt + 77); },
       kTruncated},
      {"before the first tree", [](Inputs& in) { in.patch_blob = truncate_to(kTreesAt); },
       kTruncated},
      {"inside a node count", [](Inputs& in) { in.patch_blob = truncate_to(kTreesAt + 1); },
       kTruncated},
      {"after a node's feature", [](Inputs& in) { in.patch_blob = truncate_to(node_at(0, 0) + 1); },
       kTruncated},
      {"inside a node's children",
       [](Inputs& in) { in.patch_blob = truncate_to(node_at(0, 0) + 5); }, kTruncated},
      {"inside a node's value", [](Inputs& in) { in.patch_blob = truncate_to(node_at(3, 1) + 12); },
       kTruncated},
      {"one byte short", [full](Inputs& in) { in.patch_blob = truncate_to(full - 1); }, kTruncated},
      // 2. Every f32 must be finite.
      {"NaN scale", [](Inputs& in) { in.model.scale = kNaN; }, kNonFinite},
      {"infinite offset", [](Inputs& in) { in.model.offset = -kInf; }, kNonFinite},
      {"NaN onset delta", [](Inputs& in) { in.onset_delta = kNaN; }, kNonFinite},
      {"infinite harshness weight", [](Inputs& in) { in.model.harshness_weight = kInf; },
       kNonFinite},
      {"NaN center", [](Inputs& in) { in.model.centers[38] = kNaN; }, kNonFinite},
      {"infinite threshold", [](Inputs& in) { in.model.trees[2][0].threshold = kInf; }, kNonFinite},
      {"NaN leaf value", [](Inputs& in) { in.model.trees[15][4].value = kNaN; }, kNonFinite},
      // ... then the transforms.
      {"zero scale", [](Inputs& in) { in.model.scale = 0.0f; }, kTransforms},
      {"negative scale", [](Inputs& in) { in.model.scale = -1.0f; }, kTransforms},
      {"onset delta off by one ulp", [=](Inputs& in) { in.onset_delta = above_delta; },
       kTransforms},
      {"negative harshness weight", [](Inputs& in) { in.model.harshness_weight = -0.0001f; },
       kTransforms},
      {"harshness weight above 0.25",
       [=](Inputs& in) { in.model.harshness_weight = above_quarter; }, kTransforms},
      // 4. Trees.
      {"empty tree", [](Inputs& in) { in.model.trees[5].clear(); }, kSize},
      {"33 nodes", [](Inputs& in) { in.model.trees[0].resize(33, leaf(0.0f)); }, kSize},
      {"leaf flag 2", [](Inputs& in) { in.patch_blob = set_byte(node_at(0, 1) + 1, 2); }, kFlag},
      {"branch flag 255", [](Inputs& in) { in.patch_blob = set_byte(node_at(9, 0) + 1, 255); },
       kFlag},
      // The flag is checked as it is read, before the node's later fields.
      {"flag 2 then the end",
       [](Inputs& in) {
         in.patch_blob = [](Bytes& b) {
           b[node_at(0, 0) + 1] = 2;
           b.resize(node_at(0, 0) + 2);
         };
       },
       kFlag},
      {"branch on feature 39", [](Inputs& in) { in.model.trees[4][2].feature = 39; }, kBranch},
      {"branch on the leaf feature", [](Inputs& in) { in.model.trees[4][0].feature = 255; },
       kBranch},
      {"left child is itself", [](Inputs& in) { in.model.trees[1][2].left = 2; }, kBranch},
      {"left child before it", [](Inputs& in) { in.model.trees[1][2].left = 1; }, kBranch},
      {"left child past the end", [](Inputs& in) { in.model.trees[1][2].left = 5; }, kBranch},
      {"right child is itself", [](Inputs& in) { in.model.trees[1][0].right = 0; }, kBranch},
      {"right child past the end", [](Inputs& in) { in.model.trees[1][0].right = 65535; }, kBranch},
      {"leaf with feature 0", [](Inputs& in) { in.model.trees[6][4].feature = 0; }, kLeaf},
      {"leaf with feature 254", [](Inputs& in) { in.model.trees[6][1].feature = 254; }, kLeaf},
      // 5. Nothing after the last tree.
      {"one trailing byte", [](Inputs& in) { in.patch_blob = [](Bytes& b) { b.push_back(0); }; },
       "rank artifact trailing bytes"},
      // 6. The logistic stage.
      {"logistic artifact corrupt",
       [](Inputs& in) { in.patch_artifact = [](Bytes& a) { a[50] ^= 1; }; },
       "model artifact checksum mismatch"},
      {"logistic artifact of another schema",
       [](Inputs& in) { in.artifact_schema = schema_named("test-rank-features-b"); },
       "model artifact feature schema mismatch"},
      {"logistic artifact missing", [](Inputs& in) { in.patch_artifact = truncate_to(0); },
       "model artifact is truncated"},
      {"38 logistic features", [](Inputs& in) { in.model.linear = make_linear(38); },
       "rank linear width mismatch"},
      {"48 logistic features", [](Inputs& in) { in.model.linear = make_linear(48); },
       "rank linear width mismatch"},
      // Order: the first failure wins.
      {"bad transforms and trailing bytes",
       [](Inputs& in) {
         in.model.scale = 0.0f;
         in.patch_blob = [](Bytes& b) { b.push_back(0); };
       },
       kTransforms},
      {"non-finite before bad transforms",
       [](Inputs& in) {
         in.model.scale = 0.0f;
         in.model.harshness_weight = kNaN;
       },
       kNonFinite},
      {"bad branch before a bad tree size later",
       [](Inputs& in) {
         in.model.trees[0][0].left = 0;
         in.model.trees[1].clear();
       },
       kBranch},
      {"bad leaf and bad branch: checked by index",
       [](Inputs& in) {
         in.model.trees[0][1].feature = 0;
         in.model.trees[0][2].right = 9;
       },
       kLeaf},
      {"blob before logistic artifact",
       [](Inputs& in) {
         in.model.trees[0][0].feature = 200;
         in.model.linear = make_linear(38);
       },
       kBranch},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(changed(c.change)), c.text) << c.name;
}

// ---- trees ----

std::array<float, kRankFeatures> features_with(std::size_t j, float v) {
  std::array<float, kRankFeatures> x{};
  x[j] = v;
  return x;
}

TEST(RankTree, EqualToTheThresholdGoesLeft) {
  const std::vector<RankNode> tree = {branch(5, 0.5f, 1, 2), leaf(1.0f), leaf(2.0f)};
  EXPECT_EQ(rank_tree_value(tree, features_with(5, 0.5f)), 1.0f);
  EXPECT_EQ(rank_tree_value(tree, features_with(5, std::nextafter(0.5f, 0.0f))), 1.0f);
  EXPECT_EQ(rank_tree_value(tree, features_with(5, std::nextafter(0.5f, 1.0f))), 2.0f);
  EXPECT_EQ(rank_tree_value(tree, features_with(4, 0.9f)), 1.0f);  // x[5] = 0
}

TEST(RankTree, WalksToTheLeafOfEachPath) {
  // A depth-3 tree: x[0] <= 0.5 ? (x[1] <= 0.25 ? 10 : 11) : (x[2] <= 0.75 ? 12 : 13).
  const std::vector<RankNode> tree = {branch(0, 0.5f, 1, 4),
                                      branch(1, 0.25f, 2, 3),
                                      leaf(10.0f),
                                      leaf(11.0f),
                                      branch(2, 0.75f, 5, 6),
                                      leaf(12.0f),
                                      leaf(13.0f)};
  const struct {
    float x0, x1, x2, value;
  } cases[] = {{0.5f, 0.25f, 0.0f, 10.0f},
               {0.1f, 0.3f, 1.0f, 11.0f},
               {0.6f, 0.0f, 0.75f, 12.0f},
               {1.0f, 0.0f, 0.8f, 13.0f}};
  for (const auto& c : cases) {
    std::array<float, kRankFeatures> x{};
    x[0] = c.x0;
    x[1] = c.x1;
    x[2] = c.x2;
    EXPECT_EQ(rank_tree_value(tree, x), c.value) << c.x0 << " " << c.x1 << " " << c.x2;
  }
  // A single leaf is its own value.
  EXPECT_EQ(
      rank_tree_value(std::vector<RankNode>{leaf(0.125f)}, std::array<float, kRankFeatures>{}),
      0.125f);
}

// ---- evidence ----

TEST(AggressionEvidence, ValuesInContractOrder) {
  AggressionEvidence e;
  e.crest_db_median = 0;
  e.crest_db_p90 = 1;
  e.dissonance_median = 2;
  e.dissonance_p90 = 3;
  e.timbre_c0_mean = 4;
  e.timbre_c2_mean = 5;
  e.contrast_mean = {6, 7, 8, 9, 10};
  e.centroid_mean = 11;
  e.bandwidth_mean = 12;
  e.bpm = 13;
  e.onset_density = 14;
  e.danceability = 15;
  e.grid_regularity = 16;
  e.rms_range_db = 17;
  e.energy = 18;
  e.hf_ratio_median = 19;
  e.hf_ratio_p90 = 20;
  e.hf_flatness_median = 21;
  e.hf_flux_p90 = 22;
  e.strong_onset_rate = 23;
  e.strong_onset_interval_cv = 24;
  e.onset_median = 25;
  e.onset_p90 = 26;
  e.rms_spread_ratio = 27;
  e.peak_concentration_median = 28;
  e.window_force_top2 = 29;
  e.window_harsh_top2 = 30;
  e.window_hot_fraction = 31;
  e.window_product_top2 = 32;
  e.confidence = 33;
  const auto values = evidence_values(e);
  for (std::size_t i = 0; i < kEvidenceCount; ++i) EXPECT_EQ(values[i], static_cast<float>(i));
  EXPECT_EQ(evidence_from_values(values), e);
}

// ---- scoring, against the formulas written again in double precision ----

using EvidenceValues = std::array<float, kEvidenceCount>;

double c01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

double tempo_position_ref(double bpm) {
  if (!(bpm > 0.0) || !std::isfinite(bpm)) return 0.0;
  while (bpm < 60.0) bpm *= 2.0;
  while (bpm >= 180.0) bpm /= 2.0;
  return std::log2(bpm / 60.0) / std::log2(3.0);
}

struct Reference {
  std::array<double, kRankFeatures> x{};
  double confidence = 0.0;
  double forcefulness = 0.0, harshness = 0.0, tension = 0.0, rhythm = 0.0;
};

Reference reference(const EvidenceValues& ev) {
  std::array<double, kEvidenceCount> e{};
  std::copy(ev.begin(), ev.end(), e.begin());
  Reference r;
  auto& x = r.x;
  x[0] = c01(e[0] / 20);
  x[1] = c01(e[1] / 20);
  x[2] = c01(e[2] / 0.15);
  x[3] = c01(e[3] / 0.15);
  x[4] = 0.5 + 0.5 * std::tanh((e[4] + 180) / 120);
  x[5] = 0.5 + 0.5 * std::tanh(e[5] / 30);
  for (int j = 6; j <= 10; ++j) x[j] = c01(e[j] / 5);
  x[11] = c01((e[11] - 500) / 4500);
  x[12] = c01((e[12] - 500) / 3500);
  x[13] = tempo_position_ref(e[13]);
  x[14] = c01(e[14] / 12);
  x[15] = c01(e[15]);
  x[16] = c01(e[16]);
  x[17] = c01(e[17] / 30);
  x[18] = c01(e[18]);
  x[19] = c01(e[19] / 0.35);
  x[20] = c01(e[20] / 0.35);
  x[21] = c01(e[21]);
  x[22] = c01(std::log(1 + std::max(e[22], 0.0)) / std::log(11.0));
  x[29] = c01(e[23] / 15);
  x[30] = c01(0.5 * e[24]);
  x[31] = c01(0.5 * e[25]);
  x[32] = c01(0.25 * e[26]);
  x[33] = c01(std::log10(std::max(e[27], 1.0)));
  for (int j = 34; j <= 38; ++j) x[j] = c01(e[j - 6]);
  const double k = (x[31] + x[29] + (1 - x[0])) / 3;
  const double n = (x[19] + x[21] + (1 - x[34])) / 3;
  x[23] = k;
  x[24] = k * n;
  x[25] = x[3] * k;
  x[26] = n;
  x[27] = (1 - n) * x[16] * x[15];
  x[28] = x[3];
  r.confidence = c01(e[33]);
  r.forcefulness = k;
  r.harshness = n;
  r.tension = x[3];
  r.rhythm = (x[16] + x[14] + x[15]) / 3;
  return r;
}

double tree_ref(const std::vector<RankNode>& tree, const std::array<double, kRankFeatures>& x) {
  std::size_t i = 0;
  while (!tree[i].leaf) {
    const double v = x[tree[i].feature], t = tree[i].threshold;
    // A feature this close to a threshold could fall either way between
    // single and double precision: the fixture must avoid it.
    if (v != t && std::abs(v - t) < 1e-5) ADD_FAILURE() << "fixture feature too near a threshold";
    i = t >= v ? tree[i].left : tree[i].right;
  }
  return tree[i].value;
}

double score_ref(const RankModel& m, const Reference& r) {
  double u = m.linear.intercept;
  for (std::size_t i = 0; i < kRankFeatures; ++i)
    u += (r.x[i] - m.centers[i]) * m.linear.coefficients[i];
  const double v = m.offset + static_cast<double>(m.scale) * u;
  const double p = 1 / (1 + std::exp(-v));
  double t = 0;
  for (const auto& tree : m.trees) t += tree_ref(tree, r.x);
  return c01(0.2 * p + 0.8 * c01(t) + m.harshness_weight * (r.harshness - 0.5));
}

// A moderate track, a harsh one (its bpm 45 folds to 90), and one at the
// limits (crest beyond 20 dB, negative flux, several features exactly 0.5).
const EvidenceValues kModerate = {12,    16,    0.05f, 0.09f, -250, 10,    2.1f,  1.8f, 2.5f,
                                  3.0f,  2.2f,  1800,  1900,  128,  3.5f,  0.6f,  0.7f, 14,
                                  0.55f, 0.04f, 0.09f, 0.2f,  0.8f, 2.2f,  0.45f, 0.3f, 1.6f,
                                  4.5f,  0.3f,  0.45f, 0.3f,  0.2f, 0.12f, 0.8f};
const EvidenceValues kHarsh = {6,     9,     0.12f, 0.2f,  -60,   -35,   4,     4.5f, 5.5f,
                               6,     3.8f,  3900,  3300,  45,    9,     0.35f, 0.4f, 8,
                               0.85f, 0.2f,  0.4f,  0.55f, 20,    7,     1.3f,  0.9f, 3.1f,
                               25,    0.08f, 0.8f,  0.7f,  0.75f, 0.55f, 0.95f};
const EvidenceValues kLimits = {25,   30,  0, 0,    -180, 0,  0,    -1, 5,    7,    2.5f, 400,
                                5000, 200, 0, 0.5f, 1,    45, 0.1f, 0,  0.5f, 1.2f, -3,   0,
                                0,    0,   0, 0.5f, 1,    0,  0,    0,  0,    0.3f};

struct NamedEvidence {
  const char* name;
  EvidenceValues values;
};

void PrintTo(const NamedEvidence& e, std::ostream* os) { *os << e.name; }

class Scoring : public ::testing::TestWithParam<NamedEvidence> {};

TEST_P(Scoring, MatchesTheFormulas) {
  const auto model = decode(Inputs{});
  ASSERT_TRUE(model) << model.error();
  const EvidenceValues ev = GetParam().values;
  const Reference r = reference(ev);

  const auto features = rank_features(evidence_from_values(ev));
  ASSERT_TRUE(features) << features.error().message();
  for (std::size_t i = 0; i < kRankFeatures; ++i) EXPECT_NEAR(features->x[i], r.x[i], 1e-6) << i;

  const auto a = score_evidence(evidence_from_values(ev), model);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_NEAR(a->confidence, r.confidence, 1e-7);
  EXPECT_NEAR(a->forcefulness, r.forcefulness, 1e-6);
  EXPECT_NEAR(a->harshness, r.harshness, 1e-6);
  EXPECT_NEAR(a->tension, r.tension, 1e-6);
  EXPECT_NEAR(a->rhythm, r.rhythm, 1e-6);
  ASSERT_TRUE(a->score.has_value());
  EXPECT_NEAR(*a->score, score_ref(*model, r), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Evidence, Scoring,
                         ::testing::Values(NamedEvidence{"moderate", kModerate},
                                           NamedEvidence{"harsh", kHarsh},
                                           NamedEvidence{"limits", kLimits}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Scoring, CrestAtOrAbove20DbAddsNothingToForcefulness) {
  for (const float crest : {20.0f, 35.0f}) {
    EvidenceValues ev = kModerate;
    ev[0] = crest;
    const auto a = score_evidence(evidence_from_values(ev), std::unexpected(std::string("unused")));
    ASSERT_FALSE(a) << "the model is needed at confidence 0.8";
    const auto f = rank_features(evidence_from_values(ev));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->x[0], 1.0f);
    // K = (x31 + x29 + 0) / 3 with x31 = 0.5 * 0.3 and x29 = 2.2 / 15.
    EXPECT_NEAR(f->x[23], (0.15 + 2.2 / 15) / 3, 1e-6);
  }
}

TEST(Scoring, LowConfidenceGivesComponentsWithoutScore) {
  EvidenceValues ev = kHarsh;
  ev[33] = 0.05f;
  const Reference r = reference(ev);
  // The model is not consulted below 0.1: a broken one is no error.
  for (const auto& model : {decode(Inputs{}), std::expected<RankModel, std::string>(
                                                  std::unexpected(std::string("broken")))}) {
    const auto a = score_evidence(evidence_from_values(ev), model);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_FALSE(a->score.has_value());
    EXPECT_NEAR(a->confidence, 0.05, 1e-7);
    EXPECT_NEAR(a->forcefulness, r.forcefulness, 1e-6);
    EXPECT_NEAR(a->harshness, r.harshness, 1e-6);
    EXPECT_NEAR(a->tension, r.tension, 1e-6);
    EXPECT_NEAR(a->rhythm, r.rhythm, 1e-6);
  }
  // 0.1 itself is scored; a confidence above 1 is limited to 1.
  const auto model = decode(Inputs{});
  for (const float c : {0.1f, 1.5f}) {
    ev[33] = c;
    const auto a = score_evidence(evidence_from_values(ev), model);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->score.has_value()) << c;
    EXPECT_EQ(a->confidence, std::min(c, 1.0f));
  }
}

TEST(Scoring, BrokenModelFailsEveryScoredCall) {
  Inputs broken;
  broken.patch_blob = set_byte(0, 'X');
  broken.stale_digest = true;
  const auto model = decode(broken);
  for (int call = 0; call < 2; ++call) {
    const auto a = score_evidence(evidence_from_values(kModerate), model);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), ErrorKind::ModelError);
    EXPECT_EQ(a.error().text(), "invalid aggression rank model: rank artifact checksum mismatch");
  }
}

TEST(Scoring, NonFiniteEvidenceIsRefused) {
  const auto model = decode(Inputs{});
  for (std::size_t i = 0; i < kEvidenceCount; ++i) {
    for (const float bad : {kNaN}) {
      EvidenceValues ev = kModerate;
      ev[i] = bad;
      const auto a = score_evidence(evidence_from_values(ev), model);
      if (i == 13) {
        // A NaN tempo has tempo position 0, as in the embedding.
        EXPECT_TRUE(a) << "bpm";
        continue;
      }
      ASSERT_FALSE(a) << i;
      EXPECT_EQ(a.error().kind(), ErrorKind::ModelError);
      EXPECT_EQ(a.error().text(), "aggression evidence contains non-finite values") << i;
    }
  }
  // Even when the confidence alone would skip the score.
  EvidenceValues ev = kModerate;
  ev[33] = 0.0f;
  ev[2] = kNaN;
  EXPECT_FALSE(score_evidence(evidence_from_values(ev), model));
}

TEST(Scoring, OverflowingLogisticSumIsAnErrorNotNaN) {
  // Finite centers and weights whose products overflow to +inf and -inf.
  auto model = decode(Inputs{});
  ASSERT_TRUE(model);
  model->centers[0] = -3e38f;
  model->linear.coefficients[0] = 3e38f;
  model->centers[1] = -3e38f;
  model->linear.coefficients[1] = -3e38f;
  const auto a = score_evidence(evidence_from_values(kModerate), model);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "aggression rank score is not finite");
  // One-sided overflow saturates the logistic stage instead.
  model->linear.coefficients[1] = 0.0f;
  const auto b = score_evidence(evidence_from_values(kModerate), model);
  ASSERT_TRUE(b);
  EXPECT_GE(*b->score, 0.0f);
  EXPECT_LE(*b->score, 1.0f);
}

}  // namespace
}  // namespace tavren
