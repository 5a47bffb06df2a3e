#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/resample.hpp"

namespace tavren {
namespace {

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

std::vector<float> sine(std::size_t n, double freq, double sr, double amp = 0.5) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / sr;
    v[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * t));
  }
  return v;
}

std::vector<float> run(const std::vector<float>& y, std::uint32_t orig, std::uint32_t target) {
  auto r = resample(FloatView(y), orig, target);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<float>{};
}

TEST(Resample, OutputLengths) {
  struct Case {
    std::size_t n;
    std::uint32_t orig, target;
    std::size_t expected;
  };
  const Case cases[] = {
      {1001, 44100, 22050, 500},    {48000, 48000, 22050, 22050}, {1000, 22050, 44100, 2000},
      {44100, 44100, 16000, 16000}, {1001, 44100, 16000, 364},    {1001, 48000, 44100, 920},
      {0, 48000, 22050, 0},         {0, 44100, 22050, 0},         {0, 8000, 8000, 0},
      {1, 48000, 22050, 1},         {1, 44100, 22050, 0},         {1, 22050, 44100, 2},
      {1, 8000, 8000, 1},           {5000, 8000, 48000, 30000},   {3000, 44101, 48000, 3266},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " @ " + std::to_string(c.orig) + " -> " +
                 std::to_string(c.target));
    const auto out = run(noise(c.n, 1), c.orig, c.target);
    EXPECT_EQ(out.size(), c.expected);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(Resample, StridedViewsMatchContiguousCopies) {
  // Every path reads a strided view in place; the result must equal that of
  // the view's contiguous copy, and equal rates return exactly that copy.
  const std::vector<float> storage = noise(3 * 3000, 2);
  const FloatView every_third(storage.data() + 1, 3000, 3);
  const FloatView backwards(storage.data() + storage.size() - 1, 3000, -1);
  struct Rates {
    std::uint32_t orig, target;
  };
  for (const Rates rates : {Rates{44100, 44100}, Rates{44100, 22050}, Rates{48000, 22050}}) {
    for (const FloatView& v : {every_third, backwards}) {
      SCOPED_TRACE(std::to_string(rates.orig) + " -> " + std::to_string(rates.target) +
                   ", stride " + std::to_string(v.stride));
      const std::vector<float> copy = v.to_vector();
      auto r = resample(v, rates.orig, rates.target);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, rates.orig == rates.target ? copy : run(copy, rates.orig, rates.target));
    }
  }
}

// Decimation by two, written out with bounds checks and float sums in the
// documented order. Volatile products keep the compiler from fusing them into
// multiply-adds, which would round differently.
std::vector<float> half_band_reference(const std::vector<float>& y) {
  const float c[9] = {0.5008082389831543f,     0.3156195878982544f,   -0.09693834185600281f,
                      0.04909896478056908f,    -0.02678503841161728f, 0.01409388892352581f,
                      -0.0067300922237336636f, 0.002937332494184375f, -0.0017003973480314016f};
  const auto n = static_cast<long>(y.size());
  const auto at = [&](long i) { return i >= 0 && i < n ? y[i] : 0.0f; };
  std::vector<float> out(y.size() / 2);
  for (long k = 0; k < static_cast<long>(out.size()); ++k) {
    volatile float acc = c[0] * y[2 * k];
    for (long j = 1; j <= 8; ++j) {
      volatile float term = c[j] * (at(2 * k - (2 * j - 1)) + at(2 * k + (2 * j - 1)));
      acc = acc + term;
    }
    out[k] = acc;
  }
  return out;
}

TEST(Resample, HalfBandMatchesTheFilterExactly) {
  // Lengths around the 15-sample reach of the filter exercise both edges.
  // The signal sits inside a larger buffer whose guard values must never be
  // read: samples outside the view count as zero.
  for (std::size_t n : {1, 2, 3, 15, 16, 17, 30, 31, 32, 33, 34, 35, 64, 1001}) {
    SCOPED_TRACE(n);
    const auto y = noise(n, static_cast<std::uint32_t>(n));
    std::vector<float> guarded(n + 64, 1e6f);
    std::copy(y.begin(), y.end(), guarded.begin() + 32);
    auto r = resample(FloatView(guarded.data() + 32, n), 44100, 22050);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, half_band_reference(y));
  }
}

TEST(Resample, RateErrors) {
  const std::vector<float> y = noise(100, 3);
  struct Case {
    std::uint32_t orig, target;
  };
  for (const Case c : {Case{0, 22050}, Case{44100, 0}, Case{0, 0}}) {
    auto r = resample(FloatView(y), c.orig, c.target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Fft);
    EXPECT_EQ(r.error().text(),
              "resampler init: Input and output sample rates must both be > 0. Provided input: " +
                  std::to_string(c.orig) + ", provided output: " + std::to_string(c.target));
  }
  // 2 * 2147483649 wraps to 2 in 32 bits; this pair must not be taken for a
  // decimation by two. Its FFT sizes are far too large, so it is refused.
  auto r = resample(FloatView(y), 2, 2147483649u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Fft);
  EXPECT_EQ(r.error().text().rfind("resampler init: ", 0), 0u) << r.error().text();
}

// Largest deviation of out from amp*sin(2*pi*freq*k/target_sr), away from the
// start and end transients.
double sine_error(const std::vector<float>& out, double freq, double target_sr, double amp,
                  std::size_t margin) {
  double worst = 0.0;
  for (std::size_t k = margin; k + margin < out.size(); ++k) {
    const double t = static_cast<double>(k) / target_sr;
    const double want = amp * std::sin(2.0 * std::numbers::pi * freq * t);
    worst = std::max(worst, std::abs(out[k] - want));
  }
  return worst;
}

double rms(const std::vector<float>& v, std::size_t margin) {
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t k = margin; k + margin < v.size(); ++k, ++count) sum += double(v[k]) * v[k];
  return std::sqrt(sum / static_cast<double>(count));
}

TEST(Resample, SineKeepsAmplitudeAndPhase) {
  struct Case {
    std::uint32_t orig, target;
    double freq;
  };
  const Case cases[] = {
      {48000, 22050, 1000.0}, {48000, 22050, 8000.0}, {44100, 16000, 440.0},
      {22050, 44100, 1000.0}, {8000, 48000, 3000.0},  {44100, 48000, 5000.0},
      {48000, 44101, 1234.5}, {44100, 22050, 1000.0},
  };
  const double amp = 0.5;
  // 0.1 dB of 0.5 is about 0.0058; a phase slip of one input frame at 1 kHz
  // would show as an error of about 0.065.
  const double tolerance = amp * (std::pow(10.0, 0.1 / 20.0) - 1.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.orig) + " -> " + std::to_string(c.target) + " at " +
                 std::to_string(c.freq) + " Hz");
    const std::size_t n = 3 * c.orig / 2;
    const auto out = run(sine(n, c.freq, c.orig, amp), c.orig, c.target);
    ASSERT_EQ(out.size(), (n * c.target + c.orig - 1) / c.orig);
    EXPECT_LT(sine_error(out, c.freq, c.target, amp, c.target / 50), tolerance);
  }
}

TEST(Resample, RejectsContentAboveTheNewNyquist) {
  // Tones above the target Nyquist (11025 Hz) would fold back into the band.
  // 11500 Hz lies just past it, where the filter's transition band must
  // already have ended (the response reaches the Nyquist at -3 dB, then
  // falls within the window's main lobe).
  for (double freq : {11500.0, 14400.0, 20000.0}) {
    SCOPED_TRACE(freq);
    const auto in = sine(48000, freq, 48000.0);
    const auto out = run(in, 48000, 22050);
    EXPECT_LT(rms(out, 500), 1e-3 * rms(in, 0));  // below -60 dB
  }
  // Upsampling adds no images of the input band above its old Nyquist: a
  // 3 kHz tone at 8 kHz -> 48 kHz stays a pure 3 kHz tone.
  const auto up = run(sine(8000, 3000.0, 8000.0), 8000, 48000);
  EXPECT_LT(sine_error(up, 3000.0, 48000.0, 0.5, 1000), 1e-3);
}

TEST(Resample, TopBandMatchesTheHalfBandDecimator) {
  // A recording stored at 48, 88.2 or 96 kHz must reach 22050 Hz with the
  // top band a 44.1 kHz one reaches it with. The decimator passes a tone at f
  // with gain g(f) and folds one at 22050 - f onto f with gain g(22050 - f);
  // the FFT path's gain at f must be the power sum of the two, measured here
  // on the decimator itself.
  const auto gain = [](std::uint32_t orig, double freq) {
    const auto in = sine(2 * orig, freq, orig);
    return rms(run(in, orig, 22050), 2000) / rms(in, 0);
  };
  // Up to 10.5 kHz: closer to the Nyquist the window's resolution (about
  // 350 Hz from 88.2 kHz) smooths the response's fall.
  for (double freq : {6000.0, 9000.0, 10000.0, 10500.0}) {
    const double here = gain(44100, freq), folded = gain(44100, 22050.0 - freq);
    const double want_db = 10.0 * std::log10(here * here + folded * folded);
    for (std::uint32_t orig : {48000u, 88200u, 96000u}) {
      SCOPED_TRACE(std::to_string(orig) + " Hz source, tone at " + std::to_string(freq));
      EXPECT_NEAR(20.0 * std::log10(gain(orig, freq)), want_db, 0.1);
    }
  }
}

TEST(Resample, RepeatedAndConcurrentCallsAgree) {
  // Resamplers are reused between calls; nothing of one call may leak into
  // the next, and threads must not disturb each other.
  const auto a = noise(4000, 11), b = noise(7000, 12);
  const auto first = run(a, 48000, 22050);
  run(b, 48000, 22050);
  EXPECT_EQ(run(a, 48000, 22050), first);

  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) results[t] = *resample(FloatView(a), 48000, 22050);
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, first);
}

TEST(Resample, InputEndsInSilence) {
  // After the last sample the stream reads as zeros, whatever earlier blocks
  // held: appending silence only lengthens the output. Lengths leave the last
  // block partly filled, and one a whole number of blocks.
  struct Case {
    std::size_t n;
    std::uint32_t orig, target;
  };
  for (const Case c : {Case{3000, 48000, 22050}, Case{3 * 1280, 48000, 22050},
                       Case{2500, 44100, 16000}, Case{1500, 16000, 44100}}) {
    SCOPED_TRACE(std::to_string(c.n) + " @ " + std::to_string(c.orig) + " -> " +
                 std::to_string(c.target));
    auto y = noise(c.n, 21);
    const auto short_out = run(y, c.orig, c.target);
    y.resize(c.n + 5000, 0.0f);
    auto long_out = run(y, c.orig, c.target);
    ASSERT_GE(long_out.size(), short_out.size());
    long_out.resize(short_out.size());
    EXPECT_EQ(short_out, long_out);
  }
}

TEST(Resample, LongInputStaysAligned) {
  // Many blocks: the overlap-add must neither drift nor leave seams between
  // blocks, so the whole of a 20 s sine stays on the expected curve.
  const auto out = run(sine(20 * 48000, 1000.0, 48000.0), 48000, 22050);
  ASSERT_EQ(out.size(), 20u * 22050u);
  EXPECT_LT(sine_error(out, 1000.0, 22050.0, 0.5, 441), 1e-3);
}

// A signal resampled as it arrives, in pieces of every size, equals the
// whole-signal result sample for sample: equal rates, decimation by two and
// the FFT resampler, for inputs from empty to several resampler blocks.
TEST(StreamResample, PiecesGiveTheWholeSignalResult) {
  const std::pair<std::uint32_t, std::uint32_t> rates[] = {
      {22050, 22050}, {44100, 22050}, {48000, 22050}, {8000, 22050}, {96000, 44100}};
  for (auto [from, to] : rates) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{17},
                          std::size_t{1000}, std::size_t{25000}}) {
      std::vector<float> y(n);
      for (std::size_t i = 0; i < n; ++i)
        y[i] =
            std::sin(0.01f * static_cast<float>(i)) + 0.3f * std::sin(1.7f * static_cast<float>(i));
      auto whole = resample(FloatView(y), from, to);
      ASSERT_TRUE(whole);
      // Pieces shorter and longer than the decimator's 32-sample stitch.
      for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{31}, std::size_t{32},
                                std::size_t{33}, std::size_t{100}, std::size_t{4096}, n + 1}) {
        auto r = StreamResampler::create(from, to);
        ASSERT_TRUE(r);
        std::vector<float> out;
        for (std::size_t at = 0; at < n; at += piece) {
          const std::size_t take = std::min(piece, n - at);
          ASSERT_TRUE((*r)->push(FloatView(y.data() + at, take), out));
        }
        ASSERT_TRUE((*r)->finish(out));
        ASSERT_EQ(out.size(), whole->size())
            << from << "->" << to << " n=" << n << " piece=" << piece;
        for (std::size_t i = 0; i < out.size(); ++i)
          ASSERT_EQ(out[i], (*whole)[i]) << from << "->" << to << " n=" << n << " i=" << i;
      }
    }
  }
  EXPECT_FALSE(StreamResampler::create(0, 22050));
}

}  // namespace
}  // namespace tavren
