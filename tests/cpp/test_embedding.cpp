#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "analyze/record.hpp"
#include "similarity/embedding.hpp"
#include "similarity/similarity.hpp"

namespace tavren {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr double TOL = 1e-6;

// log2(x) / log2(3), in double: the tempo position of 60 * x.
double fold_position(double x) { return std::log2(x) / std::log2(3.0); }

// ---- embed ----

TEST(Embed, NeutralRecord) {
  // Optional descriptors absent, plain floats 0, no beats, no key.
  const Embedding e = embed(TrackAnalysis{});
  std::vector<float> expected(13, 0.5f);              // 0-12: cepstra at their neutral value
  expected.resize(37, 0.0f);                          // 13-36
  expected.insert(expected.end(), {0.5f,              // 37 danceability
                                   0.0f,              // 38 no beats
                                   1.0f,              // 39 loudness 0 LUFS
                                   0.0f, 0.0f, 0.0f,  // 40-42
                                   0.5f, 0.5f, 1.0f,  // 43-45 no key
                                   0.5f, 0.5f});      // 46-47
  ASSERT_EQ(expected.size(), EMBEDDING_DIM);
  for (std::size_t i = 0; i < EMBEDDING_DIM; ++i) EXPECT_FLOAT_EQ(e[i], expected[i]) << i;
}

TEST(Embed, EachComponentReadsItsDescriptor) {
  TrackAnalysis r;
  r.mfcc_mean = std::vector<float>{-60.0f, 30.0f, -15.0f};  // the rest missing: 0
  r.chroma_mean = std::vector<float>{1.0f, 0.25f, 1.5f, -0.5f};
  r.spectral_contrast_mean = std::vector<float>{10.0f, 2.5f, 0, 0, 0, 4.0f, 99.0f};
  r.spectral_centroid_mean = 2750.0f;
  r.spectral_bandwidth_mean = 2250.0f;
  r.spectral_rolloff_mean = 4000.0f;
  r.spectral_flatness_mean = 0.1f;
  r.bpm = 120.0f;
  r.onset_density = 3.0f;
  r.danceability = 0.8f;
  r.beats = {0, 10, 20, 30};
  r.loudness_lufs = -10.0f;
  r.dynamic_range_db = 15.0f;
  r.dissonance = 0.3f;
  r.chord_change_rate = 1.0f;
  r.key = "A minor";
  r.energy = 0.9f;
  r.valence = 0.1f;
  const Embedding e = embed(r);

  EXPECT_NEAR(e[0], 0.5 + 0.5 * std::tanh(1.0), TOL);
  EXPECT_NEAR(e[1], 0.5 + 0.5 * std::tanh(1.0), TOL);
  EXPECT_NEAR(e[2], 0.5 + 0.5 * std::tanh(-0.5), TOL);
  for (std::size_t i = 3; i <= 12; ++i) EXPECT_FLOAT_EQ(e[i], 0.5f) << i;
  const float chroma[12] = {1.0f, 0.25f, 1.0f, 0.0f};
  for (std::size_t i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(e[13 + i], chroma[i]) << i;
  // Only the first six contrast bands count.
  const float contrast[6] = {1.0f, 0.5f, 0, 0, 0, 0.8f};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(e[25 + i], contrast[i]) << i;
  EXPECT_FLOAT_EQ(e[31], 0.5f);
  EXPECT_FLOAT_EQ(e[32], 0.5f);
  EXPECT_FLOAT_EQ(e[33], 0.5f);
  EXPECT_FLOAT_EQ(e[34], 0.4f);
  EXPECT_NEAR(e[35], fold_position(2.0), TOL);
  EXPECT_FLOAT_EQ(e[36], 0.25f);
  EXPECT_FLOAT_EQ(e[37], 0.8f);
  EXPECT_FLOAT_EQ(e[38], 1.0f);
  EXPECT_FLOAT_EQ(e[39], 0.75f);
  EXPECT_FLOAT_EQ(e[40], 0.5f);
  EXPECT_FLOAT_EQ(e[41], 0.3f);
  EXPECT_FLOAT_EQ(e[42], 0.25f);
  EXPECT_FLOAT_EQ(e[43], 1.0f);
  EXPECT_FLOAT_EQ(e[44], 0.5f);
  EXPECT_FLOAT_EQ(e[45], 0.0f);
  EXPECT_FLOAT_EQ(e[46], 0.9f);
  EXPECT_FLOAT_EQ(e[47], 0.1f);
}

TEST(Embed, EmptySequencesAreAbsentOnes) {
  TrackAnalysis r;
  r.mfcc_mean = std::vector<float>{};
  r.chroma_mean = std::vector<float>{};
  r.spectral_contrast_mean = std::vector<float>{};
  EXPECT_EQ(embed(r), embed(TrackAnalysis{}));
}

TEST(Embed, NonFiniteDescriptorsTakeTheirRules) {
  TrackAnalysis r;
  r.mfcc_mean = std::vector<float>{NaN, INF, -INF};
  r.chroma_mean = std::vector<float>{INF, NaN, -INF};
  r.spectral_contrast_mean = std::vector<float>{INF, NaN, -INF};
  r.spectral_centroid_mean = INF;
  r.spectral_bandwidth_mean = NaN;
  r.spectral_rolloff_mean = INF;
  r.spectral_flatness_mean = -INF;
  r.bpm = INF;
  r.onset_density = NaN;
  r.danceability = INF;
  r.loudness_lufs = -INF;
  r.dynamic_range_db = INF;
  r.dissonance = NaN;
  r.chord_change_rate = INF;
  r.energy = -INF;
  r.valence = NaN;
  const Embedding e = embed(r);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(e[i], 0.5f) << i;    // tanh argument 0
  for (std::size_t i = 13; i < 16; ++i) EXPECT_FLOAT_EQ(e[i], 0.0f) << i;  // not finite: 0
  // The limiting rule: +inf gives 1, -inf and NaN 0.
  EXPECT_FLOAT_EQ(e[25], 1.0f);
  EXPECT_FLOAT_EQ(e[26], 0.0f);
  EXPECT_FLOAT_EQ(e[27], 0.0f);
  EXPECT_FLOAT_EQ(e[31], 1.0f);
  EXPECT_FLOAT_EQ(e[32], 0.0f);
  EXPECT_FLOAT_EQ(e[33], 1.0f);
  EXPECT_FLOAT_EQ(e[34], 0.0f);
  EXPECT_FLOAT_EQ(e[35], 0.0f);
  EXPECT_FLOAT_EQ(e[36], 0.0f);
  EXPECT_FLOAT_EQ(e[37], 0.5f);  // not finite: neutral
  EXPECT_FLOAT_EQ(e[39], 0.0f);
  EXPECT_FLOAT_EQ(e[40], 1.0f);
  EXPECT_FLOAT_EQ(e[41], 0.0f);
  EXPECT_FLOAT_EQ(e[42], 1.0f);
  EXPECT_FLOAT_EQ(e[46], 0.5f);
  EXPECT_FLOAT_EQ(e[47], 0.5f);
}

TEST(Embed, EveryComponentStaysInTheUnitInterval) {
  const float extremes[] = {
      NaN,  INF,    -INF,   std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
      0.0f, 1e-40f, -1e-40f};
  for (float v : extremes) {
    TrackAnalysis r;
    r.mfcc_mean = std::vector<float>(13, v);
    r.chroma_mean = std::vector<float>(12, v);
    r.spectral_contrast_mean = std::vector<float>(7, v);
    r.spectral_centroid_mean = r.bpm = r.onset_density = r.loudness_lufs = r.dynamic_range_db = v;
    r.spectral_bandwidth_mean = r.spectral_rolloff_mean = r.spectral_flatness_mean = v;
    r.danceability = r.dissonance = r.chord_change_rate = r.energy = r.valence = v;
    r.beats = {0, std::numeric_limits<std::size_t>::max() / 2,
               std::numeric_limits<std::size_t>::max()};
    for (float c : embed(r)) {
      EXPECT_TRUE(c >= 0.0f && c <= 1.0f) << v << " gives " << c;
    }
  }
}

TEST(KeyComponents, TonicAndMode) {
  struct Case {
    const char* key;
    float sin, cos, mode;
  };
  const Case cases[] = {
      {"A minor", 1.0f, 0.5f, 0.0f},   // position 3: a quarter turn
      {"A MINOR", 1.0f, 0.5f, 0.0f},   // the mode word ignores ASCII case
      {"C major", 0.5f, 1.0f, 1.0f},   // position 0
      {"F# minor", 0.5f, 0.0f, 0.0f},  // position 6: half a turn
      {"D#", 0.0f, 0.5f, 1.0f},        // position 9: three quarters; no mode word: major
      {"  E\t\n minor  extra", 0.5f + 0.5f * std::sin(2 * 3.14159265f * 4 / 12),
       0.5f + 0.5f * std::cos(2 * 3.14159265f * 4 / 12), 0.0f},
      {"G\u00a0minor", 0.5f + 0.5f * std::sin(2 * 3.14159265f / 12),  // no-break space
       0.5f + 0.5f * std::cos(2 * 3.14159265f / 12), 0.0f},
      {"B\u3000minor", 0.5f + 0.5f * std::sin(2 * 3.14159265f * 5 / 12),  // ideographic space
       0.5f + 0.5f * std::cos(2 * 3.14159265f * 5 / 12), 0.0f},
      {"A minors", 1.0f, 0.5f, 1.0f},        // only the exact word counts
      {"A mino\xc5\xbf", 1.0f, 0.5f, 1.0f},  // no Unicode case folding (long s)
      {"A \x85minor", 1.0f, 0.5f, 1.0f},     // a stray continuation byte is not white space
      // Not recognised: neutral.
      {"Bb major", 0.5f, 0.5f, 1.0f},
      {"Db minor", 0.5f, 0.5f, 1.0f},
      {"c major", 0.5f, 0.5f, 1.0f},
      {"Am", 0.5f, 0.5f, 1.0f},
      {"", 0.5f, 0.5f, 1.0f},
      {" \t ", 0.5f, 0.5f, 1.0f},
      {"A\xff minor", 0.5f, 0.5f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::array<float, 3> k = key_components(c.key);
    EXPECT_NEAR(k[0], c.sin, 1e-6);
    EXPECT_NEAR(k[1], c.cos, 1e-6);
    EXPECT_EQ(k[2], c.mode);
  }
}

TEST(KeyComponents, EveryTonicHasItsOwnAngle) {
  const char* sharps[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  std::vector<std::pair<float, float>> seen;
  for (const char* t : sharps) {
    const auto k = key_components(std::string(t) + " major");
    for (const auto& [s, c] : seen) EXPECT_GT(std::hypot(k[0] - s, k[1] - c), 0.2f) << t;
    seen.emplace_back(k[0], k[1]);
  }
}

TEST(TempoPosition, FoldsIntoOneOctaveAndAHalf) {
  struct Case {
    float bpm;
    double expected;
  };
  const Case cases[] = {
      {60.0f, 0.0},
      {120.0f, fold_position(2.0)},  // 0.631
      {45.0f, fold_position(1.5)},   // folds to 90: 0.369
      {180.0f, fold_position(1.5)},  // folds to 90
      {200.0f, fold_position(100.0 / 60.0)},
      {179.0f, fold_position(179.0 / 60.0)},
      {15.0f, 0.0},                  // 15 -> 30 -> 60
      {720.0f, fold_position(1.5)},  // 720 -> 360 -> 180 -> 90
      {0.0f, 0.0},
      {-120.0f, 0.0},
      {INF, 0.0},
      {NaN, 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(tempo_position(c.bpm), c.expected, TOL) << c.bpm;
  // The extremes of the float range fold in a bounded number of steps.
  for (float bpm : {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()}) {
    const float p = tempo_position(bpm);
    EXPECT_TRUE(p >= 0.0f && p < 1.0f) << bpm;
  }
}

TEST(BeatRegularity, CoefficientOfVariationOfTheIntervals) {
  using Beats = std::vector<std::size_t>;
  EXPECT_EQ(beat_regularity(Beats{}), 0.0f);
  EXPECT_EQ(beat_regularity(Beats{0, 10}), 0.0f);       // fewer than 3 beats
  EXPECT_EQ(beat_regularity(Beats{7, 7, 7, 7}), 0.0f);  // mean interval 0
  EXPECT_FLOAT_EQ(beat_regularity(Beats{0, 20, 40, 60}), 1.0f);
  // Intervals 10, 30, 10, 30: mean 20, deviation 10.
  EXPECT_FLOAT_EQ(beat_regularity(Beats{0, 10, 40, 50, 80}), 0.5f);
  // Intervals 1 and 9: deviation 4 over mean 5.
  EXPECT_NEAR(beat_regularity(Beats{0, 1, 10}), 0.2, TOL);
  // Deviation beyond the mean: limited to 0.
  EXPECT_EQ(beat_regularity(Beats{0, 1, 2, 1000}), 0.0f);
}

// ---- profiles and distance ----

TEST(SimilarityProfiles, WeightTablesAndNames) {
  const auto& d = profile_weights(SimilarityProfile::Default);
  const auto& t = profile_weights(SimilarityProfile::Timbre);
  EXPECT_NEAR(std::accumulate(d.begin(), d.end(), 0.0), 37.1, 1e-5);
  EXPECT_NEAR(std::accumulate(t.begin(), t.end(), 0.0), 44.3, 1e-5);
  // Tempo leads the default profile, the cepstra the timbre profile.
  EXPECT_FLOAT_EQ(d[35], 2.0f);
  EXPECT_FLOAT_EQ(t[35], 0.3f);
  EXPECT_FLOAT_EQ(t[1], 2.0f);
  EXPECT_FLOAT_EQ(d[47], 0.7f);
  EXPECT_FLOAT_EQ(t[47], 0.2f);

  EXPECT_EQ(parse_profile("default"), SimilarityProfile::Default);
  EXPECT_EQ(parse_profile("timbre"), SimilarityProfile::Timbre);
  for (const char* bad : {"Default", "TIMBRE", " default", "default ", ""})
    EXPECT_FALSE(parse_profile(bad).has_value()) << bad;
}

TEST(SimilarityProfiles, UnknownNameIsQuotedAsAJsonString) {
  struct Case {
    std::string name, quoted;
  };
  const Case cases[] = {
      {"Default", R"("Default")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\r\b\f", R"("\t\n\r\b\f")"},
      {std::string("x\0y\x1f\x7f", 5), "\"x\\u0000y\\u001f\x7f\""},
      {"caf\xc3\xa9 'q'", "\"caf\xc3\xa9 'q'\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unknown_profile_message(c.name),
              "unknown similarity profile " + c.quoted + "; valid profiles: default, timbre");
  }
}

TEST(EmbeddingDistance, WeightedRootMeanSquare) {
  std::vector<float> a(EMBEDDING_DIM, 0.5f), b = a;
  EXPECT_EQ(embedding_distance(a, b, SimilarityProfile::Default), 0.0f);
  EXPECT_EQ(similarity(a, b, SimilarityProfile::Timbre), 1.0f);
  b[35] += 0.1f;
  const double d = std::sqrt(2.0 * 0.01 / 37.1);
  EXPECT_NEAR(embedding_distance(a, b, SimilarityProfile::Default), d, 1e-5);
  EXPECT_NEAR(similarity(a, b, SimilarityProfile::Default), 1.0 - d / 0.38, 1e-5);
  EXPECT_NEAR(embedding_distance(a, b, SimilarityProfile::Timbre), std::sqrt(0.3 * 0.01 / 44.3),
              1e-5);
  // Huge finite differences overflow the sum to infinity: the distance is 1.
  b[0] = std::numeric_limits<float>::max();
  a[0] = -std::numeric_limits<float>::max();
  EXPECT_EQ(embedding_distance(a, b, SimilarityProfile::Default), 1.0f);
  EXPECT_EQ(similarity(a, b, SimilarityProfile::Default), 0.0f);
}

}  // namespace
}  // namespace tavren
