// Onset envelopes and onset picking: hand-worked envelopes for the peak
// rules, a brute-force reference for backtracking, and signals whose onset
// structure is known (clicks, steady sinusoids).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "onset/onset.hpp"

namespace tavren {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Floats = std::vector<float>;
using Frames = std::vector<std::size_t>;

// Silence with single-sample clicks at the given sample positions.
Floats clicks(std::size_t length, const Frames& at) {
  Floats y(length, 0.0f);
  for (const std::size_t s : at) y[s] = 1.0f;
  return y;
}

// ---- Peak picking ----

TEST(PickOnsets, PeakMeanAndSpacingRules) {
  struct Case {
    const char* what;
    Floats env;
    std::uint32_t sr;
    std::size_t hop;
    std::size_t wait;
    float delta;
    Frames want;
  };
  Floats two_peaks(24, 0.0f);
  two_peaks[10] = 1.0f;
  two_peaks[12] = 0.9f;
  const Case cases[] = {
      {"empty", {}, 22050, 512, 0, 0.07f, {}},
      {"all zero", {0, 0, 0}, 22050, 512, 0, 0.07f, {}},
      {"all negative", {-3, -1, -2, -5}, 22050, 512, 0, 0.07f, {}},
      {"all NaN", {kNaN, kNaN, kNaN}, 22050, 512, 0, 0.07f, {}},
      {"isolated peak", {0, 0, 1, 0, 0, 0, 0, 0}, 22050, 512, 0, 0.07f, {2}},
      {"scale does not matter", {0, 0, 40, 0, 0, 0, 0, 0}, 22050, 512, 0, 0.07f, {2}},
      // A plateau: both frames equal their window maximum and clear the mean;
      // W = 1 at 22050 Hz and hop 512, so adjacent frames both count...
      {"plateau, default wait", {0, 0, 0, 1, 1, 0, 0, 0, 0, 0}, 22050, 512, 0, 0.07f, {3, 4}},
      // ...while a wait of 3 keeps only the first.
      {"plateau, wait 3", {0, 0, 0, 1, 1, 0, 0, 0, 0, 0}, 22050, 512, 3, 0.07f, {3}},
      {"wait 2 admits a gap of 2", {0, 1, 0, 1, 0, 0, 0, 0}, 22050, 512, 2, 0.0f, {1, 3}},
      {"wait 3 refuses a gap of 2", {0, 1, 0, 1, 0, 0, 0, 0}, 22050, 512, 3, 0.0f, {1}},
      // The mean of frames 0..7 is 0.125: a peak of 1 clears delta 0.8 but
      // not 0.9.
      {"delta just cleared", {0, 0, 0, 1, 0, 0, 0, 0}, 22050, 512, 0, 0.8f, {3}},
      {"delta not cleared", {0, 0, 0, 1, 0, 0, 0, 0}, 22050, 512, 0, 0.9f, {}},
      // Hop 512: the look-back window is 1 frame, so the smaller peak two
      // frames after the larger one stands; hop 256 widens it to 2 frames
      // (and W to 2), which hides it.
      {"hop 512 keeps both peaks", two_peaks, 22050, 512, 0, 0.07f, {10, 12}},
      {"hop 256 hides the second", two_peaks, 22050, 256, 0, 0.07f, {10}},
      // A zero hop makes every window span the envelope: only one onset
      // survives the spacing rule, and nothing overflows or hangs.
      {"zero hop", {0, 0.5f, 0, 1, 0, 0.5f}, 22050, 0, 0, 0.07f, {1}},
      {"same envelope, hop 512", {0, 0.5f, 0, 1, 0, 0.5f}, 22050, 512, 0, 0.07f, {1, 3, 5}},
      // A NaN frame is never an onset, and one outside a peak's windows does
      // not disturb it.
      {"NaN frame", {1, 0, 0, 0, 0, 0, 0, 0, kNaN, 0, 0, 0, 0, 0, 0, 0}, 22050, 512, 0, 0.07f, {0}},
      // A NaN inside the averaging window makes the mean NaN, which fails.
      {"NaN in the mean window", {0, 1, kNaN, 0, 0, 0, 0, 0}, 22050, 512, 0, 0.07f, {}},
      // NaN does not count towards the normalising maximum.
      {"NaN ignored in maximum",
       {kNaN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0},
       22050,
       512,
       0,
       0.07f,
       {11}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_onsets(c.env, c.sr, c.hop, c.wait, c.delta), c.want) << c.what;
  }
}

// ---- Backtracking ----

// Straight from the definition: scan each range [previous landing, onset]
// downwards, replacing only on a strictly smaller value.
Frames backtrack_reference(const Frames& onsets, const Floats& env) {
  Frames out;
  std::size_t lo = 0;
  for (const std::size_t o : onsets) {
    std::size_t best = o;
    for (std::size_t f = o; f-- > lo;) {
      if (env[f] < env[best]) best = f;
    }
    out.push_back(best);
    lo = best;
  }
  return out;
}

TEST(BacktrackOnsets, HandWorkedCases) {
  struct Case {
    const char* what;
    Floats env;
    Frames onsets;
    Frames want;
  };
  const Case cases[] = {
      {"first onset at frame 0", {5, 1, 2}, {0}, {0}},
      {"flat valley keeps its latest frame", {3, 1, 1, 1, 5}, {4}, {3}},
      {"onset at its own minimum stays", {4, 3, 2, 1}, {3}, {3}},
      {"two onsets land on the same frame", {0, 5, 6}, {1, 2}, {0, 0}},
      // The second search reaches back to where the first landed (frame 1),
      // not just to the previous onset (which would give frame 4).
      {"search starts at the previous landing", {5, 1, 9, 3, 2, 8}, {2, 5}, {1, 1}},
      {"NaN is never chosen", {2, kNaN, 1, kNaN, 7}, {4}, {2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backtrack_onsets(c.onsets, c.env), c.want) << c.what;
  }
}

TEST(BacktrackOnsets, MatchesTheFullRescanOnRandomEnvelopes) {
  // Few distinct values make ties common, so tie-breaking is exercised.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(0, 4);
  std::bernoulli_distribution is_onset(0.3);
  for (int trial = 0; trial < 500; ++trial) {
    const std::size_t n = 1 + static_cast<std::size_t>(trial % 40);
    Floats env(n);
    Frames onsets;
    for (std::size_t i = 0; i < n; ++i) {
      env[i] = static_cast<float>(value(rng));
      if (is_onset(rng)) onsets.push_back(i);
    }
    EXPECT_EQ(backtrack_onsets(onsets, env), backtrack_reference(onsets, env)) << trial;
  }
}

TEST(BacktrackOnsets, OnsetPastTheEnvelopeIsAnInternalError) {
  const Floats env = {1, 2, 3};
  const Frames onsets = {3};
  EXPECT_THROW(backtrack_onsets(onsets, env), InternalError);
}

// ---- onset_detect ----

TEST(OnsetDetect, NeitherInputIsAnInvalidParameter) {
  auto r = onset_detect(std::nullopt, std::nullopt, 22050, 512, false, 0, 0.07f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidParameter);
  EXPECT_EQ(r.error().message(),
            "Invalid parameter `y`: either y or onset_envelope must be provided");
}

TEST(OnsetDetect, EnvelopeWinsOverSignal) {
  // Silence has no onsets; the envelope's single peak is what is found.
  const Floats y(8192, 0.0f);
  const Floats env = {0, 0, 1, 0, 0, 0, 0, 0};
  auto r = onset_detect(FloatView(y), FloatView(env), 22050, 512, false, 0, 0.07f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Frames{2});
  auto from_y = onset_detect(FloatView(y), std::nullopt, 22050, 512, false, 0, 0.07f);
  ASSERT_TRUE(from_y);
  EXPECT_TRUE(from_y->empty());
}

// The rate and hop size the peak windows even for a given envelope, so they
// are checked on both paths, before the envelope is read or computed.
TEST(OnsetDetect, RefusesRateHopAndDeltaOnBothPaths) {
  const Floats y = clicks(8192, {4096});
  const Floats env = {0, 0, 1, 0, 0, 0, 0, 0};
  struct Case {
    std::uint32_t sr;
    std::size_t hop;
    float delta;
    const char* message;
  };
  const Case cases[] = {
      {0, 512, 0.07f, "Invalid parameter `sr`: must be > 0"},
      {22050, 0, 0.07f, "Invalid parameter `hop_length`: must be > 0"},
      {22050, std::size_t{1} << 31, 0.07f,
       "Invalid parameter `hop_length`: too large: 2147483648, the limit is 2147483647"},
      {22050, 512, std::numeric_limits<float>::quiet_NaN(),
       "Invalid parameter `delta`: must be finite, got nan"},
  };
  for (const Case& c : cases) {
    for (bool with_envelope : {true, false}) {
      auto r = onset_detect(FloatView(y),
                            with_envelope ? std::optional<FloatView>(FloatView(env)) : std::nullopt,
                            c.sr, c.hop, false, 0, c.delta);
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(OnsetDetect, StridedEnvelopeIsReadInPlace) {
  // Every second value of the storage is the envelope {0, 0, 1, 0, 0, 0}.
  const Floats storage = {0, 9, 0, 9, 1, 9, 0, 9, 0, 9, 0, 9};
  auto r = onset_detect(std::nullopt, FloatView(storage.data(), 6, 2), 22050, 512, false, 0, 0.07f);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Frames{2});
}

TEST(OnsetDetect, ClicksAndBacktracking) {
  // Clicks a quarter hop after frames 10, 30 and 50. The first centred frame
  // whose window reaches a click at frame k is k - 1 (the click sits 3/4 into
  // its Hann window, about 10 dB down); its rise from the silent floor is the
  // largest, and lands pad + 1 = 3 places after the pair's first frame, at
  // k + 1. Silence before the rise is flat, so backtracking takes the latest
  // silent frame, k.
  const std::size_t hop = 512;
  const Floats y = clicks(64 * hop, {10 * hop + 128, 30 * hop + 128, 50 * hop + 128});
  struct Case {
    bool backtrack;
    Frames want;
  };
  const Case cases[] = {{false, {11, 31, 51}}, {true, {10, 30, 50}}};
  for (const Case& c : cases) {
    auto r = onset_detect(FloatView(y), std::nullopt, 22050, hop, c.backtrack, 0, 0.07f);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.backtrack;
  }
}

// ---- Envelopes ----

TEST(OnsetStrength, LengthAndLeadingZeros) {
  struct Case {
    std::size_t n;
    std::size_t hop;
    std::size_t want_size;  // frames + pad, or 1 for a single frame
    std::size_t zeros;      // pad + 1 leading zeros
  };
  const Case cases[] = {
      {0, 512, 1, 1},          // one frame: [0]
      {100, 512, 1, 1},        // still one frame
      {5120, 512, 11 + 2, 3},  // 11 frames, pad 2
      {5120, 256, 21 + 4, 5},  // 21 frames, pad 4
      {5120, 1024, 6 + 1, 2},  // 6 frames, pad 1
      {5120, 2048, 3 + 0, 1},  // 3 frames, pad 0
  };
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (const Case& c : cases) {
    Floats y(c.n);
    for (float& v : y) v = noise(rng);
    auto env = onset_strength(FloatView(y), 22050, c.hop);
    ASSERT_TRUE(env) << env.error().message();
    ASSERT_EQ(env->size(), c.want_size) << c.n << " " << c.hop;
    for (std::size_t i = 0; i < c.zeros; ++i) EXPECT_EQ((*env)[i], 0.0f) << i;
    for (const float v : *env) EXPECT_GE(v, 0.0f);
  }
}

TEST(OnsetStrength, ZeroHopIsRefused) {
  const Floats y(1000, 0.1f);
  for (const OnsetMethod m :
       {OnsetMethod::SpectralFlux, OnsetMethod::Energy, OnsetMethod::Phase, OnsetMethod::Complex}) {
    auto r = onset_strength_method(FloatView(y), 22050, 0, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidParameter);
  }
}

TEST(OnsetStrengthMethod, SpellingsAreCaseInsensitiveAndExact) {
  struct Case {
    const char* name;
    std::optional<OnsetMethod> want;
  };
  const Case cases[] = {
      {"spectral_flux", OnsetMethod::SpectralFlux},
      {"SpectralFlux", OnsetMethod::SpectralFlux},
      {"FLUX", OnsetMethod::SpectralFlux},
      {"energy", OnsetMethod::Energy},
      {"Rms", OnsetMethod::Energy},
      {"PHASE", OnsetMethod::Phase},
      {"complex", OnsetMethod::Complex},
      {"Spectral Flux", std::nullopt},
      {"spectral-flux", std::nullopt},
      {" phase", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_onset_method(c.name), c.want) << c.name;
}

TEST(OnsetStrengthMethod, LengthsAndLeadingZeros) {
  // 11 frames at hop 512 (pad 2): energy flux starts after pad + 1 zeros,
  // phase and complex after pad + 2; too few frames give that many zeros.
  struct Case {
    OnsetMethod method;
    std::size_t n;
    std::size_t want_size;
    std::size_t zeros;
  };
  const Case cases[] = {
      {OnsetMethod::Energy, 5120, 13, 3},  {OnsetMethod::Phase, 5120, 13, 4},
      {OnsetMethod::Complex, 5120, 13, 4}, {OnsetMethod::Energy, 100, 1, 1},
      {OnsetMethod::Phase, 600, 2, 2},     {OnsetMethod::Complex, 600, 2, 2},
  };
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (const Case& c : cases) {
    Floats y(c.n);
    for (float& v : y) v = noise(rng);
    auto env = onset_strength_method(FloatView(y), 22050, 512, c.method);
    ASSERT_TRUE(env) << env.error().message();
    ASSERT_EQ(env->size(), c.want_size) << c.n;
    for (std::size_t i = 0; i < c.zeros; ++i) EXPECT_EQ((*env)[i], 0.0f) << i;
    if (c.want_size > c.zeros) {
      EXPECT_GT(env->back(), 0.0f);
    }
  }
}

TEST(OnsetStrengthMethod, SteadySineIsQuietAndAClickIsLoud) {
  // A stationary sinusoid has constant magnitudes and a constant phase
  // advance in every bin, so all three STFT envelopes are near zero once the
  // frames are inside the signal; a click added in the middle stands out.
  const std::size_t hop = 512, n = 40 * hop;
  Floats sine(n);
  for (std::size_t i = 0; i < n; ++i) {
    sine[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * i / 22050.0));
  }
  Floats with_click = sine;
  with_click[20 * hop + 128] += 1.0f;
  for (const OnsetMethod m : {OnsetMethod::Energy, OnsetMethod::Phase, OnsetMethod::Complex}) {
    auto quiet = onset_strength_method(FloatView(sine), 22050, hop, m);
    auto loud = onset_strength_method(FloatView(with_click), 22050, hop, m);
    ASSERT_TRUE(quiet && loud);
    float quiet_peak = 0.0f, loud_peak = 0.0f;
    // Positions 8..35 come from frames whose windows lie inside the signal.
    for (std::size_t t = 8; t < 36; ++t) {
      quiet_peak = std::max(quiet_peak, (*quiet)[t]);
      loud_peak = std::max(loud_peak, (*loud)[t]);
    }
    EXPECT_GT(loud_peak, 20.0f * quiet_peak) << static_cast<int>(m);
  }
}

}  // namespace
}  // namespace tavren
