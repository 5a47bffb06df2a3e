// Acoustic fingerprint: band table, bit rule, framing and the text form.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "core/audio/resample.hpp"
#include "fingerprint/base64.hpp"
#include "fingerprint/fingerprint.hpp"

namespace tavren {
namespace {

using Words = std::vector<std::uint32_t>;
using fingerprint::kBands;

// Deterministic noise in [-0.5, 0.5).
std::vector<float> noise(std::size_t n, std::uint32_t seed = 1) {
  std::vector<float> y(n);
  for (float& v : y) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
  }
  return y;
}

TEST(FingerprintBands, EdgesOfTheFormat) {
  // Inclusive bin ranges of the 33 bands.
  const std::pair<std::size_t, std::size_t> expected[kBands] = {
      {55, 59},   {59, 62},   {62, 66},   {66, 70},   {70, 74},   {74, 78},   {78, 83},
      {83, 88},   {88, 93},   {93, 99},   {99, 104},  {104, 111}, {111, 117}, {117, 124},
      {124, 132}, {132, 139}, {139, 148}, {148, 156}, {156, 166}, {166, 175}, {175, 186},
      {186, 197}, {197, 209}, {209, 221}, {221, 234}, {234, 248}, {248, 263}, {263, 278},
      {278, 295}, {295, 312}, {312, 331}, {331, 350}, {350, 371}};
  const auto& edges = fingerprint::band_edges();
  for (std::size_t i = 0; i < kBands; ++i) {
    EXPECT_EQ(edges[i].lo, expected[i].first) << "band " << i;
    EXPECT_EQ(edges[i].hi - 1, expected[i].second) << "band " << i;
  }
}

// Two frames of band energies: the first all zero, the second from `row`.
std::vector<float> after_flat_frame(const std::vector<float>& row) {
  std::vector<float> e(kBands, 0.0f);
  e.insert(e.end(), row.begin(), row.end());
  return e;
}

TEST(FingerprintBits, RuleOnSyntheticEnergies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> falling(kBands), rising(kBands), peak5(kBands, 0.0f);
  for (std::size_t m = 0; m < kBands; ++m) {
    falling[m] = -static_cast<float>(m);
    rising[m] = static_cast<float>(m);
  }
  peak5[5] = 1.0f;
  std::vector<float> falling_nan7 = falling;
  falling_nan7[7] = nan;

  struct Case {
    const char* name;
    std::vector<float> energies;
    Words words;
  };
  const Case cases[] = {
      // Every band difference grew: all 32 bits.
      {"falling", after_flat_frame(falling), {0xFFFFFFFFu}},
      {"rising", after_flat_frame(rising), {0u}},
      // Equal differences are not "greater".
      {"unchanged", std::vector<float>(2 * kBands, 3.0f), {0u}},
      // Band 5 up: pair (5, 6) grew (bit 5), pair (4, 5) shrank (bit 4 clear).
      {"peak in band 5", after_flat_frame(peak5), {1u << 5}},
      // A NaN energy clears both pairs that touch it.
      {"NaN in band 7", after_flat_frame(falling_nan7), {0xFFFFFFFFu & ~(3u << 6)}},
      {"one frame", std::vector<float>(kBands, 0.0f), {}},
      {"no frame", {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fingerprint::sub_fingerprints(c.energies), c.words) << c.name;

  // Three frames give two words, each comparing neighbours; a partial row
  // at the end is ignored.
  std::vector<float> three = after_flat_frame(falling);
  three.insert(three.end(), kBands, 0.0f);
  EXPECT_EQ(fingerprint::sub_fingerprints(three), (Words{0xFFFFFFFFu, 0u}));
  three.push_back(1.0f);
  EXPECT_EQ(fingerprint::sub_fingerprints(three).size(), 2u);
}

TEST(FingerprintCompute, WordCountFollowsTheFraming) {
  struct Case {
    std::size_t samples;
    std::size_t words;
  };
  // Frames of 2048 every 1378 samples, no padding: F frames give F - 1 words.
  const Case cases[] = {{0, 0},           {2048, 0},        {3425, 0},   {3426, 1},
                        {3426 + 1377, 1}, {3426 + 1378, 2}, {110250, 78}};
  for (const Case& c : cases) {
    const std::vector<float> y = noise(c.samples);
    EXPECT_EQ(fingerprint::compute(y, 11025).size(), c.words) << c.samples << " samples";
  }
}

TEST(FingerprintCompute, FailedResamplingGivesNothing) {
  const std::vector<float> y = noise(44100);
  EXPECT_TRUE(fingerprint::compute(y, 0).empty());
}

TEST(FingerprintCompute, IdenticalFramesGiveZeroWords) {
  // Two tones with a whole number of cycles per hop: every frame holds the
  // same samples, so no band difference can grow.
  std::vector<float> y(20 * 1378 + 2048);
  for (std::size_t n = 0; n < y.size(); ++n) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(n % 1378) / 1378.0;
    y[n] = static_cast<float>(0.5 * std::sin(40.0 * phase) + 0.25 * std::sin(151.0 * phase));
  }
  const Words words = fingerprint::compute(y, 11025);
  ASSERT_EQ(words.size(), 20u);
  for (std::uint32_t w : words) EXPECT_EQ(w, 0u);
}

TEST(FingerprintCompute, SameWordsOnThePoolAsOnTheCaller) {
  // 100 frames run on the worker pool, the first 20 on the calling thread;
  // each word depends only on its two frames.
  const std::vector<float> y = noise(99 * 1378 + 2048, 7);
  const Words all = fingerprint::compute(y, 11025);
  ASSERT_EQ(all.size(), 99u);
  const std::vector<float> head(y.begin(), y.begin() + 19 * 1378 + 2048);
  const Words first = fingerprint::compute(head, 11025);
  ASSERT_EQ(first.size(), 19u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
  // Not a degenerate fingerprint: noise sets about half of the bits.
  std::size_t ones = 0;
  for (std::uint32_t w : all) ones += static_cast<std::size_t>(std::popcount(w));
  EXPECT_NEAR(static_cast<double>(ones) / (32.0 * all.size()), 0.5, 0.1);
}

TEST(FingerprintCompute, StridedAndResampledInput) {
  const std::vector<float> y = noise(3 * 22050, 3);
  // Every other sample of `twice` is y: a strided view reads the same words.
  std::vector<float> twice(2 * y.size(), 9.0f);
  for (std::size_t i = 0; i < y.size(); ++i) twice[2 * i] = y[i];
  const FloatView strided(twice.data(), y.size(), 2);
  EXPECT_EQ(fingerprint::compute(strided, 11025), fingerprint::compute(y, 11025));
  // Another rate goes through the library resampler first.
  const auto at11025 = resample(FloatView(y), 22050, 11025);
  ASSERT_TRUE(at11025.has_value());
  EXPECT_EQ(fingerprint::compute(y, 22050), fingerprint::compute(*at11025, 11025));
  EXPECT_FALSE(fingerprint::compute(y, 22050).empty());
}

TEST(FingerprintText, InvalidForms) {
  const char* invalid[] = {
      "AQ=A",              // "=" then a character: the third byte would be made up
      "AQAAAQ=A",          // the same in the last group
      "AQ=AAAAA",          // ... and in the first
      "====",     "A===",  // "=" in the first two places
      "AQAAAA=",           // length 7
      "AQA=",              // 2 bytes
      "AQAAAA*=",          // outside the alphabet
  };
  for (const char* text : invalid) EXPECT_EQ(decode_base64(text), std::nullopt) << text;
  EXPECT_EQ(decode_base64("AQAAAA=="), Words{1});
  EXPECT_EQ(decode_base64("AQ==AgME"), Words{0x04030201});
}

}  // namespace
}  // namespace tavren
