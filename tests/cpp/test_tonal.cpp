// Spectral peaks, pitch-class profiles, dissonance and chords: hand-built
// spectra whose peaks sit where the test puts them, worked values of the
// roughness curve, and synthetic triads over beat segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "feature/analysis_frame.hpp"
#include "tonal/chords.hpp"
#include "tonal/hpcp.hpp"
#include "tonal/peaks.hpp"

namespace tavren {
namespace {

using Floats = std::vector<float>;
using Labels = std::vector<std::string>;
using Frames = std::vector<std::size_t>;

// A quiet NaN planted in power arrays and frequency lists to check that invalid values neither
// form peaks nor add roughness.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Pitch class of f relative to C4 in double precision, for reference values.
double semitones_above_c(double f) {
  // 12·log2(f / C4) is a signed count of semitones, and fmod keeps the sign of its first argument,
  // so the next line adds 12 for pitches below C4. Example: 220 Hz gives about −3.0, which becomes
  // 9 (A).
  const double s = std::fmod(12.0 * std::log2(f / 261.6256), 12.0);
  return s < 0.0 ? s + 12.0 : s;
}

// A power spectrum with `n` bins spaced `df` Hz apart, built from partials
// with a smooth main lobe three bins wide on either side.
struct Spectrum {
  // Bin spacing in Hz, used to turn a partial's frequency into a fractional bin position.
  float df;
  Floats power;
  Floats freqs;

