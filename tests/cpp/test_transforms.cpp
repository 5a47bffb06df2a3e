// Spectrogram transforms: decibels, phase vocoder, harmonic lookups and
// Griffin-Lim, checked against hand-worked values and brute-force references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "core/spectrum/griffinlim.hpp"
#include "core/spectrum/stft.hpp"
#include "core/spectrum/transforms.hpp"

namespace tavren {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
using Floats = std::vector<float>;
using cf = std::complex<float>;

FloatView2D row_view(const Floats& v) {
  return FloatView2D{v.data(), 1, v.size(), static_cast<std::ptrdiff_t>(v.size()), 1};
}

// A rows x cols view of row-major storage.
template <class T>
View2D<T> grid(const std::vector<T>& v, std::size_t rows, std::size_t cols) {
  return View2D<T>{v.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
}

void expect_floats(std::span<const float> got, const Floats& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_NEAR(got[i], want[i], tol) << i;
    }
  }
}

// ---- Decibels ----

TEST(PowerToDb, ConversionAndClipping) {
  struct Case {
    Floats in;
    bool clip;
    float ref, amin, top_db;
    Floats want;
  };
  const Case cases[] = {
      {{1.0f, 0.1f, 0.01f}, false, 1.0f, 1e-10f, 80.0f, {0.0f, -10.0f, -20.0f}},
      {{1.0f, 0.1f, 0.01f}, true, 1.0f, 1e-10f, 15.0f, {0.0f, -10.0f, -15.0f}},
      {{1.0f, 0.1f, 0.01f}, true, 10.0f, 1e-10f, 15.0f, {-10.0f, -20.0f, -25.0f}},
      // amin floors both the values and the reference.
      {{0.0f, -3.0f, 1e-3f}, false, 1e-6f, 1e-4f, 0.0f, {0.0f, 0.0f, 10.0f}},
      // The peak skips NaN, and NaN itself is never raised.
      {{kNaN, 100.0f, 1e-9f}, true, 1.0f, 1e-10f, 30.0f, {kNaN, 20.0f, -10.0f}},
      // All NaN: nothing to clip against.
      {{kNaN, kNaN}, true, 1.0f, 1e-10f, 30.0f, {kNaN, kNaN}},
  };
  for (const Case& c : cases) {
    auto got = power_to_db(row_view(c.in), c.clip, c.ref, c.amin, c.top_db);
    ASSERT_TRUE(got);
    expect_floats(got->data, c.want, 1e-5f);
    // The in-place variant agrees exactly.
    FloatMatrix m(1, c.in.size());
    std::copy(c.in.begin(), c.in.end(), m.data.begin());
    power_to_db_in_place(m, c.clip, c.ref, c.amin, c.top_db);
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      if (!std::isnan(c.want[i])) {
        EXPECT_EQ(m.data[i], got->data[i]);
      }
    }
  }
}

TEST(AmplitudeToDb, ReferenceIsAPowerAndNegativesCountAsAmin) {
  struct Case {
    Floats in;
    float ref, amin;
    Floats want;
  };
  const Case cases[] = {
      {{1.0f, 10.0f, 0.1f}, 1.0f, 1e-5f, {0.0f, 20.0f, -20.0f}},
      {{1.0f}, 10.0f, 1e-5f, {-10.0f}},
      {{1.0f}, 2.0f, 1e-5f, {-3.0103f}},
      {{-1.0f, 0.0f}, 1.0f, 1e-5f, {-100.0f, -100.0f}},
      // The reference floor is amin squared: 1e-12 below it counts as 1e-10.
      {{1e-5f}, 1e-12f, 1e-5f, {0.0f}},
  };
  for (const Case& c : cases) {
    auto got = amplitude_to_db(row_view(c.in), false, c.ref, c.amin, 80.0f);
    ASSERT_TRUE(got);
    expect_floats(got->data, c.want, 1e-4f);
  }
}

TEST(DbScaling, StridedInputIsReadInPlace) {
  // A transposed view: element (r, c) of the view is storage[c*2 + r].
  const Floats storage = {1.0f, 100.0f, 10.0f, 1000.0f};
  const FloatView2D t{storage.data(), 2, 2, 1, 2};
  auto db = power_to_db(t, false, 1.0f, 1e-10f, 80.0f);
  ASSERT_TRUE(db);
  expect_floats(db->data, {0.0f, 10.0f, 20.0f, 30.0f}, 1e-5f);
  const FloatMatrix back = db_to_power(db->view(), 1.0f);
  expect_floats(back.data, {1.0f, 10.0f, 100.0f, 1000.0f}, 1e-2f);
}

