// Silence splitting and trimming on constant bursts whose frame boundaries
// are known exactly and on tone bursts, the merge and drop rules of
// split_with_constraints on one-sample frames (exact intervals), and melody
// separation: the harmonic mask against the full product over all
// harmonics, a melody over a chord pad, and the outputs' length and sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/fft/window.hpp"
#include "core/limits.hpp"
#include "core/spectrum/stft.hpp"
#include "effects/melody.hpp"
#include "effects/split.hpp"

namespace tavren {
namespace {

using Floats = std::vector<float>;
using Intervals = std::vector<Interval>;

constexpr std::uint32_t kSr = 22050;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Zeros with `value` over each [start, end).
Floats bursts(std::size_t n, const Intervals& on, float value = 0.5f) {
  Floats y(n, 0.0f);
  for (auto [s, e] : on)
    for (std::size_t i = s; i < e; ++i) y[i] = value;
  return y;
}

// Sines of f Hz (amplitude 0.5) over each [start, end), zeros elsewhere.
Floats tone_bursts(std::size_t n, const Intervals& on, double f) {
  Floats y(n, 0.0f);
  for (auto [s, e] : on)
    for (std::size_t i = s; i < e; ++i)
      y[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * f * double(i) / kSr));
  return y;
}

// The run of frames a centred frame of `frame_length` samples sees of a
// burst [s, e), turned back into samples: frame i covers [i*hop -
// frame_length/2, i*hop + frame_length - frame_length/2) and starts at
// i*hop. Any overlap with a constant burst clears a 60 dB threshold.
Interval seen(Interval burst, std::size_t frame_length, std::size_t hop, std::size_t n) {
  const std::size_t before = frame_length / 2, after = frame_length - before;
  const auto [s, e] = burst;
  std::size_t first = 0;  // lowest i with i*hop + after > s
  while (first * hop + after <= s) ++first;
  std::size_t last = first;  // highest i with i*hop < e + before, inside the frames
  const std::size_t n_frames = 1 + (n - frame_length % 2) / hop;
  while (last + 1 < n_frames && (last + 1) * hop < e + before) ++last;
  const std::size_t end = last + 1 == n_frames ? n : (last + 1) * hop;
  return {first * hop, std::min(end, n)};
}

const TavrenError& error_of(const auto& r) { return r.error(); }

// ---- split and trim ----

struct Framing {
  std::size_t frame_length, hop;
};

class SplitFraming : public ::testing::TestWithParam<Framing> {};

TEST_P(SplitFraming, ConstantBurstsGiveTheFramesThatSeeThem) {
  const auto [fl, hop] = GetParam();
  // n is no multiple of any hop; the last burst reaches the end.
  const std::size_t n = 60013;
  const Intervals on = {{7000, 15000}, {30000, 34000}, {52000, n}};
  const Floats y = bursts(n, on);
  auto r = split(y, fl, hop, 60.0f);
  ASSERT_TRUE(r) << error_of(r).message();
  Intervals want;
  for (const Interval& b : on) want.push_back(seen(b, fl, hop, n));
  EXPECT_EQ(*r, want);
  // Within a hop of the burst widened by the part of a frame before and
  // after its centre; the run touching the end ends exactly at n.
  const std::size_t before = fl / 2, after = fl - before;
  for (std::size_t i = 0; i < on.size(); ++i) {
    const auto [s, e] = on[i];
    EXPECT_GT((*r)[i].first + after, s);
    EXPECT_LE((*r)[i].first + after, s + hop);
    EXPECT_GE((*r)[i].second, std::min(n, e + before));
    EXPECT_LT((*r)[i].second, e + before + hop);
  }
  EXPECT_EQ(r->back().second, n);

  auto t = trim(y, fl, hop, 60.0f);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->start, want.front().first);
  EXPECT_EQ(t->end, n);
  ASSERT_EQ(t->y.size(), t->end - t->start);
  EXPECT_TRUE(std::equal(t->y.begin(), t->y.end(), y.begin() + std::ptrdiff_t(t->start)));
}

INSTANTIATE_TEST_SUITE_P(Framings, SplitFraming,
                         ::testing::Values(Framing{2048, 512}, Framing{1024, 256},
                                           Framing{2047, 500}, Framing{512, 1024}),
                         [](const auto& info) {
                           return "frame" + std::to_string(info.param.frame_length) + "_hop" +
                                  std::to_string(info.param.hop);
                         });

TEST(Split, ToneBurstsSeparatedBySilence) {
  const std::size_t n = 3 * kSr + 101;
  const Intervals on = {{11025, 22050}, {33075, 48510}, {55125, 60000}};
  const Floats y = tone_bursts(n, on, 440.0);
  const std::size_t fl = 2048, hop = 512;
  auto r = split(y, fl, hop, 60.0f);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), on.size());
  for (std::size_t i = 0; i < on.size(); ++i) {
    EXPECT_LE((*r)[i].first, on[i].first) << i;
    EXPECT_GT((*r)[i].first + fl / 2 + hop, on[i].first) << i;
    EXPECT_GE((*r)[i].second + hop, on[i].second + fl / 2) << i;
    EXPECT_LT((*r)[i].second, on[i].second + fl / 2 + hop + 1) << i;
  }
  auto t = trim(y, fl, hop, 60.0f);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->start, r->front().first);
  EXPECT_EQ(t->end, r->back().second);  // leading and trailing silence cut
  EXPECT_LT(t->end, n);
  for (std::size_t i = 0; i < t->y.size(); ++i) ASSERT_EQ(t->y[i], y[t->start + i]);
}

TEST(Split, SilentSignalsGiveNothing) {
  const Floats zeros(5000, 0.0f);
  Floats nan_only(5000, 0.0f);
  nan_only[2500] = kNaN;  // NaN frames are skipped for the loudest frame
  for (const Floats& y : {zeros, nan_only, Floats{}}) {
    auto r = split(y, 2048, 512, 60.0f);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty()) << y.size();
    auto t = trim(y, 2048, 512, 60.0f);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->y.empty());
    EXPECT_EQ(t->start, 0u);
    EXPECT_EQ(t->end, 0u);
  }
  // An odd frame length over an empty signal: one silent frame too.
  auto odd = split(Floats{}, 2047, 512, 60.0f);
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());
}

TEST(Split, LoudEverywhereIsOneInterval) {
  const Floats y = bursts(10007, {{0, 10007}});
  auto r = split(y, 2048, 512, 60.0f);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Intervals{{0, 10007}}));
}

TEST(Split, ThresholdsBeyondTheRange) {
  // The frames centred at 14 * 512 and 20 * 512 overlap the burst by 5
  // samples each.
  const Floats y = bursts(20000, {{8187, 9221}});
  // Negative: the threshold is above every frame.
  for (float top_db : {-1.0f, -kInf}) {
    auto r = split(y, 2048, 512, top_db);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty()) << top_db;
  }
  // +inf: a zero threshold, so every frame counts once any is loud.
  auto all = split(y, 2048, 512, kInf);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (Intervals{{0, 20000}}));
  // Only the frames at the burst's edge that hold more than 1/100 of the
  // loudest frame's energy count at 20 dB: fewer frames than at 60 dB.
  auto tight = split(y, 2048, 512, 20.0f);
  auto loose = split(y, 2048, 512, 60.0f);
  ASSERT_TRUE(tight && loose);
  ASSERT_EQ(tight->size(), 1u);
  EXPECT_GT(tight->front().first, loose->front().first);
  EXPECT_LT(tight->front().second, loose->front().second);
}

TEST(Split, StridedSignalIsReadInPlace) {
  const Floats y = tone_bursts(40000, {{5000, 15000}, {25000, 30000}}, 300.0);
  Floats doubled(2 * y.size(), 99.0f);
  for (std::size_t i = 0; i < y.size(); ++i) doubled[2 * i] = y[i];
  const FloatView strided(doubled.data(), y.size(), 2);
  auto a = split(y, 2048, 512, 40.0f);
  auto b = split(strided, 2048, 512, 40.0f);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto t = trim(strided, 2048, 512, 40.0f);
  ASSERT_TRUE(t);
  for (std::size_t i = 0; i < t->y.size(); ++i) ASSERT_EQ(t->y[i], y[t->start + i]);
}

TEST(Split, BadParametersAreRefusedByName) {
  const Floats y = bursts(5000, {{1000, 2000}});
  struct Case {
    std::size_t fl, hop;
    float top_db;
    const char* param;
    std::string message;
  };
  const std::size_t huge = kMaxElements + 1;
  for (const Case& c : {
           Case{0, 512, 60.0f, "frame_length", "Invalid parameter `frame_length`: must be > 0"},
           Case{2048, 0, 60.0f, "hop_length", "Invalid parameter `hop_length`: must be > 0"},
           Case{0, 0, 60.0f, "frame_length", "Invalid parameter `frame_length`: must be > 0"},
           Case{huge, 512, 60.0f, "frame_length", ""},
           Case{2048, huge, 60.0f, "hop_length", ""},
           Case{0, 0, kNaN, "top_db", "Invalid parameter `top_db`: must not be NaN"},
       }) {
    auto r = split(y, c.fl, c.hop, c.top_db);
    ASSERT_FALSE(r) << c.param;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidParameter);
    EXPECT_STREQ(r.error().param(), c.param);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(Trim, NegativeOrNanThresholdIsRefused) {
  const Floats y = bursts(5000, {{1000, 2000}});
  for (auto [top_db, text] : {std::pair{-1.0f, "-1"}, std::pair{kNaN, "nan"},
                              std::pair{-kInf, "-inf"}, std::pair{-0.5f, "-0.5"}}) {
    auto r = trim(y, 2048, 512, top_db);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(),
              std::string("Invalid parameter `top_db`: must be >= 0, got ") + text);
  }
  // top_db 0 keeps only the loudest frames; it is a valid threshold.
  auto zero = trim(y, 2048, 512, 0.0f);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->y.empty());
  // Framing errors come after the threshold, as in the signature.
  auto frame = trim(y, 0, 512, 60.0f);
  ASSERT_FALSE(frame);
  EXPECT_STREQ(frame.error().param(), "frame_length");
}

// ---- split_with_constraints ----

// With one-sample frames (frame_length 1, hop 1) every frame is one sample,
// so split returns exactly the non-zero runs.
Result<Intervals> constrained(const Floats& y, std::optional<float> silence,
                              std::optional<float> signal, std::uint32_t sr = kSr) {
  return split_with_constraints(y, sr, 1, 1, 60.0f, silence, signal);
}

TEST(SplitWithConstraints, OneSampleFramesSplitExactly) {
  const Intervals on = {{1000, 3000}, {5204, 7000}, {9205, 10000}};
  const Floats y = bursts(12000, on);
  auto plain = constrained(y, std::nullopt, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, on);
  auto same = split(y, 1, 1, 60.0f);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, on);
}

TEST(SplitWithConstraints, MergesGapsShorterThanTheMinimumSilence) {
  // 0.1 s at 22050 Hz is 2205 samples: a gap of 2204 merges, 2205 stays.
  const Intervals on = {{1000, 3000}, {5204, 7000}, {9205, 10000}};
  const Floats y = bursts(12000, on);
  auto r = constrained(y, 0.1f, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Intervals{{1000, 7000}, {9205, 10000}}));
  // A zero or negative minimum merges nothing.
  for (float d : {0.0f, -1.0f}) {
    auto none = constrained(y, d, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, on) << d;
  }
  // A long minimum merges everything into one interval.
  auto one = constrained(y, 10.0f, std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (Intervals{{1000, 10000}}));
}

TEST(SplitWithConstraints, DropsShortIntervalsAfterMerging) {
  // Two 500-sample intervals 100 samples apart merge into 1100 samples and
  // survive a 1000-sample minimum; a lone 500-sample interval does not.
  const Intervals on = {{1000, 1500}, {1600, 2100}, {8000, 8500}, {12000, 14000}};
  const Floats y = bursts(16000, on);
  const float min_signal = 1000.0f / kSr;  // floor(22050 * it) = 1000 in single precision
  auto merged = constrained(y, 0.01f, min_signal);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (Intervals{{1000, 2100}, {12000, 14000}}));
  auto unmerged = constrained(y, std::nullopt, min_signal);
  ASSERT_TRUE(unmerged);
  EXPECT_EQ(*unmerged, (Intervals{{12000, 14000}}));
  auto negative = constrained(y, std::nullopt, -3.0f);
  ASSERT_TRUE(negative);
  EXPECT_EQ(*negative, on);
}

TEST(SplitWithConstraints, SilenceAndBadParameters) {
  auto silent = constrained(Floats(4000, 0.0f), 0.1f, 0.1f);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->empty());
  const Floats y = bursts(4000, {{100, 200}});
  struct Case {
    std::uint32_t sr;
    float top_db;
    std::optional<float> silence, signal;
    const char* param;
  };
  for (const Case& c : {
           Case{0, 60.0f, std::nullopt, std::nullopt, "sr"},
           Case{kSr, kNaN, std::nullopt, std::nullopt, "top_db"},
           Case{kSr, 60.0f, kNaN, std::nullopt, "min_silence_duration"},
           Case{kSr, 60.0f, kInf, std::nullopt, "min_silence_duration"},
           Case{kSr, 60.0f, 0.1f, -kInf, "min_signal_duration"},
       }) {
    auto r = split_with_constraints(y, c.sr, 1, 1, c.top_db, c.silence, c.signal);
    ASSERT_FALSE(r) << c.param;
    EXPECT_STREQ(r.error().param(), c.param);
  }
  auto hop = split_with_constraints(y, kSr, 2048, 0, 60.0f, 0.1f, std::nullopt);
  ASSERT_FALSE(hop);
  EXPECT_STREQ(hop.error().param(), "hop_length");
  // Past the count range the minimum saturates: everything merges.
  auto huge = split_with_constraints(bursts(4000, {{100, 200}, {3000, 3100}}), 4000000000u, 1, 1,
                                     60.0f, 1e30f, std::nullopt);
  ASSERT_TRUE(huge);
  EXPECT_EQ(*huge, (Intervals{{100, 3100}}));
}

// ---- the harmonic mask ----

// The mask column as a plain product over every harmonic up to the first
// above sr/2.
Floats full_mask(float f0, std::size_t n_harmonics, std::uint32_t sr, std::size_t n_fft) {
  const std::size_t n_bins = n_fft / 2 + 1;
  Floats m(n_bins, 0.0f);
  const float srf = static_cast<float>(sr), len = static_cast<float>(n_fft);
  const float sigma = 2.0f * srf / len;
  for (std::size_t h = 1; h <= n_harmonics; ++h) {
    const float H = static_cast<float>(h) * f0;
    if (H > srf / 2.0f) break;
    for (std::size_t k = 0; k < n_bins; ++k) {
      const float fk = srf * static_cast<float>(k) / len;
      const float z = (fk - H) / sigma;
      m[k] = std::max(m[k], std::exp(-0.5f * z * z));
    }
  }
  for (float& v : m) v = std::clamp(v, 0.0f, 1.0f);
  return m;
}

TEST(HarmonicMask, EqualsTheProductOverAllHarmonics) {
  const std::size_t big = std::numeric_limits<std::size_t>::max();
  for (std::size_t n_fft : {2048u, 1024u, 4096u, 2u}) {
    for (float f0 : {65.0f, 100.3f, 440.0f, 1234.5f, 2000.0f, 11025.0f, 11025.5f, 7.7f, 1.3f}) {
      for (std::size_t n_h : {std::size_t{1}, std::size_t{3}, std::size_t{10}, big}) {
        Floats got(n_fft / 2 + 1, -1.0f);
        harmonic_mask_column(f0, n_h, kSr, n_fft, got);
        const Floats want = full_mask(f0, n_h, kSr, n_fft);
        ASSERT_EQ(got, want) << "n_fft=" << n_fft << " f0=" << f0 << " n_harmonics=" << n_h;
      }
    }
  }
}

TEST(HarmonicMask, HarmonicsAboveNyquistAreNotMasked) {
  // sr 22050, f0 2000 Hz: only h = 1 .. 5 (up to 10000 Hz) are masked.
  Floats m(1025);
  harmonic_mask_column(2000.0f, 10, kSr, 2048, m);
  auto bin = [](double hz) { return static_cast<std::size_t>(std::lround(hz * 2048 / kSr)); };
  for (int h = 1; h <= 5; ++h) EXPECT_GT(m[bin(2000.0 * h)], 0.95f) << h;
  for (std::size_t k = bin(10000.0) + 31; k < m.size(); ++k) ASSERT_EQ(m[k], 0.0f) << k;
  // Halfway between harmonics the mask is negligible.
  EXPECT_LT(m[bin(3000.0)], 1e-9f);
}

TEST(HarmonicMask, NoMaskWithoutPitchOrHarmonics) {
  for (float f0 : {0.0f, -100.0f, kNaN, kInf}) {
    Floats m(1025, 7.0f);
    harmonic_mask_column(f0, 10, kSr, 2048, m);
    for (float v : m) ASSERT_EQ(v, 0.0f) << f0;
  }
  Floats m(1025, 7.0f);
  harmonic_mask_column(440.0f, 0, kSr, 2048, m);
  for (float v : m) ASSERT_EQ(v, 0.0f);
}

// ---- melody_separate ----

constexpr double kNotes[] = {440.0, 523.25, 659.26, 587.33};

// A melody of four 0.5 s notes (5 harmonics at 1/h, amplitude 0.25) and a
// C major pad (C3, E3, G3 at 0.04 each) under all of it.
struct MelodyOverPad {
  Floats melody, pad, mix;
};

MelodyOverPad melody_over_pad() {
  const std::size_t note = kSr / 2, n = 4 * note + 333;
  MelodyOverPad s{Floats(n), Floats(n), Floats(n)};
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double f = kNotes[std::min<std::size_t>(i / note, 3)];
    phase += 2.0 * std::numbers::pi * f / kSr;
    double m = 0.0;
    for (int h = 1; h <= 5; ++h) m += std::sin(h * phase) / h;
    const double t = static_cast<double>(i) / kSr;
    double p = 0.0;
    for (double fp : {130.81, 164.81, 196.0}) p += std::sin(2.0 * std::numbers::pi * fp * t);
    s.melody[i] = static_cast<float>(0.25 * m);
    s.pad[i] = static_cast<float>(0.04 * p);
    s.mix[i] = s.melody[i] + s.pad[i];
  }
  return s;
}

double energy(const Floats& a) {
  double e = 0.0;
  for (float v : a) e += double(v) * v;
  return e;
}

double distance(const auto& a, const auto& b) {
  double e = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) e += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return e;
}

double dot(const auto& a, const auto& b) {
  double e = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) e += double(a[i]) * b[i];
  return e;
}

// istft(stft(y)) with the separation's transform, padded or cut to n.
Floats round_trip(const Floats& y, std::size_t n_fft, std::size_t hop) {
  const WindowSpec hann = WindowSpec::named("hann");
  auto s = stft(y, n_fft, hop, n_fft, hann, true, PadMode::Constant);
  EXPECT_TRUE(s);
  auto back = istft(s->view(), hop, std::nullopt, hann, true, y.size());
  EXPECT_TRUE(back);
  Floats out(back->begin(), back->end());
  out.resize(y.size(), 0.0f);
  return out;
}

TEST(MelodySeparate, MelodyOverChordPad) {
  const MelodyOverPad s = melody_over_pad();
  auto r = melody_separate(s.mix, kSr, 65.0f, 2100.0f, 10, 2048, 512);
  ASSERT_TRUE(r) << r.error().message();
  const std::size_t n = s.mix.size();
  ASSERT_EQ(r->melody.size(), n);
  ASSERT_EQ(r->accompaniment.size(), n);
  // The melody part carries most of the melody (measured: 92% of its
  // energy by projection, the rest lost around the note changes, 2% error
  // energy) and none of the pad; the pad stays whole in the accompaniment
  // (measured: 99.9%).
  const double melody_energy = energy(s.melody), pad_energy = energy(s.pad);
  EXPECT_GT(dot(r->melody, s.melody), 0.85 * melody_energy);
  EXPECT_LT(distance(r->melody, s.melody), 0.1 * melody_energy);
  EXPECT_LT(std::fabs(dot(r->melody, s.pad)), 0.02 * pad_energy);
  EXPECT_GT(dot(r->accompaniment, s.pad), 0.97 * pad_energy);
  // The two parts add back up to the input: the masks sum to 1 (measured:
  // 1.4e-7 relative to the input, 1.1e-7 to the plain round trip).
  Floats sum(n);
  for (std::size_t i = 0; i < n; ++i) sum[i] = r->melody[i] + r->accompaniment[i];
  EXPECT_LT(std::sqrt(distance(sum, s.mix) / energy(s.mix)), 1e-5);
  EXPECT_LT(std::sqrt(distance(sum, round_trip(s.mix, 2048, 512)) / energy(s.mix)), 1e-6);
}

TEST(MelodySeparate, WithoutHarmonicsOrPitchTheMelodyIsSilent) {
  const MelodyOverPad s = melody_over_pad();
  const Floats silence(20000, 0.0f);
  struct Case {
    const Floats* y;
    std::size_t n_harmonics;
  };
  for (const Case& c : {Case{&s.mix, 0}, Case{&silence, 10}}) {
    auto r = melody_separate(*c.y, kSr, 65.0f, 2100.0f, c.n_harmonics, 2048, 512);
    ASSERT_TRUE(r);
    for (float v : r->melody) ASSERT_EQ(v, 0.0f);
    const Floats want = round_trip(*c.y, 2048, 512);
    ASSERT_EQ(r->accompaniment.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(r->accompaniment[i], want[i]) << i;
  }
}

TEST(MelodySeparate, OutputsHaveTheInputLengthForEveryHop) {
  const MelodyOverPad s = melody_over_pad();
  const Floats y(s.mix.begin(), s.mix.begin() + 10007);
  const std::size_t n = y.size();
  for (auto [n_fft, hop] : {std::pair{2048u, 512u}, std::pair{512u, 37u}, std::pair{1024u, 1000u},
                            std::pair{1024u, 3000u}, std::pair{64u, 4000u}}) {
    auto r = melody_separate(y, kSr, 65.0f, 2100.0f, 10, n_fft, hop);
    ASSERT_TRUE(r) << hop << ": " << r.error().message();
    ASSERT_EQ(r->melody.size(), n) << hop;
    ASSERT_EQ(r->accompaniment.size(), n) << hop;
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(std::isfinite(r->melody[i]) && std::isfinite(r->accompaniment[i])) << i;
    // The inverse reaches half a frame past the last frame's centre; a hop
    // longer than n_fft/2 can stop short of n, and the rest is silence.
    const std::size_t covered = n / hop * hop + n_fft / 2;
    for (std::size_t i = covered; i < n; ++i)
      ASSERT_TRUE(r->melody[i] == 0.0f && r->accompaniment[i] == 0.0f) << hop << " " << i;
    if (hop > n_fft / 2) continue;
    // Overlapping frames: the parts add up to the plain round trip. (Sparse
    // frames divide by a window sum near 0 at their edges, which magnifies
    // the rounding of either part.)
    const Floats whole = round_trip(y, n_fft, hop);
    double err = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      err = std::max(err, std::fabs(double(r->melody[i]) + r->accompaniment[i] - whole[i]));
    EXPECT_LT(err, 1e-5) << hop;
  }
  // A signal shorter than one frame.
  auto tiny = melody_separate(Floats(100, 0.1f), kSr, 65.0f, 2100.0f, 10, 2048, 512);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->melody.size(), 100u);
  EXPECT_EQ(tiny->accompaniment.size(), 100u);
}

TEST(MelodySeparate, StridedSignalGivesTheSameParts) {
  const MelodyOverPad s = melody_over_pad();
  const Floats y(s.mix.begin(), s.mix.begin() + 30000);
  Floats doubled(2 * y.size(), 5.0f);
  for (std::size_t i = 0; i < y.size(); ++i) doubled[2 * i] = y[i];
  auto a = melody_separate(y, kSr, 65.0f, 2100.0f, 10, 2048, 512);
  auto b =
      melody_separate(FloatView(doubled.data(), y.size(), 2), kSr, 65.0f, 2100.0f, 10, 2048, 512);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->melody == b->melody);
  EXPECT_TRUE(a->accompaniment == b->accompaniment);
}

TEST(MelodySeparate, BadParametersAreRefusedByName) {
  const Floats y(4096, 0.1f);
  struct Case {
    std::uint32_t sr;
    float fmin, fmax;
    std::size_t n_fft, hop;
    const char* param;
    std::string message;
  };
  for (const Case& c : {
           Case{0, 65.0f, 2100.0f, 2048, 512, "sr", ""},
           Case{kSr, kNaN, 2100.0f, 2048, 512, "fmin", ""},
           Case{kSr, 65.0f, 60.0f, 2048, 512, "fmax", ""},
           Case{kSr, 65.0f, 2100.0f, 0, 512, "n_fft", "Invalid parameter `n_fft`: must be > 0"},
           Case{kSr, 65.0f, 2100.0f, 2049, 512, "n_fft",
                "Invalid parameter `n_fft`: must be even, got 2049"},
           Case{kSr, 65.0f, 2100.0f, 70000, 512, "n_fft",
                "Invalid parameter `n_fft`: too large: 70000, the limit is 65536"},
           Case{kSr, 65.0f, 2100.0f, 2048, 0, "hop_length",
                "Invalid parameter `hop_length`: must be > 0"},
           Case{kSr, 65.0f, 2100.0f, 2048, kMaxElements + 1, "hop_length", ""},
       }) {
    auto r = melody_separate(y, c.sr, c.fmin, c.fmax, 10, c.n_fft, c.hop);
    ASSERT_FALSE(r) << c.param;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidParameter);
    EXPECT_STREQ(r.error().param(), c.param);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // An empty or non-finite signal: the transform's own refusal.
  auto empty = melody_separate(Floats{}, kSr, 65.0f, 2100.0f, 10, 2048, 512);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidAudio);
  Floats bad(4096, 0.1f);
  bad[100] = kNaN;
  auto nan = melody_separate(bad, kSr, 65.0f, 2100.0f, 10, 2048, 512);
  ASSERT_FALSE(nan);
}

}  // namespace
}  // namespace tavren
