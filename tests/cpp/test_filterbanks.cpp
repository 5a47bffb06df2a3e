// Mel and chroma filterbanks, their sparse form, and the spectral features.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/convert/convert.hpp"
#include "core/fft/window.hpp"
#include "core/spectrum/stft.hpp"
#include "feature/spectral/spectral.hpp"
#include "filters/chroma.hpp"
#include "filters/mel.hpp"

namespace tavren {
namespace {

constexpr float kSr = 22050.0f;

FloatMatrix mel_or_die(float sr, std::size_t n_fft, std::size_t n_mels, float fmin, float fmax,
                       bool htk, const char* norm) {
  auto m = mel_filterbank(sr, n_fft, n_mels, fmin, fmax, htk, norm);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? std::move(*m) : FloatMatrix();
}

std::vector<float> sine(float freq, std::size_t n, float sr = kSr) {
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i)
    y[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * i / sr));
  return y;
}

FloatView2D view_of(const std::vector<float>& data, std::size_t rows, std::size_t cols) {
  return FloatView2D{data.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
}

// ---- Mel filterbank ----

TEST(MelFilterbank, ShapeAndNonNegativeWeights) {
  const FloatMatrix m = mel_or_die(kSr, 2048, 128, 0.0f, 0.0f, false, "slaney");
  ASSERT_EQ(m.rows, 128u);
  ASSERT_EQ(m.cols, 1025u);
  for (std::size_t r = 0; r < m.rows; ++r) {
    std::size_t nonzero = 0;
    for (std::size_t c = 0; c < m.cols; ++c) {
      EXPECT_GE(m(r, c), 0.0f);
      nonzero += m(r, c) > 0.0f;
    }
    EXPECT_GT(nonzero, 0u) << "row " << r;
  }
}

TEST(MelFilterbank, SlaneyScalesEachRowByTwoOverItsWidth) {
  const FloatMatrix norm = mel_or_die(kSr, 2048, 40, 0.0f, 8000.0f, false, "slaney");
  const FloatMatrix plain = mel_or_die(kSr, 2048, 40, 0.0f, 8000.0f, false, "none");
  // Corners 0 and 2 of 42 points equally spaced in Slaney mels up to 8 kHz.
  const double top = hz_to_mel(8000.0f, false);
  for (std::size_t row : {0u, 39u}) {
    const double lo = mel_to_hz(static_cast<float>(top * row / 41.0), false);
    const double hi = mel_to_hz(static_cast<float>(top * (row + 2) / 41.0), false);
    for (std::size_t c = 0; c < norm.cols; ++c) {
      const double want = plain(row, c) * 2.0 / (hi - lo);
      ASSERT_NEAR(norm(row, c), want, 1e-5 * want) << row << " " << c;
    }
  }
}

TEST(MelFilterbank, EquivalentArguments) {
  struct Case {
    const char* what;
    float fmax_a, fmax_b;
    const char* norm_a;
    const char* norm_b;
  };
  const Case cases[] = {
      {"fmax 0 is sr/2", 0.0f, kSr / 2, "slaney", "slaney"},
      {"negative fmax is sr/2", -5.0f, kSr / 2, "slaney", "slaney"},
      {"norm is case-sensitive", 0.0f, 0.0f, "Slaney", ""},
  };
  for (const Case& c : cases) {
    const FloatMatrix a = mel_or_die(kSr, 1024, 64, 20.0f, c.fmax_a, false, c.norm_a);
    const FloatMatrix b = mel_or_die(kSr, 1024, 64, 20.0f, c.fmax_b, false, c.norm_b);
    EXPECT_EQ(a.data, b.data) << c.what;
  }
  const FloatMatrix slaney = mel_or_die(kSr, 1024, 64, 20.0f, 0.0f, false, "slaney");
  const FloatMatrix upper = mel_or_die(kSr, 1024, 64, 20.0f, 0.0f, false, "Slaney");
  EXPECT_NE(slaney.data, upper.data);
}

TEST(MelFilterbank, HtkFirstFilterRisesFromZeroHertz) {
  const FloatMatrix m = mel_or_die(kSr, 2048, 20, 0.0f, 0.0f, true, "");
  // Peak of filter 0: the second of 22 points spaced in HTK mels up to sr/2.
  const double peak = mel_to_hz(hz_to_mel(kSr / 2, true) / 21.0f, true);
  EXPECT_EQ(m(0, 0), 0.0f);
  for (std::size_t k = 1; kSr * k / 2048.0 <= peak; ++k)
    EXPECT_NEAR(m(0, k), kSr * k / 2048.0 / peak, 1e-5) << k;
}

TEST(MelFilterbank, EmptyAndOversizedRequests) {
  const FloatMatrix none = mel_or_die(kSr, 2048, 0, 0.0f, 0.0f, false, "slaney");
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 1025u);

  struct Case {
    std::size_t n_fft, n_mels;
    const char* param;
  };
  const Case cases[] = {
      {0, 10, "n_fft"},
      {std::size_t{1} << 40, 1, "n_fft"},
      {2048, std::size_t{1} << 22, "n_mels"},
      {2048, ~std::size_t{0}, "n_mels"},
  };
  for (const Case& c : cases) {
    auto m = mel_filterbank(kSr, c.n_fft, c.n_mels, 0.0f, 0.0f, false, "slaney");
    ASSERT_FALSE(m.has_value()) << c.n_fft << " " << c.n_mels;
    EXPECT_EQ(m.error().kind(), ErrorKind::InvalidParameter);
    EXPECT_STREQ(m.error().param(), c.param);
  }
}

