// Constant-Q transforms: the octave plan, tone responses across octaves,
// aliasing of decimation, the inverse and the parameter refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "core/cqt/cq_filterbank.hpp"
#include "core/cqt/icqt.hpp"
#include "core/cqt/vqt.hpp"

namespace tavren {
namespace {

using Floats = std::vector<float>;

Floats tone(double freq, double sr, std::size_t n, double amplitude = 1.0, double phase = 0.0) {
  Floats y(n);
  for (std::size_t i = 0; i < n; ++i)
    y[i] = static_cast<float>(amplitude *
                              std::cos(2.0 * std::numbers::pi * freq * double(i) / sr + phase));
  return y;
}

Result<ComplexMatrix> cqt(const Floats& y, std::uint32_t sr = 22050, std::size_t hop = 512,
                          std::optional<float> fmin = std::nullopt, std::size_t n_bins = 84,
                          std::size_t bpo = 12, float filter_scale = 1.0f, float gamma = 0.0f) {
  return vqt(FloatView(y), sr, hop, fmin, n_bins, bpo, filter_scale, gamma);
}

// Largest magnitude of row k over the middle half of the frames.
float middle_peak(const ComplexMatrix& c, std::size_t k) {
  float m = 0.0f;
  for (std::size_t t = c.cols / 4; t < 3 * c.cols / 4; ++t) m = std::max(m, std::abs(c(k, t)));
  return m;
}

std::size_t loudest_row(const ComplexMatrix& c) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < c.rows; ++k)
    if (middle_peak(c, k) > middle_peak(c, best)) best = k;
  return best;
}

std::vector<std::size_t> hops(const std::vector<CqOctave>& plan) {
  std::vector<std::size_t> h;
  for (const auto& o : plan) h.push_back(o.hop);
  return h;
}

TEST(CqtPlan, DefaultsHalveTheHopDownToTheLowestOctave) {
  auto plan = plan_cq_octaves(22050, 512, std::nullopt, 84, 12, 1.0f, 0.0f);
  ASSERT_TRUE(plan);
  EXPECT_EQ(hops(*plan), (std::vector<std::size_t>{512, 256, 128, 64, 32, 16, 8}));
  EXPECT_EQ((*plan)[0].first_bin, 72u);
  EXPECT_EQ((*plan)[6].first_bin, 0u);
  EXPECT_FLOAT_EQ((*plan)[6].sr, 22050.0f / 64.0f);
  for (const auto& o : *plan) EXPECT_EQ(o.n_fft % (2 * o.hop), 0u);
}

TEST(CqtPlan, OddHopNeverDecimates) {
  auto plan = plan_cq_octaves(22050, 511, std::nullopt, 84, 12, 1.0f, 0.0f);
  ASSERT_TRUE(plan);
  for (const auto& o : *plan) {
    EXPECT_EQ(o.hop, 511u);
    EXPECT_EQ(o.level, 0u);
  }
}

TEST(CqtPlan, DecimationStopsOnceTheHopIsOdd) {
  auto plan = plan_cq_octaves(48000, 384, std::nullopt, 108, 12, 1.0f, 0.0f);
  ASSERT_TRUE(plan);
  EXPECT_EQ(hops(*plan), (std::vector<std::size_t>{384, 192, 96, 48, 24, 12, 6, 3, 3}));
}

TEST(CqtPlan, PartialTopOctave) {
  auto plan = plan_cq_octaves(22050, 512, std::nullopt, 30, 12, 1.0f, 0.0f);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0].first_bin, 24u);
  EXPECT_EQ((*plan)[0].end_bin, 30u);
}

// A top octave that reaches the Nyquist frequency: the octave below it
// would sit in the decimator's transition band, so it keeps the full rate.
TEST(CqtPlan, OctaveNearNyquistIsNotDecimated) {
  auto plan = plan_cq_octaves(22050, 512, 2800.0f, 24, 12, 1.0f, 0.0f);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[1].level, 0u);
  EXPECT_EQ((*plan)[1].hop, 512u);
}

// A unit tone at a bin's centre peaks in that bin with the same magnitude
// in every octave, whatever the octave's FFT length or rate.
TEST(Cqt, UnitTonesReadEquallyInEveryOctave) {
  const std::uint32_t sr = 22050;
  const std::vector<std::size_t> bins = {3, 16, 30, 45, 57, 64, 69, 81};
  std::vector<float> peaks;
  for (std::size_t k : bins) {
    const double f = 32.7032 * std::exp2(double(k) / 12.0);
    auto c = cqt(tone(f, sr, 4 * sr));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(loudest_row(*c), k) << f << " Hz";
    peaks.push_back(middle_peak(*c, k));
  }
  for (std::size_t i = 0; i < bins.size(); ++i) {
    EXPECT_NEAR(peaks[i], 0.25f, 0.25f * 0.02f) << "bin " << bins[i];
    EXPECT_NEAR(peaks[i], peaks[0], peaks[0] * 0.02f) << "bin " << bins[i];
  }
}

