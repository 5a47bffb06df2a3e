// Unit conversions, frequency/time axes and weighting curves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/convert/convert.hpp"
#include "core/convert/weighting.hpp"

namespace tavren {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using U64s = std::vector<std::uint64_t>;
using Floats = std::vector<float>;

// ---- Integer helpers ----

TEST(Saturation, FloorRoundAndMultiply) {
  struct Case {
    float v;
    std::uint64_t floor, round;
  };
  const Case cases[] = {
      {kNaN, 0, 0},
      {-kInf, 0, 0},
      {-1.0f, 0, 0},
      {-0.4f, 0, 0},
      {0.0f, 0, 0},
      {0.49f, 0, 0},
      {0.5f, 0, 1},
      {1.5f, 1, 2},
      {2.5f, 2, 3},  // half away from zero, not to even
      {7.99f, 7, 8},
      {16777216.0f, 16777216, 16777216},
      {1.0e19f, 9999999980506447872u, 9999999980506447872u},
      {18446744073709551616.0f, kMax, kMax},
      {1.0e30f, kMax, kMax},
      {kInf, kMax, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floor_to_u64(c.v), c.floor) << c.v;
    EXPECT_EQ(round_to_u64(c.v), c.round) << c.v;
  }
  EXPECT_EQ(saturating_mul(3, 5), 15u);
  EXPECT_EQ(saturating_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 31), std::uint64_t{1} << 63);
  EXPECT_EQ(saturating_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kMax);
  EXPECT_EQ(saturating_mul(kMax, 0), 0u);
}

// ---- Scalar conversions ----

TEST(Mel, KnownPointsOnBothScales) {
  struct Case {
    float hz;
    bool htk;
    float mel;
  };
  const Case cases[] = {
      {0.0f, false, 0.0f},
      {1000.0f, false, 15.0f},
      {500.0f, false, 7.5f},
      {6400.0f, false, 42.0f},  // the log step is ln(6.4)/27: 27 mels per factor 6.4
      {0.0f, true, 0.0f},
      {700.0f, true, 2595.0f * std::log10(2.0f)},
      {6300.0f, true, 2595.0f},  // 1 + 6300/700 = 10
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(hz_to_mel(c.hz, c.htk), c.mel, 1e-5f * (1.0f + c.mel)) << c.hz << " " << c.htk;
    EXPECT_NEAR(mel_to_hz(c.mel, c.htk), c.hz, 1e-5f * (1.0f + c.hz)) << c.mel << " " << c.htk;
  }
  // Exact at the Slaney break in both directions.
  EXPECT_EQ(hz_to_mel(1000.0f, false), 15.0f);
  EXPECT_EQ(mel_to_hz(15.0f, false), 1000.0f);
}

TEST(Mel, RoundTripsAndIsContinuousAtTheBreak) {
  // HTK loses absolute precision at low frequencies, where log10(1 + f/700)
  // is taken of a float close to 1.
  for (bool htk : {false, true}) {
    for (float hz = 1.0f; hz < 30000.0f; hz *= 1.37f) {
      EXPECT_NEAR(mel_to_hz(hz_to_mel(hz, htk), htk), hz, 1e-4f + 2e-6f * hz) << hz << " " << htk;
    }
  }
  EXPECT_NEAR(hz_to_mel(999.99f, false), 15.0f, 1e-3f);
  EXPECT_NEAR(mel_to_hz(14.9999f, false), 1000.0f, 1e-2f);
}