// ---- Chroma filterbank ----

// Bin nearest to `freq` for n_fft 4096 at kSr.
std::size_t bin_of(double freq) { return static_cast<std::size_t>(std::lround(freq * 4096 / kSr)); }

TEST(ChromaFilterbank, PitchClassesOfKnownNotes) {
  auto fb = chroma_filterbank(kSr, 4096, 12, 0.0f);
  ASSERT_TRUE(fb.has_value());
  ASSERT_EQ(fb->rows, 12u);
  ASSERT_EQ(fb->cols, 2049u);
  for (std::size_t j = 0; j < 12; ++j) EXPECT_EQ((*fb)(j, 0), 0.0f);

  struct Case {
    double freq;
    std::size_t row;
  };
  const Case cases[] = {{440.0, 9}, {261.63, 0}, {329.63, 4}, {987.77, 11}, {880.0, 9}};
  for (const Case& c : cases) {
    const std::size_t k = bin_of(c.freq);
    std::size_t best = 0;
    for (std::size_t j = 1; j < 12; ++j)
      if ((*fb)(j, k) > (*fb)(best, k)) best = j;
    EXPECT_EQ(best, c.row) << c.freq;
  }
}

TEST(ChromaFilterbank, ColumnsSumToTheOctaveWeight) {
  auto fb = chroma_filterbank(kSr, 4096, 12, 0.0f);
  ASSERT_TRUE(fb.has_value());
  for (std::size_t k : {10u, 100u, 1000u, 2048u}) {
    double sum = 0;
    for (std::size_t j = 0; j < 12; ++j) sum += (*fb)(j, k);
    const double octs = std::log2(kSr * k / 4096.0 / 27.5);
    EXPECT_NEAR(sum, std::exp(-0.5 * std::pow((octs - 5.0) / 2.0, 2)), 1e-5) << k;
  }
}

TEST(ChromaFilterbank, TuningShiftsThePeak) {
  // A tuning of +0.5 steps raises the reference a quarter tone: a pitch a
  // quarter tone above A then sits on row 9 exactly.
  auto fb = chroma_filterbank(kSr, 8192, 12, 0.5f);
  ASSERT_TRUE(fb.has_value());
  const double freq = 440.0 * std::exp2(0.5 / 12);
  const std::size_t k = static_cast<std::size_t>(std::lround(freq * 8192 / kSr));
  for (std::size_t j = 0; j < 12; ++j) {
    if (j == 9) continue;
    EXPECT_LT((*fb)(j, k), (*fb)(9, k)) << j;
  }
}