TEST(Cqt, OddHopGivesTheSameLevels) {
  const double f = 32.7032 * std::exp2(57.0 / 12.0);
  auto even = cqt(tone(f, 22050, 22050 * 2), 22050, 512);
  auto odd = cqt(tone(f, 22050, 22050 * 2), 22050, 511);
  ASSERT_TRUE(even && odd);
  EXPECT_NEAR(middle_peak(*odd, 57), middle_peak(*even, 57), 0.005f);
}

// Content above the top bin must not fold into the low octaves.
TEST(Cqt, HighToneDoesNotAliasIntoLowBins) {
  auto c = cqt(tone(5000.0, 22050, 22050 * 3));
  ASSERT_TRUE(c);
  float low = 0.0f, all = 0.0f;
  for (std::size_t k = 0; k < c->rows; ++k) {
    all = std::max(all, middle_peak(*c, k));
    if (k < 60) low = std::max(low, middle_peak(*c, k));  // below 1 kHz
  }
  EXPECT_LT(low, 1e-3f);
  EXPECT_LT(all, 0.02f);  // under a tenth of an in-band tone's 0.25
}

TEST(Cqt, NegativeGammaIsConstantQ) {
  const Floats y = tone(440.0, 22050, 22050);
  auto a = cqt(y, 22050, 512, std::nullopt, 84, 12, 1.0f, 0.0f);
  auto b = cqt(y, 22050, 512, std::nullopt, 84, 12, 1.0f, -3.0f);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, b->data);
}

TEST(Cqt, PositiveGammaWidensTheLowFilters) {
  auto plan0 = plan_cq_octaves(22050, 512, std::nullopt, 84, 12, 1.0f, 0.0f);
  auto plan1 = plan_cq_octaves(22050, 511, std::nullopt, 84, 12, 1.0f, 20.0f);
  auto plan2 = plan_cq_octaves(22050, 511, std::nullopt, 84, 12, 1.0f, 0.0f);
  ASSERT_TRUE(plan0 && plan1 && plan2);
  // Shorter filters at the bottom octave: a smaller or equal FFT.
  EXPECT_LT(plan1->back().n_fft, plan2->back().n_fft);
}

TEST(Cqt, FrameCountIsTheSmallestOctaveCount) {
  // 1000 samples: top octave 1 + 1000/512 = 2 frames, the octave below 1 +
  // 500/256 = 2, ... lowest 1 + 15/8 = 2.
  for (std::size_t n : {1000u, 5000u, 22050u}) {
    auto plan = plan_cq_octaves(22050, 512, std::nullopt, 84, 12, 1.0f, 0.0f);
    std::size_t want = std::numeric_limits<std::size_t>::max();
    for (const auto& o : *plan) want = std::min(want, 1 + (n >> o.level) / o.hop);
    auto c = cqt(tone(440.0, 22050, n));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->rows, 84u);
    EXPECT_EQ(c->cols, want) << n;
  }
}

// The octaves and their frames run on the pool in fixed blocks: repeated
// calls agree bit for bit.
TEST(Cqt, RepeatedCallsAgreeExactly) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 0.3f);
  Floats y(22050 * 8);
  for (auto& v : y) v = g(rng);
  auto a = cqt(y, 22050, 256);
  auto b = cqt(y, 22050, 256);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, b->data);
}

struct Refusal {
  const char* name;
  std::size_t hop, n_bins, bpo;
  std::optional<float> fmin;
  float filter_scale, gamma;
  std::uint32_t sr;
  ErrorKind kind;
  const char* param;
};

class CqtRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CqtRefusal, NamesTheArgument) {
  const Refusal& r = GetParam();
  auto c =
      cqt(tone(440.0, 22050, 4096), r.sr, r.hop, r.fmin, r.n_bins, r.bpo, r.filter_scale, r.gamma);
  ASSERT_FALSE(c) << r.name;
  EXPECT_EQ(c.error().kind(), r.kind) << c.error().message();
  EXPECT_STREQ(c.error().param(), r.param) << c.error().message();
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr auto kBad = ErrorKind::InvalidParameter;

INSTANTIATE_TEST_SUITE_P(
    Cases, CqtRefusal,
    ::testing::Values(
        Refusal{"no bins", 512, 0, 12, std::nullopt, 1, 0, 22050, kBad, "n_bins"},
        Refusal{"zero bins per octave", 512, 84, 0, std::nullopt, 1, 0, 22050, kBad,
                "bins_per_octave"},
        Refusal{"zero hop", 0, 84, 12, std::nullopt, 1, 0, 22050, kBad, "hop_length"},
        Refusal{"huge hop", std::size_t{1} << 30, 84, 12, std::nullopt, 1, 0, 22050, kBad,
                "hop_length"},
        Refusal{"zero fmin", 512, 84, 12, 0.0f, 1, 0, 22050, kBad, "fmin"},
        Refusal{"negative fmin", 512, 84, 12, -5.0f, 1, 0, 22050, kBad, "fmin"},
        Refusal{"NaN fmin", 512, 84, 12, kNaN, 1, 0, 22050, kBad, "fmin"},
        Refusal{"infinite fmin", 512, 84, 12, kInf, 1, 0, 22050, kBad, "fmin"},
        Refusal{"tiny fmin", 512, 84, 12, 1e-6f, 1, 0, 22050, kBad, "fmin"},
        Refusal{"huge bins per octave", 512, 84, 20000000, std::nullopt, 1, 0, 22050, kBad,
                "bins_per_octave"},
        Refusal{"top bin above Nyquist", 512, 120, 12, std::nullopt, 1, 0, 22050, kBad, "n_bins"},
        Refusal{"zero filter scale", 512, 84, 12, std::nullopt, 0, 0, 22050, kBad, "filter_scale"},
        Refusal{"NaN filter scale", 512, 84, 12, std::nullopt, kNaN, 0, 22050, kBad,
                "filter_scale"},
        Refusal{"huge filter scale", 512, 84, 12, std::nullopt, 1e9f, 0, 22050, kBad,
                "filter_scale"},
        Refusal{"NaN gamma", 512, 84, 12, std::nullopt, 1, kNaN, 22050, kBad, "gamma"},
        Refusal{"zero rate", 512, 84, 12, std::nullopt, 1, 0, 0, kBad, "sr"}),
    [](const auto& info) {
      std::string s = info.param.name;
      for (auto& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return s;
    });

TEST(Cqt, SignalRules) {
  auto empty = cqt(Floats{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Audio validation failed: audio buffer is empty");
  Floats y = tone(440.0, 22050, 4096);
  y[7] = kNaN;
  auto nan = cqt(y);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "Audio validation failed: non-finite value at index 7: NaN");
  // One sample, an even hop: the first decimation leaves nothing.
  auto one = cqt(Floats{0.5f});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "Audio validation failed: audio buffer is empty");
}

TEST(CqFilterbank, RowPeaksAtItsCentreFrequency) {
  const float sr = 22050.0f, alpha = std::exp2(1.0f / 12.0f) - 1.0f;
  const std::vector<float> freqs = {110.0f, 440.0f, 1760.0f};
  auto bank = build_cq_filterbank(freqs, 4096, sr, 1.0f, 0.0f, alpha);
  ASSERT_TRUE(bank);
  ASSERT_EQ(bank->rows, 3u);
  ASSERT_EQ(bank->cols, 2049u);
  for (std::size_t r = 0; r < 3; ++r) {
    std::size_t best = 0;
    for (std::size_t b = 0; b < bank->cols; ++b)
      if (std::abs((*bank)(r, b)) > std::abs((*bank)(r, best))) best = b;
    EXPECT_NEAR(double(best), freqs[r] * 4096.0 / sr, 1.0);
    // The window's sum over the length: one half at the centre frequency,
    // a little less at the nearest FFT bin.
    EXPECT_GT(std::abs((*bank)(r, best)), 0.4f);
    EXPECT_LT(std::abs((*bank)(r, best)), 0.51f);
  }
  // A filter longer than the buffer is refused.
  auto small = build_cq_filterbank(freqs, 256, sr, 1.0f, 0.0f, alpha);
  ASSERT_FALSE(small);
  EXPECT_STREQ(small.error().param(), "n_fft");
}

// Band-limited noise (100 Hz .. 1.2 kHz, inside the transform's range) comes
// back through icqt with its level and shape.
TEST(Icqt, ReconstructsABandLimitedSignal) {
  const std::uint32_t sr = 22050;
  const std::size_t n = sr * 3, hop = 128;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
  Floats y(n, 0.0f);
  for (double f = 100.0; f < 1200.0; f *= 1.037) {
    const Floats part = tone(f, sr, n, 0.05, phase(rng));
    for (std::size_t i = 0; i < n; ++i) y[i] += part[i];
  }
  auto c = cqt(y, sr, hop);
  ASSERT_TRUE(c);
  auto back = icqt(c->view(), sr, hop, std::nullopt, 12, 1.0f);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), hop * (c->cols - 1));
  double err = 0.0, ref = 0.0;
  for (std::size_t i = sr / 2; i < back->size() - sr / 2; ++i) {
    err += std::pow(double((*back)[i]) - y[i], 2);
    ref += double(y[i]) * y[i];
  }
  const double rel = std::sqrt(err / ref);
  EXPECT_LT(rel, 0.05);  // about 0.02
}

