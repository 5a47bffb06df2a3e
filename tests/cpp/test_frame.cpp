// Per-frame descriptors and the summaries of the track analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>

#include "feature/analysis_frame.hpp"
#include "feature/frame_kernels.hpp"

namespace tavren {
namespace {

const AnalysisCache& cache22050() {
  static const AnalysisCache c = *build_analysis_cache(22050);
  return c;
}

TEST(AnalysisCache, Tables) {
  const AnalysisCache& c = cache22050();
  EXPECT_EQ(c.bin_frequencies.size(), 1025u);
  EXPECT_FLOAT_EQ(c.bin_frequencies[1024], 11025.0f);
  EXPECT_EQ(c.mel.rows, 128u);
  EXPECT_EQ(c.chroma.rows, 12u);
  EXPECT_NEAR(c.dct(0, 5), 0.0883883f, 1e-7f);
  EXPECT_NEAR(c.dct(2, 3), 0.125f * std::cos(std::numbers::pi * 2 * 7 / 256), 1e-6);
  // Band edges near 200, 390, 762, 1485, 2896, 5650 and 11025 Hz.
  const float edges[] = {200, 390, 762, 1485, 2896, 5650};
  for (std::size_t j = 0; j < 6; ++j) {
    const auto [lo, hi] = c.contrast_bands[j];
    EXPECT_NEAR(c.bin_frequencies[lo], edges[j], 12.0f) << j;
    if (j + 1 < 6) {
      EXPECT_EQ(hi, c.contrast_bands[j + 1].first);
    }
  }
  EXPECT_EQ(c.contrast_bands[5].second, 1024u);
}

TEST(FrameResult, SilentFrame) {
  std::vector<float> x(2048, 0.0f);
  FrameScratch s;
  FrameResult r;
  compute_frame(cache22050(), x.data(), true, true, s, r);
  EXPECT_EQ(r.rms, 0.0f);
  EXPECT_EQ(r.centroid, 0.0f);
  EXPECT_EQ(r.bandwidth, 0.0f);
  EXPECT_EQ(r.rolloff, 0.0f);
  EXPECT_NEAR(r.flatness, 1.0f, 1e-5f);
  for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(r.contrast[j], 0.0f);
  EXPECT_FLOAT_EQ(r.contrast[6], -10.0f);
  EXPECT_EQ(r.dissonance, 0.0f);
  for (float v : r.hpcp) EXPECT_EQ(v, 0.0f);
}

TEST(FrameResult, SineAt440) {
  std::vector<float> x(2048);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * i / 22050.0f);
  FrameScratch s;
  FrameResult r;
  compute_frame(cache22050(), x.data(), true, false, s, r);
  EXPECT_NEAR(r.rms, 0.5f / std::sqrt(2.0f), 5e-3f);
  EXPECT_NEAR(r.centroid, 440.0f, 60.0f);
  ASSERT_FALSE(s.peaks.empty());
  EXPECT_NEAR(s.peaks[0].frequency, 440.0f, 3.0f);
  // Pitch class A holds the most, D (the third harmonic folded down) some.
  const auto top = std::max_element(r.hpcp.begin(), r.hpcp.end()) - r.hpcp.begin();
  EXPECT_EQ(top, 9);
  EXPECT_GT(r.hpcp[2], 0.0f);
  const auto chroma_top = std::max_element(r.chroma.begin(), r.chroma.end()) - r.chroma.begin();
  EXPECT_EQ(chroma_top, 9);
}

TEST(FrameResult, AggressionValuesOfASquareish) {
  std::vector<float> x(2048);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i / 10) % 2 ? 0.3f : -0.3f;
  FrameScratch s;
  FrameResult r;
  compute_frame(cache22050(), x.data(), true, true, s, r);
  EXPECT_NEAR(r.crest_db, 0.0f, 1e-3f);
  EXPECT_GT(r.hf_ratio, 0.0f);
  EXPECT_LT(r.hf_ratio, 1.0f);
  EXPECT_GT(r.peak_concentration, 0.5f);
}

// The gathered mel decibels are clipped 80 dB below the peak of all frames,
// as clip_below_peak gives them: a loud tone, then a near-silent stretch
// whose bands fall far below the floor.
TEST(FrameSeries, MelClippedBelowThePeakOfAllFrames) {
  std::vector<float> y(22050);
  for (std::size_t i = 0; i < y.size(); ++i)
    y[i] = i < 11025 ? 0.8f * std::sin(0.05f * static_cast<float>(i))
                     : 1e-6f * static_cast<float>((i * 7919) % 13) - 6e-6f;
  const std::vector<float> padded = padded_signal(FloatView(y));
  std::vector<FrameResult> frames(y.size() / kAnalysisHop + 1);
  compute_frames(padded.data(), cache22050(), false, true, 0, frames.size(), frames, true);
  const FrameSeries s = gather_frames(frames, false, true);

  std::vector<float> expected(kMelBands * frames.size());
  for (std::size_t b = 0; b < kMelBands; ++b)
    for (std::size_t t = 0; t < frames.size(); ++t)
      expected[b * frames.size() + t] = frames[t].mel[b];
  float peak = -std::numeric_limits<float>::infinity();
  for (float v : expected) peak = std::max(peak, v);
  const std::size_t below = static_cast<std::size_t>(
      std::count_if(expected.begin(), expected.end(), [&](float v) { return v < peak - 80.0f; }));
  ASSERT_GT(below, 0u);  // the fixture does reach the floor
  clip_below_peak(expected, 80.0f);
  ASSERT_EQ(s.mel.rows, kMelBands);
  ASSERT_EQ(s.mel.cols, frames.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(s.mel.data[i]),
              std::bit_cast<std::uint32_t>(expected[i]))
        << i;
}

TEST(Summaries, DynamicRange) {
  EXPECT_EQ(dynamic_range_db(std::vector<float>(10, 0.5f)), 0.0f);
  std::vector<float> rms;
  for (int i = 1; i <= 100; ++i) rms.push_back(0.01f * i);
  rms.push_back(0.0f);  // silent frames are ignored
  // 100 values: hi at index 95 (0.96), lo at index 5 (0.06)
  EXPECT_NEAR(dynamic_range_db(rms), 20.0f * std::log10(0.96f / 0.06f), 1e-4f);
}

TEST(Summaries, SilenceOffsets) {
  const float e = 512.0f / 22050.0f;
  auto [lead, trail] = silence_offsets({0, 0, 0.5f, 0.5f, 0.5f, 0, 0}, 22050);
  EXPECT_FLOAT_EQ(lead, 2 * e);
  EXPECT_FLOAT_EQ(trail, 2 * e);
  auto [l2, t2] = silence_offsets({0, 0.5f, 0, 0.5f, 0}, 22050);  // no run of 3
  EXPECT_FLOAT_EQ(l2, 5 * e);
  EXPECT_FLOAT_EQ(t2, 5 * e);
  auto [l3, t3] = silence_offsets({0.5f, 0.5f}, 22050);  // runs of min(n, 3) = 2
  EXPECT_EQ(l3, 0.0f);
  EXPECT_EQ(t3, 0.0f);
  auto [l4, t4] = silence_offsets({}, 22050);
  EXPECT_EQ(l4, 0.0f);
  EXPECT_EQ(t4, 0.0f);
}

TEST(Summaries, BpmConfidence) {
  // No candidates, no beats, no onsets: nothing supports the tempo.
  EXPECT_EQ(bpm_confidence(std::nullopt, 0.0f, 0, 10.0f, 0.0f), 0.0f);
  // 20 beats in 10 s is 120 bpm; an octave error agrees as well.
  const float agree = bpm_confidence(1.2f, 120.0f, 20, 10.0f, 4.0f);
  EXPECT_NEAR(agree, 0.35f + 0.25f + 0.15f, 1e-5f);
  EXPECT_NEAR(bpm_confidence(1.2f, 240.0f, 20, 10.0f, 4.0f), agree, 1e-5f);
  EXPECT_LT(bpm_confidence(1.2f, 170.0f, 20, 10.0f, 4.0f), agree);
}

// The frame kernels select by vector passes with bounds; each must give what
// sorting the values gives, for every band length (whole vectors, tails,
// lengths below the vector path) and rank, with ties, constant bands and
// values under the 1e-10 floor.
TEST(FrameKernels, SelectionsEqualSorting) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  auto check = [](const std::vector<float>& v, std::size_t q) {
    std::vector<float> sorted;
    for (float x : v) sorted.push_back(std::max(x, 1e-10f));
    std::sort(sorted.begin(), sorted.end());
    const auto [low, high] = order_statistics(v.data(), v.size(), q);
    EXPECT_EQ(low, sorted[q]) << "n " << v.size() << " q " << q;
    EXPECT_EQ(high, sorted[sorted.size() - 1 - q]) << "n " << v.size() << " q " << q;
    if (v.size() >= 8) {
      std::vector<float> desc(v);
      std::sort(desc.begin(), desc.end(), std::greater<float>());
      const std::array<float, 8> top = largest_eight(v.data(), v.size());
      for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(top[j], desc[j]) << "n " << v.size();
    }
  };
  for (std::size_t n : {1u, 3u, 4u, 17u, 31u, 32u, 35u, 47u, 67u, 131u, 256u, 500u, 1025u}) {
    for (std::size_t q : {0u, 1u, 2u, 5u, 10u, 15u, 16u, 20u}) {
      if (q >= n) continue;
      std::vector<float> v(n);
      for (float& x : v) x = uniform(rng);
      check(v, q);
      for (float& x : v) x = std::round(x * 4.0f) / 4.0f;  // many ties, zeros under the floor
      check(v, q);
      std::vector<float> rising(n), constant(n, 0.25f);
      for (std::size_t i = 0; i < n; ++i) rising[i] = static_cast<float>(i) * 1e-3f;
      check(rising, q);
      std::reverse(rising.begin(), rising.end());
      check(rising, q);
      check(constant, q);
    }
  }
}

// A lossy codec zeroes the spectral lines it judges masked. Two frames of the
// same partials over a quiet noise floor, the second with wide holes in the
// top band (as a codec leaves them): the full-range valley of that band falls
// by orders of magnitude, the record's contrast stays where it was.
TEST(FrameResult, ContrastIgnoresCodecHoles) {
  const AnalysisCache& c = cache22050();
  const auto [lo, hi] = c.contrast_bands[5];
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> phase(0.0f, 2.0f * std::numbers::pi_v<float>);
  std::vector<float> phases(1025);
  for (float& p : phases) p = phase(rng);
  // Bin-centred cosines: partials every 23 bins, a noise floor 40 dB under
  // them elsewhere; `holes` leaves out the floor in 40-bin runs of the top
  // band, every other run.
  auto frame = [&](bool holes) {
    std::vector<float> x(2048, 0.0f);
    for (std::size_t k = 2; k < 1020; ++k) {
      const bool partial = k % 23 == 0;
      if (holes && !partial && k >= lo && k < hi && ((k - lo) / 40) % 2 == 1) continue;
      const float a = partial ? 0.02f : 0.0002f;
      for (std::size_t i = 0; i < x.size(); ++i)
        x[i] += a * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(k * i) / 2048.0f +
                             phases[k]);
    }
    return x;
  };
  auto contrasts = [&](const std::vector<float>& x) {
    FrameScratch s;
    FrameResult r;
    compute_frame(c, x.data(), true, false, s, r);
    // The valley over the full range: the 2 % order statistic itself.
    const std::size_t n = hi - lo;
    const auto [valley, peak] =
        order_statistics(s.magnitude.data() + lo, n, static_cast<std::size_t>(n * 0.02f));
    return std::pair{r.contrast[5], std::log10(peak) - std::log10(valley)};
  };
  const auto [whole, whole_full] = contrasts(frame(false));
  const auto [holed, holed_full] = contrasts(frame(true));
  EXPECT_GT(holed_full - whole_full, 1.0f);  // the fixture does make deep holes
  EXPECT_NEAR(holed, whole, 0.05f);
  EXPECT_GT(whole, 1.0f);  // the partials still stand out
}

// The record's cepstrum and onsets read values below the codec-robust floor
// as the floor: a band that drops from -10 dB to -100 dB and back moves the
// envelope only by its fall to the floor and back.
TEST(FrameSeries, CepstrumAndOnsetsAboveAFloor) {
  FloatMatrix mel(kMelBands, 4);
  for (std::size_t b = 0; b < kMelBands; ++b)
    for (std::size_t t = 0; t < 4; ++t) mel(b, t) = -30.0f;
  const float row0[] = {-10.0f, -100.0f, -10.0f, -70.0f};
  for (std::size_t t = 0; t < 4; ++t) mel(0, t) = row0[t];
  const float floor = -50.0f;
  const std::vector<float> plain = onset_envelope(mel);
  const std::vector<float> above = onset_envelope_above(mel, floor);
  ASSERT_EQ(above.size(), plain.size());
  EXPECT_FLOAT_EQ(plain[4], 90.0f / kMelBands);  // -100 -> -10
  EXPECT_FLOAT_EQ(above[4], 40.0f / kMelBands);  // -50 -> -10
  EXPECT_FLOAT_EQ(above[5], 0.0f);
  const std::vector<float> low = onset_envelope_above(mel, -std::numeric_limits<float>::infinity());
  EXPECT_EQ(low, plain);

  FloatMatrix dct(2, kMelBands);
  for (std::size_t b = 0; b < kMelBands; ++b) dct(0, b) = b == 0 ? 1.0f : 0.0f;
  for (std::size_t b = 0; b < kMelBands; ++b) dct(1, b) = 1.0f;
  const std::vector<float> c = mean_cepstrum_above(mel, dct, floor);
  EXPECT_FLOAT_EQ(c[0], (-10.0f - 50.0f - 10.0f - 50.0f) / 4.0f);
  EXPECT_FLOAT_EQ(c[1], c[0] - 30.0f * (kMelBands - 1));
  EXPECT_EQ(mean_cepstrum_above(mel, dct, -std::numeric_limits<float>::infinity()),
            mean_cepstrum(mel, dct));
}

}  // namespace
}  // namespace tavren