TEST(ChromaFilterbank, EmptyAndOversizedRequests) {
  auto none = chroma_filterbank(kSr, 2048, 0, 0.0f);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->rows, 0u);
  auto big = chroma_filterbank(kSr, 2048, std::size_t{1} << 22, 0.0f);
  ASSERT_FALSE(big.has_value());
  EXPECT_STREQ(big.error().param(), "n_chroma");
}

// ---- Sparse form ----

TEST(SparseFilterbank, MatchesTheDenseProduct) {
  FloatMatrix dense(4, 9);
  // Row 0: interior zero kept inside the span; row 1: all zero; row 2: one
  // weight at the last column; row 3: dense.
  const float row0[] = {0, 0, 1, 0, 2, 0, 0, 0, 0};
  const float row2[] = {0, 0, 0, 0, 0, 0, 0, 0, 5};
  for (std::size_t c = 0; c < 9; ++c) {
    dense(0, c) = row0[c];
    dense(2, c) = row2[c];
    dense(3, c) = 0.5f + static_cast<float>(c);
  }
  const SparseFilterbank fb = SparseFilterbank::from_dense(dense);
  EXPECT_EQ(fb.first_bin[0], 2u);
  EXPECT_EQ(fb.weights[0].size(), 3u);
  EXPECT_TRUE(fb.weights[1].empty());
  EXPECT_EQ(fb.first_bin[2], 8u);
  EXPECT_EQ(fb.weights[3].size(), 9u);

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 3.0f);
  std::vector<float> column(9);
  for (float& v : column) v = u(rng);
  float out[4];
  fb.apply(column.data(), out);
  for (std::size_t r = 0; r < 4; ++r) {
    double want = 0;
    for (std::size_t c = 0; c < 9; ++c) want += double(dense(r, c)) * column[c];
    EXPECT_NEAR(out[r], want, 1e-4) << r;
  }
}

// ---- Features ----

TEST(Melspectrogram, SilenceShapeAndZeros) {
  const std::vector<float> y(22050, 0.0f);
  auto m = melspectrogram(FloatView(y), std::nullopt, kSr, 2048, 512, 128, 0.0f, 0.0f, 2.0f);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->rows, 128u);
  EXPECT_EQ(m->cols, 44u);
  for (float v : m->data) ASSERT_EQ(v, 0.0f);
}

TEST(Melspectrogram, EmptySignalGivesOneFrame) {
  const std::vector<float> y;
  auto m = melspectrogram(FloatView(y), std::nullopt, kSr, 512, 128, 16, 0.0f, 0.0f, 2.0f);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cols, 1u);
}

TEST(Melspectrogram, PoolAndSequentialFramesAgreeBitForBit) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  std::vector<float> y(512 * 100);
  for (float& v : y) v = g(rng);
  // 101 frames run on the pool; the 21 frames of the first 20 hops run
  // sequentially. Frames that end before the cut see the same samples.
  const std::vector<float> head(y.begin(), y.begin() + 512 * 20);
  auto all = melspectrogram(FloatView(y), std::nullopt, kSr, 2048, 512, 64, 0.0f, 0.0f, 2.0f);
  auto part = melspectrogram(FloatView(head), std::nullopt, kSr, 2048, 512, 64, 0.0f, 0.0f, 2.0f);
  ASSERT_TRUE(all && part);
  ASSERT_EQ(all->cols, 101u);
  ASSERT_EQ(part->cols, 21u);
  for (std::size_t r = 0; r < 64; ++r)
    for (std::size_t t = 0; t + 2 < 20; ++t) ASSERT_EQ((*all)(r, t), (*part)(r, t)) << r << t;
}