// Tones inside the range come back in phase and at their level.
TEST(Icqt, TonesComeBackAtTheirLevel) {
  const std::uint32_t sr = 22050;
  const std::size_t n = sr * 3, hop = 128;
  for (double f : {60.0, 110.0, 440.0, 1000.0}) {
    const Floats y = tone(f, sr, n, 0.5);
    const Floats quadrature = tone(f, sr, n, 0.5, std::numbers::pi / 2);
    auto c = cqt(y, sr, hop);
    ASSERT_TRUE(c);
    auto back = icqt(c->view(), sr, hop, std::nullopt, 12, 1.0f);
    ASSERT_TRUE(back);
    double in_phase = 0, quad = 0, yy = 0;
    for (std::size_t i = sr / 2; i < back->size() - sr / 2; ++i) {
      in_phase += double((*back)[i]) * y[i];
      quad += double((*back)[i]) * quadrature[i];
      yy += double(y[i]) * y[i];
    }
    EXPECT_NEAR(in_phase / yy, 1.0, 0.03) << f;
    EXPECT_NEAR(quad / yy, 0.0, 0.02) << f;
  }
}

TEST(Icqt, EdgeCases) {
  ComplexMatrix none(84, 0);
  auto empty = icqt(none.view(), 22050, 512, std::nullopt, 12, 1.0f);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ComplexMatrix rows0(0, 5);
  auto no_rows = icqt(rows0.view(), 22050, 512, std::nullopt, 12, 1.0f);
  ASSERT_FALSE(no_rows);
  EXPECT_EQ(no_rows.error().kind(), ErrorKind::ShapeMismatch);
  ComplexMatrix some(84, 10);
  auto out = icqt(some.view(), 22050, 512, std::nullopt, 12, 1.0f);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 512u * 9);
  for (auto [bpo, fmin, param] :
       {std::tuple<std::size_t, float, const char*>{0, 32.7f, "bins_per_octave"},
        {12, 0.0f, "fmin"},
        {12, 1e-6f, "fmin"},
        {12, 1000.0f, "cq"}}) {
    auto bad = icqt(some.view(), 22050, 512, fmin, bpo, 1.0f);
    ASSERT_FALSE(bad) << param;
    EXPECT_STREQ(bad.error().param(), param);
  }
}

TEST(GriffinLimCqt, DeterministicAndOfTheInverseLength) {
  auto c = cqt(tone(440.0, 22050, 22050), 22050, 512);
  ASSERT_TRUE(c);
  FloatMatrix mag(c->rows, c->cols);
  for (std::size_t i = 0; i < c->data.size(); ++i) mag.data[i] = std::abs(c->data[i]);
  auto a = griffinlim_cqt(mag.view(), 22050, 512, std::nullopt, 12, 3);
  auto b = griffinlim_cqt(mag.view(), 22050, 512, std::nullopt, 12, 3);
  ASSERT_TRUE(a && b) << a.error().message();
  EXPECT_EQ(a->size(), 512 * (c->cols - 1));
  EXPECT_TRUE(std::equal(a->begin(), a->end(), b->begin(), b->end()));
  // The reconstruction carries the tone: its own transform peaks at A4.
  auto again = cqt(Floats(a->begin(), a->end()));
  ASSERT_TRUE(again);
  EXPECT_EQ(loudest_row(*again), 45u);

  for (std::size_t cols : {0u, 1u}) {
    FloatMatrix tiny(84, cols);
    auto out = griffinlim_cqt(tiny.view(), 22050, 512, std::nullopt, 12, 4);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  }
  FloatMatrix no_rows(0, 4);
  EXPECT_FALSE(griffinlim_cqt(no_rows.view(), 22050, 512, std::nullopt, 12, 4));
}

}  // namespace
}  // namespace tavren
