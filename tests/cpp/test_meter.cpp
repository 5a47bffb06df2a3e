// Metrogram, time signature, downbeats, grid stability and median.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "beatgrid/beatgrid.hpp"
#include "beatgrid/meter.hpp"

namespace tavren {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every row is filled with one value, so each row's mean is exactly the value given for it.
FloatMatrix rows_with_means(const std::vector<float>& means, std::size_t cols = 3) {
  FloatMatrix m(means.size(), cols);
  for (std::size_t r = 0; r < means.size(); ++r)
    for (std::size_t c = 0; c < cols; ++c) m(r, c) = means[r];
  return m;
}

// Metrogram columns written with double-precision arithmetic and a direct
// DFT, for comparison with the library's single-precision FFT version.
std::vector<std::vector<double>> reference_metrogram(const std::vector<float>& env, double sr,
                                                     double hop, std::size_t w) {
  // Tempo in bpm of DFT bin k; with sr 22050, hop 512 and w 32, bin 1 is 1323000 / 16384 = 80.75
  // bpm.
  const std::size_t half = w / 2;
  std::vector<double> tempi(half + 1);
  for (std::size_t k = 0; k <= half; ++k) tempi[k] = sr * double(k) * 60.0 / (hop * double(w));
  std::vector<std::vector<double>> cols;
  // One column for each window start that fits fully, so 80 frames with w 32 give 49 columns.
  for (std::size_t c = 0; c + w <= env.size(); ++c) {
    std::vector<double> mag(half + 1);
    for (std::size_t k = 0; k <= half; ++k) {
      std::complex<double> acc;
      for (std::size_t i = 0; i < w; ++i) {
        // Periodic Hann window of length w.
        const double win = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(w));
        acc += env[c + i] * win *
               std::polar(1.0, -2 * std::numbers::pi * double(k) * double(i) / double(w));
      }
      mag[k] = std::abs(acc);
    }
    std::vector<double> values;
    // Six rows, m = 2 to 7: each adds up, over bins k from 1, mag[k] times the magnitude
    // interpolated at tempi[k] / m.
    for (int m = 2; m <= 7; ++m) {
      double sum = 0.0;
      for (std::size_t k = 1; k <= half; ++k) {
        const double f = tempi[k] / m;
        std::size_t j = 0;
        while (j < half && tempi[j + 1] <= f) ++j;
        double a_val = mag[j];
        // At the top bin there is no next bin, so mag[half] is used as it is.
        if (j < half) {
          const double a = std::clamp((f - tempi[j]) / (tempi[j + 1] - tempi[j]), 0.0, 1.0);
          a_val = (1 - a) * mag[j] + a * mag[j + 1];
        }
        sum += mag[k] * a_val;
      }
      values.push_back(sum);
    }
    // Each column is scaled so that its largest row is 1.
    const double peak = *std::max_element(values.begin(), values.end());
    for (double& v : values) v /= peak;
    cols.push_back(values);
  }
  return cols;
}

// A 0.05 floor with 1.0 spikes every period frames, starting at frame 3.
std::vector<float> pulse_envelope(std::size_t n, std::size_t period) {
  std::vector<float> env(n, 0.05f);
  for (std::size_t i = 3; i < n; i += period) env[i] = 1.0f;
  return env;
}

TEST(Metrogram, MatchesDirectComputation) {
  const std::vector<float> env = pulse_envelope(80, 7);
  // An empty first argument means the onset envelope is passed in directly.
  auto m = metrogram(std::nullopt, FloatView(env), 22050, 512, 32);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->rows, 6u);
  ASSERT_EQ(m->cols, 80u - 32u + 1u);
  const auto ref = reference_metrogram(env, 22050, 512, 32);
  for (std::size_t c = 0; c < m->cols; ++c) {
    float peak = 0.0f;
    for (std::size_t r = 0; r < 6; ++r) {
      // The tolerance covers single-precision FFT results against the double-precision direct DFT.
      EXPECT_NEAR((*m)(r, c), ref[c][r], 1e-4) << "row " << r << " column " << c;
      peak = std::max(peak, (*m)(r, c));
    }
    EXPECT_FLOAT_EQ(peak, 1.0f);
  }
}

TEST(Metrogram, SilentEnvelopeStaysZero) {
  const std::vector<float> env(50, 0.0f);
  // A window as long as the envelope gives exactly one column; with a zero peak that column must
  // stay all zeros.
  auto m = metrogram(std::nullopt, FloatView(env), 22050, 512, 50);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->cols, 1u);
  for (std::size_t r = 0; r < 6; ++r) EXPECT_EQ((*m)(r, 0), 0.0f);
}

