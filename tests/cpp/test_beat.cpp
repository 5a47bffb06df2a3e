// Tempo estimation, beat tracking, trimming, tempo curves and the tempogram
// estimator, on onset envelopes synthesised with known periods.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "beat/beat.hpp"
#include "beat/tempo.hpp"

namespace tavren {
namespace {

constexpr std::uint32_t kSr = 22050;
constexpr std::size_t kHop = 512;
constexpr double kFps = 22050.0 / 512.0;
const float kFpm = static_cast<float>(kSr) / static_cast<float>(kHop) * 60.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Clicks {
  std::vector<float> envelope;
  std::vector<std::size_t> frames;
};

// An onset envelope of a click train: a spike with a short tail at every
// click frame over a faint noise floor, clicks from 0.5 s on.
Clicks click_envelope(double bpm, double seconds, unsigned seed = 1) {
  Clicks c;
  const auto n = static_cast<std::size_t>(seconds * kFps);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> floor(0.0f, 0.05f);
  c.envelope.resize(n);
  for (float& v : c.envelope) v = floor(rng);
  for (double t = 0.5; t * kFps + 2 < static_cast<double>(n); t += 60.0 / bpm) {
    const auto f = static_cast<std::size_t>(std::lround(t * kFps));
    c.frames.push_back(f);
    c.envelope[f] += 1.0f;
    c.envelope[f + 1] += 0.3f;
  }
  return c;
}

// Unit spikes every `period` frames from frame 0 plus spikes of height
// `second` every `period2` frames from frame `phase`, all scaled by `gain`.
std::vector<float> two_trains(std::size_t n, std::size_t period, std::size_t period2,
                              std::size_t phase, float second, float gain = 1.0f) {
  std::vector<float> e(n, 0.0f);
  for (std::size_t t = 0; t < n; t += period) e[t] += gain;
  for (std::size_t t = phase; t < n; t += period2) e[t] += second * gain;
  return e;
}

BeatTrackResult track(const std::vector<float>& env, float start_bpm = 120.0f, bool trim = true,
                      std::optional<float> bpm_min = std::nullopt,
                      std::optional<float> bpm_max = std::nullopt) {
  auto r = beat_track_detailed(std::nullopt, FloatView(env), kSr, kHop, trim, bpm_min, bpm_max,
                               start_bpm, 100.0f);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : BeatTrackResult{};
}

bool within(float value, double target, double rel) {
  return std::fabs(value - target) <= rel * target;
}

std::size_t distance_to_nearest(std::size_t frame, const std::vector<std::size_t>& frames) {
  std::size_t best = std::numeric_limits<std::size_t>::max();
  for (std::size_t f : frames) best = std::min(best, frame > f ? frame - f : f - frame);
  return best;
}

// ---- tempo and beats of click trains --------------------------------------

class ClickTrain : public ::testing::TestWithParam<double> {};

TEST_P(ClickTrain, TempoWithinTwoPercentOrAnOctaveAndBeatsOnTheClicks) {
  const double bpm = GetParam();
  const Clicks c = click_envelope(bpm, 30.0);
  const BeatTrackResult r = track(c.envelope);
  EXPECT_TRUE(within(r.bpm, bpm, 0.02) || within(r.bpm, bpm / 2, 0.02) ||
              within(r.bpm, bpm * 2, 0.02))
      << "estimated " << r.bpm;
  EXPECT_FLOAT_EQ(r.bpm_raw, r.bpm);  // no range given

  ASSERT_GE(r.beats.size(), 2u);
  // At the true tempo or half of it every beat falls on a click; at the true
  // tempo no click between the first and last beat is missed.
  if (within(r.bpm, bpm, 0.02) || within(r.bpm, bpm / 2, 0.02)) {
    for (std::size_t b : r.beats) EXPECT_LE(distance_to_nearest(b, c.frames), 1u) << "beat " << b;
  }
  if (within(r.bpm, bpm, 0.02)) {
    for (std::size_t f : c.frames) {
      if (f < r.beats.front() || f > r.beats.back()) continue;
      EXPECT_LE(distance_to_nearest(f, r.beats), 1u) << "click " << f;
    }
  }

  ASSERT_FALSE(r.bpm_candidates.empty());
  EXPECT_LE(r.bpm_candidates.size(), 5u);
  for (std::size_t i = 1; i < r.bpm_candidates.size(); ++i)
    EXPECT_GE(r.bpm_candidates[i - 1].second, r.bpm_candidates[i].second);
}

INSTANTIATE_TEST_SUITE_P(Tempi, ClickTrain,
                         ::testing::Values(70.0, 95.0, 120.0, 128.0, 150.0, 174.0));

// ---- octave correction ------------------------------------------------------

struct OctaveCase {
  const char* name;
  std::size_t period, period2, phase;
  float second, gain;
  float expected_bpm;
};

class OctaveCorrection : public ::testing::TestWithParam<OctaveCase> {};

TEST_P(OctaveCorrection, MovesOnlyWhenTheRelatedTempoIsStrongEnough) {
  const OctaveCase& c = GetParam();
  const auto env = two_trains(2000, c.period, c.period2, c.phase, c.second, c.gain);
  const BeatTrackResult r = track(env);
  EXPECT_TRUE(within(r.bpm, c.expected_bpm, 0.005)) << r.bpm;
}

// Periods in frames at 22050 Hz / 512: 36 -> 71.8 bpm, 18 -> 143.6, 31 -> 83.4,
// 20 -> 129.2, 28 -> 92.3.
INSTANTIATE_TEST_SUITE_P(
    Rules, OctaveCorrection,
    ::testing::Values(
        // Below 75 bpm the double tempo wins once it keeps half the best score.
        OctaveCase{"slow_alone", 36, 36, 18, 0.0f, 1.0f, 71.78f},
        OctaveCase{"slow_with_offbeats", 36, 36, 18, 0.5f, 1.0f, 143.55f},
        // 75..90 bpm: three halves, needing three quarters of the best score.
        OctaveCase{"weak_triplets", 31, 20, 7, 0.5f, 1.0f, 83.35f},
        OctaveCase{"strong_triplets", 31, 20, 7, 0.75f, 1.0f, 129.2f},
        // 90..95 bpm: only when the best score itself is at least 4.
        OctaveCase{"quiet_strict", 28, 18, 7, 0.76f, 1.0f, 92.29f},
        OctaveCase{"loud_strict", 28, 18, 7, 0.76f, 20.0f, 143.55f}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- lag refinement ------------------------------------------------------------

TEST(Refinement, RecoversPeriodsBetweenWholeFrames) {
  // Whole lags alone would be off by 1.7% (18.3 frames) and 2.3% (21.5 frames).
  struct Row {
    double period, rel;
  };
  for (const Row& row : {Row{21.5, 0.001}, Row{18.3, 0.01}}) {
    std::vector<float> env(2000, 0.0f);
    for (double t = 0; t < 1999; t += row.period) env[std::lround(t)] += 1.0f;
    const BeatTrackResult r = track(env);
    EXPECT_TRUE(within(r.bpm, kFpm / row.period, row.rel)) << row.period << " -> " << r.bpm;
  }
}

// ---- bpm range ----------------------------------------------------------------

TEST(BpmRange, FoldsByOctavesAndKeepsTheRawTempo) {
  // Spikes every 13 frames are 198.8 bpm; a prior at 200 picks that lag.
  const auto env = two_trains(2000, 13, 13, 0, 0.0f);
  struct Row {
    std::optional<float> lo, hi;
    float bpm;
  };
  const Row rows[] = {{std::nullopt, std::nullopt, 198.77f},
                      {70.0f, 140.0f, 99.38f},
                      {100.0f, 200.0f, 198.77f},
                      {30.0f, 60.0f, 49.69f}};
  for (const Row& row : rows) {
    const BeatTrackResult r = track(env, 200.0f, true, row.lo, row.hi);
    EXPECT_TRUE(within(r.bpm, row.bpm, 0.001)) << r.bpm;
    EXPECT_TRUE(within(r.bpm_raw, 198.77, 0.001)) << r.bpm_raw;
  }
  // Folding up: 71.8 bpm into [100, 200].
  const BeatTrackResult up = track(two_trains(2000, 36, 36, 0, 0.0f), 120.0f, true, 100.0f, 200.0f);
  EXPECT_TRUE(within(up.bpm, 143.55, 0.001)) << up.bpm;
  EXPECT_TRUE(within(up.bpm_raw, 71.78, 0.001)) << up.bpm_raw;
}

TEST(BpmRange, RefusedWithExactTexts) {
  const Clicks c = click_envelope(120.0, 20.0);
  struct Row {
    std::optional<float> lo, hi;
    const char* message;
  };
  const Row rows[] = {
      {60.0f, std::nullopt,
       "Invalid parameter `bpm_range`: bpm_min and bpm_max must be provided together"},
      {std::nullopt, 180.0f,
       "Invalid parameter `bpm_range`: bpm_min and bpm_max must be provided together"},
      {150.0f, 80.0f,
       "Invalid parameter `bpm_range`: expected finite values with 0 < bpm_min < bpm_max"},
      {0.0f, 100.0f,
       "Invalid parameter `bpm_range`: expected finite values with 0 < bpm_min < bpm_max"},
      {kNaN, 100.0f,
       "Invalid parameter `bpm_range`: expected finite values with 0 < bpm_min < bpm_max"},
      {60.0f, kInf,
       "Invalid parameter `bpm_range`: expected finite values with 0 < bpm_min < bpm_max"},
      {80.0f, 150.0f,
       "Invalid parameter `bpm_range`: bpm_max must be at least double bpm_min for octave "
       "folding"},
      // Ranges reaching past the [30, 320] clamp could not keep the tempo inside.
      {10.0f, 25.0f, "Invalid parameter `bpm_min`: must be at least 30 (got 10)"},
      {20.0f, 100.0f, "Invalid parameter `bpm_min`: must be at least 30 (got 20)"},
      {150.0f, 400.0f, "Invalid parameter `bpm_max`: must be at most 320 (got 400)"},
  };
  for (const Row& row : rows) {
    auto r = beat_track_detailed(std::nullopt, FloatView(c.envelope), kSr, kHop, true, row.lo,
                                 row.hi, 120.0f, 100.0f);
    ASSERT_FALSE(r.has_value()) << row.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidParameter);
    EXPECT_EQ(r.error().message(), row.message);
  }
}

// ---- envelopes without rhythm -------------------------------------------------

TEST(Degenerate, GivesStartBpmWithoutBeatsOrRangeChecks) {
  std::vector<float> ramp(200);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 7) * 1e-12f;
  std::vector<float> spike_and_inf(200, 0.0f);
  spike_and_inf[50] = 1.0f;
  spike_and_inf[120] = kInf;
  std::vector<float> negative(300, -2.0f);
  for (std::size_t i = 0; i < negative.size(); i += 3) negative[i] = -1.0f;
  const std::vector<std::vector<float>> envelopes = {
      {1.0f, 5.0f, 2.0f},             // shorter than 4
      std::vector<float>(300, 0.5f),  // flat
      std::vector<float>(300, 0.0f),  // silent
      std::vector<float>(300, kNaN),  // no finite value
      ramp,                           // maximum below 1e-10
      spike_and_inf,                  // infinite maximum
      negative,                       // maximum not positive
  };
  for (const auto& env : envelopes) {
    // bpm_min alone would be refused on a real envelope.
    auto r = beat_track_detailed(std::nullopt, FloatView(env), kSr, kHop, true, 60.0f, std::nullopt,
                                 97.0f, 100.0f);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->bpm, 97.0f);
    EXPECT_EQ(r->bpm_raw, 97.0f);
    EXPECT_TRUE(r->bpm_candidates.empty());
    EXPECT_TRUE(r->beats.empty());
  }
}

TEST(NoCandidates, NonFiniteAutocorrelationFallsBackToStartBpm) {
  // One NaN frame poisons every lag of the FFT autocorrelation.
  Clicks c = click_envelope(150.0, 20.0);
  c.envelope[300] = kNaN;
  const BeatTrackResult r = track(c.envelope, 97.0f, false);
  EXPECT_EQ(r.bpm, 97.0f);
  EXPECT_EQ(r.bpm_raw, 97.0f);
  EXPECT_TRUE(r.bpm_candidates.empty());
  for (std::size_t b : r.beats) EXPECT_LT(b, c.envelope.size());
}

TEST(NoCandidates, TooShortForTheLagRangeTracksAtStartBpm) {
  // Eight frames: the shortest lag searched (9 frames, 300 bpm) does not fit,
  // and the beat period (22 frames at 120 bpm) is capped at the length.
  const std::vector<float> env = {0.0f, 1.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.2f};
  const BeatTrackResult r = track(env, 120.0f);
  EXPECT_EQ(r.bpm, 120.0f);
  EXPECT_TRUE(r.bpm_candidates.empty());
  for (std::size_t b : r.beats) EXPECT_LT(b, env.size());
}

TEST(NoCandidates, TinyStartBpmCannotStretchThePeriodPastTheEnvelope) {
  // Without candidates the tracker runs at start_bpm; 1e-4 bpm would be a
  // period of 26 million frames and a window to match.
  Clicks c = click_envelope(120.0, 60.0);
  c.envelope[10] = kNaN;
  const BeatTrackResult r = track(c.envelope, 1e-4f);
  EXPECT_EQ(r.bpm, 1e-4f);
  EXPECT_TRUE(r.bpm_candidates.empty());
  // With the period capped at the envelope length, beats are at least half
  // of it apart.
  for (std::size_t b : r.beats) EXPECT_LT(b, c.envelope.size());
  for (std::size_t i = 1; i < r.beats.size(); ++i)
    EXPECT_GE(r.beats[i] - r.beats[i - 1], c.envelope.size() / 2);
}

// ---- argument checks ------------------------------------------------------------

TEST(Arguments, RefusedWithExactTexts) {
  const Clicks c = click_envelope(120.0, 10.0);
  const FloatView env(c.envelope);
  struct Row {
    std::optional<FloatView> y, envelope;
    std::size_t hop;
    float start_bpm;
    const char* message;
  };
  const Row rows[] = {
      {std::nullopt, env, 0, 120.0f, "Invalid parameter `hop_length`: must be > 0"},
      {std::nullopt, env, kHop, 0.0f,
       "Invalid parameter `start_bpm`: must be finite and > 0, got 0"},
      {std::nullopt, env, kHop, -60.0f,
       "Invalid parameter `start_bpm`: must be finite and > 0, got -60"},
      {std::nullopt, env, kHop, kNaN,
       "Invalid parameter `start_bpm`: must be finite and > 0, got nan"},
      {std::nullopt, env, kHop, kInf,
       "Invalid parameter `start_bpm`: must be finite and > 0, got inf"},
      {std::nullopt, std::nullopt, kHop, 120.0f,
       "Invalid parameter `y`: either y or onset_envelope must be provided"},
  };
  for (const Row& row : rows) {
    auto r = beat_track_detailed(row.y, row.envelope, kSr, row.hop, true, std::nullopt,
                                 std::nullopt, row.start_bpm, 100.0f);
    ASSERT_FALSE(r.has_value()) << row.message;
    EXPECT_EQ(r.error().message(), row.message);
  }
}

TEST(Arguments, EnvelopeWinsOverSignal) {
  const Clicks c = click_envelope(150.0, 20.0);
  const std::vector<float> silence(22050, 0.0f);
  auto r = beat_track_detailed(FloatView(silence), FloatView(c.envelope), kSr, kHop, true,
                               std::nullopt, std::nullopt, 120.0f, 100.0f);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(within(r->bpm, 150.0, 0.02)) << r->bpm;
}

// ---- trimming ---------------------------------------------------------------------

TEST(Trim, DropsBeatsInSilenceAtBothEnds) {
  // 10 s of clicks between 10 s of silence on each side.
  const Clicks c = click_envelope(120.0, 10.0);
  std::vector<float> env(431, 0.0f);
  const std::size_t offset = env.size();
  env.insert(env.end(), c.envelope.begin(), c.envelope.end());
  env.resize(env.size() + 431, 0.0f);
  const std::size_t end = offset + c.envelope.size();

  const BeatTrackResult trimmed = track(env, 120.0f, true);
  ASSERT_FALSE(trimmed.beats.empty());
  EXPECT_GE(trimmed.beats.front(), offset);
  EXPECT_LT(trimmed.beats.back(), end);

  // Untrimmed, the chain of beats runs on through the leading silence.
  const BeatTrackResult full = track(env, 120.0f, false);
  ASSERT_FALSE(full.beats.empty());
  EXPECT_LT(full.beats.front(), offset);
  EXPECT_GT(full.beats.size(), trimmed.beats.size());
}

TEST(Trim, KeepsTheRunBetweenTheFirstAndLastStrongBeat) {
  const std::vector<float> local = {0.0f, 0.0f, 5.0f, 0.0f, 0.0f, 10.0f, 0.0f, 0.0f, 0.05f, 0.0f};
  struct Row {
    std::vector<float> local;
    std::vector<std::size_t> beats, expected;
  };
  const Row rows[] = {
      // Threshold 0.1: frames 2 and 5 qualify; weak beat 4 in between stays.
      {local, {0, 2, 4, 5, 8, 9}, {2, 4, 5}},
      {local, {5}, {5}},
      {local, {}, {}},
      // Nothing reaches the threshold: every beat stays.
      {local, {0, 1, 8}, {0, 1, 8}},
      // All scores negative: the threshold is 0 and no beat reaches it.
      {{-3.0f, -1.0f, -2.0f}, {0, 2}, {0, 2}},
      // A beat past the scores never counts as strong.
      {local, {5, 12}, {5}},
  };
  for (const Row& row : rows) EXPECT_EQ(trim_beats(row.local, row.beats), row.expected);
}

// ---- tempo curve and variability -------------------------------------------------

TEST(TempoCurve, KnownValues) {
  const float t43 = 60.0f / (43.0f * 512.0f / 22050.0f);  // 60.09 bpm
  const float t20 = 60.0f / (20.0f * 512.0f / 22050.0f);  // 129.2 bpm
  struct Row {
    std::vector<std::size_t> beats;
    std::optional<std::size_t> smooth;
    std::vector<float> expected;
  };
  const Row rows[] = {
      {{}, std::nullopt, {}},
      {{7}, std::nullopt, {}},
      {{0, 43, 86}, std::nullopt, {t43, t43}},
      {{10, 10, 53}, std::nullopt, {0.0f, t43}},  // repeated beat
      {{53, 10}, std::nullopt, {0.0f}},           // descending pair
      // A median of three removes an outlier inside the curve ...
      {{0, 43, 86, 106, 149, 192}, 3, {t43, t43, t43, t43, t43}},
      // ... but the first and last h values keep their raw tempo.
      {{0, 20, 63, 106, 149, 169}, 3, {t20, t43, t43, t43, t20}},
      // k = 4 rounds up to a window of 5 (h = 2).
      {{0, 43, 86, 106, 149, 192}, 4, {t43, t43, t43, t43, t43}},
      // k <= 2 and curves shorter than k are left alone.
      {{0, 43, 86, 106, 149, 192}, 2, {t43, t43, t20, t43, t43}},
      {{0, 43, 63, 106}, 5, {t43, t20, t43}},
  };
  for (const Row& row : rows) {
    const auto curve = tempo_curve(row.beats, kSr, kHop, row.smooth);
    ASSERT_EQ(curve.size(), row.expected.size());
    for (std::size_t i = 0; i < curve.size(); ++i) EXPECT_FLOAT_EQ(curve[i], row.expected[i]);
  }
  EXPECT_NEAR(t43, 60.09f, 0.01f);
}

TEST(TempoVariability, KnownValues) {
  struct Row {
    std::vector<float> curve;
    float expected;
  };
  const Row rows[] = {
      {{}, 0.0f},
      {{120.0f, 120.0f}, 0.0f},
      {{100.0f, 140.0f}, 1.0f / 6.0f},  // population sd 20 over mean 120
      {{0.0f, 120.0f}, 1.0f},           // zero intervals count
      {{0.0f, 0.0f}, 0.0f},
      {{-10.0f, 5.0f}, 0.0f},  // mean below zero
  };
  for (const Row& row : rows) EXPECT_FLOAT_EQ(tempo_variability(row.curve), row.expected);
}

// ---- tempogram estimator -----------------------------------------------------------

TEST(Tempogram, ClickTrainsWithinOneLag) {
  for (double bpm : {70.0, 95.0, 120.0, 128.0, 150.0, 174.0}) {
    const Clicks c = click_envelope(bpm, 30.0);
    auto r = tempo(std::nullopt, FloatView(c.envelope), kSr, kHop, 120.0f, 320.0f);
    ASSERT_TRUE(r.has_value());
    // The estimate is fpm / lag for a whole lag next to the period, or next
    // to twice or half of it: the prior only halves the weight an octave off.
    const double lag = kFpm / bpm;
    const double got = kFpm / *r;
    const double miss =
        std::min({std::fabs(got - lag), std::fabs(got - 2 * lag), std::fabs(got - lag / 2)});
    EXPECT_LE(miss, 1.0) << bpm << " -> " << *r;
  }
}

TEST(Tempogram, FallbacksAndErrors) {
  const std::vector<float> short_env = {0.0f, 1.0f, 0.0f};
  auto r = tempo(std::nullopt, FloatView(short_env), kSr, kHop, 133.0f, 320.0f);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 133.0f);

  // No lag gives a tempo between 30 bpm and a maximum of 20 bpm.
  const Clicks c = click_envelope(120.0, 20.0);
  r = tempo(std::nullopt, FloatView(c.envelope), kSr, kHop, 133.0f, 20.0f);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 133.0f);

  r = tempo(std::nullopt, std::nullopt, kSr, kHop, 120.0f, 320.0f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid parameter `y`: provide y or onset_envelope");
}

}  // namespace
}  // namespace tavren