// ---- Magnitude and phase ----

TEST(Magphase, UnitPhaseAndPoweredMagnitude) {
  const std::vector<cf> d = {cf(3.0f, 4.0f), cf(0.0f, 0.0f), cf(0.0f, -2.0f)};
  auto [mag, phase] = magphase(grid(d, 1, 3), 2.0f);
  expect_floats(mag.data, {25.0f, 0.0f, 4.0f}, 1e-5f);
  EXPECT_EQ(phase.data[0], cf(0.6f, 0.8f));
  EXPECT_EQ(phase.data[1], cf(1.0f, 0.0f));
  EXPECT_EQ(phase.data[2], cf(0.0f, -1.0f));
}

// ---- Phase vocoder ----

TEST(PhaseVocoder, InterpolatesMagnitudesAndAccumulatesPhase) {
  // Two bins, so n_fft = 2 and the default hop is 0: the expected advance is
  // zero and the phase grows by the wrapped frame-to-frame differences.
  // Bin 1 has angles 0, 1, 3 and magnitudes 1, 3, 5.
  const std::vector<cf> d = {cf(1.0f, 0.0f),         cf(1.0f, 0.0f),
                             cf(1.0f, 0.0f),         std::polar(1.0f, 0.0f),
                             std::polar(3.0f, 1.0f), std::polar(5.0f, 3.0f)};
  auto out = phase_vocoder(grid(d, 2, 3), 0.5f, std::nullopt);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->rows, 2u);
  ASSERT_EQ(out->cols, 5u);  // ceil(2 / 0.5) + 1
  // Reads at times 0, 0.5, 1, 1.5, 2; the last takes frame 2 alone.
  const float mags[] = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  const float phases[] = {0.0f, 1.0f, 2.0f, 4.0f, 6.0f};
  for (std::size_t t = 0; t < 5; ++t) {
    EXPECT_NEAR(std::abs((*out)(1, t)), mags[t], 1e-5f) << t;
    const cf want = std::polar(mags[t], phases[t]);
    EXPECT_NEAR((*out)(1, t).real(), want.real(), 1e-4f) << t;
    EXPECT_NEAR((*out)(1, t).imag(), want.imag(), 1e-4f) << t;
  }
}

TEST(PhaseVocoder, ExpectedAdvanceIsRemovedBeforeWrapping) {
  // Three bins (n_fft 4) with hop 1: bin 2 expects an advance of pi per
  // frame. Its frames advance by pi + 0.25, so the phase moves by that much.
  const float step = std::numbers::pi_v<float> + 0.25f;
  std::vector<cf> d(3 * 2, cf(1.0f, 0.0f));
  d[4] = std::polar(1.0f, 0.5f);
  d[5] = std::polar(1.0f, 0.5f + step);
  auto out = phase_vocoder(grid(d, 3, 2), 0.5f, 1);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->cols, 3u);
  EXPECT_NEAR(std::arg((*out)(2, 1)), std::remainder(0.5f + step, 2 * std::numbers::pi_v<float>),
              1e-5f);
}

TEST(PhaseVocoder, ColumnsPastTheEndStayZero) {
  // rate 1.5 on 3 frames: columns read 0 and 1.5; ceil(2/1.5) + 1 = 3
  // columns, and the third (time 3) is past the last frame.
  std::vector<cf> d(2 * 3, cf(2.0f, 0.0f));
  auto out = phase_vocoder(grid(d, 2, 3), 1.5f, std::nullopt);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->cols, 3u);
  EXPECT_NEAR(std::abs((*out)(0, 1)), 2.0f, 1e-6f);
  EXPECT_EQ((*out)(0, 2), cf(0.0f, 0.0f));
  EXPECT_EQ((*out)(1, 2), cf(0.0f, 0.0f));
}