TEST(Metrogram, RefusesBadArguments) {
  const std::vector<float> env(400, 0.5f);
  const FloatView e(env);
  struct Case {
    std::uint32_t sr;
    std::size_t hop, win;
    const char* param;
  };
  for (const Case& c : {Case{0, 512, 384, "sr"}, Case{22050, 0, 384, "hop_length"},
                        Case{22050, 512, 0, "win_length"}}) {
    auto m = metrogram(std::nullopt, e, c.sr, c.hop, c.win);
    ASSERT_FALSE(m) << c.param;
    EXPECT_EQ(m.error().kind(), ErrorKind::InvalidParameter);
    EXPECT_STREQ(m.error().param(), c.param);
  }
  // With neither input given, the error names y.
  auto none = metrogram(std::nullopt, std::nullopt, 22050, 512, 384);
  ASSERT_FALSE(none);
  EXPECT_STREQ(none.error().param(), "y");
  EXPECT_EQ(none.error().text(), "provide y or onset_envelope");
}

TEST(Metrogram, ShortEnvelopeIsInsufficientData) {
  const std::vector<float> env(100, 0.5f);
  // 100 frames are fewer than the 384-frame window.
  auto m = metrogram(std::nullopt, FloatView(env), 22050, 512, 384);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), ErrorKind::InsufficientData);
  EXPECT_EQ(m.error().message(), TavrenError::insufficient_data(384, 100).message());
}

TEST(TimeSignature, RowsDecide) {
  struct Case {
    std::vector<float> means;
    const char* label;
    float confidence;
  };
  const Case cases[] = {
      // third row (quarter tempo) wins: duple
      {{0.5f, 0.6f, 0.8f, 0.4f, 0.3f, 0.2f}, "4/4", 0.25f},
      // second row (third tempo) wins: triple
      {{0.5f, 0.8f, 0.6f, 0.4f, 0.3f, 0.2f}, "3/4", 0.25f},
      // the first row leads in nearly every track and does not decide
      {{1.0f, 0.7f, 0.78f, 0.6f, 0.6f, 0.5f}, "4/4", (0.78f - 0.7f) / 0.78f},
      {{1.0f, 0.8f, 0.7f, 0.6f, 0.6f, 0.5f}, "3/4", (0.8f - 0.7f) / 0.8f},
      // ties go to the first row; later rows up to the sixth give 5 .. 7
      {{1.0f, 0.6f, 0.6f, 0.5f, 0.5f, 0.5f}, "3/4", 0.0f},
      {{1.0f, 0.2f, 0.3f, 0.4f, 0.5f, 0.9f}, "7/4", (0.9f - 0.5f) / 0.9f},
      // rows past the sixth read as 4
      {{1.0f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.9f}, "4/4", (0.9f - 0.6f) / 0.9f},
      // one row: only it can decide
      {{0.7f}, "2/4", 1.0f},
      // nothing positive
      {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, "3/4", 0.0f},
  };
  // Confidence is (best − second best) / best among rows from the second on; for example (0.8 −
  // 0.6) / 0.8 = 0.25 in the first case.
  for (const Case& c : cases) {
    const FloatMatrix m = rows_with_means(c.means);
    const TimeSignature ts = detect_time_signature(m.view());
    EXPECT_EQ(ts.label, c.label) << c.means[1] << " " << c.means[2];
    EXPECT_NEAR(ts.confidence, c.confidence, 1e-6f) << c.label;
  }
}

TEST(TimeSignature, EmptyMetrogramIsFourFourWithoutConfidence) {
  // Zero rows and zero columns both fall back.
  for (const FloatMatrix& m : {FloatMatrix(0, 5), FloatMatrix(6, 0)}) {
    const TimeSignature ts = detect_time_signature(m.view());
    EXPECT_EQ(ts.label, "4/4");
    EXPECT_EQ(ts.confidence, 0.0f);
  }
}

TEST(TimeSignature, NaNValuesAreIgnored) {
  FloatMatrix m = rows_with_means({1.0f, 0.8f, 0.6f, 0.5f, 0.5f, 0.5f});
  // Row means skip NaN, so the leftover row 2 drops out and row 1 leads with 0.8 over 0.5.
  m(1, 0) = kNaN;                                           // row 1 still has a mean of 0.8
  for (std::size_t c = 0; c < m.cols; ++c) m(2, c) = kNaN;  // row 2 has none
  const TimeSignature ts = detect_time_signature(m.view());
  EXPECT_EQ(ts.label, "3/4");
  EXPECT_NEAR(ts.confidence, (0.8f - 0.5f) / 0.8f, 1e-6f);

  // With every value NaN, the result matches the all-zero case: the first candidate row and no
  // confidence.
  FloatMatrix all_nan = rows_with_means({kNaN, kNaN, kNaN, kNaN, kNaN, kNaN});
  const TimeSignature none = detect_time_signature(all_nan.view());
  EXPECT_EQ(none.label, "3/4");
  EXPECT_EQ(none.confidence, 0.0f);
}

TEST(TimeSignature, PulseTrainsReadByTheirAccents) {
  // 120 bpm at 22050 / 512 is about 21.5 frames a beat; accents every
  // third or fourth beat.
  for (const auto& [beats_per_bar, label] :
       {std::pair<std::size_t, const char*>{3, "3/4"}, {4, "4/4"}}) {
    std::vector<float> env(1200, 0.02f);
    // Integer division alternates gaps of 21 and 22 frames (10, 31, 53, …), an average of 21.5.
    for (std::size_t b = 0; 10 + b * 43 / 2 < env.size(); ++b)
      env[10 + b * 43 / 2] = b % beats_per_bar == 0 ? 1.0f : 0.4f;
    auto m = metrogram(std::nullopt, FloatView(env), 22050, 512, 384);
    ASSERT_TRUE(m);
    EXPECT_EQ(detect_time_signature(m->view()).label, label);
  }
}

