#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loudness_ext/loudness.hpp"
#include "loudness_ext/r128.hpp"

namespace tavren {
namespace {

constexpr double PI = std::numbers::pi;
constexpr std::uint32_t SR = 48000;

// One step of a test signal: per-channel peak level of a 1 kHz sine (dBFS)
// held for `seconds`.
struct Step {
  std::vector<double> dbfs;
  double seconds;
};

// Interleaved 1 kHz sines, the phase running on across steps.
std::vector<float> tone_steps(const std::vector<Step>& steps, std::uint32_t sr = SR) {
  std::vector<float> out;
  std::size_t n = 0;
  for (const Step& s : steps) {
    const auto frames = static_cast<std::size_t>(std::llround(s.seconds * sr));
    std::vector<double> amp;
    for (double db : s.dbfs) amp.push_back(std::pow(10.0, db / 20.0));
    for (std::size_t i = 0; i < frames; ++i, ++n) {
      const double v = std::sin(2.0 * PI * 1000.0 * static_cast<double>(n) / sr);
      for (double a : amp) out.push_back(static_cast<float>(a * v));
    }
  }
  return out;
}

R128Measurement measure(const std::vector<float>& y, std::uint32_t channels,
                        std::uint32_t sr = SR) {
  const auto w = r128_channel_weights(channels, 0);
  EXPECT_TRUE(w.has_value());
  auto m = r128_measure_interleaved(y, channels, sr, *w);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? *m : R128Measurement{};
}

std::vector<Step> stereo(std::initializer_list<std::pair<double, double>> levels) {
  std::vector<Step> s;
  for (auto [db, sec] : levels) s.push_back({{db, db}, sec});
  return s;
}

// ---- EBU Tech 3341 (integrated loudness) and Tech 3342 (loudness range) ----

struct LevelCase {
  const char* name;
  std::vector<Step> steps;
  double integrated;  // LUFS, +-0.1
  double range;       // LU, +-1; NaN: not checked
};

class StandardSignals : public ::testing::TestWithParam<LevelCase> {};

TEST_P(StandardSignals, ReadTheirReferenceValues) {
  const LevelCase& c = GetParam();
  const auto channels = static_cast<std::uint32_t>(c.steps[0].dbfs.size());
  const R128Measurement m = measure(tone_steps(c.steps), channels);
  if (!std::isnan(c.integrated)) {
    EXPECT_NEAR(m.integrated_lufs, c.integrated, 0.1);
  }
  if (!std::isnan(c.range)) {
    EXPECT_NEAR(m.loudness_range_lu, c.range, 1.0);
  }
  ASSERT_TRUE(m.replaygain_db.has_value());
  EXPECT_NEAR(*m.replaygain_db, -18.0f - m.integrated_lufs, 1e-5);
}

constexpr double ANY = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Tech3341And3342, StandardSignals,
    ::testing::Values(LevelCase{"sine_23", stereo({{-23, 20}}), -23.0, 0.0},
                      LevelCase{"sine_33", stereo({{-33, 20}}), -33.0, 0.0},
                      LevelCase{"case3", stereo({{-36, 10}, {-23, 60}, {-36, 10}}), -23.0, ANY},
                      LevelCase{"case4",
                                stereo({{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}),
                                -23.0, ANY},
                      LevelCase{"case5", stereo({{-26, 20}, {-20, 20.1}, {-26, 20}}), -23.0, ANY},
                      // Five channels without a mask: L R C Ls Rs (no LFE below six).
                      LevelCase{"case6_5ch", {{{-28, -28, -24, -30, -30}, 20}}, -23.0, ANY},
                      LevelCase{"lra_20_30", stereo({{-20, 20}, {-30, 20}}), ANY, 10.0},
                      LevelCase{"lra_20_15", stereo({{-20, 20}, {-15, 20}}), ANY, 5.0},
                      LevelCase{"lra_40_20", stereo({{-40, 20}, {-20, 20}}), ANY, 20.0},
                      LevelCase{"lra_steps",
                                stereo({{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}}),
                                ANY, 15.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(R128, FullScaleSineInOneChannelAndItsPeaks) {
  // BS.1770's anchor: a 0 dBFS 1 kHz sine in one front channel reads -3.01.
  const R128Measurement m = measure(tone_steps({{{0.0}, 5.0}}), 1);
  EXPECT_NEAR(m.integrated_lufs, -3.01, 0.01);
  EXPECT_NEAR(*m.replaygain_db, -14.99, 0.01);
  EXPECT_NEAR(m.sample_peak_dbfs, 0.0, 0.01);

  // A sine at a quarter of the rate sampled at +-45 degrees: the samples
  // peak at -3.01 dBFS, the waveform between them at 0 dBTP.
  std::vector<float> q(SR * 2);
  for (std::size_t i = 0; i < q.size(); ++i)
    q[i] = static_cast<float>(std::sin(PI / 2.0 * static_cast<double>(i) + PI / 4.0));
  const R128Measurement p = measure(q, 1);
  EXPECT_NEAR(p.sample_peak_dbfs, -3.01, 0.01);
  EXPECT_NEAR(p.true_peak_dbtp, 0.0, 0.5);
  EXPECT_FLOAT_EQ(p.replaygain_peak, p.true_peak);
}

TEST(R128, SilenceAndShortSignals) {
  struct Case {
    std::size_t frames;
    float value;
  };
  // Silence of several lengths, and a loud signal shorter than one block.
  for (const Case c :
       {Case{0, 0.0f}, Case{SR / 10, 0.0f}, Case{SR * 5, 0.0f}, Case{SR / 5, 0.5f}}) {
    const R128Measurement m = measure(std::vector<float>(2 * c.frames, c.value), 2);
    EXPECT_EQ(m.integrated_lufs, -70.0f) << c.frames;
    EXPECT_EQ(m.loudness_range_lu, 0.0f);
    EXPECT_FALSE(m.replaygain_db.has_value());
    if (c.value == 0.0f) {
      EXPECT_EQ(m.true_peak_dbtp, -70.0f);
      EXPECT_EQ(m.sample_peak_dbfs, -70.0f);
    } else {
      EXPECT_NEAR(m.sample_peak_dbfs, -6.02, 0.01);
    }
  }
}

TEST(R128, NonFiniteSamplesNeverReachTheResult) {
  std::vector<float> y = tone_steps(stereo({{-20, 10}}));
  y[SR] = std::numeric_limits<float>::quiet_NaN();
  y[SR + 3] = std::numeric_limits<float>::infinity();
  const R128Measurement m = measure(y, 2);
  for (float v : {m.integrated_lufs, m.loudness_range_lu, m.true_peak_dbtp, m.sample_peak_dbfs})
    EXPECT_TRUE(std::isfinite(v));
  EXPECT_NEAR(m.sample_peak_dbfs, -20.0, 0.01);
}

// ---- the segmented filter against one sequential pass ----

// Weighted block energies by a plain sequential double-precision filter.
std::vector<double> reference_block_energies(const std::vector<float>& y, std::size_t channels,
                                             std::uint32_t sr, const std::vector<double>& w) {
  const double rate = sr;
  double K = std::tan(PI * 1681.974450955533 / rate), Q = 0.7071752369554196;
  const double vh = 1.584864701057791, vb = 1.2587209302035667;
  double a0 = 1.0 + K / Q + K * K;
  const double sb[3] = {(vh + vb * K / Q + K * K) / a0, 2.0 * (K * K - vh) / a0,
                        (vh - vb * K / Q + K * K) / a0};
  const double sa[2] = {2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0};
  K = std::tan(PI * 38.13547087602444 / rate);
  Q = 0.5003270373238773;
  a0 = 1.0 + K / Q + K * K;
  const double ha[2] = {2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0};
  const std::size_t n = y.size() / channels;
  const auto hop = static_cast<std::size_t>(std::llround(0.1 * rate));
  const auto block = static_cast<std::size_t>(std::llround(0.4 * rate));
  const std::size_t blocks = n >= block ? (n - block) / hop + 1 : 0;
  std::vector<double> z(blocks, 0.0);
  for (std::size_t c = 0; c < channels; ++c) {
    std::vector<double> sq(n);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, u1 = 0, u2 = 0;  // direct form I
    for (std::size_t i = 0; i < n; ++i) {
      const double x = y[i * channels + c];
      const double s = sb[0] * x + sb[1] * x1 + sb[2] * x2 - sa[0] * y1 - sa[1] * y2;
      const double h = s - 2.0 * y1 + y2 - ha[0] * u1 - ha[1] * u2;
      x2 = x1, x1 = x, y2 = y1, y1 = s, u2 = u1, u1 = h;
      sq[i] = h * h;
    }
    for (std::size_t k = 0; k < blocks; ++k) {
      double sum = 0.0;
      for (std::size_t i = k * hop; i < k * hop + block; ++i) sum += sq[i];
      z[k] += w[c] * sum / static_cast<double>(block);
    }
  }
  return z;
}

TEST(R128, SegmentedFilteringMatchesOneSequentialPass) {
  // 75 s of noise whose level changes every few seconds, at an odd rate (hop
  // and block not multiples of each other), long enough for many segments
  // and several filtering tasks per channel.
  const std::uint32_t sr = 11025;
  const std::size_t n = sr * 75 + 1234;
  std::mt19937 gen(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<float> y(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const double step = static_cast<double>((i / (3 * sr + 17)) % 5);  // a new level every 3 s
    const double level = std::pow(10.0, -(20.0 + 9.0 * step) / 20.0);
    for (std::size_t c = 0; c < 3; ++c) y[3 * i + c] = static_cast<float>(level * noise(gen));
  }
  // A short burst at a quarter of the rate, sampled at +-45 degrees, in a
  // quiet stretch of the second channel: its peak lies between the samples
  // and is the largest of the signal.
  for (std::size_t i = 0; i < 16; ++i) {
    const std::size_t at = sr * 43 + 100 + i;  // in a -56 dB stretch
    y[3 * at + 1] = static_cast<float>(0.9 * std::sin(PI / 2.0 * static_cast<double>(i) + PI / 4));
  }
  const std::vector<double> w = {1.0, 1.41, 0.0};
  const auto m = r128_measure_interleaved(y, 3, sr, w);
  ASSERT_TRUE(m.has_value());
  const std::vector<double> ref = reference_block_energies(y, 3, sr, w);
  ASSERT_EQ(m->block_energies.size(), ref.size());
  for (std::size_t k = 0; k < ref.size(); ++k)
    ASSERT_NEAR(m->block_energies[k], ref[k], 1e-9 * ref[k]) << "block " << k;
  const std::size_t hop = 1103;  // 1102.5 rounded half away from zero
  EXPECT_EQ(m->short_term_energies.size(), (n - 3 * sr) / hop + 1);

  // Peaks: the largest of the channels' own true peaks, exactly.
  float want = -70.0f;
  for (std::size_t c = 0; c < 3; ++c) {
    const FloatView v(y.data() + c, n, 3);
    want = std::max(want, true_peak_db(v));
  }
  EXPECT_EQ(m->true_peak_dbtp, want);
  EXPECT_NEAR(want, 20.0 * std::log10(0.9), 0.2);
  EXPECT_LT(m->sample_peak_dbfs, want - 1.0f);
}

// ---- block-by-block measurement ----

// Every field of two measurements, exactly.
void expect_same(const R128Measurement& a, const R128Measurement& b) {
  EXPECT_EQ(a.block_energies, b.block_energies);
  EXPECT_EQ(a.short_term_energies, b.short_term_energies);
  EXPECT_EQ(a.integrated_lufs, b.integrated_lufs);
  EXPECT_EQ(a.loudness_range_lu, b.loudness_range_lu);
  EXPECT_EQ(a.sample_peak_dbfs, b.sample_peak_dbfs);
  EXPECT_EQ(a.true_peak_dbtp, b.true_peak_dbtp);
  EXPECT_EQ(a.replaygain_db, b.replaygain_db);
  EXPECT_EQ(a.duration_sec, b.duration_sec);
}

TEST(R128Meter, AnyBlockSizesGiveTheWholeSignalsMeasurement) {
  // 30 s of stereo noise with level steps plus an LFE channel carrying the
  // loudest peak, handed over in blocks of sizes from 0 to a few seconds.
  const std::uint32_t sr = 44100, channels = 3;
  const std::size_t n = sr * 30 + 777;
  std::mt19937 gen(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<float> y(channels * n);
  for (std::size_t i = 0; i < n; ++i) {
    const double level = std::pow(10.0, -(18.0 + 6.0 * static_cast<double>((i / sr) % 4)) / 20.0);
    y[channels * i] = static_cast<float>(level * noise(gen));
    y[channels * i + 1] = static_cast<float>(level * noise(gen));
    y[channels * i + 2] = i == n / 2 ? 0.95f : 0.0f;
  }
  const std::vector<double> w = {1.0, 1.0, 0.0};
  const auto whole = r128_measure_interleaved(y, channels, sr, w);
  ASSERT_TRUE(whole.has_value());
  for (const std::size_t typical :
       {std::size_t{1}, std::size_t{1000}, std::size_t{4096}, std::size_t{sr * 5 + 3}, n}) {
    auto meter = R128Meter::create(channels, sr, w);
    ASSERT_TRUE(meter.has_value());
    std::mt19937 sizes(static_cast<unsigned>(typical));
    std::uniform_int_distribution<std::size_t> jitter(0, 2 * typical);
    for (std::size_t at = 0; at < n;) {
      const std::size_t take = std::min(n - at, typical == n ? n : jitter(sizes));
      meter->push(std::span<const float>(y.data() + channels * at, channels * take));
      at += take;
    }
    SCOPED_TRACE(typical);
    expect_same(meter->finish(), *whole);
  }
}

TEST(R128Meter, PushedFromAnotherThreadWhileDispatching) {
  // A decoder's thread pushes while the measuring thread hands the finished
  // segments to the pool: the same measurement as the whole signal's.
  const std::uint32_t sr = 22050, channels = 2;
  const std::size_t n = sr * 41 + 5;
  std::mt19937 gen(9);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> y(channels * n);
  for (float& v : y) v = noise(gen);
  const std::vector<double> w = {1.0, 1.0};
  const auto whole = r128_measure_interleaved(y, channels, sr, w);
  auto meter = R128Meter::create(channels, sr, w, R128Handoff::Dispatch);
  ASSERT_TRUE(whole && meter);
  std::atomic<bool> done{false};
  std::thread decoder([&] {
    const std::span<const float> all(y);
    for (std::size_t at = 0; at < y.size(); at += 2000)
      meter->push(all.subspan(at, std::min<std::size_t>(2000, y.size() - at)));
    done = true;
  });
  while (!done) meter->dispatch();
  decoder.join();
  expect_same(meter->finish(), *whole);
}

TEST(R128Meter, HoldsAFewSegmentsHoweverLongTheTrack) {
  // Twenty minutes of stereo at 48 kHz, pushed far faster than a decoder
  // would: the meter holds at most about 40 segments of 4 s of one channel
  // (the work queued for the pool), a twentieth of the track.
  const std::uint32_t sr = 48000;
  const std::size_t frames = std::size_t{sr} * 1200, block = 4096;
  std::vector<float> buf(2 * block);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-0.25f, 0.25f);
  for (float& v : buf) v = u(gen);
  auto meter = R128Meter::create(2, sr, std::vector<double>{1.0, 1.0});
  ASSERT_TRUE(meter.has_value());
  for (std::size_t at = 0; at < frames; at += block) meter->push(buf);
  const R128Measurement m = meter->finish();
  EXPECT_GT(m.integrated_lufs, -20.0f);
  const std::size_t held = meter->peak_held_samples();
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, std::size_t{45} * 4 * sr) << "the meter kept a growing part of the track";
}

TEST(R128Meter, RefusesWhatTheWholeMeasurementRefuses) {
  EXPECT_FALSE(R128Meter::create(0, SR, std::vector<double>{}).has_value());
  EXPECT_FALSE(R128Meter::create(1, 4000, std::vector<double>{1.0}).has_value());
  auto meter = R128Meter::create(2, SR, std::vector<double>{1.0, 1.0});
  ASSERT_TRUE(meter.has_value());
  const std::vector<float> odd(3, 0.0f);
  EXPECT_THROW(meter->push(odd), InternalError);
  const R128Measurement empty = meter->finish();
  EXPECT_EQ(empty.integrated_lufs, -70.0f);
  EXPECT_FALSE(empty.replaygain_db.has_value());
  EXPECT_THROW(meter->finish(), InternalError);
}

// ---- the fast paths against plain computations ----

// Restores the kernel choice a test changed.
struct KernelChoice {
  bool saved = wide_loudness_kernels();
  ~KernelChoice() { use_wide_loudness_kernels(saved); }
};

// The largest finite sample magnitude and the largest finite value of the
// samples and their four-times interpolation, every position of every
// channel interpolated: each channel padded with its edge samples and given
// whole to the interpolation kernel, which never skips.
std::pair<float, float> plain_peaks(const std::vector<float>& y, std::size_t channels) {
  const std::size_t n = y.size() / channels;
  float sample = 0.0f, truep = 0.0f;
  for (std::size_t c = 0; c < channels && n > 0; ++c) {
    std::vector<float> x;
    for (int i = 0; i < 5; ++i) x.push_back(y[c]);
    for (std::size_t i = 0; i < n; ++i) {
      const float v = y[i * channels + c];
      x.push_back(v);
      if (std::isfinite(v)) sample = std::max(sample, std::fabs(v));
    }
    for (int i = 0; i < 6; ++i) x.push_back(y[(n - 1) * channels + c]);
    truep = std::max(truep, true_peak_interior(x.data(), 5, static_cast<std::ptrdiff_t>(5 + n)));
  }
  return {sample, std::max(sample, truep)};
}

// A quiet noise bed with a burst at a quarter of the rate sampled at
// +-45 degrees starting at frame `at` of channel `ch`: its samples reach
// 0.707 `amp`, the waveform between them `amp`, so the true peak lies between
// samples. `spike` (an earlier, louder sample elsewhere) makes the peak found
// first high, so that most blocks are skipped.
std::vector<float> burst(std::size_t frames, std::size_t channels, std::size_t ch, std::size_t at,
                         float amp, float spike, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> y(frames * channels);
  for (float& v : y) v = noise(gen);
  for (std::size_t i = 0; i < 12 && at + i < frames; ++i)
    y[(at + i) * channels + ch] =
        amp * static_cast<float>(std::sin(PI / 2.0 * static_cast<double>(i) + PI / 4.0));
  if (spike > 0.0f) y[(channels - 1 - ch)] = spike;
  return y;
}

TEST(R128, SkippedInterpolationNeverChangesThePeaks) {
  // Inter-sample overs at every offset around the block and segment edges
  // (segments are cut at 4 s at 44.1 kHz, blocks every 16 samples), at the
  // signal's ends (where the edge samples repeat), late in a long signal, in
  // every channel of 5.1 (the LFE is measured apart from the filter), with a
  // louder sample earlier so the interpolation of the quiet blocks is
  // skipped, and at rates from 8 to 192 kHz.
  struct Case {
    std::uint32_t sr;
    std::size_t channels, frames, at, ch;
    float spike;
  };
  constexpr std::uint32_t R = 44100;
  const std::size_t seg = 4 * R;
  std::vector<Case> cases;
  for (std::size_t at = seg - 14; at <= seg + 3; ++at)
    cases.push_back({R, 2, 6 * R, at, at % 2, 0.6f});
  for (std::size_t at = 2 * seg + 4000; at < 2 * seg + 4017; ++at)
    cases.push_back({R, 1, 9 * R, at, 0, 0.6f});
  for (std::size_t back = 12; back <= 16; ++back)  // the burst's end meets the signal's
    cases.push_back({R, 2, 5 * R + 7, 5 * R + 7 - back, back % 2, 0.6f});
  cases.push_back({R, 2, 5 * R, 0, 1, 0.6f});
  cases.push_back({R, 2, 70 * R, 66 * R + 123, 1, 0.6f});  // late, after many works
  for (std::size_t ch = 0; ch < 6; ++ch)
    cases.push_back({48000, 6, 9 * 48000, 5 * 48000 + 3 * ch, ch, 0.6f});
  for (const std::uint32_t sr : {8000u, 11025u, 22050u, 96000u, 192000u})
    for (const std::size_t channels : {std::size_t{1}, std::size_t{2}})
      cases.push_back({sr, channels, 5 * std::size_t{sr} + 11, 4 * std::size_t{sr} - 5,
                       channels - 1, 0.6f});
  cases.push_back({R, 2, 6 * R, 3 * R, 0, 0.0f});  // nothing skipped before the burst

  const KernelChoice restore;
  for (const bool wide : {false, true}) {
    use_wide_loudness_kernels(wide);
    for (const Case& c : cases) {
      const std::vector<float> y =
          burst(c.frames, c.channels, c.ch, c.at, 0.9f, c.spike, static_cast<unsigned>(c.at));
      const auto [sample, truep] = plain_peaks(y, c.channels);
      const R128Measurement m = measure(y, static_cast<std::uint32_t>(c.channels), c.sr);
      SCOPED_TRACE(::testing::Message() << "wide " << wide << " sr " << c.sr << " channels "
                                        << c.channels << " at " << c.at << " in " << c.ch);
      // The burst's peak is the largest, and between samples.
      ASSERT_GT(truep, std::max(c.spike, 1.2f * sample));
      EXPECT_EQ(m.sample_peak, sample);
      EXPECT_EQ(m.true_peak, truep);
    }
  }
}

TEST(R128, SilenceAndEveryRateGiveExactPeaks) {
  const KernelChoice restore;
  for (const bool wide : {false, true}) {
    use_wide_loudness_kernels(wide);
    const R128Measurement quiet = measure(std::vector<float>(2 * 44100 * 5, 0.0f), 2, 44100);
    EXPECT_EQ(quiet.true_peak, 0.0f);
    EXPECT_EQ(quiet.sample_peak, 0.0f);
    // A peak far below every other level: nothing may be skipped next to it.
    std::vector<float> tiny(48000 * 5, 0.0f);
    tiny[100000] = 1e-35f;
    tiny[100001] = -1e-35f;
    const auto [sample, truep] = plain_peaks(tiny, 1);
    const R128Measurement m = measure(tiny, 1, 48000);
    EXPECT_EQ(m.sample_peak, sample);
    EXPECT_EQ(m.true_peak, truep);
  }
}

TEST(R128, WideAndBaselineKernelsGiveTheSameMeasurement) {
  // Every field, energies included, bit for bit: loud and quiet stretches,
  // one to six channels, rates from 8 to 192 kHz, and a track pushed in
  // blocks.
  const KernelChoice restore;
  use_wide_loudness_kernels(true);
  if (!wide_loudness_kernels()) GTEST_SKIP() << "no AVX2 on this processor";
  struct Case {
    std::uint32_t sr;
    std::uint32_t channels;
  };
  for (const Case c : {Case{8000, 1}, Case{44100, 2}, Case{48000, 6}, Case{192000, 2}}) {
    const std::size_t n = std::size_t{c.sr} * 13 + 101;
    std::mt19937 gen(c.sr);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<float> y(n * c.channels);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < c.channels; ++k)
        y[i * c.channels + k] = static_cast<float>(
            std::pow(10.0, -(10.0 + 15.0 * static_cast<double>((i / c.sr + k) % 3)) / 20.0) *
            noise(gen));
    const auto w = r128_channel_weights(c.channels, 0);
    ASSERT_TRUE(w.has_value());
    use_wide_loudness_kernels(false);
    const auto base = r128_measure_interleaved(y, c.channels, c.sr, *w);
    use_wide_loudness_kernels(true);
    const auto wide = r128_measure_interleaved(y, c.channels, c.sr, *w);
    auto meter = R128Meter::create(c.channels, c.sr, *w);
    ASSERT_TRUE(base && wide && meter);
    const std::size_t step = 4093 * c.channels;
    for (std::size_t at = 0; at < y.size(); at += step)
      meter->push(std::span<const float>(y).subspan(at, std::min(step, y.size() - at)));
    SCOPED_TRACE(c.sr);
    expect_same(*wide, *base);
    expect_same(meter->finish(), *base);
    EXPECT_EQ(wide->true_peak, base->true_peak);
    EXPECT_EQ(wide->sample_peak, base->sample_peak);
  }
}

// ---- channel weights ----

struct WeightCase {
  std::uint32_t channels;
  std::uint64_t mask;
  std::vector<double> weights;
};

TEST(R128, ChannelWeights) {
  const WeightCase cases[] = {
      {1, 0, {1.0}},
      {1, 0x4, {1.0}},  // mono centre: no dual-mono boost
      {2, 0, {1.0, 1.0}},
      {2, 0x3, {1.0, 1.0}},
      {5, 0, {1.0, 1.0, 1.0, 1.41, 1.41}},
      {6, 0, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41}},
      {6, 0x3F, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41}},   // 5.1 with back surrounds
      {6, 0x60F, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41}},  // 5.1 with side surrounds
      {4, 0x107, {1.0, 1.0, 1.0, 1.41}},             // L R C and back centre
      {3, 0x3F, {1.0, 1.0, 1.0}},                    // mask disagrees: by index
  };
  for (const WeightCase& c : cases) {
    const auto w = r128_channel_weights(c.channels, c.mask);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(*w, c.weights) << c.channels << " channels, mask " << c.mask;
  }
  for (std::uint32_t n : {0u, 7u, 8u}) {
    const auto w = r128_channel_weights(n, 0);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind(), ErrorKind::UnsupportedFormat);
    EXPECT_EQ(w.error().text(), std::to_string(n) +
                                    " channels: standard loudness is measured for up to 6 "
                                    "channels (5.1)");
  }
}

TEST(R128, InvalidInput) {
  const std::vector<float> y(SR, 0.1f);
  const std::vector<double> w1 = {1.0}, w2 = {1.0, 1.0};
  struct Case {
    Result<R128Measurement> r;
    ErrorKind kind;
  };
  const Case cases[] = {
      {r128_measure_interleaved(y, 1, 7999, w1), ErrorKind::InvalidParameter},
      {r128_measure_interleaved(y, 1, 0, w1), ErrorKind::InvalidParameter},
      {r128_measure_interleaved(y, 1, SR, w2), ErrorKind::ShapeMismatch},
      {r128_measure_interleaved(std::span(y).first(SR - 1), 2, SR, w2), ErrorKind::ShapeMismatch},
      {r128_measure_interleaved(y, 8, SR, std::vector<double>(8, 1.0)),
       ErrorKind::UnsupportedFormat},
      {r128_measure_interleaved(y, 1, SR, std::vector<double>{-1.0}), ErrorKind::InvalidParameter},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.r.has_value());
    EXPECT_EQ(c.r.error().kind(), c.kind) << c.r.error().message();
  }
  EXPECT_EQ(cases[0].r.error().param(), std::string("sr"));
}

// ---- album ----

TEST(R128, AlbumPoolsTheBlocksOfItsTracks) {
  // Track lengths are whole hops and the levels differ by 6 dB, so the
  // blocks straddling the join of the concatenation only add a few values
  // between the two levels.
  const std::vector<float> a = tone_steps(stereo({{-20, 10}}));
  const std::vector<float> b = tone_steps(stereo({{-26, 25}}));
  const std::vector<float> c(SR * 2 * 3, 0.0f);  // a silent track gates out
  const R128Measurement ma = measure(a, 2), mb = measure(b, 2), mc = measure(c, 2);
  std::vector<float> joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  joined.insert(joined.end(), c.begin(), c.end());
  const R128Measurement whole = measure(joined, 2);

  const R128Measurement tracks[] = {ma, mb, mc};
  const R128Measurement album = r128_album(tracks);
  EXPECT_NEAR(album.integrated_lufs, whole.integrated_lufs, 0.1);
  EXPECT_NEAR(album.loudness_range_lu, whole.loudness_range_lu, 1.0);
  EXPECT_GT(album.integrated_lufs, mb.integrated_lufs);
  EXPECT_LT(album.integrated_lufs, ma.integrated_lufs);
  EXPECT_NEAR(*album.replaygain_db, -18.0f - album.integrated_lufs, 1e-5);
  EXPECT_EQ(album.true_peak, ma.true_peak);
  EXPECT_EQ(album.sample_peak_dbfs, ma.sample_peak_dbfs);
  EXPECT_NEAR(album.duration_sec, 38.0, 1e-4);
  EXPECT_EQ(album.channels, 2u);
  EXPECT_EQ(album.block_energies.size(),
            ma.block_energies.size() + mb.block_energies.size() + mc.block_energies.size());

  // Only silence, and no tracks at all: no album gain.
  const R128Measurement silent[] = {mc};
  EXPECT_FALSE(r128_album(silent).replaygain_db.has_value());
  EXPECT_EQ(r128_album({}).integrated_lufs, -70.0f);
}

}  // namespace
}  // namespace tavren
