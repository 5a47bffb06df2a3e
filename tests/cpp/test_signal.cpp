// Block streaming (stream_from_signal, stream_with_resample) and the signal
// tools: generators, mu-law companding, linear prediction, zero crossings.
// WAV fixtures are written with libsndfile into a temporary folder.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/audio/fft_resampler.hpp"
#include "core/audio/load.hpp"
#include "core/audio/resample.hpp"
#include "core/audio/stream.hpp"
#include "core/limits.hpp"
#include "core/signal/generators.hpp"
#include "core/signal/lpc.hpp"
#include "core/signal/mu_law.hpp"
#include "core/signal/zero_crossings.hpp"

namespace tavren {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

template <class T>
T ok(Result<T>&& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return T{};
  return std::move(*r);
}

template <class T>
void expect_invalid(const Result<T>& r, const char* param, const std::string& reason_start = "") {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidParameter) << r.error().message();
  EXPECT_STREQ(r.error().param(), param) << r.error().message();
  EXPECT_TRUE(r.error().text().starts_with(reason_start)) << r.error().message();
}

// The signal the blocks came from: the first `step` samples of every block
// but the last, then the whole last block.
std::vector<float> rejoin(const BlockList& blocks, std::size_t step) {
  std::vector<float> out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    const std::size_t keep = i + 1 < blocks.size() ? std::min(step, b.size()) : b.size();
    out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Block division

TEST(StreamFromSignal, DividesIntoOverlappingBlocks) {
  // 64 frames of 2048 at hop 512: step 32768, span 34816.
  const std::vector<float> y = noise(100000, 1);
  const BlockList blocks = ok(stream_from_signal(FloatView(y), 64, 2048, 512));
  const std::size_t starts[] = {0, 32768, 65536, 98304};
  const std::size_t sizes[] = {34816, 34816, 34464, 1696};
  ASSERT_EQ(blocks.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(blocks[i].size(), sizes[i]);
    EXPECT_TRUE(std::equal(blocks[i].begin(), blocks[i].end(),
                           y.begin() + static_cast<std::ptrdiff_t>(starts[i])));
  }
}

TEST(StreamFromSignal, EdgeShapes) {
  struct Case {
    std::size_t n, block_length, frame_length, hop_length;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {0, 64, 2048, 512, {}},                         // no samples, no blocks
      {1, 64, 2048, 512, {1}},                        // one short block
      {32768, 64, 2048, 512, {32768}},                // exactly one step: no block at 32768
      {32769, 64, 2048, 512, {32769, 1}},             // one sample past the step
      {10, 1, 0, 3, {3, 3, 3, 1}},                    // no overlap
      {10, 1, 4, 3, {7, 7, 4, 1}},                    // span 7, step 3
      {1000, 64, std::size_t{1} << 40, 512, {1000}},  // a span far past the end copies no more
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.block_length) + " " +
                 std::to_string(c.frame_length) + " " + std::to_string(c.hop_length));
    const std::vector<float> y = noise(c.n, 2);
    const BlockList blocks =
        ok(stream_from_signal(FloatView(y), c.block_length, c.frame_length, c.hop_length));
    ASSERT_EQ(blocks.size(), c.sizes.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].size(), c.sizes[i]);
    EXPECT_EQ(rejoin(blocks, c.block_length * c.hop_length), y);
  }
}

TEST(StreamFromSignal, ReadsStridedViews) {
  const std::vector<float> y = noise(2001, 3);
  const FloatView every_other(y.data(), 1001, 2);
  const BlockList blocks = ok(stream_from_signal(every_other, 2, 10, 100));
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(rejoin(blocks, 200), every_other.to_vector());
  EXPECT_EQ(blocks[0].size(), 210u);
}

TEST(StreamFromSignal, RefusesStepsThatWouldNeverEndOrWrap) {
  const std::vector<float> y = noise(100, 4);
  const FloatView v(y);
  expect_invalid(stream_from_signal(v, 0, 2048, 512), "block_length", "must be > 0");
  expect_invalid(stream_from_signal(v, 64, 2048, 0), "hop_length", "must be > 0");
  // 2^33 x 2^31 wraps to 0 in 64 bits.
  expect_invalid(stream_from_signal(v, std::size_t{1} << 33, 0, std::size_t{1} << 31),
                 "block_length", "too large: block_length x hop_length = 8589934592 x 2147483648");
  expect_invalid(stream_from_signal(v, kSizeMax, 0, 2), "block_length", "too large");
  expect_invalid(stream_from_signal(v, 1, kSizeMax, 1), "frame_length", "too large");
  // A step that is huge but fits is one block of everything.
  const BlockList one = ok(stream_from_signal(v, kSizeMax, 0, 1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], y);
}

TEST(StreamFromSignal, RefusesSpansThatCopyTheSignalOverAndOver) {
  // Step 1 and a span of the whole signal: 70000 blocks averaging 35000
  // samples, about 2.45e9 values, past the 2^31 - 1 limit.
  const std::vector<float> y(70000, 0.25f);
  expect_invalid(stream_from_signal(FloatView(y), 1, 1'000'000, 1), "frame_length",
                 "too large: the result would hold 2450035000 values");
  // The same span with a step that keeps the total small is fine.
  EXPECT_EQ(ok(stream_from_signal(FloatView(y), 1, 1'000'000, 10000)).size(), 7u);
}

// ---------------------------------------------------------------------------
// Streaming a file

class StreamFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavren-stream-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A float WAV of `frames` frames: noise on the left, a 997 Hz tone on the
  // right, so mixing and channel choice show.
  std::string write_wav(const std::string& name, int rate, int channels, std::size_t frames) {
    const std::string p = (dir_ / name).string();
    const std::vector<float> left = noise(frames, 5);
    std::vector<float> interleaved(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
      interleaved[i * channels] = left[i];
      if (channels > 1)
        interleaved[i * channels + 1] =
            0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 997.0 * i / rate));
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (f) {
      sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(frames));
      sf_close(f);
    }
    return p;
  }

  fs::path dir_;
};

TEST_F(StreamFile, SameRateGivesTheBlocksOfLoad) {
  const std::string p = write_wav("stereo.wav", 22050, 2, 70001);
  for (bool mono : {true, false}) {
    SCOPED_TRACE(mono);
    const LoadedSignal loaded = ok(load(p, 0, mono, 0.0f, 0.0f));
    const BlockList want = ok(stream_from_signal(FloatView(loaded.samples), 64, 2048, 512));
    const BlockList got = ok(stream_with_resample(p, 64, 2048, 512, 22050, mono));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got, want);
  }
}

// The stream holds the resampler's raw output: its delay at the front and
// whole chunks, the last zero-padded. Processing the loaded signal chunk by
// chunk with a fresh resampler must give exactly that signal.
TEST_F(StreamFile, ResampledBlocksAreTheRawResamplerOutput) {
  const std::string p = write_wav("stereo44.wav", 44100, 2, 100000);
  const LoadedSignal loaded = ok(load(p, 0, true, 0.0f, 0.0f));
  for (std::uint32_t target : {22050u, 16000u, 48000u}) {
    SCOPED_TRACE(target);
    auto r = FftResampler::create(44100, target);
    ASSERT_TRUE(r.has_value());
    const std::size_t L = (*r)->block_in(), M = (*r)->block_out();
    std::vector<float> raw, out(M);
    for (std::size_t at = 0; at < loaded.samples.size(); at += L) {
      const std::size_t take = std::min(L, loaded.samples.size() - at);
      ASSERT_TRUE((*r)->process(FloatView(loaded.samples.data() + at, take), out).has_value());
      raw.insert(raw.end(), out.begin(), out.end());
    }
    const BlockList got = ok(stream_with_resample(p, 4, 1000, 512, target, true));
    EXPECT_EQ(got, ok(stream_from_signal(FloatView(raw), 4, 1000, 512)));
    EXPECT_EQ(rejoin(got, 2048).size(), (loaded.samples.size() + L - 1) / L * M);
  }
}

// After dropping the resampler's delay (block_out / 2 output frames: 240 for
// 44100 -> 16000) the stream equals resample() of the loaded signal sample
// for sample, where resample() takes the same FFT path. The stream ends with
// the last input chunk, so it lacks the filter's tail that resample() flushes
// out: here 67 chunks of 480 give 32160 samples, 31920 after the delay, of
// resample()'s 32000.
TEST_F(StreamFile, AlignedStreamEqualsLoadAndResample) {
  const std::string p = write_wav("stereo44b.wav", 44100, 2, 88200);
  const LoadedSignal loaded = ok(load(p, 0, true, 0.0f, 0.0f));
  const std::vector<float> whole = ok(resample(FloatView(loaded.samples), 44100, 16000));
  const std::vector<float> joined =
      rejoin(ok(stream_with_resample(p, 64, 2048, 512, 16000, true)), 64 * 512);
  const std::size_t delay = 240;
  ASSERT_EQ(whole.size(), 32000u);
  ASSERT_EQ(joined.size(), 32160u);
  EXPECT_TRUE(std::equal(joined.begin() + delay, joined.end(), whole.begin()));
}

TEST_F(StreamFile, Errors) {
  const std::string p = write_wav("mono.wav", 44100, 1, 4410);
  auto zero = stream_with_resample(p, 64, 2048, 512, 0, true);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(),
            "FFT error: stream resampler init: Input and output sample rates must both be > 0. "
            "Provided input: 44100, provided output: 0");
  expect_invalid(stream_with_resample(p, 64, 2048, 512, 5, true), "target_sr");
  expect_invalid(stream_with_resample(p, 64, 2048, 512, 4000000000u, true), "target_sr");
  // Parameters are checked before the file is opened.
  const std::string missing = (dir_ / "missing.wav").string();
  expect_invalid(stream_with_resample(missing, 0, 2048, 512, 22050, true), "block_length");
  expect_invalid(stream_with_resample(missing, 64, 2048, 0, 22050, true), "hop_length");
  auto gone = stream_with_resample(missing, 64, 2048, 512, 22050, true);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ErrorKind::AudioFile);
}

TEST_F(StreamFile, RefusesResampledBlocksPastTheLimit) {
  // 10 s at 44.1 kHz gives about 221000 samples at 22050 Hz; a step of one
  // sample and a span of them all would copy about 2.4e10.
  const std::string p = write_wav("long.wav", 44100, 1, 441000);
  expect_invalid(stream_with_resample(p, 1, 1'000'000, 1, 22050, true), "frame_length",
                 "too large: the result would hold");
  EXPECT_EQ(ok(stream_with_resample(p, 1, 0, 1000, 44100, false)).size(), 441u);
}

// ---------------------------------------------------------------------------
// Generators

// Tolerance for a sine whose phase of `radians` was computed in 32 bits:
// a few units in the last place of the phase.
double float_phase_tolerance(double radians) { return 1e-6 + 4.0 * std::abs(radians) * 0x1p-23; }

// The tone formula as written in 32 bits.
std::vector<float> tone_f32(float f, std::uint32_t sr, std::size_t n) {
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i)
    y[i] = std::sin(((f * 6.2831855f) * static_cast<float>(i)) / static_cast<float>(sr));
  return y;
}

TEST(Tone, ShortTonesMatchTheFloatFormula) {
  for (float f : {440.0f, 1000.0f, 3.5f, -220.0f}) {
    SCOPED_TRACE(f);
    const std::vector<float> y = ok(tone(f, 22050, 200));
    const std::vector<float> want = tone_f32(f, 22050, 200);
    ASSERT_EQ(y.size(), 200u);
    EXPECT_EQ(y[0], 0.0f);
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double phase = 2.0 * std::numbers::pi * f * static_cast<double>(i) / 22050.0;
      EXPECT_NEAR(y[i], want[i], float_phase_tolerance(phase)) << i;
    }
  }
  EXPECT_TRUE(ok(tone(440.0f, 22050, 0)).empty());
}

TEST(Tone, TenMinutesKeepTheirPhase) {
  const std::size_t n = 600 * 22050;
  const std::vector<float> y = ok(tone(1000.0f, 22050, n));
  // The phase reduced exactly in integers: 1000 i / 22050 cycles.
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double cycles = static_cast<double>((1000 * i) % 22050) / 22050.0;
    worst = std::max(worst, std::abs(y[i] - std::sin(2.0 * std::numbers::pi * cycles)));
  }
  EXPECT_LT(worst, 1e-6);
}

TEST(Chirp, SweepsLinearlyAndKeepsItsPhase) {
  // Short: the float formula within rounding.
  const std::vector<float> y = ok(chirp(100.0f, 4000.0f, 22050, 300));
  for (std::size_t i = 0; i < y.size(); ++i) {
    const float t = static_cast<float>(i) / 22050.0f;
    const float T = 300.0f / 22050.0f;
    const float phase = (100.0f * t + (t * (3900.0f * t)) / (2.0f * T)) * 6.2831855f;
    EXPECT_NEAR(y[i], std::sin(phase), float_phase_tolerance(phase)) << i;
  }
  // Ten minutes from 20 to 8000 Hz: the phase 20 t + 7980 t^2 / 1200 with
  // t = i / 22050 reduced exactly in integers, as fractions of 22050 and of
  // 22050^2 * 1200.
  const std::size_t n = 600 * 22050;
  const std::vector<float> z = ok(chirp(20.0f, 8000.0f, 22050, n));
  const unsigned __int128 den2 = static_cast<unsigned __int128>(22050) * 22050 * 1200;
  double worst = 0.0;
  for (std::size_t i = 0; i < n; i += 7) {
    const unsigned __int128 ii = i;
    const double c1 = static_cast<double>((20 * i) % 22050) / 22050.0;
    const double c2 = static_cast<double>((7980 * ii * ii) % den2) / static_cast<double>(den2);
    const double cycles = c1 + c2;
    worst = std::max(worst, std::abs(z[i] - std::sin(2.0 * std::numbers::pi * cycles)));
  }
  EXPECT_LT(worst, 1e-5);
}

TEST(Generators, RefuseAbsurdLengths) {
  const float t0[] = {0.0f};
  for (std::size_t length : {static_cast<std::size_t>(kMaxElements) + 1, kSizeMax}) {
    SCOPED_TRACE(length);
    expect_invalid(tone(440.0f, 22050, length), "length", "too large: ");
    expect_invalid(chirp(1.0f, 2.0f, 22050, length), "length", "too large: ");
    expect_invalid(clicks(t0, 22050, length, 1000.0f, 0.1f), "length", "too large: ");
  }
}

TEST(Clicks, PlacesSineBurstsAndDropsWhatFallsOutside) {
  const float at0[] = {0.0f};
  const std::vector<float> y = ok(clicks(at0, 22050, 22050, 1000.0f, 0.1f));
  ASSERT_EQ(y.size(), 22050u);
  const std::vector<float> burst = ok(tone(1000.0f, 22050, 2205));
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_TRUE(std::equal(burst.begin(), burst.end(), y.begin()));
  EXPECT_TRUE(std::all_of(y.begin() + 2205, y.end(), [](float v) { return v == 0.0f; }));

  // Negative and NaN times start at 0; later, infinite or huge ones (which
  // a wrapping conversion would put at sample 0) add nothing.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float early[] = {-1.0f, nan, -inf};
  for (float t : early) {
    const float ts[] = {t};
    EXPECT_EQ(ok(clicks(ts, 22050, 22050, 1000.0f, 0.1f)), y) << t;
  }
  const float late[] = {1.0f, 2.5f, inf, 1e30f, 3e38f};
  const std::vector<float> silence(22050, 0.0f);
  for (float t : late) {
    const float ts[] = {t};
    EXPECT_EQ(ok(clicks(ts, 22050, 22050, 1000.0f, 0.1f)), silence) << t;
  }
  // A click near the end is cut; two clicks at one time add.
  const float near_end[] = {22000.0f / 22050.0f};
  const std::vector<float> cut = ok(clicks(near_end, 22050, 22050, 1000.0f, 0.1f));
  EXPECT_TRUE(std::equal(cut.begin() + 22000, cut.end(), burst.begin()));
  const float twice[] = {0.0f, 0.0f};
  const std::vector<float> doubled = ok(clicks(twice, 22050, 22050, 1000.0f, 0.1f));
  for (std::size_t i = 0; i < 2205; ++i) EXPECT_EQ(doubled[i], 2.0f * y[i]);
  // No times: zeros.
  EXPECT_EQ(ok(clicks({}, 22050, 100, 1000.0f, 0.1f)), std::vector<float>(100, 0.0f));
}

TEST(Clicks, HugeDurationsOnlyFillTheSignal) {
  // 1e30 s of click would be 2e34 samples; only the 1000 that exist are made.
  const float ts[] = {0.0f, 0.5f / 22.05f};
  const std::vector<float> y = ok(clicks(ts, 22050, 1000, 440.0f, 1e30f));
  const std::vector<float> t = ok(tone(440.0f, 22050, 1000));
  EXPECT_EQ(y[0], t[0]);
  EXPECT_EQ(y[499], t[499]);
  EXPECT_FLOAT_EQ(y[600], t[600] + t[100]);
  const float inf_dur_ts[] = {0.0f};
  EXPECT_EQ(ok(clicks(inf_dur_ts, 22050, 1000, 440.0f, std::numeric_limits<float>::infinity())), t);
  // A negative or NaN duration is an empty click.
  EXPECT_EQ(ok(clicks(inf_dur_ts, 22050, 1000, 440.0f, -1.0f)), std::vector<float>(1000, 0.0f));
}

// ---------------------------------------------------------------------------
// Mu-law

TEST(MuLaw, KeepsUnitsAndSignedZerosAndInverts) {
  const std::vector<float> x = {1.0f, -1.0f, 0.0f, -0.0f, 0.5f, -0.01f, 1e-6f};
  const std::vector<float> c = mu_compress(FloatView(x), 255.0f);
  EXPECT_EQ(c[0], 1.0f);
  EXPECT_EQ(c[1], -1.0f);
  EXPECT_EQ(c[2], 0.0f);
  EXPECT_FALSE(std::signbit(c[2]));
  EXPECT_EQ(c[3], 0.0f);
  EXPECT_TRUE(std::signbit(c[3]));
  const std::vector<float> back = mu_expand(FloatView(c), 255.0f);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_NEAR(back[i], x[i], 1e-6f + 1e-5f * std::abs(x[i])) << i;
    EXPECT_EQ(std::signbit(back[i]), std::signbit(x[i])) << i;
  }
  const std::vector<float> nan = {std::numeric_limits<float>::quiet_NaN()};
  EXPECT_TRUE(std::isnan(mu_compress(FloatView(nan), 255.0f)[0]));
  EXPECT_TRUE(std::isnan(mu_expand(FloatView(nan), 255.0f)[0]));
}

// ---------------------------------------------------------------------------
// Linear prediction

// Levinson-Durbin in double on the same 1/N-scaled autocorrelation.
std::vector<double> lpc_reference(const std::vector<float>& y, std::size_t order) {
  std::size_t N = 1;
  while (N < 2 * y.size()) N *= 2;
  std::vector<double> r(order + 1, 0.0);
  for (std::size_t k = 0; k <= order; ++k) {
    for (std::size_t t = 0; t + k < y.size(); ++t) r[k] += double(y[t]) * y[t + k];
    r[k] /= double(N);
  }
  std::vector<double> a(order + 1, 0.0);
  a[0] = 1.0;
  double err = r[0];
  for (std::size_t i = 1; i <= order; ++i) {
    double acc = 0.0;
    for (std::size_t j = 0; j < i; ++j) acc -= a[j] * r[i - j];
    const double k = acc / err;
    std::vector<double> next(a);
    for (std::size_t j = 0; j <= i; ++j) next[j] = a[j] + k * a[i - j];
    a = next;
    err *= 1.0 - k * k;
  }
  return a;
}

TEST(Lpc, MatchesLevinsonDurbinInDouble) {
  // An AR(2) process: x[t] = 1.3 x[t-1] - 0.6 x[t-2] + noise.
  std::vector<float> y = noise(4000, 7);
  for (std::size_t t = 2; t < y.size(); ++t) y[t] += 1.3f * y[t - 1] - 0.6f * y[t - 2];
  const std::vector<float> a = ok(lpc(FloatView(y), 6));
  const std::vector<double> want = lpc_reference(y, 6);
  ASSERT_EQ(a.size(), 7u);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], want[i], 1e-4) << i;
  EXPECT_NEAR(a[1], -1.3, 0.05);
  EXPECT_NEAR(a[2], 0.6, 0.05);
}

TEST(Lpc, EdgeCases) {
  const std::vector<float> ones = {1.0f, 1.0f};
  const std::vector<float> a = ok(lpc(FloatView(ones), 1));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_FLOAT_EQ(a[0], 1.0f);
  EXPECT_FLOAT_EQ(a[1], -0.5f);
  const std::vector<float> zeros(5, 0.0f);
  EXPECT_EQ(ok(lpc(FloatView(zeros), 3)), (std::vector<float>{1, 0, 0, 0}));
  EXPECT_EQ(ok(lpc(FloatView(ones), 0)), std::vector<float>{1});
  // A perfectly predictable signal stops early; the rest stays zero.
  const std::vector<float> alt = {1, -1, 1, -1, 1, -1, 1, -1};
  const std::vector<float> p = ok(lpc(FloatView(alt), 4));
  ASSERT_EQ(p.size(), 5u);
  for (float v : p) EXPECT_TRUE(std::isfinite(v));
}

TEST(Lpc, TooShortSignalsAndCountsThatWouldWrap) {
  const std::vector<float> y = {1.0f, 2.0f, 3.0f};
  struct Case {
    std::size_t order;
    const char* message;
  };
  const Case cases[] = {
      {3, "Insufficient data: need at least 4 samples, got 3"},
      {kSizeMax, "Insufficient data: need at least 18446744073709551615 samples, got 3"},
  };
  for (const auto& c : cases) {
    auto r = lpc(FloatView(y), c.order);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InsufficientData);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_FALSE(lpc(FloatView(), 0).has_value());
}

// ---------------------------------------------------------------------------
// Zero crossings

TEST(ZeroCrossings, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> y;
    float threshold;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {{1, 0, -1, 0, 1}, 0.0f, {0, 1, 0, 0, 1}},
      {{0.3f, -0.3f, 1}, 0.5f, {0, 0, 1}},
      {{-0.0f, 1, -0.0f}, 0.0f, {0, 1, 1}},
      {{1, nan, -1}, 0.0f, {0, 0, 0}},
      {{1, -1, nan, 1, -1}, 0.0f, {0, 1, 0, 0, 1}},
      {{2}, 0.0f, {0}},
      {{}, 0.0f, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zero_crossings(FloatView(c.y), c.threshold), c.want);
  }
}

}  // namespace
}  // namespace tavren