TEST(PhaseVocoder, RefusesBadInput) {
  const std::vector<cf> d(4, cf(1.0f, 0.0f));
  struct Case {
    std::size_t rows, cols;
    float rate;
    ErrorKind kind;
  };
  const Case cases[] = {
      {1, 4, 1.0f, ErrorKind::ShapeMismatch},
      {2, 2, 0.0f, ErrorKind::InvalidParameter},
      {2, 2, -1.0f, ErrorKind::InvalidParameter},
      {2, 2, kNaN, ErrorKind::InvalidParameter},
      {2, 2, kInf, ErrorKind::InvalidParameter},
      {2, 2, 1e-30f, ErrorKind::InvalidParameter},  // would need ~1e30 columns
  };
  for (const Case& c : cases) {
    auto out = phase_vocoder(grid(d, c.rows, c.cols), c.rate, std::nullopt);
    ASSERT_FALSE(out) << c.rate;
    EXPECT_EQ(out.error().kind(), c.kind) << c.rate;
  }
  auto empty = phase_vocoder(ComplexView2D{d.data(), 2, 0, 0, 1}, 2.0f, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows, 2u);
  EXPECT_EQ(empty->cols, 0u);
}

// ---- Harmonic lookups ----

// The first index with the smallest |f - g|, NaN distances skipped.
std::ptrdiff_t nearest_brute(const Floats& f, float g) {
  std::ptrdiff_t best = -1;
  float best_d = 0.0f;
  for (std::size_t j = 0; j < f.size(); ++j) {
    const float d = std::fabs(f[j] - g);
    if (std::isnan(d)) continue;
    if (best < 0 || d < best_d) {
      best = static_cast<std::ptrdiff_t>(j);
      best_d = d;
    }
  }
  return best;
}

// Salience with one harmonic reveals the chosen bin through a spectrum whose
// row j holds j + 1. Sorted axes take the bisection path, so comparing with
// a brute-force scan checks that both agree, ties included.
TEST(Salience, NearestBinMatchesAScanOnSortedAndUnsortedAxes) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, 40);
  std::vector<Floats> axes = {
      {0.5f, 1.0f, 2.0f},  // target 1e8 ties every bin after rounding
      {0.0f, 1.0f, 1.0f, 2.0f, 5.0f, 5.0f, 5.0f, 9.0f},
      {3.0f, 1.0f, 2.0f, kNaN, 4.0f},  // unsorted with NaN: the scan path
  };
  for (int k = 0; k < 20; ++k) {
    Floats f(12);
    for (float& v : f) v = static_cast<float>(pick(rng)) * 0.5f;
    std::sort(f.begin(), f.end());
    axes.push_back(f);
  }
  const std::vector<std::uint64_t> harmonics_list[] = {{1}, {2}, {3}, {0}, {50000000}};
  for (const Floats& f : axes) {
    const std::size_t n = f.size();
    Floats s(n);
    for (std::size_t j = 0; j < n; ++j) s[j] = static_cast<float>(j + 1);
    for (const auto& h : harmonics_list) {
      auto out = salience(grid(s, n, 1), FloatView(f), h, {}, 0.0f);
      ASSERT_TRUE(out);
      for (std::size_t k = 0; k < n; ++k) {
        float want = 0.0f;
        if (f[k] > 0.0f) {
          const std::ptrdiff_t m = nearest_brute(f, f[k] * static_cast<float>(h[0]));
          if (m >= 0) want = s[static_cast<std::size_t>(m)];
        }
        EXPECT_EQ(out->data[k], want) << "bin " << k << " harmonic " << h[0];
      }
    }
  }
}

TEST(Salience, WeightsApplyByPositionAndDefaultToOne) {
  const Floats f = {0.0f, 100.0f, 200.0f, 300.0f};
  const Floats s = {1.0f, 10.0f, 100.0f, 1000.0f};
  const std::vector<std::uint64_t> h = {1, 2, 3};
  const Floats w = {0.5f, 2.0f};  // the third harmonic gets weight 1
  auto out = salience(grid(s, 4, 1), FloatView(f), h, w, 0.0f);
  ASSERT_TRUE(out);
  // Bin 1: 0.5*s[1] + 2*s[2] + 1*s[3]; bin 2: targets 200, 400, 600 -> bin 3
  // is nearest to everything above 300.
  expect_floats(out->data,
                {0.0f, 0.5f * 10 + 2 * 100 + 1000, 0.5f * 100 + 2 * 1000 + 1000,
                 0.5f * 1000 + 2 * 1000 + 1000},
                1e-3f);
}