TEST(Pitch, ScalarConversions) {
  struct Case {
    const char* what;
    Result<float> got;
    float want;
  };
  const Case cases[] = {
      {"hz_to_midi A4", hz_to_midi(440.0f, 440.0f), 69.0f},
      {"hz_to_midi A5", hz_to_midi(880.0f, 440.0f), 81.0f},
      {"hz_to_midi other a4", hz_to_midi(432.0f, 432.0f), 69.0f},
      {"midi_to_hz C4", midi_to_hz(60.0f, 440.0f), 261.6256f},
      {"midi_to_hz A4", midi_to_hz(69.0f, 440.0f), 440.0f},
      {"midi_to_hz a4 415", midi_to_hz(57.0f, 415.0f), 207.5f},
      {"hz_to_octs A4", hz_to_octs(440.0f, 0.0f, 12, 440.0f), 4.0f},
      {"hz_to_octs A0", hz_to_octs(27.5f, 0.0f, 12, 440.0f), 0.0f},
      {"hz_to_octs tuned", hz_to_octs(440.0f, 12.0f, 12, 440.0f), 3.0f},  // a whole octave up
      {"hz_to_octs bins", hz_to_octs(440.0f, 1.0f, 2, 440.0f), 3.5f},
      {"octs_to_hz 4", octs_to_hz(4.0f, 0.0f, 12, 440.0f), 440.0f},
      {"octs_to_hz tuned", octs_to_hz(0.0f, 12.0f, 12, 440.0f), 55.0f},
      {"a4_to_tuning 440", a4_to_tuning(440.0f, 12), 0.0f},
      {"a4_to_tuning 880", a4_to_tuning(880.0f, 36), 36.0f},
      {"tuning_to_a4 1", tuning_to_a4(1.0f, 12), 466.16376f},
      {"tuning_to_a4 -24", tuning_to_a4(-24.0f, 12), 110.0f},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.what;
    EXPECT_NEAR(*c.got, c.want, 2e-6f * (1.0f + c.want)) << c.what;
  }
  for (float f : {0.0f, -0.0f, -5.0f, kNaN}) EXPECT_TRUE(std::isnan(*hz_to_midi(f, 440.0f))) << f;
}

// A reference pitch that is not a positive number, a non-finite tuning and
// zero bins per octave would make every result NaN or inf; they are refused
// by name, while the value converted is never refused.
TEST(Pitch, RefusesDegenerateParameters) {
  struct Case {
    Result<float> got;
    const char* message;
  };
  const Case cases[] = {
      {hz_to_midi(440.0f, 0.0f), "Invalid parameter `a4`: must be finite and > 0, got 0"},
      {midi_to_hz(60.0f, kNaN), "Invalid parameter `a4`: must be finite and > 0, got nan"},
      {hz_to_octs(440.0f, kInf, 12, 440.0f), "Invalid parameter `tuning`: must be finite, got inf"},
      {hz_to_octs(440.0f, 0.0f, 0, 440.0f), "Invalid parameter `bins_per_octave`: must be > 0"},
      {octs_to_hz(4.0f, 0.0f, 12, -440.0f),
       "Invalid parameter `a4`: must be finite and > 0, got -440"},
      {a4_to_tuning(440.0f, 0), "Invalid parameter `bins_per_octave`: must be > 0"},
      {tuning_to_a4(1.0f, 0), "Invalid parameter `bins_per_octave`: must be > 0"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.message;
    EXPECT_EQ(c.got.error().message(), c.message);
  }
  EXPECT_EQ(*a4_to_tuning(0.0f, 12), -kInf);  // the converted value goes through
}

// ---- Axes ----

TEST(Axes, FftFrequencies) {
  auto f = fft_frequencies(22050.0f, 2048);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->size(), 1025u);
  EXPECT_EQ((*f)[0], 0.0f);
  EXPECT_EQ((*f)[1], 22050.0f / 2048.0f);
  EXPECT_EQ((*f)[1024], 11025.0f);
  EXPECT_EQ(fft_frequencies(8000.0f, 5)->size(), 3u);  // n_fft/2 + 1 rounds the half down
  EXPECT_EQ(fft_frequencies(8000.0f, 1)->size(), 1u);
}