TEST(Melspectrogram, SignalAndSpectrumPathsAgree) {
  const std::vector<float> y = sine(1000.0f, 8192);
  const WindowSpec hann = WindowSpec::named("hann");
  auto power = spectrogram(std::nullopt, FloatView(y), 1024, 256, hann, 2.0f);
  ASSERT_TRUE(power.has_value());
  auto from_y = melspectrogram(FloatView(y), std::nullopt, kSr, 1024, 256, 40, 0.0f, 0.0f, 2.0f);
  auto from_s =
      melspectrogram(std::nullopt, power->first.view(), kSr, 1024, 256, 40, 0.0f, 0.0f, 2.0f);
  ASSERT_TRUE(from_y && from_s);
  ASSERT_EQ(from_y->cols, from_s->cols);
  for (std::size_t i = 0; i < from_y->data.size(); ++i)
    ASSERT_NEAR(from_y->data[i], from_s->data[i], 1e-3f * (1.0f + from_s->data[i])) << i;
}

TEST(Mfcc, SilenceIsAConstantFirstCoefficient) {
  const std::vector<float> y(22050, 0.0f);
  auto m = mfcc(FloatView(y), std::nullopt, kSr, 20, 2048, 512, 128, 0.0f, 0.0f);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->rows, 20u);
  // Every mel value is the -100 dB floor: the DC coefficient is -100*sqrt(128).
  for (std::size_t t = 0; t < m->cols; ++t) {
    EXPECT_NEAR((*m)(0, t), -100.0 * std::sqrt(128.0), 1e-3);
    for (std::size_t j = 1; j < 20; ++j) EXPECT_NEAR((*m)(j, t), 0.0, 1e-4);
  }
  auto capped = mfcc(FloatView(y), std::nullopt, kSr, 200, 2048, 512, 40, 0.0f, 0.0f);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->rows, 40u);
}

TEST(Mfcc, TransformOfAGivenMelSpectrogram) {
  // Two mel bands at 1 and 100 (0 and 20 dB): coefficient 0 is
  // 20/sqrt(2), coefficient 1 is (0 - 20) * cos(pi/4) * 1.
  const std::vector<float> s = {1.0f, 100.0f};
  auto m = mfcc(std::nullopt, view_of(s, 2, 1), kSr, 5, 2048, 512, 128, 0.0f, 0.0f);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->rows, 2u);
  EXPECT_NEAR((*m)(0, 0), 20.0 / std::sqrt(2.0), 1e-4);
  EXPECT_NEAR((*m)(1, 0), -20.0 * std::cos(std::numbers::pi / 4), 1e-4);
}

TEST(ChromaStft, ToneFillsItsPitchClass) {
  const std::vector<float> y = sine(440.0f, 22050);
  auto c = chroma_stft(FloatView(y), std::nullopt, kSr, 2048, 512, 12, 0.0f);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->rows, 12u);
  for (std::size_t t = 4; t + 4 < c->cols; ++t) {
    EXPECT_FLOAT_EQ((*c)(9, t), 1.0f) << t;
    for (std::size_t j = 0; j < 12; ++j) {
      if (j == 9) continue;
      EXPECT_LT((*c)(j, t), 1.0f);
    }
  }
}

TEST(SpectralCentroid, SilenceAndTone) {
  const std::vector<float> zeros(8192, 0.0f);
  auto z = spectral_centroid(FloatView(zeros), std::nullopt, kSr, 2048, 512);
  ASSERT_TRUE(z.has_value());
  for (float v : z->data) EXPECT_EQ(v, 0.0f);
  const std::vector<float> y = sine(2000.0f, 22050);
  auto c = spectral_centroid(FloatView(y), std::nullopt, kSr, 2048, 512);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->rows, 1u);
  for (std::size_t t = 4; t + 4 < c->cols; ++t) EXPECT_NEAR((*c)(0, t), 2000.0, 20.0) << t;
}

