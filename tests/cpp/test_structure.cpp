// Structure segmentation: the percentile and boundary-picking rules on
// hand-made curves, the banded self-similarity against a full-matrix
// reference, and whole analyses of synthetic per-frame series (sections of
// known loudness and timbre) whose boundaries and intro/outro are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "structure/structure.hpp"

namespace tavren {
namespace {

using structure_detail::TimbreVector;
using Floats = std::vector<float>;
using Frames = std::vector<std::size_t>;

constexpr float kFps = 22050.0f / 512.0f;  // the pipeline's frame rate
constexpr std::size_t kBands = 128;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const double kSilentEnergy = 1.0 / (1.0 + std::exp(1.8));

// Orthonormal DCT-II, 13 x 128, as the pipeline's cache holds it.
FloatMatrix dct_matrix() {
  FloatMatrix d(13, kBands);
  for (std::size_t k = 0; k < 13; ++k) {
    const double scale = std::sqrt((k == 0 ? 1.0 : 2.0) / kBands);
    for (std::size_t b = 0; b < kBands; ++b)
      d(k, b) = static_cast<float>(scale *
                                   std::cos(std::numbers::pi * k * (2.0 * b + 1) / (2.0 * kBands)));
  }
  return d;
}

// Spectral shapes (decibels per mel band) of different timbres.
enum class Timbre { Silent, Dark, Bright };

float shape_db(Timbre t, std::size_t band) {
  const float b = static_cast<float>(band);
  switch (t) {
    case Timbre::Silent:
      return -100.0f;
    case Timbre::Dark:
      return -20.0f - 0.45f * b;
    case Timbre::Bright:
      return -65.0f + 0.3f * b + 8.0f * std::sin(0.2f * b);
  }
  return 0.0f;
}

// A stretch of frames with constant descriptors.
struct Section {
  std::size_t begin, end;  // frames
  float rms, centroid, bandwidth;
  std::size_t onset_every;  // frames between onsets, 0 for none
  Timbre timbre;
};

struct Track {
  Floats rms, centroid, bandwidth;
  FloatMatrix mel_db;
  Frames onsets;
  float fps = kFps;
  float duration = 0.0f;
};

// Per-frame series for the sections (which must cover [0, n_frames)), with
// `noise_db` of uniform jitter on every mel value so that blocks within a
// section are similar but not identical, as in real audio.
Track make_track(std::size_t n_frames, const std::vector<Section>& sections, float fps = kFps,
                 float noise_db = 0.5f) {
  Track t;
  t.fps = fps;
  t.duration = static_cast<float>(n_frames) / fps;
  t.rms.resize(n_frames);
  t.centroid.resize(n_frames);
  t.bandwidth.resize(n_frames);
  t.mel_db = FloatMatrix(kBands, n_frames);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> jitter(-noise_db, noise_db);
  for (const Section& s : sections) {
    for (std::size_t f = s.begin; f < s.end; ++f) {
      t.rms[f] = s.rms;
      t.centroid[f] = s.centroid;
      t.bandwidth[f] = s.bandwidth;
      if (s.onset_every && (f - s.begin) % s.onset_every == 0) t.onsets.push_back(f);
      for (std::size_t b = 0; b < kBands; ++b) t.mel_db(b, f) = shape_db(s.timbre, b) + jitter(rng);
    }
  }
  return t;
}

StructureResult run(const Track& t) {
  static const FloatMatrix dct = dct_matrix();
  return analyze_structure(t.rms, t.centroid, t.bandwidth, t.mel_db, dct, t.onsets, t.fps,
                           t.duration);
}

std::size_t frames_for(float seconds, float fps = kFps) {
  return static_cast<std::size_t>(std::lround(seconds * fps));
}

Section quiet(std::size_t begin, std::size_t end, Timbre timbre = Timbre::Dark) {
  return {begin, end, 0.01f, 800.0f, 900.0f, 0, timbre};
}
Section loud(std::size_t begin, std::size_t end, Timbre timbre = Timbre::Bright) {
  return {begin, end, 0.4f, 4000.0f, 3000.0f, 8, timbre};
}

// ---- percentile ----

TEST(Percentile, IndexIsRoundedHalfAwayFromZeroAndClamped) {
  struct Case {
    const char* what;
    Floats values;
    float q;
    float expected;
  };
  const Floats five = {5, 1, 4, 2, 3};
  const std::vector<Case> cases = {
      {"minimum", five, 0, 1},
      {"median", five, 50, 3},
      {"0.4 rounds down", five, 10, 1},
      {"3.6 rounds up", five, 90, 5},
      {"0.5 rounds away from zero", five, 12.5f, 2},
      {"2.5 rounds away from zero", five, 62.5f, 4},
      {"maximum", five, 100, 5},
      {"above 100 clamps to the last", five, 250, 5},
      {"below 0 clamps to the first", five, -40, 1},
      {"single value", {7}, 90, 7},
      {"empty", {}, 50, 0},
      {"NaN sorts last", {kNaN, 2, 1}, 50, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(percentile(c.values, c.q), c.expected);
  }
}

// ---- kernel, unit vectors and the banded similarity ----

TEST(NoveltyKernel, GaussianTaperedCheckerboard) {
  const auto& k = structure_detail::novelty_kernel();
  double sum = 0.0;
  for (std::size_t r = 0; r < 16; ++r) {
    for (std::size_t t = 0; t < 16; ++t) {
      const double x = r - 7.5, y = t - 7.5;
      const double expected = (x * y > 0 ? 1.0 : -1.0) * std::exp(-(x * x + y * y) / 32.0);
      EXPECT_NEAR(k[r][t], expected, 1e-6 * std::abs(expected)) << r << "," << t;
      sum += k[r][t];
    }
  }
  // Same-side and cross quadrants weigh the same: a constant similarity has
  // no novelty.
  EXPECT_NEAR(sum, 0.0, 1e-5);
}

std::vector<TimbreVector> random_vectors(std::size_t n, unsigned seed) {
  // Three timbres in turn, each held for a while, plus jitter.
  std::mt19937 rng(seed);
  std::normal_distribution<float> jitter(0.0f, 0.3f);
  std::vector<TimbreVector> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float centre = static_cast<float>((i / 23) % 3);
    for (std::size_t c = 0; c < v[i].size(); ++c)
      v[i][c] = centre * static_cast<float>(c % 4) - 5.0f * centre + jitter(rng);
  }
  return v;
}

TEST(Novelty, BandedSimilarityGivesTheFullMatrixResult) {
  const auto& kernel = structure_detail::novelty_kernel();
  for (std::size_t n :
       {std::size_t{15}, std::size_t{16}, std::size_t{17}, std::size_t{32}, std::size_t{257}}) {
    SCOPED_TRACE("blocks " + std::to_string(n));
    const auto units = structure_detail::unit_vectors(random_vectors(n, 11 + n));
    ASSERT_EQ(units.size(), n);

    // Reference: the whole blocks x blocks similarity, then the kernel
    // summed in the same order.
    std::vector<Floats> s(n, Floats(n));
    for (std::size_t p = 0; p < n; ++p)
      for (std::size_t q = 0; q < n; ++q) {
        float dot = 0.0f;
        for (std::size_t c = 0; c < 13; ++c) dot += units[p][c] * units[q][c];
        s[p][q] = dot;
      }
    Floats expected(n, 0.0f);
    for (std::size_t k = 8; k + 8 <= n; ++k) {
      float acc = 0.0f;
      for (std::size_t r = 0; r < 16; ++r)
        for (std::size_t t = 0; t < 16; ++t) acc += kernel[r][t] * s[k - 8 + r][k - 8 + t];
      expected[k] = acc;
    }

    const Floats got = structure_detail::novelty(units);
    ASSERT_EQ(got.size(), n);
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(got[k], expected[k]) << "block " << k;
  }
}

TEST(UnitVectors, CentredAndNormalised) {
  std::vector<TimbreVector> v(3);
  v[0].fill(1.0f);
  v[1].fill(3.0f);
  v[2].fill(2.0f);  // exactly at the mean: stays a zero vector
  const auto u = structure_detail::unit_vectors(v);
  ASSERT_EQ(u.size(), 3u);
  const float component = 1.0f / std::sqrt(13.0f);
  for (std::size_t c = 0; c < 13; ++c) {
    EXPECT_NEAR(u[0][c], -component, 1e-6);
    EXPECT_NEAR(u[1][c], component, 1e-6);
    EXPECT_EQ(u[2][c], 0.0f);
  }
}

TEST(UnitVectors, NoDirectionsFromVectorsThatBarelyVary) {
  struct Case {
    const char* what;
    float base, spread;  // component values base +- spread
  };
  const std::vector<Case> cases = {
      {"identical", -300.0f, 0.0f},
      {"below the absolute floor", 0.01f, 0.0001f},
      {"below 1 % of the vector length", -300.0f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TimbreVector> v(40);
    for (std::size_t i = 0; i < v.size(); ++i) v[i].fill(c.base + (i % 2 ? c.spread : -c.spread));
    EXPECT_TRUE(structure_detail::unit_vectors(v).empty());
  }
  // Just above 1 % of the length: the directions are kept.
  std::vector<TimbreVector> v(40);
  for (std::size_t i = 0; i < v.size(); ++i) v[i].fill(-300.0f + (i % 2 ? 3.5f : -3.5f));
  EXPECT_EQ(structure_detail::unit_vectors(v).size(), 40u);
}

// ---- pick_boundaries ----

// `n` values of `floor` with the given peaks.
Floats curve(std::size_t n, float floor, std::vector<std::pair<std::size_t, float>> peaks) {
  Floats v(n, floor);
  for (auto [k, value] : peaks) v[k] = value;
  return v;
}

TEST(PickBoundaries, ThresholdCandidatesAndSpacing) {
  struct Case {
    const char* what;
    Floats novelty;
    Frames expected;
  };
  std::vector<std::pair<std::size_t, float>> many;
  for (std::size_t i = 0; i < 13; ++i) many.push_back({5 + 16 * i, 0.5f + 0.03f * i});
  const std::vector<Case> cases = {
      {"peaks 10 apart: only the stronger", curve(80, 0.01f, {{20, 0.7f}, {30, 1.0f}}), {30}},
      {"peaks 15 apart: only the stronger", curve(80, 0.01f, {{20, 1.0f}, {35, 0.7f}}), {20}},
      {"peaks 16 apart: both", curve(80, 0.01f, {{20, 0.7f}, {36, 1.0f}}), {20, 36}},
      {"equal peaks: the earlier block wins", curve(80, 0.01f, {{20, 1.0f}, {30, 1.0f}}), {20}},
      {"at most 11, the strongest",
       curve(220, 0.01f, many),
       {37, 53, 69, 85, 101, 117, 133, 149, 165, 181, 197}},
      {"plateau: its first block", curve(80, 0.01f, {{20, 1.0f}, {21, 1.0f}}), {20}},
      {"first and last blocks are never candidates", curve(40, 0.01f, {{0, 1.0f}, {39, 1.0f}}), {}},
      {"below the 0.25 floor", curve(400, 0.01f, {{20, 0.24f}, {50, 1.0f}}), {50}},
      // Positives: 28 x 0.01, 1.0, 0.4 -> mean + 2 sd = 0.434.
      {"below mean + 2 sd", curve(30, 0.01f, {{5, 1.0f}, {25, 0.4f}}), {5}},
      {"above mean + 2 sd", curve(30, 0.01f, {{5, 1.0f}, {25, 0.45f}}), {5, 25}},
      // Zeros are left out of the statistics: the positives 1, 0.5, 0.5
      // give a threshold of 1.14 that no block reaches.
      {"zeros do not lower the threshold",
       curve(60, 0.0f, {{5, 1.0f}, {25, 0.5f}, {45, 0.5f}}),
       {}},
      {"all zero", Floats(40, 0.0f), {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pick_boundaries(c.novelty), c.expected);
  }
}

// ---- analyze_structure ----

TEST(AnalyzeStructure, IntroLoudMiddleOutro) {
  // 60 s: a quiet, dark intro to 15 s, a loud, bright, busy middle to 45 s,
  // a quiet, dark outro.
  const std::size_t a = frames_for(15), b = frames_for(45), n = frames_for(60);
  const Track t = make_track(n, {quiet(0, a), loud(a, b), quiet(b, n)});
  const StructureResult r = run(t);
  const float hop = r.energy_curve_hop_sec;
  EXPECT_NEAR(hop, 22.0f / kFps, 1e-6);

  ASSERT_EQ(r.segments.size(), 3u);
  EXPECT_EQ(r.segments[0].start_sec, 0.0f);
  EXPECT_NEAR(r.segments[1].start_sec, 15.0f, 2 * hop);
  EXPECT_NEAR(r.segments[2].start_sec, 45.0f, 2 * hop);
  EXPECT_EQ(r.segments[2].end_sec, t.duration);
  for (std::size_t i = 0; i + 1 < r.segments.size(); ++i)
    EXPECT_EQ(r.segments[i].end_sec, r.segments[i + 1].start_sec);
  EXPECT_GT(r.segments[1].energy, r.segments[0].energy + 0.3f);
  EXPECT_GT(r.segments[1].energy, r.segments[2].energy + 0.3f);

  // Intro and outro snap to the section starts.
  EXPECT_EQ(r.intro_end_sec, r.segments[1].start_sec);
  EXPECT_EQ(r.outro_start_sec, r.segments[2].start_sec);
  EXPECT_GE(r.energy_level, 2);
  EXPECT_LE(r.energy_level, 9);
}

TEST(AnalyzeStructure, TenSecondSignalIsOneSegment) {
  // A timbral change at 5 s would be a boundary in a longer track.
  const std::size_t n = frames_for(10), half = frames_for(5);
  const Track t = make_track(n, {quiet(0, half), loud(half, n)});
  const StructureResult r = run(t);
  // 431 frames, blocks of 43 every 22: the 19th block (start 396) reaches the end.
  EXPECT_EQ(r.energy_curve.size(), 19u);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].start_sec, 0.0f);
  EXPECT_EQ(r.segments[0].end_sec, t.duration);
  EXPECT_NEAR(t.duration, 10.0f, 0.02f);
}

TEST(AnalyzeStructure, BoundariesFromThirtyTwoBlocks) {
  // 31 * 22 + 43 = 725 frames make exactly 32 blocks; 703 make 31. The
  // timbre changes at block 16.
  struct Case {
    std::size_t frames, blocks, segments;
  };
  for (const Case& c : {Case{725, 32, 2}, Case{703, 31, 1}}) {
    SCOPED_TRACE(c.frames);
    const std::size_t change = 16 * 22;
    const Track t = make_track(c.frames, {quiet(0, change), loud(change, c.frames)});
    const StructureResult r = run(t);
    EXPECT_EQ(r.energy_curve.size(), c.blocks);
    ASSERT_EQ(r.segments.size(), c.segments);
    if (c.segments == 2) {
      EXPECT_NEAR(r.segments[1].start_sec, change / kFps, 2 * 22 / kFps);
    }
  }
}

TEST(AnalyzeStructure, SilentTrack) {
  const std::size_t n = frames_for(30);
  const Track t = make_track(n, {{0, n, 0.0f, 0.0f, 0.0f, 0, Timbre::Silent}}, kFps, 0.0f);
  const StructureResult r = run(t);
  ASSERT_FALSE(r.energy_curve.empty());
  for (float e : r.energy_curve) EXPECT_NEAR(e, kSilentEnergy, 1e-6);
  EXPECT_EQ(r.energy_level, 1);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].end_sec, t.duration);
  EXPECT_NEAR(r.segments[0].energy, kSilentEnergy, 1e-6);
  // Every block is at the mid level: the intro ends at once and the outro
  // starts one hop after the last block's start.
  const float last_start = static_cast<float>((r.energy_curve.size() - 1) * 22) / kFps;
  EXPECT_EQ(r.intro_end_sec, 0.0f);
  EXPECT_FLOAT_EQ(r.outro_start_sec, std::min(last_start + r.energy_curve_hop_sec, t.duration));
  EXPECT_LT(r.outro_start_sec, t.duration);
}

