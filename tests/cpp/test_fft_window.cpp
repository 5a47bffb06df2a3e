// FFT plans, windows, centring, framing and padding.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "core/fft/fft.hpp"
#include "core/fft/window.hpp"
#include "core/spectrum/stft.hpp"

namespace tavren {
namespace {

void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "index " << i;
}

TEST(Window, ClosedForms) {
  struct Case {
    WindowSpec spec;
    std::size_t n;
    std::vector<float> want;
  };
  const Case cases[] = {
      {WindowSpec::named("hann"), 4, {0.0f, 0.5f, 1.0f, 0.5f}},
      {WindowSpec::named("HaNnInG"), 4, {0.0f, 0.5f, 1.0f, 0.5f}},
      {WindowSpec::named("hann"), 1, {1.0f}},
      {WindowSpec::named("hann"), 0, {}},
      {WindowSpec::named("triang"), 4, {0.0f, 0.5f, 1.0f, 0.5f}},
      {WindowSpec::named("boxcar"), 3, {1.0f, 1.0f, 1.0f}},
      {WindowSpec::named("hamming"), 4, {0.08f, 0.54f, 1.0f, 0.54f}},
      {WindowSpec::named("blackman"), 4, {0.0f, 0.34f, 1.0f, 0.34f}},
      {WindowSpec::parameterized("tukey", 0.0f), 4, {1.0f, 1.0f, 1.0f, 1.0f}},
      {WindowSpec::parameterized("tukey", 1.5f), 4, {0.0f, 0.5f, 1.0f, 0.5f}},
      {WindowSpec::of_values({1.0f, 2.0f}), 2, {1.0f, 2.0f}},
  };
  for (const Case& c : cases) {
    auto w = get_window(c.spec, c.n);
    ASSERT_TRUE(w) << c.spec.name;
    expect_near(*w, c.want, 1e-6f);
  }
}

TEST(Window, KaiserAndGaussianFollowTheirFormulas) {
  const std::size_t n = 16;
  auto k = get_window(WindowSpec::named("kaiser"), n);
  auto g = get_window(WindowSpec::parameterized("gaussian", 0.25f), n);
  ASSERT_TRUE(k && g);
  auto i0 = [](double z) { return std::cyl_bessel_i(0.0, z); };
  for (std::size_t i = 0; i < n; ++i) {
    const double t = 2.0 * i / n - 1.0;
    EXPECT_NEAR((*k)[i], i0(14.0 * std::sqrt(1 - t * t)) / i0(14.0), 1e-6);
    const double z = (i - n / 2.0) / (0.25 * n / 2.0);
    EXPECT_NEAR((*g)[i], std::exp(-0.5 * z * z), 1e-6);
  }
  EXPECT_FLOAT_EQ((*k)[n / 2], 1.0f);
}

TEST(Window, Errors) {
  auto unknown = get_window(WindowSpec::named("hann "), 4);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "Invalid parameter `window`: unknown window function: 'hann '");
  auto param = get_window(WindowSpec::parameterized("Hann", 1.0f), 4);
  ASSERT_FALSE(param);
  EXPECT_EQ(param.error().message(),
            "Invalid parameter `window`: unknown parameterized window: 'Hann'");
  auto values = get_window(WindowSpec::of_values({1.0f}), 3);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "Shape mismatch: expected 3, got 1");
}

TEST(PadCenter, OddSurplusGoesToTheEnd) {
  const float data[] = {1, 2, 3};
  auto r = pad_center(data, 6);
  ASSERT_TRUE(r);
  expect_near(*r, {0, 1, 2, 3, 0, 0}, 0);
  auto bad = pad_center(data, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid parameter `size`: target size 2 < input length 3");
}

// A window longer than its frame is refused before it is built, so a huge
// win_length costs nothing; the window's own errors still come first.
TEST(PadCenter, CentredWindowRefusesLongWindowsUnbuilt) {
  auto ok = centred_window(WindowSpec::named("hann"), 2, 4);
  ASSERT_TRUE(ok);
  expect_near(*ok, {0, 0, 1, 0}, 0);
  const std::size_t huge = std::size_t{1} << 40;
  auto longer = centred_window(WindowSpec::named("hann"), huge, 2048);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(),
            "Invalid parameter `size`: target size 2048 < input length 1099511627776");
  auto unknown = centred_window(WindowSpec::named("nope"), huge, 2048);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "Invalid parameter `window`: unknown window function: 'nope'");
  auto values = centred_window(WindowSpec::of_values({1.0f, 1.0f}), 3, 2);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "Shape mismatch: expected 3, got 2");
  EXPECT_TRUE(check_window(WindowSpec::of_values({1.0f, 1.0f}), 2));
}