TEST(Axes, MelFrequencies) {
  for (bool htk : {false, true}) {
    auto one = mel_frequencies(1, 300.0f, 8000.0f, htk);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], mel_to_hz(hz_to_mel(300.0f, htk), htk));
    auto two = mel_frequencies(2, 0.0f, 8000.0f, htk);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0], 0.0f);
    EXPECT_NEAR((*two)[1], 8000.0f, 8000.0f * 2e-6f);
    auto many = mel_frequencies(128, 0.0f, 11025.0f, htk);
    ASSERT_EQ(many->size(), 128u);
    EXPECT_NEAR(many->back(), 11025.0f, 11025.0f * 2e-6f);
    // Equal steps in mel, so the mel differences are constant.
    const float step = hz_to_mel((*many)[1], htk) - hz_to_mel((*many)[0], htk);
    for (std::size_t k = 1; k < many->size(); ++k) {
      EXPECT_NEAR(hz_to_mel((*many)[k], htk) - hz_to_mel((*many)[k - 1], htk), step, 1e-3f);
    }
  }
  EXPECT_TRUE(mel_frequencies(0, 0.0f, 100.0f, false)->empty());
}

TEST(Axes, CqtTempoAndLikeAxes) {
  auto cqt = cqt_frequencies(25, 32.7032f, 12);
  ASSERT_EQ(cqt->size(), 25u);
  EXPECT_EQ((*cqt)[0], 32.7032f);
  EXPECT_FLOAT_EQ((*cqt)[12], 2.0f * 32.7032f);
  EXPECT_FLOAT_EQ((*cqt)[24], 4.0f * 32.7032f);

  EXPECT_EQ(*tempo_frequencies(4, 512, 22050.0f),
            (Floats{0.0f, 2583.984375f, 1291.9921875f, 861.328125f}));
  EXPECT_EQ(*tempo_frequencies(1, 512, 22050.0f), Floats{0.0f});

  auto ft = fourier_tempo_frequencies(22050.0f, 384, 512);
  ASSERT_EQ(ft->size(), 193u);
  EXPECT_EQ((*ft)[0], 0.0f);
  EXPECT_NEAR((*ft)[1], 6.729126f, 1e-5f);
  EXPECT_NEAR((*ft)[192], 192.0f * 6.729126f, 1e-2f);

  EXPECT_EQ(*samples_like(4, 512), (U64s{0, 512, 1024, 1536}));
  EXPECT_EQ(*samples_like(3, kMax), (U64s{0, kMax, kMax}));  // saturates
  EXPECT_EQ(*times_like(3, 22050.0f, 512), (Floats{0.0f, 512.0f / 22050.0f, 1024.0f / 22050.0f}));
  EXPECT_TRUE(times_like(0, 22050.0f, 512)->empty());
}