TEST(Rms, FramesOfASignalAndOfASpectrum) {
  struct Case {
    std::size_t n, frame_length, hop;
    std::vector<float> want;
  };
  const float half = static_cast<float>(std::sqrt(0.5));
  const Case cases[] = {
      {1024, 2048, 512, {half, half, half}},
      // Frames of two samples from t*hop - 1: [-1, 1), [1, 3), [3, 5).
      {4, 2, 2, {half, 1.0f, half}},
      // Odd frames of three from t*hop - 1: [-1, 2), [1, 4), [3, 6).
      {5, 3, 2, {std::sqrt(2.0f / 3), 1.0f, std::sqrt(2.0f / 3)}},
      {0, 3, 1, {0.0f}},  // empty signal, odd frame: still one frame
      {0, 4, 1, {0.0f}},
  };
  for (const Case& c : cases) {
    const std::vector<float> y(c.n, 1.0f);
    auto r = rms(FloatView(y), std::nullopt, c.frame_length, c.hop);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->cols, c.want.size()) << c.n << " " << c.frame_length;
    for (std::size_t t = 0; t < c.want.size(); ++t) EXPECT_NEAR((*r)(0, t), c.want[t], 1e-6);
  }
  const std::vector<float> s = {4.0f, 1.0f, 4.0f, 7.0f};
  auto r = rms(std::nullopt, view_of(s, 2, 2), 2048, 512);
  ASSERT_TRUE(r.has_value());
  EXPECT_FLOAT_EQ((*r)(0, 0), 2.0f);
  EXPECT_FLOAT_EQ((*r)(0, 1), 2.0f);
}

TEST(SpectralFeatures, Errors) {
  const std::vector<float> y(4096, 0.1f);
  const std::vector<float> wrong(513 * 3, 1.0f);
  const FloatView yv(y);
  const FloatView2D sv = view_of(wrong, 513, 3);
  struct Case {
    const char* what;
    Result<FloatMatrix> got;
    const char* message;
  };
  const std::vector<float> empty;
  const Case cases[] = {
      {"mel neither", melspectrogram(std::nullopt, std::nullopt, kSr, 2048, 512, 128, 0, 0, 2),
       "Invalid parameter `y/S`: either y or S must be provided"},
      {"mfcc neither", mfcc(std::nullopt, std::nullopt, kSr, 20, 2048, 512, 128, 0, 0),
       "Invalid parameter `y/S`: either y or S must be provided"},
      {"chroma neither", chroma_stft(std::nullopt, std::nullopt, kSr, 2048, 512, 12, 0),
       "Invalid parameter `y/S`: provide y or S"},
      {"centroid neither", spectral_centroid(std::nullopt, std::nullopt, kSr, 2048, 512),
       "Invalid parameter `y/S`: provide y or S"},
      {"rms neither", rms(std::nullopt, std::nullopt, 2048, 512),
       "Invalid parameter `y/S`: provide y or S"},
      {"mel rows", melspectrogram(std::nullopt, sv, kSr, 2048, 512, 128, 0, 0, 2),
       "Shape mismatch: expected S with 1025 rows, got S with 513 rows"},
      {"chroma rows", chroma_stft(std::nullopt, sv, kSr, 2048, 512, 12, 0),
       "Shape mismatch: expected S with 1025 rows, got S with 513 rows"},
      {"centroid rows", spectral_centroid(std::nullopt, sv, kSr, 4096, 512),
       "Shape mismatch: expected S with 2049 rows, got S with 513 rows"},
      {"mel hop", melspectrogram(yv, std::nullopt, kSr, 2048, 0, 128, 0, 0, 2),
       "Invalid parameter `hop_length`: must be > 0"},
      {"rms hop", rms(yv, std::nullopt, 2048, 0), "Invalid parameter `hop_length`: must be > 0"},
      {"rms frame", rms(yv, std::nullopt, 0, 512),
       "Invalid parameter `frame_length`: must be > 0"},
      {"mel short", melspectrogram(FloatView(empty), std::nullopt, kSr, 5, 1, 4, 0, 0, 2),
       "Insufficient data: need at least 5 samples, got 4"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_EQ(c.got.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace tavren