  // Bin k sits at step·k Hz, starting from 0 Hz, with all power at zero.
  Spectrum(float step, std::size_t n) : df(step), power(n, 0.0f), freqs(n) {
    for (std::size_t k = 0; k < n; ++k) freqs[k] = step * static_cast<float>(k);
  }
  // Adds in the amplitude domain: power is turned back into amplitudes, the lobe exp(−x²/1.28) is
  // added on bins within three of the fractional position, and the result is squared again.
  // Overlapping partials therefore sum their amplitudes, not their powers. A partial exactly on a
  // bin adds its full amplitude there and about 0.46 of it on each neighbour.
  void partial(float f, float amplitude) {
    // Fractional bin index; for example, 440 Hz on a 10 Hz axis gives 44.0.
    const float u = f / df;
    Floats amp(power.size());
    for (std::size_t k = 0; k < power.size(); ++k) amp[k] = std::sqrt(power[k]);
    for (std::size_t k = 0; k < power.size(); ++k) {
      const float x = static_cast<float>(k) - u;
      if (std::fabs(x) <= 3.0f) amp[k] += amplitude * std::exp(-x * x / 1.28f);
    }
    for (std::size_t k = 0; k < power.size(); ++k) power[k] = amp[k] * amp[k];
  }
  // Harmonics 1..n at f0·h with amplitude 1/h. A four-harmonic 261.63 Hz tone adds partials at
  // about 261.6, 523.3, 784.9 and 1046.5 Hz with amplitudes 1, 0.5, 0.33 and 0.25. A harmonic more
  // than three bins past the last bin adds nothing.
  void harmonic_tone(float f0, int harmonics) {
    for (int h = 1; h <= harmonics; ++h) partial(f0 * static_cast<float>(h), 1.0f / h);
  }
};

// A bins x frames matrix whose columns all equal `column`.
FloatMatrix repeat_column(const Floats& column, std::size_t frames) {
  // Bins are rows and frames are columns, the layout the hpcp, dissonance and chord calls below
  // are given.
  FloatMatrix m(column.size(), frames);
  for (std::size_t k = 0; k < column.size(); ++k)
    for (std::size_t t = 0; t < frames; ++t) m(k, t) = column[k];
  return m;
}

// The three largest classes of a profile, ascending.
std::vector<std::size_t> top3(const float* p) {
  // Orders indices by profile value, largest first, keeping only three, then sorts those ascending
  // so they compare against a set written in class order; partial_sort leaves the order of ties
  // unspecified.
  std::vector<std::size_t> idx(12);
  for (std::size_t i = 0; i < 12; ++i) idx[i] = i;
  std::partial_sort(idx.begin(), idx.begin() + 3, idx.end(),
                    [p](std::size_t a, std::size_t b) { return p[a] > p[b]; });
  idx.resize(3);
  std::sort(idx.begin(), idx.end());
  return idx;
}

// ---- Peaks ----

TEST(SpectralPeaks, PickingRules) {
  // want lists the expected (frequency, amplitude) pairs in output order; the options are
  // brace-initialised, with {} meaning defaults.
  struct Case {
    const char* what;
    Floats power;
    PeakOptions options;
    std::vector<std::pair<float, float>> want;  // (frequency, amplitude), largest first
  };
  // Bins 10 Hz apart: bin k at 10 k Hz. Symmetric neighbours keep the bin's
  // frequency and amplitude; amplitudes are square roots of the powers.
  const Case cases[] = {
      {"fewer than three bins", {0, 4}, {}, {}},
      {"plateau of two equal bins", {0, 0, 0, 0, 0, 4, 4, 0, 0}, {}, {}},
      {"symmetric peak keeps its bin", {0, 0, 0, 0, 1, 16, 1, 0}, {}, {{50, 4}}},
      {"below the band", {0, 0, 1, 16, 1, 0}, {}, {}},
      {"inclusive band ends",
       {0, 0, 0, 1, 16, 1, 0, 1, 9, 1, 0},
       {50, 0.0f, 40.0f, 80.0f},
       {{40, 4}, {80, 3}}},
      {"threshold on the bin amplitude",
       {0, 0, 0, 0, 1, 16, 1, 0, 1, 4, 1, 0},
       {50, 2.5f, 40.0f, 5000.0f},
       {{50, 4}}},
      {"largest first, cut to max_peaks",
       {0, 0, 0, 0, 1, 4, 1, 0, 1, 16, 1, 0, 1, 9, 1, 0},
       {2, 0.0f, 40.0f, 5000.0f},
       {{90, 4}, {130, 3}}},
      {"equal amplitudes keep ascending frequency",
       {0, 0, 0, 0, 1, 9, 1, 0, 1, 9, 1, 0},
       {},
       {{50, 3}, {90, 3}}},
  };
  // The cases want a strict local maximum, so a plateau of two equal bins gives no peak. Band ends
  // are inclusive (40 and 80 Hz both pass), and the threshold applies to the amplitude: 4 passes
  // 2.5 and 2 does not. Results come largest first, ties in ascending frequency, cut to the count
  // limit. Under the defaults a peak at 30 Hz is rejected.
  for (const Case& c : cases) {
    Floats freqs(c.power.size());
    for (std::size_t k = 0; k < freqs.size(); ++k) freqs[k] = 10.0f * static_cast<float>(k);
    // The result can carry an error, so presence is asserted before the peaks are read.
    auto got = detect_spectral_peaks(c.power, freqs, c.options.max_peaks, c.options.threshold,
                                     c.options.min_freq, c.options.max_freq);
    ASSERT_TRUE(got) << c.what;
    ASSERT_EQ(got->size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_FLOAT_EQ((*got)[i].frequency, c.want[i].first) << c.what << " #" << i;
      EXPECT_FLOAT_EQ((*got)[i].magnitude, c.want[i].second) << c.what << " #" << i;
    }
  }
}

// The vertex lies 0.3 bins to the right of bin 5, whose sample is 2 − 0.1·0.09 = 1.991; at 100 Hz
// per bin, refinement must give 530 Hz and height 2.
TEST(SpectralPeaks, ParabolicRefinementFindsTheVertex) {
  // Amplitudes sampled from a parabola with its vertex at bin 5.3, height 2:
  // the refined peak lands on the vertex.
  Floats amp(11), freqs(11);
  for (std::size_t k = 0; k < amp.size(); ++k) {
    const float x = static_cast<float>(k) - 5.3f;
    // The clamp at 0 only touches bins more than about 4.47 bins from the vertex, far from the
    // three bins around the maximum.
    amp[k] = std::max(0.0f, 2.0f - 0.1f * x * x);
    freqs[k] = 100.0f * static_cast<float>(k);
  }
  std::vector<SpectralPeak> peaks;
  // The pointer form reads amplitudes rather than power and appends peaks to the output vector; a
  // band of 0 to 1e9 Hz admits every bin.
  find_spectral_peaks(amp.data(), freqs.data(), amp.size(), {50, 0.0f, 0.0f, 1e9f}, peaks);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_NEAR(peaks[0].frequency, 530.0f, 0.05f);
  EXPECT_NEAR(peaks[0].magnitude, 2.0f, 1e-5f);
}

// Each {0, 1, 9, 1} group puts a peak of amplitude 3 at bin 4i + 2. The closing {0, 1, 16, 1, 0}
// puts amplitude 4 at bin 162, and frequencies equal bin indices.
TEST(SpectralPeaks, ManyEqualPeaksKeepTheLowestFrequencies) {
  // 40 peaks of one amplitude, with a louder one last: after the louder
  // peak, the cut keeps the lowest frequencies in ascending order.
  Floats power, freqs;
  for (int i = 0; i < 40; ++i) power.insert(power.end(), {0, 1, 9, 1});
  power.insert(power.end(), {0, 1, 16, 1, 0});
  for (std::size_t k = 0; k < power.size(); ++k) freqs.push_back(static_cast<float>(k));
  auto got = detect_spectral_peaks(power, freqs, 6, 0.0f, 0.0f, 1e9f);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 6u);
  EXPECT_FLOAT_EQ((*got)[0].frequency, 162.0f);
  // The five equal peaks kept are at 2, 6, 10, 14 and 18, the lowest five of the forty.
  for (std::size_t i = 1; i < 6; ++i) EXPECT_FLOAT_EQ((*got)[i].frequency, 4.0f * (i - 1) + 2.0f);
}

// Peaks at bins 2 (amplitude 4) and 6 (amplitude 5) lie at 40 and 120 Hz. The power of 4 at bin 11
// sits next to the NaN at bin 10 and must not be reported, so a NaN neighbour blocks a peak too.
TEST(SpectralPeaks, NaNPowerIsNeverAPeakAndShortAxisFails) {
  const Floats power = {0, 1, 16, 1, kNaN, 1, 25, 1, 0, 1, kNaN, 4, 1};
  Floats freqs(power.size());
  for (std::size_t k = 0; k < freqs.size(); ++k) freqs[k] = 20.0f * static_cast<float>(k);
  auto got = detect_spectral_peaks(power, freqs, 50, 0.0f, 0.0f, 1e9f);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_FLOAT_EQ((*got)[0].frequency, 120.0f);
  EXPECT_FLOAT_EQ((*got)[1].frequency, 40.0f);

  // Twelve frequencies for thirteen bins: the call fails with both lengths in the message, so
  // freqs may be longer than the spectrum but never shorter.
  freqs.pop_back();
  auto short_axis = detect_spectral_peaks(power, freqs, 50, 0.0f, 0.0f, 1e9f);
  ASSERT_FALSE(short_axis);
  EXPECT_EQ(short_axis.error().message(), "Shape mismatch: expected freqs of length >= 13, got 12");
}

TEST(SpectralPeaks, BinRangeOnlySkipsBinsOutsideIt) {
  // Peaks at bins 5, 9 and 13 (10 Hz apart): a range covering the band
  // changes nothing; one that starts after bin 5 loses that peak.
  const Floats amp = {0, 0, 0, 0, 1, 2, 1, 0, 1, 4, 1, 0, 1, 3, 1, 0};
  Floats freqs(amp.size());
  for (std::size_t k = 0; k < freqs.size(); ++k) freqs[k] = 10.0f * static_cast<float>(k);
  std::vector<SpectralPeak> all, ranged, later;
  // The last two option fields bound the bins scanned: 4..15 covers every peak, while 6..100
  // leaves out bin 5 and is not refused for reaching past the 16 bins.
  find_spectral_peaks(amp.data(), freqs.data(), amp.size(), {50, 0.0f, 40.0f, 140.0f}, all);
  find_spectral_peaks(amp.data(), freqs.data(), amp.size(), {50, 0.0f, 40.0f, 140.0f, 4, 15},
                      ranged);
  find_spectral_peaks(amp.data(), freqs.data(), amp.size(), {50, 0.0f, 40.0f, 140.0f, 6, 100},
                      later);
  ASSERT_EQ(all.size(), 3u);
  ASSERT_EQ(ranged.size(), 3u);
  // Exact equality: a bin range that covers the band must not change a single bit.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ranged[i].frequency, all[i].frequency);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_FLOAT_EQ(later[0].frequency, 90.0f);
  EXPECT_FLOAT_EQ(later[1].frequency, 130.0f);
}

// ---- Pitch-class profiles ----

TEST(PitchClasses, SinglePeakContributions) {
  struct Case {
    const char* what;
    float frequency;
    std::size_t n_harmonics;
    // Classes that must end up above zero; every other class must stay exactly 0.
    std::vector<std::size_t> classes;  // classes that receive something
  };
  const Case cases[] = {
      {"A4 alone", 440.0f, 1, {9}},
      {"A4 with subharmonics: 220, 110 fold to A, 146.7 to D", 440.0f, 4, {2, 9}},
      {"270 Hz sits 0.55 semitones above C: C#", 270.0f, 1, {1}},
      {"255 Hz sits 0.44 below C: C", 255.0f, 1, {0}},
      {"subharmonics below 20 Hz are dropped", 50.0f, 4, {7}},
      {"below 20 Hz adds nothing", 19.0f, 4, {}},
  };
  for (const Case& c : cases) {
    // add_pitch_classes accumulates into the array, so it has to start at zero.
    std::array<float, 12> profile{};
    // Magnitude 2 gives power 4, the factor used in the reference below.
    const SpectralPeak peak{c.frequency, 2.0f};
    add_pitch_classes(std::span<const SpectralPeak>(&peak, 1), c.n_harmonics, profile);
    std::array<double, 12> want{};
    // Reference: the h-th subharmonic f/h, if at least 20 Hz, adds power/h · cos(π·d) to its
    // nearest class, d being its distance from that class in semitones. For 270 Hz, d ≈ 0.45 from
    // C#, giving about 4·0.156 ≈ 0.63.
    for (std::size_t h = 1; h <= c.n_harmonics; ++h) {
      const double f0 = c.frequency / static_cast<double>(h);
      if (f0 < 20.0) continue;
      const double pc = semitones_above_c(f0);
      // std::round sends halves away from zero, so d is at most 0.5 and the d < 0.5 test only
      // drops exact halves.
      const double nearest = std::round(pc);
      const double d = std::fabs(pc - nearest);
      if (d < 0.5)
        want[static_cast<std::size_t>(nearest) % 12] += 4.0 / h * std::cos(std::numbers::pi * d);
    }
    for (std::size_t k = 0; k < 12; ++k) {
      EXPECT_NEAR(profile[k], want[k], 1e-4) << c.what << " class " << k;
      const bool expected_here =
          std::find(c.classes.begin(), c.classes.end(), k) != c.classes.end();
      EXPECT_EQ(profile[k] > 0.0f, expected_here) << c.what << " class " << k;
    }
  }
}

TEST(PitchClasses, SameBitsAsTheLibraryRemainderAndRounding) {
  // The profile folds each harmonic into the octave without fmod and rounds
  // without roundf; over a sweep of frequencies (semitone steps from C and
  // points between them) every value must be those functions' bit for bit.
  std::vector<SpectralPeak> peaks;
  // Semitones −30 to 70 around C4, about 46 Hz to 15.6 kHz, with offsets either side of the
  // half-semitone, where rounding and the 0.5 cut decide the class.
  for (int k = -30; k <= 70; ++k)
    for (float offset : {0.0f, 0.25f, 0.5f, 0.499999f, 0.500001f, 0.77f})
      peaks.push_back({261.6256f * std::exp2((static_cast<float>(k) + offset) / 12.0f), 1.5f});
  // 20 Hz checks the inclusive lower limit; 11025 Hz is half of the 22050 Hz rate used elsewhere
  // in these tests.
  peaks.push_back({20.0f, 1.0f});
  peaks.push_back({11025.0f, 1.0f});
  std::array<float, 12> got{};
  add_pitch_classes(peaks, 4, got);
  std::array<float, 12> want{};
  // log2 of harmonics 1 to 4 (1.5849625 is log2 3), subtracted from the peak's log2 rather than
  // dividing the frequency.
  const float log2_h[] = {0.0f, 1.0f, 1.5849625f, 2.0f};
  for (const SpectralPeak& pk : peaks) {
    const float base = std::log2(pk.frequency / 261.6256f);
    const float power = pk.magnitude * pk.magnitude;
    for (std::size_t h = 1; h <= 4; ++h) {
      const float hf = static_cast<float>(h);
      // break rather than continue: f/h only falls as h grows.
      if (pk.frequency / hf < 20.0f) break;
      const float semitones = 12.0f * (base - log2_h[h - 1]);
      // The inner fmod leaves (−12, 12); adding 12 and folding again gives a position in [0, 12).
      const float pc = std::fmod(std::fmod(semitones, 12.0f) + 12.0f, 12.0f);
      const float nearest = std::round(pc);
      const float distance = std::fabs(pc - nearest);
      if (distance >= 0.5f) continue;
      const float x = std::numbers::pi_v<float> * distance, x2 = x * x;
      // Horner evaluation of the cosine Taylor series up to x^12, in place of std::cos.
      float c = 2.0876757e-9f;
      for (float coef : {-2.7557319e-7f, 2.4801587e-5f, -1.3888889e-3f, 4.1666667e-2f, -0.5f, 1.0f})
        c = c * x2 + coef;
      // The int cast before % 12 sends a rounded 12 to class 0; the factors are multiplied in this
      // order because the comparison is bit for bit.
      want[static_cast<std::size_t>(static_cast<int>(nearest) % 12)] += power * (1.0f / hf) * c;
    }
  }
  // Floats compared with EXPECT_EQ: any change in the order of operations inside the profile
  // breaks this.
  for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ(got[k], want[k]) << "class " << k;
}

TEST(Hpcp, HarmonicTonesLandOnTheirPitchClasses) {
  struct Case {
    const char* what;
    std::vector<float> fundamentals;
    std::vector<std::size_t> top;  // three strongest classes, ascending
  };
  const Case cases[] = {
      {"C major triad C4 E4 G4", {261.63f, 329.63f, 392.0f}, {0, 4, 7}},
      {"A minor triad A3 C4 E4", {220.0f, 261.63f, 329.63f}, {0, 4, 9}},
      {"F# major triad F#3 A#3 C#4", {185.0f, 233.08f, 277.18f}, {1, 6, 10}},
  };
  for (const Case& c : cases) {
    // 1025 bins of 22050/2048 Hz cover 0 to 11025 Hz, the non-negative half of a 2048-point
    // transform at 22050 Hz.
    Spectrum s(22050.0f / 2048.0f, 1025);
    for (float f0 : c.fundamentals) s.harmonic_tone(f0, 4);
    const FloatMatrix power = repeat_column(s.power, 1);
    // Default options; the result is 12 rows by one column per frame, each column summing to 1.
    auto profile = hpcp(power.view(), FloatView(s.freqs), {});
    ASSERT_TRUE(profile) << c.what;
    ASSERT_EQ(profile->rows, 12u);
    ASSERT_EQ(profile->cols, 1u);
    float sum = 0.0f;
    for (std::size_t k = 0; k < 12; ++k) sum += (*profile)(k, 0);
    EXPECT_NEAR(sum, 1.0f, 1e-5f) << c.what;
    EXPECT_EQ(top3(profile->data.data()), c.top) << c.what;
  }
}

TEST(Hpcp, ToneOnABinNormalisesToOne) {
  // 440 Hz exactly on bin 44 of a 10 Hz axis with symmetric neighbours.
  Spectrum s(10.0f, 200);
  // Powers 0.25, 1, 0.25 are amplitudes 0.5, 1, 0.5, symmetric, so the peak stays at 440 Hz with
  // amplitude 1.
  s.power[43] = s.power[45] = 0.25f;
  s.power[44] = 1.0f;
  const FloatMatrix power = repeat_column(s.power, 1);
  HpcpOptions one;
  one.n_harmonics = 1;
  auto a = hpcp(power.view(), FloatView(s.freqs), one);
  ASSERT_TRUE(a);
  for (std::size_t k = 0; k < 12; ++k) EXPECT_FLOAT_EQ((*a)(k, 0), k == 9 ? 1.0f : 0.0f) << k;
  // With four harmonics, A takes 1 + 1/2 + 1/4 and D (146.67 Hz) about 1/3.
  auto four = hpcp(power.view(), FloatView(s.freqs), {});
  ASSERT_TRUE(four);
  // Harmonics 1, 2 and 4 fold onto exact As (440, 220, 110), giving 1 + 1/2 + 1/4 = 1.75. The
  // third, 146.67 Hz, lands near D with weight cos(π·d)/3, and both classes share the column's sum
  // of 1.
  const double d_offset = std::fabs(semitones_above_c(440.0 / 3) - 2.0);
  const double d_weight = std::cos(std::numbers::pi * d_offset) / 3.0;
  EXPECT_NEAR((*four)(9, 0), 1.75 / (1.75 + d_weight), 1e-5);
  EXPECT_NEAR((*four)(2, 0), d_weight / (1.75 + d_weight), 1e-5);
}

TEST(Hpcp, ColumnsAreIndependentOfLayoutAndFrameCount) {
  // 40 frames (the worker-pool path), each a different tone; every column
  // equals the profile of that frame alone, and a column-major view of the
  // same values gives the same matrix.
  const float step = 22050.0f / 2048.0f;
  const std::size_t frames = 40;
  FloatMatrix power(1025, frames);
  Floats freqs;
  std::vector<Floats> columns;
  for (std::size_t t = 0; t < frames; ++t) {
    Spectrum s(step, 1025);
    // Frame t holds 110 Hz raised t semitones with three harmonics, so the 40 columns differ.
    s.harmonic_tone(110.0f * std::pow(2.0f, static_cast<float>(t) / 12.0f), 3);
    for (std::size_t k = 0; k < 1025; ++k) power(k, t) = s.power[k];
    columns.push_back(s.power);
    freqs = s.freqs;
  }
  auto all = hpcp(power.view(), FloatView(freqs), {});
  ASSERT_TRUE(all);
  // The transpose stored row-major, read back through a column-major view.
  FloatMatrix transposed(frames, 1025);
  for (std::size_t k = 0; k < 1025; ++k)
    for (std::size_t t = 0; t < frames; ++t) transposed(t, k) = power(k, t);
  // Element (k, t) is read at k + 1025·t, which in the row-major transpose is transposed(t, k),
  // the same value as power(k, t).
  const FloatView2D col_major{transposed.data.data(), 1025, frames, 1, 1025};
  auto again = hpcp(col_major, FloatView(freqs), {});
  ASSERT_TRUE(again);
  // The whole matrices must be identical to the bit: memory layout may not change any value.
  EXPECT_EQ(all->data, again->data);
  // Every seventh frame (0, 7, ..., 35) is recomputed alone and must match its column in the
  // 40-frame run exactly.
  for (std::size_t t = 0; t < frames; t += 7) {
    const FloatMatrix one = repeat_column(columns[t], 1);
    auto single = hpcp(one.view(), FloatView(freqs), {});
    ASSERT_TRUE(single);
    for (std::size_t k = 0; k < 12; ++k) EXPECT_EQ((*all)(k, t), (*single)(k, 0)) << t << "/" << k;
  }
}

TEST(Hpcp, TrackAnalysisFramesAgree) {
  // The analysis' own per-frame profile, normalised by its sum, equals hpcp
  // of that frame's power spectrum.
  const AnalysisCache cache = *build_analysis_cache(22050);
  Floats x(2048);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float t = static_cast<float>(i) / 22050.0f;
    x[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 261.63f * t) +
           0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 392.0f * t);
  }
  FrameScratch scratch;
  FrameResult frame;
  // Fills scratch.power with the frame's power spectrum and frame.hpcp and frame.dissonance with
  // the analysis' own values.
  compute_frame(cache, x.data(), true, false, scratch, frame);
  const FloatMatrix power = repeat_column(scratch.power, 1);
  auto profile = hpcp(power.view(), FloatView(cache.bin_frequencies), {});
  ASSERT_TRUE(profile);
  // The profile is copied before normalize_by_sum rescales it to the sum-to-one form that hpcp
  // returns.
  std::array<float, 12> normalised = frame.hpcp;
  normalize_by_sum(normalised);
  for (std::size_t k = 0; k < 12; ++k) EXPECT_FLOAT_EQ((*profile)(k, 0), normalised[k]) << k;
  EXPECT_FLOAT_EQ(*dissonance(power.view(), FloatView(cache.bin_frequencies), 0.0f, 50),
                  frame.dissonance);
}