TEST(AnalyzeStructure, OutroStartsOneHopAfterTheLastLoudBlock) {
  // One section (too short to split): loud to 9 s, then quiet to 14 s.
  const std::size_t loud_end = frames_for(9), n = frames_for(14);
  const Track t = make_track(n, {loud(0, loud_end), quiet(loud_end, n)});
  const StructureResult r = run(t);
  ASSERT_EQ(r.segments.size(), 1u);
  const Floats& e = r.energy_curve;
  const float p10 = percentile(e, 10), p90 = percentile(e, 90);
  const float mid = p10 + 0.5f * (p90 - p10);
  std::size_t last = 0;
  for (std::size_t k = 0; k < e.size(); ++k)
    if (e[k] >= mid) last = k;
  EXPECT_EQ(r.intro_end_sec, 0.0f);
  EXPECT_FLOAT_EQ(r.outro_start_sec, static_cast<float>(last * 22) / kFps + r.energy_curve_hop_sec);
  EXPECT_NEAR(r.outro_start_sec, 9.0f, 1.0f);
}

TEST(AnalyzeStructure, SameTimbreThroughoutIsOneSegment) {
  // Loudness changes, timbre does not: identical block vectors (no jitter),
  // then vectors that differ only by a hair.
  for (float noise : {0.0f, 1e-4f}) {
    SCOPED_TRACE(noise);
    const std::size_t n = frames_for(60), a = frames_for(20), b = frames_for(40);
    const Track t = make_track(
        n, {quiet(0, a, Timbre::Bright), loud(a, b, Timbre::Bright), quiet(b, n, Timbre::Bright)},
        kFps, noise);
    const StructureResult r = run(t);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].end_sec, t.duration);
  }
}