TEST(Frame, ColumnsAndErrors) {
  std::vector<float> y(10);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(i);
  auto f = frame(FloatView(y), 4, 3);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->rows, 4u);
  ASSERT_EQ(f->cols, 3u);
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*f)(i, j), static_cast<float>(3 * j + i));
  EXPECT_EQ(frame(FloatView(y), 4, 0).error().message(),
            "Invalid parameter `hop_length`: must be > 0");
  EXPECT_EQ(frame(FloatView(y), 0, 0).error().message(),
            "Invalid parameter `hop_length`: must be > 0");
  EXPECT_EQ(frame(FloatView(y), 0, 1).error().message(),
            "Invalid parameter `frame_length`: must be > 0");
  EXPECT_EQ(frame(FloatView(y), 11, 1).error().message(),
            "Insufficient data: need at least 11 samples, got 10");
}

TEST(Padding, ReflectAndEdge) {
  const std::vector<float> y = {1, 2, 3, 4};
  expect_near(pad_reflect(FloatView(y), 2), {3, 2, 1, 2, 3, 4, 3, 2}, 0);
  expect_near(pad_edge(FloatView(y), 2), {1, 1, 1, 2, 3, 4, 4, 4}, 0);
  // A pad longer than the signal clamps instead of reading out of range.
  const std::vector<float> two = {5, 6};
  expect_near(pad_reflect(FloatView(two), 3), {6, 6, 6, 5, 6, 5, 5, 5}, 0);
  const std::vector<float> one = {7};
  expect_near(pad_reflect(FloatView(one), 2), {7, 7, 7, 7, 7}, 0);
}

TEST(Fft, LengthsRoundTripAndShapeChecks) {
  for (std::size_t n : {1u, 2u, 3u, 7u, 8u, 1000u, 2048u, 4099u}) {
    std::vector<float> x(n), scratch(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.37f * i) + 0.1f * (i % 5);
    scratch = x;
    auto spec = rfft_alloc(scratch);
    ASSERT_TRUE(spec);
    ASSERT_EQ(spec->size(), n / 2 + 1);
    // bin 1 against a direct sum
    if (n > 2) {
      std::complex<double> direct = 0;
      for (std::size_t t = 0; t < n; ++t)
        direct += double(x[t]) * std::polar(1.0, -2 * std::numbers::pi * t / n);
      EXPECT_NEAR((*spec)[1].real(), direct.real(), 1e-3 * n);
      EXPECT_NEAR((*spec)[1].imag(), direct.imag(), 1e-3 * n);
    }
    std::vector<float> back(n);
    ASSERT_TRUE(irfft(*spec, back));
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], n * x[i], 1e-3f * n);
  }
  std::vector<float> x(8);
  std::vector<cf32> wrong(4);
  EXPECT_EQ(rfft(x, wrong).error().message(), "Shape mismatch: expected 5, got 4");
  EXPECT_EQ(irfft(wrong, x).error().message(), "Shape mismatch: expected 5, got 4");
}

TEST(Fft, ImaginaryPartsOfDcAndNyquistMustBeZero) {
  std::vector<float> out(8);
  struct Case {
    float first, last;
    const char* text;
  };
  const Case cases[] = {
      {1, 0, "FFT error: Imaginary part of first value was non-zero."},
      {0, 1, "FFT error: Imaginary part of last value was non-zero."},
      {1, 1, "FFT error: Imaginary parts of both first and last values were non-zero."},
  };
  for (const Case& c : cases) {
    std::vector<cf32> in(5);
    in[0].imag(c.first);
    in[4].imag(c.last);
    auto r = irfft(in, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  std::vector<float> odd(7);
  std::vector<cf32> in(4);
  in[3].imag(1);  // odd lengths have no Nyquist bin to check
  EXPECT_TRUE(irfft(in, odd));
}

TEST(Fft, ThreadsPlanIndependently) {
  auto work = [] {
    for (std::size_t n : {256u, 512u, 256u, 1024u}) {
      std::vector<float> x(n, 1.0f);
      auto s = rfft_alloc(x);
      ASSERT_TRUE(s);
      EXPECT_FLOAT_EQ((*s)[0].real(), static_cast<float>(n));
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
}

}  // namespace
}  // namespace tavren