TEST(Hpcp, EdgeShapes) {
  const Floats freqs = {0, 10, 20, 30, 40};
  // No frames: an empty profile and a dissonance of 0.
  const FloatView2D no_frames{freqs.data(), 5, 0, 0, 1};
  auto empty = hpcp(no_frames, FloatView(freqs), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, 12u);
  EXPECT_EQ(empty->cols, 0u);
  EXPECT_EQ(*dissonance(no_frames, FloatView(freqs), 0.0f, 50), 0.0f);
  // A frequency axis shorter than the spectrum's bins is refused by both.
  const FloatMatrix power(6, 3);
  auto h = hpcp(power.view(), FloatView(freqs), {});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "Shape mismatch: expected freqs of length >= 6, got 5");
  auto d = dissonance(power.view(), FloatView(freqs), 0.0f, 50);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), ErrorKind::ShapeMismatch);
  // Silence has no peaks: an all-zero column.
  const FloatMatrix silent(5, 2);
  auto zero = hpcp(silent.view(), FloatView(freqs), {});
  ASSERT_TRUE(zero);
  for (float v : zero->data) EXPECT_EQ(v, 0.0f);
}

// ---- Dissonance ----

TEST(Dissonance, PairsOfPeaks) {
  struct Case {
    const char* what;
    Floats freqs, mags;
    // Inclusive bounds for the result; lo == hi == 0 requires exactly 0.
    float lo, hi;  // expected range
  };
  const Case cases[] = {
      {"a single peak", {440}, {1}, 0.0f, 0.0f},
      {"no peaks", {}, {}, 0.0f, 0.0f},
      {"identical frequencies", {300, 300}, {1, 1}, 0.0f, 0.0f},
      {"all magnitudes zero", {200, 220, 250}, {0, 0, 0}, 0.0f, 0.0f},
      {"200 and 220 Hz, equal", {200, 220}, {1, 1}, 0.178f, 0.180f},
      {"1 Hz apart is nearly smooth", {440, 441}, {1, 1}, 0.0f, 0.03f},
      {"far apart is smooth", {100, 4000}, {1, 1}, 0.0f, 1e-6f},
      {"extra magnitudes are ignored", {200, 220}, {1, 1, 50}, 0.178f, 0.180f},
      {"a NaN frequency adds weight, no roughness", {200, kNaN}, {1, 1}, 0.0f, 0.0f},
  };
  // Worked case, 200 and 220 Hz: s = 0.24/(18.96 + 0.0207·200) ≈ 0.0104, x ≈ 0.208, and
  // exp(−3.5144x) − exp(−5.7564x) ≈ 0.482 − 0.302 = 0.18.
  for (const Case& c : cases) {
    auto got = dissonance_from_peaks(c.freqs, c.mags);
    ASSERT_TRUE(got) << c.what;
    EXPECT_GE(*got, c.lo) << c.what;
    EXPECT_LE(*got, c.hi) << c.what;
  }
  // Unequal magnitudes and several peaks against the roughness curve worked
  // in double precision.
  auto reference = [](const Floats& f, const Floats& m) {
    double rough = 0.0, weight = 0.0;
    for (std::size_t i = 0; i < f.size(); ++i)
      for (std::size_t j = i + 1; j < f.size(); ++j) {
        const double s = 0.24 / (18.96 + 0.0207 * std::min(f[i], f[j]));
        const double x = std::fabs(f[i] - f[j]) * s;
        rough += std::max(std::exp(-3.5144 * x) - std::exp(-5.7564 * x), 0.0) * m[i] * m[j];
        weight += m[i] * m[j];
      }
    return rough / weight;
  };
  const std::pair<Floats, Floats> weighted[] = {
      {{440, 554.37f}, {1, 1}},
      {{1000, 1150}, {0.2f, 3}},
      {{261.63f, 329.63f, 392, 523.25f}, {1, 0.7f, 0.5f, 0.25f}},
      {{3000, 120, 131, 2900}, {1, 2, 0.5f, 1}},
  };
  for (const auto& [f, m] : weighted)
    EXPECT_NEAR(*dissonance_from_peaks(f, m), reference(f, m), 2e-6) << f[0] << ", " << f[1];

  // One magnitude for two frequencies fails, while surplus magnitudes are ignored.
  auto short_mags = dissonance_from_peaks(Floats{200, 220}, Floats{1});
  ASSERT_FALSE(short_mags);
  EXPECT_EQ(short_mags.error().kind(), ErrorKind::ShapeMismatch);
}

TEST(Dissonance, ConsonantBelowDissonant) {
  // Pairs of partials around 440 Hz from smooth to rough: octave, fifth,
  // major third, whole tone, semitone.
  const float uppers[] = {880.0f, 660.0f, 554.37f, 493.88f, 466.16f};
  // Starting at −1 lets the first, smoothest pair pass with any value of 0 or more.
  float previous = -1.0f;
  for (float upper : uppers) {
    const float d = *dissonance_from_peaks(Floats{440.0f, upper}, Floats{1, 1});
    EXPECT_GT(d, previous) << upper;
    previous = d;
  }
  // The same ordering through spectra of two harmonic tones per frame.
  const float step = 22050.0f / 2048.0f;
  Spectrum fifth(step, 1025), second(step, 1025);
  fifth.harmonic_tone(261.63f, 4);
  fifth.harmonic_tone(392.0f, 4);
  second.harmonic_tone(261.63f, 4);
  second.harmonic_tone(277.18f, 4);
  // Three identical frames per spectrum, so the per-frame values are equal wherever they are
  // combined.
  const float smooth =
      *dissonance(repeat_column(fifth.power, 3).view(), FloatView(fifth.freqs), 0.0f, 50);
  const float rough =
      *dissonance(repeat_column(second.power, 3).view(), FloatView(second.freqs), 0.0f, 50);
  EXPECT_LT(smooth, rough);
}

// ---- Chords ----

// A 12-row profile with weight 1 on `classes`.
Floats profile_of(std::initializer_list<std::size_t> classes) {
  // Order of the listed classes does not matter; repeats just set 1 again.
  Floats p(12, 0.0f);
  for (std::size_t c : classes) p[c] = 1.0f;
  return p;
}

TEST(Chords, MatchAndFormat) {
  struct Case {
    const char* what;
    Floats profile;
    const char* label;
  };
  const Case cases[] = {
      {"C major", profile_of({0, 4, 7}), "C"},
      {"A minor", profile_of({9, 0, 4}), "Am"},
      {"F# minor", profile_of({6, 9, 1}), "F#m"},
      {"B major wraps past C", profile_of({11, 3, 6}), "B"},
      {"C# major", profile_of({1, 5, 8}), "C#"},
      {"all zero is C, not N", Floats(12, 0.0f), "C"},
      {"C, E, G, A tie: the earlier template (C major) wins", profile_of({0, 4, 7, 9}), "C"},
      {"a single class picks the first triad holding it", profile_of({2}), "D"},
  };
  // The cases want ties resolved to the earlier template, and an all-zero profile labelled "C"
  // rather than "N".
  for (const Case& c : cases) {
    const ChordMatch m = match_chord(std::span<const float, 12>(c.profile.data(), 12));
    EXPECT_EQ(format_chord(m.root, m.quality), c.label) << c.what;
  }
  // A zero profile scores 0, while an exact triad scores 1.
  EXPECT_EQ(match_chord(std::span<const float, 12>(Floats(12, 0.0f).data(), 12)).score, 0.0f);
  EXPECT_NEAR(match_chord(std::span<const float, 12>(profile_of({0, 4, 7}).data(), 12)).score,
              1.0f, 1e-6f);
  // Root 14 wraps to D. "min" gives the m suffix, while "minor" is not treated as minor and
  // formats as a plain major chord.
  EXPECT_EQ(format_chord(14, "min"), "Dm");
  EXPECT_EQ(format_chord(3, "minor"), "D#");
  // The 24 templates in order C, Cm, C#, C#m, ... B, Bm.
  const auto& t = chord_templates();
  EXPECT_EQ(format_chord(t[1].root, t[1].quality), "Cm");
  EXPECT_EQ(format_chord(t[22].root, t[22].quality), "B");
  // Template 5 is D minor: D, F, A.
  EXPECT_EQ(t[5].weights, (std::array<float, 12>{0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0}));
}

// A 13-row profile matrix (the extra row must be ignored) whose frames
// [starts[i], starts[i+1]) carry `chords[i]`.
FloatMatrix chord_frames(const std::vector<Floats>& chords, const Frames& starts,
                         std::size_t n_frames) {
  // Row 12 is set to 100 on every filled frame so that reading beyond 12 rows would change the
  // labels. Frames before starts[0] stay zero.
  FloatMatrix m(13, n_frames);
  for (std::size_t i = 0; i < chords.size(); ++i) {
    // Each chord fills frames up to the next start, or up to n_frames for the last chord.
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : n_frames;
    for (std::size_t t = starts[i]; t < end; ++t) {
      for (std::size_t c = 0; c < 12; ++c) m(c, t) = chords[i][c];
      m(12, t) = 100.0f;
    }
  }
  return m;
}

TEST(Chords, FromBeats) {
  const Floats c_major = profile_of({0, 4, 7}), a_minor = profile_of({9, 0, 4});
  const Floats g_major = profile_of({7, 11, 2});
  // 30 frames of C major (0..9), A minor (10..19), G major (20..29); and 30
  // frames of C major (0..9) and G major (10..29).
  const FloatMatrix three = chord_frames({c_major, a_minor, g_major}, {0, 10, 20}, 30);
  const FloatMatrix two = chord_frames({c_major, g_major}, {0, 10}, 30);
  // 6 frames of A minor, then 4 of C major: the mean leans to A minor.
  const FloatMatrix mixed = chord_frames({a_minor, c_major}, {0, 6}, 10);
  struct Case {
    const char* what;
    const FloatMatrix* profiles;
    Frames beats;
    Labels want;
  };
  // Beats start segments, and a first beat after frame 0 adds a segment from 0. For {0, 29},
  // frames 0–28 hold 10 C and 19 G frames, so the mean reads G. For mixed with {5}, frames 5–9
  // hold 1 A minor and 4 C frames, giving C.
  const Case cases[] = {
      {"no beats", &three, {}, {}},
      {"beats at the chord changes", &three, {0, 10, 20}, {"C", "Am", "G"}},
      {"a first beat past 0 adds a leading segment", &three, {10, 20}, {"C", "Am", "G"}},
      {"a repeated beat is an empty segment", &three, {10, 10, 20}, {"C", "N", "Am", "G"}},
      {"beats [0, 10]: segments 0-9 and 10-29", &two, {0, 10}, {"C", "G"}},
      {"beats [5]: segments 0-4 and 5-29", &two, {5}, {"C", "G"}},
      {"a segment past the last frame is N", &two, {10, 35, 40}, {"C", "G", "N"}},
      {"a beat on the last frame", &two, {0, 29}, {"G", "G"}},
      {"one segment averages all frames", &mixed, {0}, {"Am"}},
      {"4 C frames outweigh 1 A minor frame", &mixed, {5}, {"Am", "C"}},
  };
  // Over mixed with one segment, the mean profile is 1 on C and E, 0.6 on A and 0.4 on G: A minor
  // sums 2.6 against C major's 2.4.
  for (const Case& c : cases) {
    auto got = chords_from_beats(c.profiles->view(), c.beats);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  const FloatMatrix no_frames(12, 0);
  // No frames gives no labels even when beats are given.
  EXPECT_TRUE(chords_from_beats(no_frames.view(), Frames{0, 4})->empty());
  const FloatMatrix eleven(11, 5);
  auto bad = chords_from_beats(eleven.view(), Frames{0, 2});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "Shape mismatch: expected hpcp with at least 12 rows, got hpcp with 11 rows");
}

TEST(Chords, FromFrames) {
  // D minor on frames 0–19 and E minor on 20–24.
  const FloatMatrix m =
      chord_frames({profile_of({2, 5, 9}), profile_of({4, 7, 11})}, {0, 20}, 25);
  struct Case {
    std::size_t segment;
    std::size_t n_labels;
    const char* first;
    const char* last;
  };
  // The cases expect ceil(25/segment) labels: 10 gives 3, with frames 20–24 as an Em segment,
  // while 25 or 100 gives one label from the mean, where 20 Dm frames outweigh 5 Em frames. Both 0
  // and 1 yield one label per frame.
  const Case cases[] = {{10, 3, "Dm", "Em"}, {25, 1, "Dm", "Dm"}, {100, 1, "Dm", "Dm"},
                        {0, 25, "Dm", "Em"}, {1, 25, "Dm", "Em"}};
  for (const Case& c : cases) {
    auto got = chords_from_frames(m.view(), c.segment);
    ASSERT_TRUE(got) << c.segment;
    ASSERT_EQ(got->size(), c.n_labels) << c.segment;
    EXPECT_EQ(got->front(), c.first) << c.segment;
    EXPECT_EQ(got->back(), c.last) << c.segment;
  }
  EXPECT_TRUE(chords_from_frames(FloatMatrix(12, 0).view(), 10)->empty());
  // Three rows is fewer than the 12 pitch classes, so the call fails.
  EXPECT_FALSE(chords_from_frames(FloatMatrix(3, 4).view(), 10));
}

TEST(Chords, Descriptors) {
  struct Case {
    Labels labels;
    float duration;
    const char* predominant;
    std::size_t n_unique;
    float rate;
  };
  // The cases want the most frequent label as predominant, with ties going to the smallest in byte
  // order and "N" for no labels. n_unique counts distinct labels, "N" included. The rate is label
  // changes per second, e.g. C, G, G, C has 2 changes over 2 s, giving 1.0, and a duration of 0 or
  // less gives a rate of 0.
  const Case cases[] = {
      {{"C", "G", "G", "C"}, 2.0f, "C", 2, 1.0f},
      {{}, 10.0f, "N", 0, 0.0f},
      {{"Am"}, 4.0f, "Am", 1, 0.0f},
      {{"G", "C#m", "G", "G"}, 4.0f, "G", 2, 0.5f},
      {{"C#", "C"}, 1.0f, "C", 2, 1.0f},       // a shorter prefix sorts first
      {{"Cm", "C#"}, 1.0f, "C#", 2, 1.0f},     // byte order: '#' before 'm'
      {{"C", "G", "C"}, 0.0f, "C", 2, 0.0f},   // no duration, no rate
      {{"N", "N", "Em"}, -1.0f, "N", 2, 0.0f},
  };
  for (const Case& c : cases) {
    const ChordSummary s = chord_descriptors(c.labels, c.duration);
    EXPECT_EQ(s.predominant_chord, c.predominant) << c.labels.size();
    EXPECT_EQ(s.n_unique, c.n_unique) << c.predominant;
    EXPECT_FLOAT_EQ(s.chord_change_rate, c.rate) << c.predominant;
  }
}

TEST(Chords, EventsFromLabels) {
  const float sr = 22050.0f;
  // Frame-to-seconds conversion at 512 samples per frame, the spacing the events are expected to
  // use.
  auto sec = [sr](std::size_t frame) { return static_cast<float>(frame) * 512.0f / sr; };
  struct Ev {
    const char* label;
    float start, end;
  };
  struct Case {
    const char* what;
    Labels labels;
    Frames beats;
    std::size_t n_frames;
    std::vector<Ev> want;
  };
  // With beats {10, 20} and three labels, the first label covers the leading frames 0–9. Events
  // start at 0 s, merge equal neighbours, and the last one ends at the duration argument. No
  // labels or no beats give no events.
  const Case cases[] = {
      {"equal neighbours merge; last ends at the duration",
       {"C", "C", "G"}, {10, 20}, 40, {{"C", 0.0f, sec(20)}, {"G", sec(20), 9.5f}}},
      {"a single label spans everything", {"Am"}, {0}, 40, {{"Am", 0.0f, 9.5f}}},
      {"alternating labels stay apart",
       {"C", "G", "C"}, {0, 8, 16}, 30,
       {{"C", 0.0f, sec(8)}, {"G", sec(8), sec(16)}, {"C", sec(16), 9.5f}}},
      {"no labels", {}, {0, 8}, 30, {}},
      {"no beats", {"C"}, {}, 30, {}},
  };
  for (const Case& c : cases) {
    const std::vector<ChordEvent> got =
        chord_events_from_labels(c.labels, c.beats, c.n_frames, sr, 9.5f);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].label, c.want[i].label) << c.what;
      EXPECT_FLOAT_EQ(got[i].start_sec, c.want[i].start) << c.what << " #" << i;
      EXPECT_FLOAT_EQ(got[i].end_sec, c.want[i].end) << c.what << " #" << i;
    }
  }
  // Labels straight from chords_from_beats over the same beats.
  const FloatMatrix m = chord_frames({profile_of({0, 4, 7}), profile_of({7, 11, 2})}, {0, 20}, 40);
  const Frames beats = {10, 20, 30};
  // Beats {10, 20, 30} give four labels because of the leading segment 0–9.
  const Labels labels = *chords_from_beats(m.view(), beats);
  ASSERT_EQ(labels, (Labels{"C", "C", "G", "G"}));
  const auto events = chord_events_from_labels(labels, beats, 40, sr, 0.93f);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FLOAT_EQ(events[0].end_sec, sec(20));
  EXPECT_FLOAT_EQ(events[1].start_sec, sec(20));
  // The last event ends at the 0.93 s passed in, not at 40·512/22050 ≈ 0.929 s from the frame
  // count.
  EXPECT_FLOAT_EQ(events[1].end_sec, 0.93f);
}

}  // namespace
}  // namespace tavren