TEST(Axes, RefuseHugeLengthsNamingTheParameter) {
  struct Case {
    Result<std::vector<float>> got;
    const char* param;
  };
  const std::uint64_t over = kMaxElements + 1;
  const Case cases[] = {
      {fft_frequencies(22050.0f, over), "n_fft"},
      {fft_frequencies(22050.0f, kMax), "n_fft"},
      {mel_frequencies(over, 0.0f, 100.0f, false), "n_mels"},
      {cqt_frequencies(kMax, 32.7f, 12), "n_bins"},
      {tempo_frequencies(over, 512, 22050.0f), "n_bins"},
      {fourier_tempo_frequencies(22050.0f, over, 512), "win_length"},
      {times_like(over, 22050.0f, 512), "n_frames"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.param;
    EXPECT_EQ(c.got.error().kind(), ErrorKind::InvalidParameter);
    EXPECT_STREQ(c.got.error().param(), c.param);
  }
  auto s = samples_like(kMax, 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_STREQ(s.error().param(), "n_frames");
}

TEST(Axes, RefuseZeroAndNonFiniteParameters) {
  struct Case {
    Result<std::vector<float>> got;
    const char* message;
  };
  const Case cases[] = {
      {fft_frequencies(22050.0f, 0), "Invalid parameter `n_fft`: must be > 0"},
      {fft_frequencies(0.0f, 2048), "Invalid parameter `sr`: must be finite and > 0, got 0"},
      {mel_frequencies(4, kNaN, 100.0f, false),
       "Invalid parameter `fmin`: must be finite, got nan"},
      {mel_frequencies(4, 0.0f, kInf, true), "Invalid parameter `fmax`: must be finite, got inf"},
      {cqt_frequencies(4, 32.7f, 0), "Invalid parameter `bins_per_octave`: must be > 0"},
      {cqt_frequencies(4, 0.0f, 12), "Invalid parameter `fmin`: must be finite and > 0, got 0"},
      {tempo_frequencies(4, 0, 22050.0f), "Invalid parameter `hop_length`: must be > 0"},
      {tempo_frequencies(4, 512, -1.0f), "Invalid parameter `sr`: must be finite and > 0, got -1"},
      {fourier_tempo_frequencies(22050.0f, 0, 512), "Invalid parameter `win_length`: must be > 0"},
      {fourier_tempo_frequencies(22050.0f, 384, 0), "Invalid parameter `hop_length`: must be > 0"},
      {times_like(3, 0.0f, 512), "Invalid parameter `sr`: must be finite and > 0, got 0"},
      {times_like(3, 22050.0f, 0), "Invalid parameter `hop_length`: must be > 0"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.message;
    EXPECT_EQ(c.got.error().message(), c.message);
  }
  auto s = samples_like(3, 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "Invalid parameter `hop_length`: must be > 0");
  // Degenerate but finite settings still work: one FFT point, one mel point.
  EXPECT_EQ(*fft_frequencies(8000.0f, 1), Floats{0.0f});
  EXPECT_EQ(mel_frequencies(1, -100.0f, 100.0f, false)->size(), 1u);
}

// ---- Element-wise list conversions ----

TEST(Lists, IntegerResults) {
  struct Case {
    const char* what;
    Result<U64s> got;
    U64s want;
  };
  const U64s frames{0, 1, 3};
  const Case cases[] = {
      {"frames_to_samples", frames_to_samples(frames, 512), {0, 512, 1536}},
      {"frames_to_samples saturates", frames_to_samples(U64s{kMax / 2}, 4), {kMax}},
      {"samples_to_frames floors", samples_to_frames(U64s{0, 511, 512, 1025}, 512), {0, 0, 1, 2}},
      {"samples_to_frames hop 0", samples_to_frames(U64s{5, 7}, 0), {0, 0}},
      {"samples_to_frames huge hop", samples_to_frames(U64s{kMax}, kMax), {1}},
      {"time_to_frames", time_to_frames(Floats{0.0f, 1.0f, 0.02f}, 22050.0f, 512), {0, 43, 0}},
      {"time_to_frames negative zero", time_to_frames(Floats{-0.0f}, 22050.0f, 512), {0}},
      {"time_to_samples rounds half away",
       time_to_samples(Floats{0.5f, 1.5f, 0.1f}, 3.0f),
       {2, 5, 0}},
      {"time_to_samples large",
       time_to_samples(Floats{1e14f}, 22050.0f),
       {static_cast<std::uint64_t>(1e14f * 22050.0f)}},
      {"blocks_to_samples", blocks_to_samples(U64s{0, 2}, 4096), {0, 8192}},
      {"blocks_to_frames", blocks_to_frames(U64s{1, 2, 3}, 1000, 512), {1, 3, 5}},
      {"blocks_to_frames hop 0", blocks_to_frames(U64s{1}, 1000, 0), {0}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.what;
    EXPECT_EQ(*c.got, c.want) << c.what;
  }
}

TEST(Lists, FloatResults) {
  struct Case {
    const char* what;
    Result<Floats> got;
    Floats want;
  };
  const Case cases[] = {
      {"frames_to_time",
       frames_to_time(U64s{0, 1, 43}, 22050.0f, 512),
       {0.0f, 512.0f / 22050.0f, 512.0f * 43.0f / 22050.0f}},
      {"samples_to_time", samples_to_time(U64s{0, 11025, 44100}, 22050.0f), {0.0f, 0.5f, 2.0f}},
      {"blocks_to_time", blocks_to_time(U64s{0, 3}, 2048, 16000.0f), {0.0f, 0.384f}},
      {"empty", frames_to_time(U64s{}, 22050.0f, 512), {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.what;
    EXPECT_EQ(*c.got, c.want) << c.what;
  }
}

// A time is turned into an index only when the index means that time: NaN,
// infinite, negative and out-of-range times are refused with their position,
// not clamped to 0 or to the largest index. Rates must be positive, and a
// zero hop or block length is refused where it would divide by zero or
// make every result 0.
TEST(Lists, RefuseBadRatesAndFactors) {
  struct Case {
    Result<U64s> got;
    const char* message;
  };
  const Case cases[] = {
      {time_to_frames(Floats{1.0f}, 22050.0f, 0), "Invalid parameter `hop_length`: must be > 0"},
      {time_to_samples(Floats{1.0f}, kNaN),
       "Invalid parameter `sr`: must be finite and > 0, got nan"},
      {frames_to_samples(U64s{1}, 0), "Invalid parameter `hop_length`: must be > 0"},
      {blocks_to_samples(U64s{1}, 0), "Invalid parameter `block_length`: must be > 0"},
      {blocks_to_frames(U64s{1}, 0, 512), "Invalid parameter `block_length`: must be > 0"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.message;
    EXPECT_EQ(c.got.error().message(), c.message);
  }
  const Result<Floats> float_cases[] = {frames_to_time(U64s{1}, 0.0f, 512),
                                        samples_to_time(U64s{1}, -kInf),
                                        blocks_to_time(U64s{1}, 2048, 0.0f)};
  for (const Result<Floats>& r : float_cases) {
    ASSERT_FALSE(r.has_value());
    EXPECT_STREQ(r.error().param(), "sr");
  }
}

TEST(Lists, TimesSaturateToTheIndexRange) {
  const U64s frames = *time_to_frames(Floats{kNaN, -1.0f, kInf, 1e30f, 1.0f}, 22050.0f, 512);
  EXPECT_EQ(frames, (U64s{0, 0, kMax, kMax, 43}));
  const U64s samples = *time_to_samples(Floats{-kInf, 1e30f, 0.5f}, 22050.0f);
  EXPECT_EQ(samples, (U64s{0, kMax, 11025}));
}

// ---- Weighting ----

// The IEC analogue responses evaluated independently in double precision.
double reference_db(char kind, double f) {
  const double s = f * f;
  const double p1 = 20.6 * 20.6, p2 = 107.7 * 107.7, p3 = 737.9 * 737.9, p4 = 12194.0 * 12194.0;
  switch (kind) {
    case 'A':
      return 20.0 *
                 std::log10(p4 * s * s / ((s + p1) * std::sqrt((s + p2) * (s + p3)) * (s + p4))) +
             2.0;
    case 'B':
      return 20.0 * std::log10(p4 * s * f / ((s + p1) * std::sqrt(s + 158.5 * 158.5) * (s + p4))) +
             0.17;
    case 'C':
      return 20.0 * std::log10(p4 * s / ((s + p1) * (s + p4))) + 0.06;
    case 'D': {
      const double h = (std::pow(1037918.48 - s, 2) + 1080768.16 * s) /
                       (std::pow(9837328.0 - s, 2) + 11723776.0 * s);
      const double poles = (s + 79919.29) * (s + 1345600.0);
      return 20.0 * std::log10(f / 6.8966888496476e-5 * std::sqrt(h / poles));
    }
    default:
      return 0.0;
  }
}

TEST(Weighting, MatchesDoublePrecisionCurves) {
  const Floats freqs{10.0f, 31.5f, 100.0f, 440.0f, 1000.0f, 2500.0f, 6300.0f, 12500.0f, 20000.0f};
  for (char kind : {'A', 'B', 'C', 'D', 'Z'}) {
    auto curve = frequency_weighting(freqs, std::string(1, kind));
    ASSERT_TRUE(curve.has_value());
    for (std::size_t i = 0; i < freqs.size(); ++i)
      EXPECT_NEAR((*curve)[i], reference_db(kind, freqs[i]), 0.01) << kind << " " << freqs[i];
  }
}

TEST(Weighting, ZeroHertzAndOneKilohertz) {
  for (Weighting w : {Weighting::A, Weighting::B, Weighting::C, Weighting::D}) {
    EXPECT_EQ(weighting_db(w, 0.0f), -kInf);
    EXPECT_NEAR(weighting_db(w, 1000.0f), 0.0f, 0.05f);
  }
  EXPECT_EQ(weighting_db(Weighting::Z, 0.0f), 0.0f);
  EXPECT_EQ(z_weighting(12345.0f), 0.0f);
  // The scalar curves are the ones selected by name.
  EXPECT_EQ(a_weighting(100.0f), weighting_db(Weighting::A, 100.0f));
  EXPECT_EQ(d_weighting(100.0f), weighting_db(Weighting::D, 100.0f));
}

TEST(Weighting, KindNames) {
  struct Case {
    const char* text;
    bool ok;
    Weighting kind;
  };
  const Case cases[] = {
      {"A", true, Weighting::A},         {"a", true, Weighting::A},
      {"b", true, Weighting::B},         {"C", true, Weighting::C},
      {"d", true, Weighting::D},         {"z", true, Weighting::Z},
      {"", false, Weighting::A},         {"AB", false, Weighting::A},
      {"E", false, Weighting::A},        {" A", false, Weighting::A},
      {"\xC3\x9F", false, Weighting::A},  // sharp s
      {"\xC4\xB1", false, Weighting::A},  // dotless i
  };
  for (const Case& c : cases) {
    auto w = parse_weighting(c.text);
    ASSERT_EQ(w.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*w, c.kind) << c.text;
    } else {
      EXPECT_EQ(w.error().message(),
                std::string("Invalid parameter `kind`: unknown weighting: '") + c.text + "'");
    }
  }
}

TEST(Weighting, MultiFillsRowsInKindOrder) {
  const Floats freqs{0.0f, 100.0f, 1000.0f};
  const std::vector<std::string> kinds{"z", "A", "d"};
  auto m = multi_frequency_weighting(freqs, kinds);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->rows, 3u);
  ASSERT_EQ(m->cols, 3u);
  ASSERT_EQ(m->values.size(), 9u);
  const Weighting order[] = {Weighting::Z, Weighting::A, Weighting::D};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 3; ++c)
      EXPECT_EQ(m->values[r * 3 + c], weighting_db(order[r], freqs[c])) << r << "," << c;

  // The first unknown kind is the one reported.
  auto bad = multi_frequency_weighting(freqs, std::vector<std::string>{"A", "x", "y"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Invalid parameter `kind`: unknown weighting: 'x'");

  auto none = multi_frequency_weighting(Floats{}, kinds);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->rows, 3u);
  EXPECT_EQ(none->cols, 0u);
}

TEST(Weighting, StridedInputAndHugeMatrixRefused) {
  const Floats data{1000.0f, -1.0f, 100.0f, -1.0f};
  const FloatView every_other(data.data(), 2, 2);
  auto c = frequency_weighting(every_other, "C");
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[0], c_weighting(1000.0f));
  EXPECT_EQ((*c)[1], c_weighting(100.0f));

  // A view whose extent alone makes the matrix too large; it is never read.
  const FloatView wide(data.data(), std::size_t{1} << 30, 0);
  auto m = multi_frequency_weighting(wide, std::vector<std::string>{"A", "B", "C"});
  ASSERT_FALSE(m.has_value());
  EXPECT_STREQ(m.error().param(), "kinds");
}

}  // namespace
}  // namespace tavren