TEST(AnalyzeStructure, BoundariesNearTheEndsAreNotSectionStarts) {
  // At 2.6 frames per second blocks are 3 frames long and start every
  // frame (0.385 s), so novelty reaches blocks at 3.1 s and at 3.9 s before
  // the end: too close to the ends to start a section.
  constexpr float fps = 2.6f;
  const std::size_t n = 100;  // 38.5 s, 98 blocks
  struct Case {
    const char* what;
    std::size_t change;  // frame
    std::size_t segments;
  };
  const std::vector<Case> cases = {
      {"change at 3.1 s", 8, 1},
      {"change at 4.6 s", 12, 2},
      {"change 3.9 s before the end", 92, 1},
      {"change 5.8 s before the end", 85, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Track t = make_track(n, {quiet(0, c.change), loud(c.change, n)}, fps);
    const StructureResult r = run(t);
    EXPECT_EQ(r.energy_curve.size(), 98u);
    ASSERT_EQ(r.segments.size(), c.segments)
        << "last section starts at " << r.segments.back().start_sec;
    // Blocks straddling the change lean towards the short section once
    // centred on the mean vector, so the boundary may come a block early.
    if (c.segments == 2) {
      EXPECT_NEAR(r.segments[1].start_sec, c.change / fps, 3 / fps);
    }
  }
}

TEST(AnalyzeStructure, BlockEnergyFormula) {
  // Constant descriptors, an onset every 10 frames: each block's energy
  // follows from its own onset count.
  const std::size_t n = frames_for(8);
  Track t = make_track(n, {{0, n, 0.2f, 2500.0f, 2000.0f, 10, Timbre::Dark}});
  const StructureResult r = run(t);
  ASSERT_EQ(r.energy_curve.size(), 1 + (n - 43 + 21) / 22);
  for (std::size_t k = 0; k < r.energy_curve.size(); ++k) {
    const std::size_t s = k * 22, len = std::min(n, s + 43) - s;
    std::size_t onsets = 0;
    for (std::size_t f = s; f < s + len; ++f) onsets += f % 10 == 0;
    const double rate = onsets / (len / static_cast<double>(kFps));
    const double z = 0.35 * 0.4 + 0.25 * (2000.0 / 4500.0) + 0.25 * std::min(rate / 10.0, 1.0) +
                     0.15 * (1500.0 / 3500.0) - 0.45;
    EXPECT_NEAR(r.energy_curve[k], 1.0 / (1.0 + std::exp(-4.0 * z)), 1e-5) << "block " << k;
  }

  // Onsets may come in any order.
  Track shuffled = t;
  std::reverse(shuffled.onsets.begin(), shuffled.onsets.end());
  EXPECT_EQ(run(shuffled).energy_curve, r.energy_curve);

  // The spread term needs a bandwidth value for every frame; otherwise it is 0.
  Track no_spread = t;
  no_spread.bandwidth.assign(n, 500.0f);
  Track odd_length = t;
  odd_length.bandwidth.push_back(2000.0f);
  EXPECT_EQ(run(odd_length).energy_curve, run(no_spread).energy_curve);
  EXPECT_LT(run(no_spread).energy_curve[0], r.energy_curve[0]);
}

TEST(AnalyzeStructure, DegenerateInputs) {
  const FloatMatrix dct = dct_matrix();
  const FloatMatrix no_frames(kBands, 0);
  struct Case {
    const char* what;
    float fps, duration;
    std::size_t blocks;
    float end_sec;
  };
  const std::vector<Case> cases = {
      // No frames: one empty block, as silence.
      {"no frames", kFps, 0.0f, 1, 0.0f},
      {"negative duration", kFps, -5.0f, 1, 0.0f},
      {"zero fps", 0.0f, 3.0f, 0, 3.0f},
      {"NaN fps", kNaN, 3.0f, 0, 3.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StructureResult r = analyze_structure({}, {}, {}, no_frames, dct, {}, c.fps, c.duration);
    EXPECT_EQ(r.energy_curve.size(), c.blocks);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].start_sec, 0.0f);
    EXPECT_EQ(r.segments[0].end_sec, c.end_sec);
    EXPECT_EQ(r.intro_end_sec, 0.0f);
    EXPECT_EQ(r.outro_start_sec, c.end_sec);
    EXPECT_EQ(r.energy_level, 1);
  }
}

TEST(AnalyzeStructure, ShapeContractViolationsAreInternalErrors) {
  const Track t = make_track(100, {quiet(0, 100)});
  const FloatMatrix dct = dct_matrix();
  const Floats short_centroid(t.centroid.begin(), t.centroid.end() - 1);
  EXPECT_THROW((void)analyze_structure(t.rms, short_centroid, t.bandwidth, t.mel_db, dct, {}, kFps,
                                       t.duration),
               InternalError);
  const FloatMatrix narrow_mel(kBands, 99);
  EXPECT_THROW(
      (void)analyze_structure(t.rms, t.centroid, t.bandwidth, narrow_mel, dct, {}, kFps, 1.0f),
      InternalError);
  const FloatMatrix wrong_dct(13, 64);
  EXPECT_THROW((void)analyze_structure(t.rms, t.centroid, t.bandwidth, t.mel_db, wrong_dct, {},
                                       kFps, t.duration),
               InternalError);
}

}  // namespace
}  // namespace tavren
