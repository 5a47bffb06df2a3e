// The aggression analysis: its support statistics, the window summaries,
// the evidence of edge-case signals and the shipped models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "aggression/analysis.hpp"
#include "aggression/shipped.hpp"
#include "brevanix/sha256.hpp"
#include "feature/analysis_frame.hpp"

namespace tavren {
namespace {

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

TEST(AggressionStats, Quantiles) {
  const std::vector<float> v{4.0f, 1.0f, 3.0f, 2.0f};
  EXPECT_NEAR(aggression_quantile(v, 0.9f), 3.7f, 1e-6f);
  EXPECT_FLOAT_EQ(aggression_quantile(v, 0.5f), 2.5f);
  EXPECT_FLOAT_EQ(aggression_quantile(v, -1.0f), 1.0f);  // q is limited to [0, 1]
  EXPECT_FLOAT_EQ(aggression_quantile(v, 2.0f), 4.0f);
  EXPECT_EQ(aggression_quantile({}, 0.5f), 0.0f);
  EXPECT_FLOAT_EQ(aggression_quantile(std::vector<float>{7.0f}, 0.9f), 7.0f);
}

TEST(AggressionStats, SortIsTheTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> s =
      aggression_sorted(std::vector<float>{nan, 1.0f, 0.0f, -0.0f, -inf, inf});
  EXPECT_EQ(s[0], -inf);
  EXPECT_TRUE(std::signbit(s[1]) && s[1] == 0.0f);
  EXPECT_TRUE(!std::signbit(s[2]) && s[2] == 0.0f);
  EXPECT_EQ(s[3], 1.0f);
  EXPECT_EQ(s[4], inf);
  EXPECT_TRUE(std::isnan(s[5]));
}

TEST(AggressionStats, EvenlySample) {
  std::vector<float> v(100);
  std::iota(v.begin(), v.end(), 0.0f);
  const std::vector<float> s = aggression_evenly_sample(v);
  ASSERT_EQ(s.size(), 48u);
  const std::vector<float> head{0, 2, 4, 6, 8, 11, 13, 15};
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(s[i], head[i]) << i;
  EXPECT_EQ(s.back(), 99.0f);
  std::vector<float> few(48, 1.5f);
  EXPECT_EQ(aggression_evenly_sample(few), few);
}

TEST(AggressionStats, BeatGrid) {
  const std::vector<std::size_t> even{10, 20, 30, 40};
  EXPECT_FLOAT_EQ(aggression_grid_regularity(even), 1.0f);
  EXPECT_FLOAT_EQ(aggression_interval_cv(even), 0.0f);
  EXPECT_EQ(aggression_grid_regularity(std::vector<std::size_t>{3, 9}), 0.0f);
  EXPECT_EQ(aggression_interval_cv(std::vector<std::size_t>{3, 9}), 0.0f);
  // Differences 2 and 6: mean 4, population deviation 2.
  const std::vector<std::size_t> uneven{0, 2, 8};
  EXPECT_FLOAT_EQ(aggression_grid_regularity(uneven), 0.5f);
  EXPECT_FLOAT_EQ(aggression_interval_cv(uneven), 0.5f);
  // Differences 1, 1, 1, 17: mean 5, deviation 6.93 above it; regularity
  // stops at 0 while the variation goes on.
  const std::vector<std::size_t> skewed{0, 1, 2, 3, 20};
  EXPECT_FLOAT_EQ(aggression_grid_regularity(skewed), 0.0f);
  EXPECT_NEAR(aggression_interval_cv(skewed), std::sqrt(48.0f) / 5.0f, 1e-6f);
  EXPECT_EQ(aggression_grid_regularity(std::vector<std::size_t>{5, 5, 5}), 0.0f);  // mean 0
}

// The harshness of one window whose high-frequency-ratio median is m (the
// other series constant: flatness 0.5, concentration 0.2).
float harsh_of(float m) { return (clamp01(m / 0.35f) + 0.5f + 1.0f - 0.2f) / 3.0f; }

TEST(AggressionWindows, LastWindowEndsAtTheLastFrame) {
  // sr 128: windows of floor(128 * 20 / 512) = 5 frames, hop 2. Over 12
  // frames the starts are 0, 2, 4, 6 and a last one at 7; with a rising
  // ratio the two harshest windows are those at 7 and 6 (medians at frames
  // 9 and 8).
  const std::size_t n = 12;
  std::vector<float> crest(n, 0.0f), ratio(n), flat(n, 0.5f), conc(n, 0.2f), onset(n, 1.0f);
  for (std::size_t i = 0; i < n; ++i) ratio[i] = 0.02f * static_cast<float>(i);
  const auto w = aggression_window_summaries(crest, ratio, flat, conc, onset, 128);
  EXPECT_NEAR(w[1], 0.5f * (harsh_of(0.18f) + harsh_of(0.16f)), 1e-6f);
  // force: no strong onsets (threshold 1.25), crest median 0 dB, onset
  // median 1.
  const float force = (0.0f + 1.0f + 0.5f) / 3.0f;
  EXPECT_NEAR(w[0], force, 1e-6f);
  EXPECT_NEAR(w[3], 0.5f * (force * harsh_of(0.18f) + force * harsh_of(0.16f)), 1e-6f);
  // Products: the window at 0 (median 0.04) stays below 0.25, the other
  // four reach it: 4 of 5 windows.
  ASSERT_LT(force * harsh_of(0.04f), 0.25f);
  ASSERT_GE(force * harsh_of(0.08f), 0.25f);
  EXPECT_NEAR(w[2], 0.8f, 1e-6f);
}

TEST(AggressionWindows, SeriesShorterThanOneWindowIsOneWindow) {
  // 3 frames against windows of 861: one window [0, 3), never a start at
  // 3 - 861.
  const std::vector<float> crest{0.0f, 40.0f, 40.0f}, ratio{0.35f, 0.35f, 0.0f},
      flat{1.0f, 1.0f, 1.0f}, conc{0.0f, 0.0f, 0.0f}, onset{4.0f, 0.0f, 4.0f};
  const auto w = aggression_window_summaries(crest, ratio, flat, conc, onset, 22050);
  // onset median 4: threshold 4.25, no strong frame; crest median 40 dB.
  const float force = (0.0f + 0.0f + 1.0f) / 3.0f;
  EXPECT_FLOAT_EQ(w[0], force);
  EXPECT_FLOAT_EQ(w[1], 1.0f);
  EXPECT_FLOAT_EQ(w[2], 1.0f);
  EXPECT_FLOAT_EQ(w[3], force);
  EXPECT_EQ(aggression_window_summaries({}, {}, {}, {}, {}, 22050),
            (std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(AggressionWindows, StrongOnsetsCountPerSecond) {
  // One window of 4 frames at sr 22050 (0.0929 s): two frames at or above
  // max(median + 0.25, 0.3) give 21.5 per second, limited to 1 in the force.
  const std::vector<float> crest(4, 20.0f), ratio(4, 0.0f), flat(4, 0.0f), conc(4, 1.0f),
      onset{0.0f, 0.0f, 1.0f, 1.0f};
  const auto w = aggression_window_summaries(crest, ratio, flat, conc, onset, 22050);
  EXPECT_FLOAT_EQ(w[0], (1.0f + 0.0f + 0.25f) / 3.0f);
  EXPECT_FLOAT_EQ(w[1], 0.0f);
  EXPECT_FLOAT_EQ(w[2], 0.0f);
}

TEST(AggressionSignal, Refusals) {
  EXPECT_EQ(canonical_aggression_evidence(FloatView()).error().message(),
            "Audio validation failed: signal must contain at least one sample");
  std::vector<float> y(2048, 0.1f);
  y[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(canonical_aggression_evidence(FloatView(y)).error().message(),
            "Audio validation failed: signal sample at index 5 is not finite");
  std::vector<float> ok(4096, 0.1f);
  EXPECT_EQ(analyze_aggression_signal(FloatView(ok), 0).error().message(),
            "Invalid parameter `sr`: sample rate must be greater than zero");
  EXPECT_FALSE(analyze_aggression_signal(FloatView(ok), 3));
}

TEST(AggressionSignal, OneSample) {
  for (float v : {1e-7f, 0.5f}) {
    const std::vector<float> y{v};
    auto e = canonical_aggression_evidence(FloatView(y));
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->rms_range_db, 0.0f);
    EXPECT_EQ(e->onset_median, 0.0f);  // the envelope is three zeros
    EXPECT_EQ(e->hf_flux_p90, 0.0f);   // one frame: no flux
    if (v <= 1e-6f) {
      EXPECT_EQ(e->confidence, 0.0f);
    }
  }
}

TEST(AggressionSignal, SilenceHasComponentsButNoScore) {
  const std::vector<float> y(22050 * 10, 0.0f);
  auto a = analyze_canonical_aggression(FloatView(y));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->confidence, 0.0f);
  EXPECT_FALSE(a->score);
  for (float v : {a->forcefulness, a->harshness, a->tension, a->rhythm})
    EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
}

TEST(AggressionSignal, LoudNoiseBurstsAreScored) {
  // Bursts of noise with clicks on a fast grid: present, so scored.
  std::vector<float> y(22050 * 25);
  std::uint32_t state = 1;
  for (std::size_t i = 0; i < y.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    y[i] = (i % 5512 < 2000 ? 0.8f * noise : 0.0f) + (i % 2756 == 0 ? 0.9f : 0.0f);
  }
  auto a = analyze_canonical_aggression(FloatView(y));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->score);
  EXPECT_GE(*a->score, 0.0f);
  EXPECT_LE(*a->score, 1.0f);
  EXPECT_GE(a->confidence, 0.1f);
}

// The frames finished after some were computed without their dissonance
// (as a file analysed while it decodes leaves them) equal the frames
// computed in one pass, bit for bit, and only the sampled frames carry a
// dissonance: whatever the split, on the pool or not, for a series longer
// and one shorter than the 48 samples.
TEST(AggressionFrames, FinishingGivesTheSameFramesWhateverCameBefore) {
  const AnalysisCache& cache = *aggression_tables();
  for (std::size_t seconds : {1u, 12u}) {
    std::vector<float> y(22050 * seconds);
    std::uint32_t state = 7;
    for (std::size_t i = 0; i < y.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      y[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) +
             0.2f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
    }
    const std::vector<float> padded = padded_signal(FloatView(y));
    const std::size_t n = y.size() / kAnalysisHop + 1;
    std::vector<FrameResult> reference(n);
    finish_frames(padded.data(), cache, 0, reference, false);
    const std::vector<float> dissonance = [&] {
      std::vector<float> d(n);
      for (std::size_t t = 0; t < n; ++t) d[t] = reference[t].dissonance;
      return d;
    }();
    const std::vector<float> sampled = aggression_evenly_sample(dissonance);
    std::size_t carrying = 0;
    for (float d : dissonance) carrying += d != 0.0f ? 1 : 0;
    EXPECT_EQ(carrying, sampled.size()) << seconds;  // every sampled frame, and no other

    for (std::size_t done : {std::size_t{0}, std::size_t{1}, n / 3, n - 1, n}) {
      for (bool parallel : {false, true}) {
        std::vector<FrameResult> frames(n);
        compute_frames(padded.data(), cache, false, true, 0, done, frames, false, false);
        finish_frames(padded.data(), cache, done, frames, parallel);
        for (std::size_t t = 0; t < n; ++t)
          ASSERT_EQ(std::memcmp(&frames[t], &reference[t], sizeof(FrameResult)), 0)
              << seconds << " s, done " << done << ", frame " << t;
      }
    }
  }
}

TEST(ShippedModels, DecodeAndMatchTheirLayouts) {
  const auto& rank = shipped_rank_model();
  ASSERT_TRUE(rank) << rank.error();
  const RankModelSource src = shipped_rank_model_source();
  EXPECT_EQ(brevanix::sha256(src.blob), src.blob_digest);
  EXPECT_EQ(src.linear_artifact.size(), 264u);
  EXPECT_EQ(rank->linear.n_features, 39u);
  EXPECT_EQ(rank->linear.intercept, 0.0f);
  EXPECT_FLOAT_EQ(rank->scale, 4.088078f);
  EXPECT_FLOAT_EQ(rank->offset, -0.11956828f);
  EXPECT_FLOAT_EQ(rank->harshness_weight, 0.1f);
  const std::array<float, 5> centers{0.5035f, 0.6018f, 0.0736f, 0.1135f, 0.7343f};
  for (std::size_t i = 0; i < centers.size(); ++i) EXPECT_FLOAT_EQ(rank->centers[i], centers[i]);

  // Every tree has depth at most 4, and the largest sum of leaves over the
  // 16 trees stays below 1.
  float best_sum = 0.0f;
  for (const auto& tree : rank->trees) {
    ASSERT_LE(tree.size(), kRankMaxNodes);
    std::vector<int> depth(tree.size(), 0);
    float best = -1e9f;
    for (std::size_t i = 0; i < tree.size(); ++i) {
      if (tree[i].leaf) {
        best = std::max(best, tree[i].value);
        continue;
      }
      depth[tree[i].left] = depth[tree[i].right] = depth[i] + 1;
    }
    EXPECT_LE(*std::max_element(depth.begin(), depth.end()), 4);
    best_sum += best;
  }
  EXPECT_LE(best_sum, 1.0f);

  EXPECT_EQ(legacy_model_artifact().size(), 300u);
  const auto& legacy = legacy_model();
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_FLOAT_EQ(legacy->intercept, -2.2555532f);
  const std::array<float, 4> first{0.5761f, -0.0231f, -0.2105f, 0.0987f};
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_FLOAT_EQ(legacy->coefficients[i], first[i]);
}

TEST(ShippedModels, LegacyScoreOfZeros) {
  const std::vector<float> zeros(48, 0.0f);
  auto p = aggression_score(zeros, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_NEAR(*p, 1.0 / (1.0 + std::exp(2.2555532)), 1e-6);
}

}  // namespace
}  // namespace tavren