TEST(InterpHarmonics, FloorBinIsTheLastAtOrBelowTheTarget) {
  // Duplicate frequencies: a target of 1 has floor bin 2 (the last 1) and
  // upper neighbour 3; 0.5 lies between bins 0 and 1.
  const Floats f = {0.0f, 1.0f, 1.0f, 2.0f};
  const Floats s = {10.0f, 20.0f, 30.0f, 40.0f};
  const Floats u = {1.0f, 0.5f};
  auto out = interp_harmonics(grid(s, 4, 1), FloatView(f), u, -1.0f);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->rows, 8u);
  expect_floats(out->data,
                {10.0f, 30.0f, 30.0f, -1.0f,   // factor 1: the top bin has no upper neighbour
                 10.0f, 15.0f, 15.0f, 30.0f},  // factor 0.5: 0, 0.5, 0.5, 1
                1e-6f);
}

TEST(F0Harmonics, InterpolatesPerFrameAndSkipsUnvoicedFrames) {
  const Floats f = {0.0f, 100.0f, 200.0f, 300.0f};
  // Column t of row j: (j + 1) * 10^t.
  const Floats s = {1.0f, 10.0f, 100.0f, 2.0f, 20.0f, 200.0f,
                    3.0f, 30.0f, 300.0f, 4.0f, 40.0f, 400.0f};
  const Floats f0 = {150.0f, 0.0f, kNaN};
  const Floats u = {1.0f, 2.0f, 3.0f};
  auto out = f0_harmonics(grid(s, 4, 3), FloatView(f), FloatView(f0), u, -7.0f);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->rows, 3u);
  // 150 Hz: between bins 1 and 2 -> 2.5; 300 Hz: exactly bin 3 (no upper
  // neighbour, so S[q]) -> 4; 450 Hz: beyond the top -> S[3] = 4.
  expect_floats(out->data, {2.5f, -7.0f, -7.0f, 4.0f, -7.0f, -7.0f, 4.0f, -7.0f, -7.0f}, 1e-6f);
}

TEST(HarmonicLookups, ShortAxesAreShapeMismatches) {
  const Floats s(6, 1.0f);
  const Floats f = {0.0f, 1.0f};  // 3 rows need 3 frequencies
  const Floats f0 = {1.0f};       // 2 frames need 2 values
  const Floats u = {1.0f};
  const std::vector<std::uint64_t> h = {1};
  const auto v = grid(s, 3, 2);
  auto a = salience(v, FloatView(f), h, {}, 0.0f);
  auto b = interp_harmonics(v, FloatView(f), u, 0.0f);
  auto c = f0_harmonics(v, FloatView(Floats{0, 1, 2}), FloatView(f0), u, 0.0f);
  auto d = perceptual_weighting(v, FloatView(f), "A");
  for (const auto* r : {&a, &b, &c, &d}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ErrorKind::ShapeMismatch);
  }
  EXPECT_EQ(a.error().message(), "Shape mismatch: expected freqs of length >= 3, got 2");
  EXPECT_EQ(c.error().message(), "Shape mismatch: expected f0 of length >= 2, got 1");
}

// ---- Normalisation ----

TEST(Pcen, ConstantRowSettlesAtItsClosedForm) {
  const Floats s(8, 4.0f);
  const FloatMatrix out = *pcen(grid(s, 1, 8), 22050.0f, 512, 0.98f, 2.0f, 0.5f, 0.06f, 1e-6f);
  const double want = std::sqrt(4.0 / std::pow(4.0 + 1e-6, 0.98) + 2.0) - std::sqrt(2.0);
  for (float v : out.data) EXPECT_NEAR(v, want, 1e-5);
}

TEST(Pcen, SmootherFollowsTheOnePoleRecursion) {
  // A step from 0 to 1: M[t] = 1 - a^t with a = exp(-1) here. With gain 1,
  // bias 0 and power 1 the result is S / (eps + M), and a tiny eps leaves
  // the silent first frame at 0.
  const Floats s = {0.0f, 1.0f, 1.0f};
  const FloatMatrix out = *pcen(grid(s, 1, 3), 1.0f, 1, 1.0f, 0.0f, 1.0f, 1.0f, 1e-30f);
  const double a = std::exp(-1.0);
  expect_floats(
      out.data,
      {0.0f, static_cast<float>(1.0 / (1 - a)), static_cast<float>(1.0 / (a * (1 - a) + (1 - a)))},
      1e-5f);
}

// Each constant is refused where it would turn the result into NaN or inf
// (a zero eps divides a silent bin by zero, a negative bias takes a
// fractional power of a negative number), in signature order.
TEST(Pcen, RefusesDegenerateConstants) {
  const Floats s(4, 1.0f);
  const auto v = grid(s, 2, 2);
  struct Case {
    Result<FloatMatrix> got;
    const char* message;
  };
  const Case cases[] = {
      {pcen(v, -1.0f, 512, 0.98f, 2.0f, 0.5f, 0.06f, 1e-6f),
       "Invalid parameter `sr`: must be finite and > 0, got -1"},
      {pcen(v, 22050.0f, 0, 0.98f, 2.0f, 0.5f, 0.06f, 1e-6f),
       "Invalid parameter `hop_length`: must be > 0"},
      {pcen(v, 22050.0f, 512, kNaN, 2.0f, 0.5f, 0.06f, 1e-6f),
       "Invalid parameter `gain`: must be finite and >= 0, got nan"},
      {pcen(v, 22050.0f, 512, 0.98f, -2.0f, 0.5f, 0.06f, 1e-6f),
       "Invalid parameter `bias`: must be finite and >= 0, got -2"},
      {pcen(v, 22050.0f, 512, 0.98f, 2.0f, -0.5f, 0.06f, 1e-6f),
       "Invalid parameter `power`: must be finite and >= 0, got -0.5"},
      {pcen(v, 22050.0f, 512, 0.98f, 2.0f, 0.5f, 0.0f, 1e-6f),
       "Invalid parameter `time_constant`: must be finite and > 0, got 0"},
      {pcen(v, 22050.0f, 512, 0.98f, 2.0f, 0.5f, 0.06f, 0.0f),
       "Invalid parameter `eps`: must be finite and > 0, got 0"},
      {pcen(v, kInf, 0, kNaN, -1.0f, -1.0f, 0.0f, 0.0f),
       "Invalid parameter `sr`: must be finite and > 0, got inf"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.message;
    EXPECT_EQ(c.got.error().message(), c.message);
  }
  // Zero gain, bias and power are allowed: the result is then all zeros.
  auto zeros = pcen(v, 22050.0f, 512, 0.0f, 0.0f, 0.0f, 0.06f, 1e-6f);
  ASSERT_TRUE(zeros.has_value());
  for (float x : zeros->data) EXPECT_EQ(x, 0.0f);
}

// ---- Griffin-Lim ----

TEST(GriffinLim, ReconstructsASineMagnitude) {
  const std::size_t n_fft = 512;
  const std::size_t len = 8192;
  Floats y(len);
  for (std::size_t i = 0; i < len; ++i) {
    y[i] = std::sin(2.0f * std::numbers::pi_v<float> * 1000.0f * static_cast<float>(i) / 22050.0f);
  }
  const WindowSpec hann = WindowSpec::named("hann");
  auto spectrum =
      stft(FloatView(y), n_fft, std::nullopt, std::nullopt, hann, true, PadMode::Constant);
  ASSERT_TRUE(spectrum);
  FloatMatrix mag(spectrum->rows, spectrum->cols);
  for (std::size_t i = 0; i < mag.data.size(); ++i) mag.data[i] = std::abs(spectrum->data[i]);

  auto error_after = [&](std::size_t n_iter) {
    auto rec = griffinlim(mag.view(), n_iter, std::nullopt, std::nullopt, hann);
    EXPECT_TRUE(rec);
    auto again =
        stft(FloatView(*rec), n_fft, std::nullopt, std::nullopt, hann, true, PadMode::Constant);
    EXPECT_TRUE(again);
    double err = 0.0, norm = 0.0;
    const std::size_t cols = std::min(again->cols, mag.cols);
    for (std::size_t k = 0; k < mag.rows; ++k) {
      for (std::size_t t = 0; t < cols; ++t) {
        const double diff = std::abs((*again)(k, t)) - mag(k, t);
        err += diff * diff;
        norm += static_cast<double>(mag(k, t)) * mag(k, t);
      }
    }
    return std::sqrt(err / norm);
  };
  const double start = error_after(0);
  const double refined = error_after(32);
  EXPECT_LT(refined, 0.2);
  EXPECT_LT(refined, start);
}

TEST(GriffinLim, FewerThanTwoBinsIsAShapeMismatch) {
  const Floats s(4, 1.0f);
  auto r = griffinlim(grid(s, 1, 4), 2, std::nullopt, std::nullopt, WindowSpec::named("hann"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ShapeMismatch);
}

TEST(GriffinLim, SingleFrameGivesAnEmptySignal) {
  const Floats s(5, 1.0f);  // 5 bins x 1 frame
  auto r = griffinlim(grid(s, 5, 1), 4, std::nullopt, std::nullopt, WindowSpec::named("hann"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace tavren