TEST(Downbeats, CountsByPhase) {
  std::vector<std::size_t> beats;
  // Beats at 10, 30, …, 190.
  for (std::size_t i = 0; i < 10; ++i) beats.push_back(10 + 20 * i);
  const std::size_t expected[] = {3, 3, 2, 2};
  for (std::size_t phase = 0; phase < 4; ++phase) {
    std::vector<float> env(220, 0.1f);
    // The accent sits one frame after every fourth beat from phase on, inside the window each beat
    // is scored over; phases 0 and 1 cover three beats and phases 2 and 3 cover two.
    for (std::size_t i = phase; i < beats.size(); i += 4) env[beats[i] + 1] = 1.0f;
    const auto down = detect_downbeats(beats, env, 4);
    ASSERT_EQ(down.size(), expected[phase]) << "phase " << phase;
    for (std::size_t k = 0; k < down.size(); ++k) EXPECT_EQ(down[k], beats[phase + 4 * k]);
  }
}

TEST(Downbeats, EdgeCases) {
  const std::vector<std::size_t> beats = {5, 25, 45, 65, 85};
  const std::vector<float> env(100, 0.3f);
  EXPECT_TRUE(detect_downbeats({}, env, 4).empty());
  // With zero or one beat per bar, every beat is a downbeat.
  EXPECT_EQ(detect_downbeats(beats, env, 1), beats);
  EXPECT_EQ(detect_downbeats(beats, env, 0), beats);
  // Equal scores (and an empty envelope) keep the first phase.
  EXPECT_EQ(detect_downbeats(beats, env, 2), (std::vector<std::size_t>{5, 45, 85}));
  EXPECT_EQ(detect_downbeats(beats, {}, 2), (std::vector<std::size_t>{5, 45, 85}));
  // More beats per bar than beats: one phase per beat.
  std::vector<float> loud(100, 0.1f);
  loud[66] = 2.0f;
  // Frame 66 follows beat 65, the only beat in its phase, so that phase wins.
  EXPECT_EQ(detect_downbeats(beats, loud, 8), (std::vector<std::size_t>{65}));
  // NaN is ignored; a beat far past the envelope scores 0.
  std::vector<float> nan_env(100, 0.2f);
  nan_env[5] = kNaN;
  const std::vector<std::size_t> late = {5, 25, 1000, 45};
  // Phase 0 holds beats 5 and 1000, and 1000 scores nothing; phase 1, with 25 and 45, wins.
  EXPECT_EQ(detect_downbeats(late, nan_env, 2), (std::vector<std::size_t>{25, 45}));
  // The window reaches two frames back: a beat two past the end still sees
  // the last frame.
  std::vector<float> tail(10, 0.1f);
  tail[9] = 3.0f;
  const std::vector<std::size_t> near_end = {1, 11};
  // Frame 9 is two frames before beat 11, so beat 11's phase outscores beat 1's.
  EXPECT_EQ(detect_downbeats(near_end, tail, 2), (std::vector<std::size_t>{11}));
}

TEST(GridStability, Examples) {
  struct Case {
    std::vector<std::size_t> beats;
    float expected;
  };
  // Stability is 1 − median(|interval − median interval|) / median interval; for 0, 10, 30, 40, 70
  // the intervals 10, 20, 10, 30 have median 15 and deviations 5, 5, 5, 15 with median 5. Fewer
  // than three beats give 0.
  const Case cases[] = {
      {{}, 0.0f},
      {{0, 10}, 0.0f},
      {{0, 10, 20, 30, 40}, 1.0f},
      {{0, 10, 20, 40}, 1.0f},
      {{0, 10, 30, 40, 70}, 1.0f - 5.0f / 15.0f},
      {{5, 5, 5, 5}, 0.0f},      // median interval 0
      {{40, 30, 20, 10}, 0.0f},  // descending: negative intervals
      {{0, 1, 100, 101, 300}, 1.0f - 49.0f / 50.0f},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(grid_stability(c.beats), c.expected, 1e-6f) << c.beats.size();
}

TEST(Median, OddEvenAndNaN) {
  EXPECT_EQ(median(std::vector<float>{3.0f, 1.0f, 2.0f}), 2.0f);
  // An even count averages the two middle values, (2 + 3) / 2.
  EXPECT_EQ(median(std::vector<float>{4.0f, 1.0f, 3.0f, 2.0f}), 2.5f);
  EXPECT_EQ(median(std::vector<float>{7.0f}), 7.0f);
  EXPECT_EQ(median(std::vector<float>{}), 0.0f);
  // With NaN sorted last, the middle of 1, 2, NaN is 2.
  EXPECT_EQ(median(std::vector<float>{kNaN, 1.0f, 2.0f}), 2.0f);  // NaN sorts last
}

}  // namespace
}  // namespace tavren
