#include "perceptual/perceptual.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tavren {
namespace {

// Reference values below were computed in double precision with a separate
// Python transcription of the formulas; the library works in single
// precision, hence the tolerances.
constexpr double TOL = 2e-6;

std::vector<std::size_t> regular_beats(std::size_t n, std::size_t interval) {
  std::vector<std::size_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = i * interval;
  return b;
}

KeyEstimate key(const char* mode, float confidence) { return {"A", mode, confidence}; }

bool in_unit(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

// ---- energy, danceability, valence, acousticness ----

TEST(Energy, KnownValues) {
  struct Case {
    const char* label;
    float rms, centroid, onsets, bandwidth;
    double expected;
  };
  const std::vector<Case> cases = {
      // z = -0.45: 1 / (1 + e^1.8).
      {"silence", 0, 0, 0, 0, 0.14185106490048777},
      {"typical", 0.2f, 2500, 3, 2000, 0.44067755325419583},
      {"loud dense", 0.45f, 4200, 9, 3500, 0.8450781008316308},
      {"quiet sparse", 0.01f, 700, 0.5f, 800, 0.16436161659225046},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NEAR(energy(c.rms, c.centroid, c.onsets, c.bandwidth), c.expected, TOL);
  }
}

TEST(Energy, SaturatesAtTheTopOfEveryTerm) {
  // Every term at its cap: z = 0.55, 1 / (1 + e^-2.2).
  const double top = 1.0 / (1.0 + std::exp(-2.2));
  EXPECT_NEAR(energy(0.5f, 5000, 10, 4000), top, TOL);
  EXPECT_NEAR(energy(3.0f, 20000, 100, 11000), top, TOL);
}

TEST(Danceability, KnownValues) {
  struct Case {
    const char* label;
    std::vector<std::size_t> beats;
    float bpm, onsets;
    double expected;
  };
  const std::vector<Case> cases = {
      // F = e^-8, G = e^-2, no regularity.
      {"silence", {}, 0, 0, 7.700217863284928e-05},
      // R = 0.4, F = G = 1: 1 / (1 + e^(-12.3 * 0.196)).
      {"regular 120 bpm, 4 onsets/s", regular_beats(20, 22), 120, 4, 0.9176471587558871},
      // Intervals 10, 30, 10, 30: cv = 0.5, R = 0.2.
      {"uneven", {0, 10, 40, 50, 80}, 100, 6, 0.1074608577902272},
      {"loud dense", regular_beats(20, 22), 125, 5, 0.8797536757090298},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NEAR(danceability_heuristic(c.beats, c.bpm, c.onsets), c.expected, TOL);
  }
}

TEST(Danceability, RegularityNeedsThreeBeatsAndForwardSpacing) {
  // Without regularity, the score only depends on tempo and onset fit.
  const float none = danceability_heuristic({}, 120, 4);
  const std::vector<std::size_t> two = {0, 22};
  EXPECT_FLOAT_EQ(danceability_heuristic(two, 120, 4), none);
  // Repeated beats: mean interval 0, no regularity (and no division by it).
  const std::vector<std::size_t> same = {5, 5, 5, 5};
  EXPECT_FLOAT_EQ(danceability_heuristic(same, 120, 4), none);
  // Descending beats have a negative mean interval: no regularity either.
  const std::vector<std::size_t> down = {60, 40, 20, 0};
  EXPECT_FLOAT_EQ(danceability_heuristic(down, 120, 4), none);
  // Wildly uneven beats: cv caps at 1, still no regularity.
  const std::vector<std::size_t> wild = {0, 1, 1000, 1001, 100000};
  EXPECT_FLOAT_EQ(danceability_heuristic(wild, 120, 4), none);
  // Regular beats add regularity.
  EXPECT_GT(danceability_heuristic(regular_beats(8, 20), 120, 4), none);
}

TEST(Valence, ModeTermsAndBounds) {
  struct Case {
    const char* label;
    KeyEstimate k;
    float centroid, bpm;
    double expected;
  };
  const std::vector<Case> cases = {
      {"major typical", key("major", 0.3f), 2500, 128, 0.61},
      {"minor typical", key("minor", 0.3f), 2500, 128, 0.43},
      {"undecided major", key("major", 0.04f), 2500, 128, 0.52},
      {"undecided minor", key("minor", 0.0f), 2500, 128, 0.52},
      {"decided at the floor", key("major", 0.05f), 1000, 60, 0.315},
      {"other mode text counts as minor", key("Major", 0.9f), 1000, 60, 0.135},
      {"highest", key("major", 1.0f), 1e6f, 1e6f, 0.865},
      {"lowest", key("minor", 1.0f), -1e6f, -1e6f, 0.135},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NEAR(valence(c.k, c.centroid, c.bpm), c.expected, TOL);
  }
}

TEST(Acousticness, KnownValues) {
  struct Case {
    const char* label;
    float flatness, rolloff, centroid, onsets;
    double expected;
  };
  const std::vector<Case> cases = {
      {"silence", 0, 0, 0, 0, 1.0},
      {"typical", 0.01f, 4000, 2500, 3, 0.5455284280936455},
      {"loud dense", 0.2f, 7000, 4200, 9, 0.0},
      {"quiet sparse", 0.001f, 1200, 700, 0.5f, 0.9759692307692307},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NEAR(acousticness(c.flatness, c.rolloff, c.centroid, c.onsets), c.expected, TOL);
  }
}

// ---- mood ----

MoodInputs typical_mood(std::optional<KeyEstimate> k, std::optional<float> dissonance,
                        const std::vector<std::size_t>& beats) {
  return {.key = std::move(k),
          .beats = beats,
          .bpm = 128,
          .rms_mean = 0.2f,
          .centroid = 2500,
          .onset_density = 3,
          .bandwidth = 2000,
          .dissonance = dissonance,
          .dynamic_range_db = 8};
}

void expect_mood(const MoodScores& m, const std::vector<double>& e) {
  EXPECT_NEAR(m.happy, e[0], TOL);
  EXPECT_NEAR(m.aggressive, e[1], TOL);
  EXPECT_NEAR(m.relaxed, e[2], TOL);
  EXPECT_NEAR(m.sad, e[3], TOL);
}

TEST(Mood, SilenceWithoutKey) {
  const MoodScores m = mood_scores(MoodInputs{});
  expect_mood(m, {0.17501540043572655, 0.12464787271517072, 0.9574446805298535,
                  0.7966297870199024});
}

TEST(Mood, KnownValuesByKeyAndDissonance) {
  const auto beats = regular_beats(20, 22);
  struct Case {
    const char* label;
    std::optional<KeyEstimate> k;
    std::optional<float> dissonance;
    std::vector<double> expected;  // happy, aggressive, relaxed, sad
  };
  const std::vector<Case> cases = {
      {"major", key("major", 0.3f), 0.3f,
       {0.7656246045136778, 0.3267371436389685, 0.5523800673570746, 0.3201978226824942}},
      {"minor", key("minor", 0.3f), 0.3f,
       {0.4156246045136778, 0.47673714363896846, 0.5523800673570746, 0.6701978226824942}},
      {"minor, no dissonance", key("minor", 0.3f), std::nullopt,
       {0.4156246045136778, 0.4167371436389685, 0.5523800673570746, 0.6701978226824942}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_mood(mood_scores(typical_mood(c.k, c.dissonance, beats)), c.expected);
  }
}

TEST(Mood, KeyTermsShiftTheScores) {
  const auto beats = regular_beats(20, 22);
  const MoodScores major = mood_scores(typical_mood(key("major", 0.5f), 0.3f, beats));
  const MoodScores minor = mood_scores(typical_mood(key("minor", 0.5f), 0.3f, beats));
  const MoodScores none = mood_scores(typical_mood(std::nullopt, 0.3f, beats));
  const MoodScores weak = mood_scores(typical_mood(key("major", 0.04f), 0.3f, beats));
  EXPECT_NEAR(major.happy - minor.happy, 0.35, TOL);
  EXPECT_NEAR(minor.sad - major.sad, 0.35, TOL);
  EXPECT_NEAR(minor.aggressive - major.aggressive, 0.15, TOL);
  EXPECT_FLOAT_EQ(major.relaxed, minor.relaxed);
  // A key below the confidence floor is no key.
  EXPECT_FLOAT_EQ(weak.happy, none.happy);
  EXPECT_FLOAT_EQ(weak.aggressive, none.aggressive);
  EXPECT_FLOAT_EQ(weak.sad, none.sad);
  EXPECT_NEAR(none.happy - minor.happy, 0.175, TOL);
}

TEST(Mood, DissonanceIsClampedAndOnlyCountsWhenPresent) {
  const auto beats = regular_beats(20, 22);
  const float base = mood_scores(typical_mood(std::nullopt, std::nullopt, beats)).aggressive;
  EXPECT_FLOAT_EQ(mood_scores(typical_mood(std::nullopt, 0.0f, beats)).aggressive, base);
  EXPECT_NEAR(mood_scores(typical_mood(std::nullopt, 0.5f, beats)).aggressive, base + 0.1, TOL);
  EXPECT_NEAR(mood_scores(typical_mood(std::nullopt, 7.0f, beats)).aggressive, base + 0.2, TOL);
  EXPECT_FLOAT_EQ(mood_scores(typical_mood(std::nullopt, -3.0f, beats)).aggressive, base);
}

// ---- contrasting tracks ----

struct Track {
  float rms, centroid, bandwidth, rolloff, flatness, onsets, bpm, dynamic_range;
  std::vector<std::size_t> beats;
};

// A quiet, dark, sparse piece with loose timing and a wide dynamic range.
Track quiet_sparse() {
  return {0.01f, 700, 800, 1200, 0.001f, 0.5f, 62, 22, {0, 30, 95, 120, 190, 230}};
}

// A loud, bright, dense, steady dance track.
Track loud_dense() {
  return {0.45f, 4200, 3500, 7000, 0.2f, 7, 124, 4, regular_beats(64, 21)};
}

MoodScores mood_of(const Track& t) {
  return mood_scores({.key = std::nullopt,
                      .beats = t.beats,
                      .bpm = t.bpm,
                      .rms_mean = t.rms,
                      .centroid = t.centroid,
                      .onset_density = t.onsets,
                      .bandwidth = t.bandwidth,
                      .dissonance = std::nullopt,
                      .dynamic_range_db = t.dynamic_range});
}

TEST(Perceptual, QuietSparseAgainstLoudDense) {
  const Track q = quiet_sparse();
  const Track l = loud_dense();
  EXPECT_LT(energy(q.rms, q.centroid, q.onsets, q.bandwidth),
            energy(l.rms, l.centroid, l.onsets, l.bandwidth));
  EXPECT_LT(danceability_heuristic(q.beats, q.bpm, q.onsets),
            danceability_heuristic(l.beats, l.bpm, l.onsets));
  EXPECT_GT(acousticness(q.flatness, q.rolloff, q.centroid, q.onsets),
            acousticness(l.flatness, l.rolloff, l.centroid, l.onsets));
  const KeyEstimate k = key("major", 0.5f);
  EXPECT_LT(valence(k, q.centroid, q.bpm), valence(k, l.centroid, l.bpm));
  const MoodScores mq = mood_of(q);
  const MoodScores ml = mood_of(l);
  EXPECT_GT(mq.relaxed, ml.relaxed);
  EXPECT_GT(mq.sad, ml.sad);
  EXPECT_LT(mq.aggressive, ml.aggressive);
  EXPECT_LT(mq.happy, ml.happy);
}

TEST(Perceptual, EachInputMovesItsScoresTheExpectedWay) {
  // One input raised at a time from a middling track.
  const float e0 = energy(0.1f, 1500, 2, 1500);
  EXPECT_GT(energy(0.3f, 1500, 2, 1500), e0);
  EXPECT_GT(energy(0.1f, 3000, 2, 1500), e0);
  EXPECT_GT(energy(0.1f, 1500, 6, 1500), e0);
  EXPECT_GT(energy(0.1f, 1500, 2, 3000), e0);

  const float a0 = acousticness(0.02f, 3000, 1500, 2);
  EXPECT_LT(acousticness(0.05f, 3000, 1500, 2), a0);
  EXPECT_LT(acousticness(0.02f, 5000, 1500, 2), a0);
  EXPECT_LT(acousticness(0.02f, 3000, 2500, 2), a0);
  EXPECT_LT(acousticness(0.02f, 3000, 1500, 4), a0);

  const float d_far = danceability_heuristic(regular_beats(16, 20), 70, 4);
  const float d_near = danceability_heuristic(regular_beats(16, 20), 118, 4);
  EXPECT_GT(d_near, d_far);
}

// ---- vocalness ----

TEST(Vocalness, KnownValues) {
  struct Case {
    const char* label;
    std::vector<float> contrast;
    float flatness, rms;
    std::optional<float> expected;
    ContrastKind kind = ContrastKind::FullRange;
  };
  constexpr ContrastKind robust = ContrastKind::CodecRobust;
  const std::vector<Case> cases = {
      {"low mid contrast reads as voice", {20, 15, 1.5f, 1.2f, 1.0f, 0.5f, -3}, 0.04f, 0.1f, 1.0f},
      {"high mid contrast reads as instrument", {20, 15, 2.6f, 2.4f, 2.2f, 1, -3}, 0.0f, 0.1f,
       0.0f},
      {"in between", {20, 15, 1.9f, 1.8f, 1.7f}, 0.03f, 0.1f, 0.38714290816327224f},
      {"flatness alone", {0, 0, 2.6f, 2.6f, 2.6f, 0, 0}, 0.5f, 0.1f, 0.15f},
      {"silence", {0, 0, 0, 0, 0, 0, -10}, 0.9f, 9e-6f, 0.0f},
      {"too few contrast bands", {1, 1, 1, 1}, 0.04f, 0.1f, std::nullopt},
      {"too few and silent", {}, 0.0f, 0.0f, std::nullopt},
      // The codec-robust scale: 1 up to 1.43, 0 from 1.79 on.
      {"robust: low mid contrast", {20, 15, 1.45f, 1.4f, 1.35f}, 0.0f, 0.1f, 1.0f, robust},
      {"robust: in between", {20, 15, 1.7f, 1.6f, 1.5f}, 0.03f, 0.1f, 0.19f / 0.36f + 0.03f,
       robust},
      {"robust: full-range instrument level", {20, 15, 1.9f, 1.8f, 1.7f}, 0.0f, 0.1f, 0.0f,
       robust},
      {"robust: silence", {0, 0, 0, 0, 0}, 0.9f, 9e-6f, 0.0f, robust},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto v = vocalness_heuristic(c.contrast, c.flatness, c.rms, c.kind);
    ASSERT_EQ(v.has_value(), c.expected.has_value());
    if (v) {
      EXPECT_NEAR(*v, *c.expected, TOL);
    }
  }
}

TEST(Vocalness, InstrumentalnessIsTheClampedComplement) {
  const std::vector<float> contrast = {20, 15, 1.9f, 1.8f, 1.7f, 1, -3};
  for (float flatness : {0.0f, 0.03f, 0.5f}) {
    const float v = *vocalness_heuristic(contrast, flatness, 0.1f, ContrastKind::FullRange);
    EXPECT_NEAR(v + instrumentalness(v), 1.0f, 1e-6f);
  }
  EXPECT_EQ(instrumentalness(1.5f), 0.0f);
  EXPECT_EQ(instrumentalness(-0.5f), 1.0f);
}

// ---- ranges and degenerate inputs ----

TEST(Perceptual, AllScoresStayInRangeForExtremeFiniteInputs) {
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const std::vector<float> values = {0.0f, -1.0f, tiny, 0.5f, 1.0f, 300.0f, -big, big};
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  const std::vector<std::vector<std::size_t>> beat_sets = {
      {}, {7}, {3, 3, 3}, regular_beats(10, 21), {huge, 0, huge, 0}, {0, huge / 2, huge}};
  const std::vector<std::optional<KeyEstimate>> keys = {std::nullopt, key("major", 1.0f),
                                                        key("minor", 0.5f), key("major", 0.0f)};
  for (float a : values) {
    for (float b : values) {
      SCOPED_TRACE(std::to_string(a) + " / " + std::to_string(b));
      EXPECT_TRUE(in_unit(energy(a, b, a, b)));
      EXPECT_TRUE(in_unit(energy(b, a, b, a)));
      EXPECT_TRUE(in_unit(acousticness(a, b, a, b)));
      EXPECT_TRUE(in_unit(acousticness(b, a, b, a)));
      const float v = valence(key("major", 1.0f), a, b);
      EXPECT_TRUE(std::isfinite(v) && v >= 0.135f - 1e-6f && v <= 0.865f + 1e-6f);
      const std::vector<float> contrast = {a, b, a, b, a, b, a};
      const auto voc = vocalness_heuristic(contrast, b, a, ContrastKind::CodecRobust);
      ASSERT_TRUE(voc.has_value());
      EXPECT_TRUE(in_unit(*voc));
      EXPECT_TRUE(in_unit(instrumentalness(*voc)));
      for (const auto& beats : beat_sets) {
        EXPECT_TRUE(in_unit(danceability_heuristic(beats, a, b)));
        for (const auto& k : keys) {
          const MoodScores m = mood_scores({.key = k,
                                            .beats = beats,
                                            .bpm = a,
                                            .rms_mean = b,
                                            .centroid = a,
                                            .onset_density = b,
                                            .bandwidth = a,
                                            .dissonance = b,
                                            .dynamic_range_db = a});
          EXPECT_TRUE(in_unit(m.happy));
          EXPECT_TRUE(in_unit(m.aggressive));
          EXPECT_TRUE(in_unit(m.relaxed));
          EXPECT_TRUE(in_unit(m.sad));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavren
