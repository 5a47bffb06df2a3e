#include "loudness_ext/loudness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace tavren {
namespace {

constexpr double PI = std::numbers::pi;

// ---- signals ----

std::vector<float> sine(std::size_t n, double freq, double sr, double amp, double phase = 0.0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / sr;
    v[i] = static_cast<float>(amp * std::sin(2.0 * PI * freq * t + phase));
  }
  return v;
}

std::vector<float> white(std::size_t n, double sigma, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, sigma);
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(dist(gen));
  return v;
}

// Approximately pink noise: white noise through ten one-pole low passes with
// corners an octave apart (20 Hz up), their outputs summed with equal weight.
// Each section contributes a flat band up to its corner, so the summed power
// falls by about 3 dB per octave across the audio band.
std::vector<float> pink(std::size_t n, double sr, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, 1.0);
  constexpr int SECTIONS = 10;
  double pole[SECTIONS], gain[SECTIONS], state[SECTIONS] = {};
  for (int s = 0; s < SECTIONS; ++s) {
    const double fc = 20.0 * std::pow(2.0, s);
    pole[s] = std::exp(-2.0 * PI * fc / sr);
    gain[s] = 1.0 - pole[s];
  }
  std::vector<float> v(n);
  for (auto& x : v) {
    const double w = dist(gen);
    double sum = 0.0;
    for (int s = 0; s < SECTIONS; ++s) {
      state[s] = pole[s] * state[s] + gain[s] * w;
      sum += state[s];
    }
    x = static_cast<float>(0.05 * sum);
  }
  return v;
}

// ---- reference K-weighting, double precision, direct form I ----

struct RefSection {
  double b[3];
  double a[3];  // a[0] = 1
};

// The BS.1770 pre-filter designed for `sr`: a high shelf (gain Vh at high
// frequencies) and a second-order high pass, both via the bilinear transform
// with the published analog parameters; the high pass has unity gain at Nyquist.
std::vector<RefSection> reference_design(double sr) {
  std::vector<RefSection> out(2);
  double K = std::tan(PI * 1681.974450955533 / sr);
  double Q = 0.7071752369554196;
  const double vh = 1.584864701057791, vb = 1.2587209302035667;
  double a0 = 1.0 + K / Q + K * K;
  out[0] = {{(vh + vb * K / Q + K * K) / a0, 2.0 * (K * K - vh) / a0,
             (vh - vb * K / Q + K * K) / a0},
            {1.0, 2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0}};
  K = std::tan(PI * 38.13547087602444 / sr);
  Q = 0.5003270373238773;
  a0 = 1.0 + K / Q + K * K;
  out[1] = {{1.0 / a0, -2.0 / a0, 1.0 / a0},
            {1.0, 2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0}};
  return out;
}

// The published 48 kHz coefficients of ITU-R BS.1770 (its tables 1 and 2);
// the high pass numerator [1, -2, 1] is scaled to unity gain at Nyquist,
// (1 - a1 + a2) / 4, the same normalisation the library applies.
std::vector<RefSection> published_48k() {
  const double a1 = -1.99004745483398, a2 = 0.99007225036621;
  const double g = (1.0 - a1 + a2) / 4.0;
  return {{{1.53512485958697, -2.69169618940638, 1.19839281085285},
           {1.0, -1.69065929318241, 0.73248077421585}},
          {{g, -2.0 * g, g}, {1.0, a1, a2}}};
}

std::vector<double> reference_filter(const std::vector<float>& x,
                                     const std::vector<RefSection>& sections) {
  std::vector<double> y(x.begin(), x.end());
  for (const auto& s : sections) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (auto& v : y) {
      const double in = v;
      const double out = s.b[0] * in + s.b[1] * x1 + s.b[2] * x2 - s.a[1] * y1 - s.a[2] * y2;
      x2 = x1;
      x1 = in;
      y2 = y1;
      y1 = out;
      v = out;
    }
  }
  return y;
}

double loudness_of(double ms) { return 10.0 * std::log10(ms) - 0.691; }

double reference_lufs(const std::vector<float>& x, double sr) {
  const auto y = reference_filter(x, reference_design(sr));
  double sum = 0.0;
  for (double v : y) sum += v * v;
  return loudness_of(sum / static_cast<double>(y.size()));
}

// |H(e^jw)|^2 of a cascade at frequency f.
double power_gain(const std::vector<RefSection>& sections, double f, double sr) {
  const std::complex<double> z1 = std::polar(1.0, -2.0 * PI * f / sr);
  double g = 1.0;
  for (const auto& s : sections) {
    const auto num = s.b[0] + s.b[1] * z1 + s.b[2] * z1 * z1;
    const auto den = s.a[0] + s.a[1] * z1 + s.a[2] * z1 * z1;
    g *= std::norm(num / den);
  }
  return g;
}

// Average power gain over [0, sr/2]: what K-weighting does to white noise.
double mean_power_gain(const std::vector<RefSection>& sections, double sr) {
  constexpr int STEPS = 200000;
  double sum = 0.0;
  for (int i = 0; i < STEPS; ++i) sum += power_gain(sections, (i + 0.5) * sr / 2.0 / STEPS, sr);
  return sum / STEPS;
}

// ---- reference true peak: a literal transcription in double precision ----

double reference_true_peak_db(const std::vector<float>& x) {
  const long n = static_cast<long>(x.size());
  if (n == 0) return -70.0;
  double tap[48];
  for (int h = 0; h < 48; ++h) {
    const double t = (h - 24) / 4.0;
    const double sinc = std::abs(t) < 1e-8 ? 1.0 : std::sin(PI * t) / (PI * t);
    tap[h] = (0.42 - 0.5 * std::cos(2 * PI * h / 47) + 0.08 * std::cos(4 * PI * h / 47)) * sinc;
  }
  for (int p = 0; p < 4; ++p) {
    double sum = 0.0;
    for (int k = 0; k < 12; ++k) sum += tap[p + 4 * k];
    for (int k = 0; k < 12; ++k) tap[p + 4 * k] /= sum;
  }
  double peak = 0.0;
  for (long i = 0; i < n; ++i) {
    if (std::isfinite(x[i])) peak = std::max(peak, std::abs(double{x[i]}));
    for (int p = 1; p < 4; ++p) {
      double v = 0.0;
      for (int k = 0; k < 12; ++k) v += x[std::clamp(i + 6 - k, 0L, n - 1)] * tap[p + 4 * k];
      if (std::isfinite(v)) peak = std::max(peak, std::abs(v));
    }
  }
  return peak > 1e-12 ? 20.0 * std::log10(peak) : -70.0;
}

// ---- K-weighting coefficients ----

TEST(KWeighting, MatchesPublished48kCoefficients) {
  const KWeighting k = k_weighting(48000);
  const auto ref = published_48k();
  const Biquad got[2] = {k.shelf, k.high_pass};
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE("stage " + std::to_string(s + 1));
    EXPECT_NEAR(got[s].b0, ref[s].b[0], 2e-6);
    EXPECT_NEAR(got[s].b1, ref[s].b[1], 2e-6);
    EXPECT_NEAR(got[s].b2, ref[s].b[2], 2e-6);
    EXPECT_NEAR(got[s].a1, ref[s].a[1], 2e-6);
    EXPECT_NEAR(got[s].a2, ref[s].a[2], 2e-6);
  }
}

// Whatever the rate, the shelf passes DC unchanged and lifts Nyquist by Vh
// (+4 dB); the high pass blocks DC and passes Nyquist at unity gain.
TEST(KWeighting, BandEdgeGainsAtEveryRate) {
  for (std::uint32_t sr : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
    SCOPED_TRACE(sr);
    const KWeighting k = k_weighting(sr);
    const Biquad& s = k.shelf;
    const Biquad& h = k.high_pass;
    EXPECT_NEAR((s.b0 + s.b1 + s.b2) / (1.0f + s.a1 + s.a2), 1.0, 2e-3);
    EXPECT_NEAR((s.b0 - s.b1 + s.b2) / (1.0f - s.a1 + s.a2), 1.584864701057791, 1e-5);
    EXPECT_NEAR(h.b0 + h.b1 + h.b2, 0.0, 1e-6);
    EXPECT_NEAR((h.b0 - h.b1 + h.b2) / (1.0f - h.a1 + h.a2), 1.0, 1e-5);
  }
}

// ---- integrated loudness ----

// A 997 Hz sine at -20 dBFS (amplitude 0.1): mean square 0.005 raised by the
// K-weighting gain at 997 Hz, taken from the published 48 kHz filter.
TEST(LoudnessLufs, Sine997AtMinus20dBFS) {
  const double sr = 48000;
  const auto y = sine(10 * 48000, 997.0, sr, 0.1);
  const double expected = loudness_of(0.005 * power_gain(published_48k(), 997.0, sr));
  EXPECT_NEAR(loudness_lufs(y, 48000), expected, 0.003);
  // The nominal reading of this tone is -23 LUFS.
  EXPECT_NEAR(loudness_lufs(y, 48000), -23.0, 0.1);
}

TEST(LoudnessLufs, FullScaleSineAndSilence) {
  EXPECT_NEAR(loudness_lufs(sine(48000, 1000.0, 48000, 1.0), 48000), -3.01, 0.05);
  EXPECT_EQ(loudness_lufs(std::vector<float>(48000, 0.0f), 48000), -70.0f);
  EXPECT_EQ(loudness_lufs(std::vector<float>{}, 48000), -70.0f);
  // A mean square far below 1e-20 is silence too.
  EXPECT_EQ(loudness_lufs(sine(48000, 1000.0, 48000, 1e-12), 48000), -70.0f);
}

// Against the double-precision direct-form-I filter on the same samples.
TEST(LoudnessLufs, MatchesReferenceFilter) {
  struct Case {
    const char* name;
    std::vector<float> y;
    std::uint32_t sr;
  };
  const Case cases[] = {
      {"white 48k", white(5 * 48000, 0.1, 1), 48000},
      {"white 22050", white(5 * 22050, 0.3, 2), 22050},
      {"pink 44100", pink(5 * 44100, 44100, 3), 44100},
      {"pink 22050", pink(5 * 22050, 22050, 4), 22050},
      {"pink 8000", pink(5 * 8000, 8000, 5), 8000},
      {"low tone 48k", sine(5 * 48000, 60.0, 48000, 0.5), 48000},
      {"high tone 22050", sine(5 * 22050, 9000.0, 22050, 0.5), 22050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(loudness_lufs(c.y, c.sr), reference_lufs(c.y, c.sr), 0.002);
  }
}

// White noise of variance s^2 reads 10 log10(s^2 * mean |H|^2) - 0.691, with
// the mean taken over the whole band; five seconds keep the estimate within
// a few hundredths of a dB.
TEST(LoudnessLufs, WhiteNoiseMatchesBandAveragedGain) {
  for (double sr : {48000.0, 22050.0}) {
    SCOPED_TRACE(sr);
    const auto y = white(static_cast<std::size_t>(5 * sr), 0.1, 7);
    const double expected = loudness_of(0.01 * mean_power_gain(reference_design(sr), sr));
    EXPECT_NEAR(loudness_lufs(y, static_cast<std::uint32_t>(sr)), expected, 0.03);
  }
}

// The same 1 kHz tone sampled at 48 kHz and at 22050 Hz: each reading follows
// that rate's filter response, and the two agree to a few hundredths of an LU.
TEST(LoudnessLufs, SameToneAt48kAnd22050) {
  float got[2];
  const double rates[2] = {48000.0, 22050.0};
  for (int i = 0; i < 2; ++i) {
    const double sr = rates[i];
    const auto y = sine(static_cast<std::size_t>(10 * sr), 1000.0, sr, 0.5);
    got[i] = loudness_lufs(y, static_cast<std::uint32_t>(sr));
    const double expected = loudness_of(0.125 * power_gain(reference_design(sr), 1000.0, sr));
    EXPECT_NEAR(got[i], expected, 0.003) << sr;
  }
  EXPECT_NEAR(got[0], got[1], 0.05);
}

// A long signal must not drift: the squares are summed in double precision
// (a float sum reads about 0.03 LU low after 100 s at 48 kHz).
TEST(LoudnessLufs, PiecesGiveTheWholeSignalsValue) {
  // Pieces of every size, including empty ones and single samples, and a
  // signal that starts with denormal-range values.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> y(200000);
  for (float& v : y) v = noise(rng);
  for (std::size_t i = 0; i < 64; ++i) y[i] = 1e-40f;
  for (const std::uint32_t sr : {22050u, 44100u, 48000u}) {
    LoudnessAccumulator acc(sr);
    std::uniform_int_distribution<std::size_t> size(0, 5000);
    for (std::size_t at = 0; at < y.size();) {
      const std::size_t n = std::min(y.size() - at, size(rng) % 3 == 0 ? 1 : size(rng));
      acc.add(FloatView(y.data() + at, n));
      at += n;
    }
    EXPECT_EQ(acc.lufs(), loudness_lufs(FloatView(y), sr)) << sr;
  }
  EXPECT_EQ(LoudnessAccumulator(22050).lufs(), loudness_lufs(FloatView(), 22050));
}

TEST(LoudnessLufs, LongSignalDoesNotDrift) {
  const auto period = sine(48, 1000.0, 48000, 0.5);
  std::vector<float> y(100 * 48000);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = period[i % 48];
  EXPECT_NEAR(loudness_lufs(y, 48000), reference_lufs(y, 48000), 0.002);
}

TEST(LoudnessLufs, StridedViewReadsEveryOtherSample) {
  const auto y = pink(3 * 22050, 22050, 9);
  std::vector<float> interleaved(2 * y.size(), 5.0f);
  for (std::size_t i = 0; i < y.size(); ++i) interleaved[2 * i] = y[i];
  const FloatView strided(interleaved.data(), y.size(), 2);
  EXPECT_EQ(loudness_lufs(strided, 22050), loudness_lufs(y, 22050));
  const auto a = loudness_metrics(strided, 22050);
  const auto b = loudness_metrics(y, 22050);
  EXPECT_EQ(a.loudness_momentary_max_db, b.loudness_momentary_max_db);
  EXPECT_EQ(a.loudness_curve, b.loudness_curve);
  EXPECT_EQ(true_peak_db(strided), true_peak_db(y));
}

// ---- true peak ----

TEST(TruePeak, SimpleSignals) {
  struct Case {
    const char* name;
    std::vector<float> y;
    double expected;
  };
  const Case cases[] = {
      {"empty", {}, -70.0},
      {"single 0.5", {0.5f}, 20.0 * std::log10(0.5)},
      {"single -0.25", {-0.25f}, 20.0 * std::log10(0.25)},
      {"constant 0.3", std::vector<float>(100, 0.3f), 20.0 * std::log10(0.3)},
      {"zeros", std::vector<float>(1000, 0.0f), -70.0},
      {"tiny", std::vector<float>(10, 1e-13f), -70.0},
      // NaN samples are ignored, and so is every value interpolated from them.
      {"nan ignored", {0.5f, std::numeric_limits<float>::quiet_NaN()}, 20.0 * std::log10(0.5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(true_peak_db(c.y), c.expected, 1e-4);
  }
}

// A full-scale sine at a quarter of the rate sampled at +-45 degrees: every
// sample is +-0.707 (-3.01 dB) but the waveform reaches 1 between samples.
TEST(TruePeak, QuarterRateSineBetweenSamples) {
  const auto y = sine(4800, 12000.0, 48000, 1.0, PI / 4);
  float sample_peak = 0.0f;
  for (float v : y) sample_peak = std::max(sample_peak, std::abs(v));
  EXPECT_NEAR(20.0 * std::log10(sample_peak), -3.01, 0.01);
  EXPECT_NEAR(true_peak_db(y), 0.0, 0.25);
}

// A band-limited multi-tone: its continuous waveform, evaluated on a fine
// grid, gives the true peak the interpolation must find.
TEST(TruePeak, MultiToneMatchesContinuousWaveform) {
  const double sr = 44100;
  const double freqs[] = {997.0, 3150.0, 7300.0, 12500.0};
  const double amps[] = {0.3, 0.25, 0.2, 0.15};
  const double phases[] = {0.1, 1.3, 2.2, 0.7};
  auto wave = [&](double t) {
    double v = 0.0;
    for (int i = 0; i < 4; ++i) v += amps[i] * std::sin(2 * PI * freqs[i] * t + phases[i]);
    return v;
  };
  std::vector<float> y(22050);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(wave(i / sr));
  double peak = 0.0;
  for (std::size_t i = 0; i < 64 * y.size(); ++i) {
    peak = std::max(peak, std::abs(wave(i / sr / 64)));
  }
  EXPECT_NEAR(true_peak_db(y), 20.0 * std::log10(peak), 0.1);
}

// Every length from 1 to 40 exercises the clamped edges; the long signals
// take the vectorised interior and the worker pool.
TEST(TruePeak, MatchesPolyphaseTranscription) {
  for (std::size_t n = 1; n <= 40; ++n) {
    const auto y = white(n, 0.3, static_cast<std::uint32_t>(n));
    EXPECT_NEAR(true_peak_db(y), reference_true_peak_db(y), 1e-4) << n;
  }
  for (std::size_t n : {1000u, 262151u}) {
    auto y = white(n, 0.1, 11);
    y[n / 3] = 0.9f;  // the peak sits inside one chunk of the interior
    y[n / 3 + 1] = -0.9f;
    EXPECT_NEAR(true_peak_db(y), reference_true_peak_db(y), 1e-4) << n;
  }
  // A step right at each end, where the clamping decides the values.
  std::vector<float> edges(64, 0.0f);
  edges[0] = 1.0f;
  edges[63] = -0.8f;
  EXPECT_NEAR(true_peak_db(edges), reference_true_peak_db(edges), 1e-4);
}

TEST(TruePeak, NonFiniteSamplesGiveFiniteResults) {
  const float inf = std::numeric_limits<float>::infinity();
  // Every interpolated value touches the infinite sample; only 0.25 counts.
  EXPECT_NEAR(true_peak_db(std::vector<float>{inf, 0.25f}), 20.0 * std::log10(0.25), 1e-4);
  // Alternating samples near the float limit overflow the interpolation.
  std::vector<float> huge(100);
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = i % 2 ? 3e38f : -3e38f;
  const float tp = true_peak_db(huge);
  EXPECT_TRUE(std::isfinite(tp));
  EXPECT_GE(tp, 20.0 * std::log10(3e38) - 1e-3);
}

// ---- windowed metrics ----

// Reference windowed loudness from the double filter: mean square of [s, e).
struct ReferenceWindows {
  std::vector<double> energy;  // running sum of squares, energy[0] = 0
  ReferenceWindows(const std::vector<float>& x, double sr) : energy(1, 0.0) {
    for (double v : reference_filter(x, reference_design(sr))) {
      energy.push_back(energy.back() + v * v);
    }
  }
  double loudness(std::size_t s, std::size_t e) const {
    return loudness_of((energy[e] - energy[s]) / static_cast<double>(e - s));
  }
};

TEST(LoudnessMetrics, EmptyAndOneSample) {
  const auto empty = loudness_metrics(std::vector<float>{}, 22050);
  EXPECT_TRUE(empty.loudness_curve.empty());
  EXPECT_EQ(empty.loudness_momentary_max_db, -70.0f);
  EXPECT_EQ(empty.loudness_range_lu, 0.0f);

  // One sample is one momentary window of one sample.
  const std::vector<float> one = {0.5f};
  const auto m = loudness_metrics(one, 22050);
  EXPECT_TRUE(m.loudness_curve.empty());
  EXPECT_NEAR(m.loudness_momentary_max_db, ReferenceWindows(one, 22050).loudness(0, 1), 1e-4);
  EXPECT_EQ(m.loudness_range_lu, 0.0f);
  EXPECT_NEAR(loudness_lufs(one, 22050), m.loudness_momentary_max_db, 1e-4);

  const auto zero = loudness_metrics(std::vector<float>{0.0f}, 22050);
  EXPECT_EQ(zero.loudness_momentary_max_db, -70.0f);
}

TEST(LoudnessMetrics, CurveLengthCountsWholeWindows) {
  struct Case {
    std::size_t n;
    std::uint32_t sr;
    std::size_t windows;
  };
  const Case cases[] = {
      {23999, 8000, 0}, {24000, 8000, 1}, {31999, 8000, 1}, {32000, 8000, 2},
      {80000, 8000, 8}, {66149, 22050, 0}, {66150, 22050, 1}, {10 * 44100, 44100, 8},
  };
  for (const auto& c : cases) {
    const auto m = loudness_metrics(white(c.n, 0.1, 3), c.sr);
    EXPECT_EQ(m.loudness_curve.size(), c.windows) << c.n << " at " << c.sr;
  }
}

TEST(LoudnessMetrics, CurveAndMomentaryMatchReferenceWindows) {
  const std::uint32_t sr = 22050;
  // Pink noise whose level rises by 2 dB every second.
  auto y = pink(10 * sr, sr, 21);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] *= std::pow(10.0f, 0.1f * (i / sr));
  const ReferenceWindows ref(y, sr);
  const auto m = loudness_metrics(y, sr);
  ASSERT_EQ(m.loudness_curve.size(), 8u);
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_NEAR(m.loudness_curve[k], ref.loudness(k * sr, k * sr + 3 * sr), 0.002) << k;
  }
  double mom = -70.0;
  for (std::size_t s = 0;; s += 2205) {
    const std::size_t e = std::min(y.size(), s + 8820);
    mom = std::max(mom, ref.loudness(s, e));
    if (e == y.size()) break;
  }
  EXPECT_NEAR(m.loudness_momentary_max_db, mom, 0.002);
  EXPECT_EQ(m.loudness_range_lu, loudness_range_lu(m.loudness_curve));
  // Window k spans seconds at 2k, 2k + 2 and 2k + 4 dB, so the eight values
  // step by 2 dB and all pass the gates: the 10th percentile lies 0.7 of the
  // way from the first to the second, the 95th 0.65 of the way from the
  // seventh to the eighth: 13.3 - 1.4 = 11.9 LU.
  EXPECT_NEAR(m.loudness_range_lu, 11.9, 0.1);
}

// Shorter than 400 ms: one window of the whole signal, the integrated value.
TEST(LoudnessMetrics, ShortSignalIsOneMomentaryWindow) {
  const auto y = sine(4000, 1000.0, 22050, 0.5);
  const auto m = loudness_metrics(y, 22050);
  EXPECT_TRUE(m.loudness_curve.empty());
  EXPECT_EQ(m.loudness_range_lu, 0.0f);
  EXPECT_NEAR(m.loudness_momentary_max_db, loudness_lufs(y, 22050), 1e-4);
}

// A burst in the last 50 ms of 1.05 s: only the final, shortened window
// [0.7 s, 1.05 s) holds it, averaged over its own 350 ms.
TEST(LoudnessMetrics, LastMomentaryWindowIsShortened) {
  const std::uint32_t sr = 20000;
  std::vector<float> y(21000, 0.0f);
  const auto burst = sine(1000, 1000.0, sr, 0.5);
  std::copy(burst.begin(), burst.end(), y.begin() + 20000);
  const auto m = loudness_metrics(y, sr);
  EXPECT_NEAR(m.loudness_momentary_max_db, ReferenceWindows(y, sr).loudness(14000, 21000), 0.002);
}

// A 1 kHz tone whose first 10 s are `step_db` quieter than its last 10 s.
std::vector<float> level_step(double step_db, std::uint32_t sr) {
  auto y = sine(20 * sr, 1000.0, sr, 0.5);
  const float quiet = static_cast<float>(std::pow(10.0, -step_db / 20.0));
  for (std::size_t i = 0; i < 10 * sr; ++i) y[i] *= quiet;
  return y;
}

TEST(LoudnessRange, LevelStepOf20dB) {
  // Both halves pass the relative gate (it sits about 23 LU below the loud
  // half); the 10th percentile lies among the quiet windows, the 95th among
  // the loud ones.
  EXPECT_NEAR(loudness_metrics(level_step(20.0, 22050), 22050).loudness_range_lu, 20.0, 0.02);
}

TEST(LoudnessRange, QuietHalfBelowRelativeGate) {
  // 30 dB down, the quiet windows fall under the gate. Left: the windows
  // starting at 8 s and 9 s (1/3 and 2/3 loud) and eight loud ones. Sorted,
  // the 10th percentile sits 0.9 of the way from the first to the second.
  const double w8 = 10.0 * std::log10((1.0 + 2e-3) / 3.0);
  const double w9 = 10.0 * std::log10((2.0 + 1e-3) / 3.0);
  const double expected = -(0.1 * w8 + 0.9 * w9);
  EXPECT_NEAR(loudness_metrics(level_step(30.0, 22050), 22050).loudness_range_lu, expected, 0.02);
}

TEST(LoudnessRange, ConstantNoiseIsNearZero) {
  const auto m = loudness_metrics(white(10 * 22050, 0.1, 5), 22050);
  EXPECT_EQ(m.loudness_curve.size(), 8u);
  EXPECT_LT(m.loudness_range_lu, 0.1f);
  EXPECT_GE(m.loudness_range_lu, 0.0f);
}

TEST(LoudnessRange, GatesAndPercentilesOfGivenCurves) {
  struct Case {
    const char* name;
    std::vector<float> curve;
    float expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"empty", {}, 0.0f},
      {"one value", {-20.0f}, 0.0f},
      {"floor values are gated", {-70.0f, -70.0f, -20.0f}, 0.0f},
      {"NaN is gated", {nan, -20.0f}, 0.0f},
      // Two values: 0.9*(-20)+0.1*(-10) = -19 and 0.05*(-20)+0.95*(-10) = -10.5.
      {"two values", {-10.0f, -20.0f}, 8.5f},
      // Mean near -11.8, gate near -31.8: -40 goes, two equal values remain.
      {"relative gate", {-40.0f, -10.0f, -10.0f}, 0.0f},
      // -30..-20 in steps of 1: v[1] = -29 and halfway between -21 and -20.
      {"ramp", {-20, -21, -22, -23, -24, -25, -26, -27, -28, -29, -30}, 8.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(loudness_range_lu(c.curve), c.expected, 1e-4);
  }
}

// ---- guards: nothing non-finite leaves these functions ----

TEST(LoudnessGuards, UnstableRatesAndOverflowStayFinite) {
  // Below about 3.4 kHz the shelf's design frequency passes Nyquist and the
  // filter diverges; the mean square becomes infinite or NaN.
  for (std::uint32_t sr : {1000u, 2000u, 3000u, 3300u, 3400u}) {
    SCOPED_TRACE(sr);
    const auto y = white(5 * sr, 0.1, 13);
    const auto m = loudness_metrics(y, sr);
    EXPECT_TRUE(std::isfinite(loudness_lufs(y, sr)));
    EXPECT_TRUE(std::isfinite(m.loudness_momentary_max_db));
    EXPECT_TRUE(std::isfinite(m.loudness_range_lu));
    for (float v : m.loudness_curve) EXPECT_TRUE(std::isfinite(v));
  }
  EXPECT_EQ(loudness_lufs(white(5000, 0.1, 13), 1000), -70.0f);

  // Samples near the float limit overflow the filter output: silence.
  std::vector<float> huge(4 * 8000);
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = i % 2 ? 3e38f : -3e38f;
  EXPECT_EQ(loudness_lufs(huge, 8000), -70.0f);
  const auto m = loudness_metrics(huge, 8000);
  EXPECT_EQ(m.loudness_momentary_max_db, -70.0f);
  EXPECT_EQ(m.loudness_range_lu, 0.0f);
  for (float v : m.loudness_curve) EXPECT_EQ(v, -70.0f);

  // A zero rate has no windows and no filter.
  EXPECT_EQ(loudness_lufs(white(100, 0.1, 1), 0), -70.0f);
  const auto z = loudness_metrics(white(100, 0.1, 1), 0);
  EXPECT_TRUE(z.loudness_curve.empty());
  EXPECT_EQ(z.loudness_momentary_max_db, -70.0f);
}

// After the music stops the filter state decays towards zero; the remaining
// silence must read as silence and must not slow the filter down.
TEST(LoudnessGuards, SilentTailAfterSound) {
  std::vector<float> y(60 * 8000, 0.0f);
  const auto noise = white(8000, 0.3, 17);
  std::copy(noise.begin(), noise.end(), y.begin());
  const auto m = loudness_metrics(y, 8000);
  ASSERT_EQ(m.loudness_curve.size(), 58u);
  EXPECT_EQ(m.loudness_curve.back(), -70.0f);
  EXPECT_NEAR(loudness_lufs(y, 8000), reference_lufs(y, 8000), 0.002);
}

}  // namespace
}  // namespace tavren
