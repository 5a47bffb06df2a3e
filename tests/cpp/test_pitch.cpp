// Pitch tracking and tuning: special functions against closed forms, the
// difference function against a plain per-lag sum, the banded voicing
// decoder against the general Viterbi decoder, and the trackers on tones,
// harmonic tones and a melody with rests whose pitches are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/pitch/difference.hpp"
#include "core/pitch/piptrack.hpp"
#include "core/pitch/pyin.hpp"
#include "core/pitch/gamma_beta.hpp"
#include "core/pitch/tuning.hpp"
#include "core/pitch/viterbi.hpp"
#include "core/pitch/yin.hpp"

namespace tavren {
namespace {

using Floats = std::vector<float>;

// Sample rate for every tone and tracker call here; with n_fft 2048 one spectral bin is 22050 /
// 2048 ≈ 10.77 Hz.
constexpr std::uint32_t kSr = 22050;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Sum of harmonics 1..n of f0 (amplitude 1/h), 0.3 peak-ish, in double.
Floats tone(double f0, double seconds, int harmonics = 1, double sr = kSr) {
  // The sample count truncates seconds * sr, so 0.5 s gives 11025 samples and 0.3 s gives 6615,
  // with no rounding drift between times and sample positions.
  Floats y(static_cast<std::size_t>(seconds * sr));
  for (std::size_t i = 0; i < y.size(); ++i) {
    double v = 0.0;
    for (int h = 1; h <= harmonics; ++h)
      v += std::sin(2.0 * std::numbers::pi * f0 * h * static_cast<double>(i) / sr) / h;
    // With one harmonic the peak is 0.3; with more, the 1/h partials can add to a higher peak.
    y[i] = static_cast<float>(0.3 * v);
  }
  return y;
}

// Interval in cents, for example 443 against 440 gives about 11.76. A NaN f gives NaN, which fails
// any EXPECT_NEAR, so unvoiced frames cannot pass a pitch check by accident.
double cents(double f, double ref) { return 1200.0 * std::log2(f / ref); }

std::string param_of(const TavrenError& e) { return e.param(); }

// A test name from free text: letters and digits kept, anything else '_'.
std::string test_name(std::string text) {
  // The cast to unsigned char keeps std::isalnum defined for negative char values. For example
  // "fmin 0" becomes "fmin_0" and "659.26Hz_h1" becomes "659_26Hz_h1".
  for (char& ch : text)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return text;
}

// ---- special functions ----

TEST(PitchSpecial, LnGammaOfIntegersAndHalf) {
  // ln Gamma(n) = ln (n - 1)!
  for (int n : {1, 2, 3, 5, 10, 18, 20}) {
    // Builds (n - 1)! by multiplying 2..n-1; for n = 1 and 2 the loop does not run, so the
    // expected log is 0.
    double fact = 1.0;
    for (int k = 2; k < n; ++k) fact *= k;
    // The tolerance is absolute near zero and relative for large n, where ln (n-1)! grows.
    EXPECT_NEAR(ln_gamma(n), std::log(fact), 1e-12 * std::max(1.0, std::log(fact))) << n;
  }
  // Gamma(1/2) = sqrt(pi), so its log is half of ln pi.
  EXPECT_NEAR(ln_gamma(0.5), 0.5 * std::log(std::numbers::pi), 1e-12);
  EXPECT_NEAR(ln_gamma(0.25), std::log(3.6256099082219083), 1e-12);  // reflection branch
}

TEST(PitchSpecial, BetaIncMatchesClosedFormForIntegerA) {
  // I_x(2, b) = 1 - (1-x)^(b+1) - (b+1) x (1-x)^b.
  for (double b : {18.0, 3.0}) {
    for (double x : {1e-6, 0.01, 0.05, 0.1, 0.2, 0.5, 0.9, 0.999}) {
      // Worked case x = 0.5, b = 3: 1 - 0.5^4 - 4 * 0.5 * 0.5^3 = 1 - 0.0625 - 0.25 = 0.6875.
      const double want = 1.0 - std::pow(1.0 - x, b + 1.0) - (b + 1.0) * x * std::pow(1.0 - x, b);
      EXPECT_NEAR(beta_inc(x, 2.0, b), want, 1e-10) << x << " b=" << b;
      // Checks the symmetry I_{1-x}(b, a) = 1 - I_x(a, b) with the same closed form.
      EXPECT_NEAR(beta_inc(1.0 - x, b, 2.0), 1.0 - want, 1e-10) << x;
    }
  }
  // At and below x = 0 the result must be exactly 0, at x = 1 exactly 1; a zero shape parameter
  // gives NaN rather than a number.
  EXPECT_EQ(beta_inc(0.0, 2.0, 18.0), 0.0);
  EXPECT_EQ(beta_inc(-1.0, 2.0, 18.0), 0.0);
  EXPECT_EQ(beta_inc(1.0, 2.0, 18.0), 1.0);
  EXPECT_TRUE(std::isnan(beta_inc(0.5, 0.0, 18.0)));
}

// ---- difference function and interpolation ----

TEST(PitchDifference, EqualsPlainPerLagSumsBitForBit) {
  // A fixed seed keeps the random frames the same on every run.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  // n = 2 leaves a single lag; 300 exercises a longer accumulation.
  for (std::size_t n : {2u, 3u, 17u, 300u}) {
    Floats x(n);
    for (float& v : x) v = noise(rng);
    const std::size_t max_lag = n - 1;
    const Floats d = cumulative_mean_normalized_difference(x, max_lag);
    ASSERT_EQ(d.size(), max_lag + 1);
    // Lag 0 is defined as 1, not computed from the sums.
    EXPECT_EQ(d[0], 1.0f);
    // The expected values use float arithmetic in a fixed order, and EXPECT_EQ is exact, so the
    // implementation must form each squared difference and running sum with the same float
    // operations in the same order.
    float sum = 0.0f;
    for (std::size_t tau = 1; tau <= max_lag; ++tau) {
      float diff = 0.0f;
      for (std::size_t t = 0; t + tau < n; ++t) diff += (x[t] - x[t + tau]) * (x[t] - x[t + tau]);
      sum += diff;
      // Each lag's difference is divided by the running mean of differences up to that lag (sum /
      // tau). When every difference so far is zero the value falls back to 1.
      const float want = sum > 0.0f ? diff * static_cast<float>(tau) / sum : 1.0f;
      EXPECT_EQ(d[tau], want) << "n=" << n << " tau=" << tau;
    }
  }
}

TEST(PitchDifference, SilenceAndPeriodicFrames) {
  const Floats silence(64, 0.0f);
  // Silence makes every difference and running sum zero, so every lag takes the fallback value 1.
  for (float v : cumulative_mean_normalized_difference(silence, 40)) EXPECT_EQ(v, 1.0f);
  // A period of 10 samples: the curve touches zero at lag 10.
  Floats x(200);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 10.0));
  const Floats d = cumulative_mean_normalized_difference(x, 30);
  // At lag 10 the sine repeats, so the difference is nearly zero. At lag 5 x[t + 5] = -x[t], so
  // the difference is about four times the signal energy, above the running mean, hence above 1.
  EXPECT_LT(d[10], 1e-5f);
  EXPECT_GT(d[5], 1.0f);
}

TEST(PitchDifference, ParabolicInterpolationFindsTheVertex) {
  // Samples of (x - v)^2 + 1 and -(x - v)^2: the vertex is v either way.
  for (float vertex : {4.3f, 3.7f, 4.0f, 4.49f}) {
    Floats up(9), down(9);
    for (std::size_t i = 0; i < up.size(); ++i) {
      const float u = static_cast<float>(i) - vertex;
      // up has its minimum 1 at the vertex and down its maximum 0. Both are exact parabolas, so a
      // three-point fit recovers the vertex up to float rounding.
      up[i] = u * u + 1.0f;
      down[i] = -u * u;
    }
    // lround maps 4.3, 3.7, 4.0 and 4.49 all to index 4, so the vertex lies on either side of the
    // sampled index.
    const std::size_t i = static_cast<std::size_t>(std::lround(vertex));
    EXPECT_NEAR(parabolic_interpolation(up, i), vertex, 1e-5f);
    EXPECT_NEAR(parabolic_interpolation(down, i), vertex, 1e-5f);
  }
  // A lower right neighbour moves the result to the right.
  EXPECT_GT(parabolic_interpolation(Floats{3.0f, 1.0f, 2.0f}, 1), 1.0f);
  // Ends and collinear points keep the index.
  const Floats line{1.0f, 2.0f, 3.0f, 4.0f};
  // Index 0 and the last index lack a neighbour on one side, and at index 2 the neighbours are
  // collinear (zero curvature); in each case the index itself comes back unchanged.
  EXPECT_EQ(parabolic_interpolation(line, 0), 0.0f);
  EXPECT_EQ(parabolic_interpolation(line, 3), 3.0f);
  EXPECT_EQ(parabolic_interpolation(line, 2), 2.0f);
}

// ---- Viterbi ----

FloatView2D view_of(const FloatMatrix& m) { return m.view(); }

TEST(PitchViterbi, SmallModelAndTieRule) {
  // Two states that prefer to stay; observations favour 0, 0, 1, 1.
  const float stay = std::log(0.9f), move = std::log(0.1f);
  // The log transition matrix is symmetric, so its row and column orientation does not matter in
  // this case.
  FloatMatrix trans(2, 2);
  trans(0, 0) = stay;
  trans(0, 1) = move;
  trans(1, 0) = move;
  trans(1, 1) = stay;
  // Observations are laid out states by frames: obs(state, t).
  FloatMatrix obs(2, 4);
  const float hi = std::log(0.8f), lo = std::log(0.2f);
  const float col[4][2] = {{hi, lo}, {hi, lo}, {lo, hi}, {lo, hi}};
  for (std::size_t t = 0; t < 4; ++t) {
    obs(0, t) = col[t][0];
    obs(1, t) = col[t][1];
  }
  // With one switch costing log 0.1 and two frames favouring state 1, switching once at frame 2
  // beats staying in 0, so the path is 0, 0, 1, 1.
  auto path = viterbi(view_of(obs), view_of(trans), std::nullopt);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (std::vector<std::size_t>{0, 0, 1, 1}));
  // All equal: the lowest states win every tie.
  FloatMatrix flat(3, 3), same(3, 5);
  // Three states over five frames with equal scores: the expected all-zero path shows that ties go
  // to the lowest state index.
  auto tied = viterbi(view_of(same), view_of(flat), std::nullopt);
  ASSERT_TRUE(tied);
  EXPECT_EQ(*tied, (std::vector<std::size_t>(5, 0)));
}

TEST(PitchViterbi, RefusesEmptyAndMisshapenInput) {
  // wrong is 3x3 against 2 observed states, and init below has 3 entries against 2 states; both
  // are shape errors, not parameter errors.
  FloatMatrix empty(0, 0), trans(2, 2), obs(2, 3), wrong(3, 3);
  auto e1 = viterbi(view_of(empty), view_of(empty), std::nullopt);
  ASSERT_FALSE(e1);
  // The full message text is compared, so any change to its wording breaks this check.
  EXPECT_EQ(e1.error().message(), "Invalid parameter `log_prob`: must be non-empty");
  auto e2 = viterbi(view_of(obs), view_of(wrong), std::nullopt);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().kind(), ErrorKind::ShapeMismatch);
  const Floats init(3, 0.0f);
  auto e3 = viterbi(view_of(obs), view_of(trans), FloatView(init));
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().kind(), ErrorKind::ShapeMismatch);
}

// The banded decoder must give exactly the general decoder's path on the
// model's full matrix, ties and unreachable states included.
struct VoicingCase {
  // width is passed straight to VoicingModel; frames is the number of time steps.
  std::size_t n_bins, width, frames;
  float zero_share;      // fraction of voiced observations that are exactly 0
  bool coarse;           // few distinct values: many exact ties
  float stay = 0.99f;    // equal stay and change make voiced and unvoiced
  float change = 0.01f;  // predecessors tie as well
};

// gtest finds this PrintTo by argument-dependent lookup and prints the case in failure output
// instead of raw bytes.
void PrintTo(const VoicingCase& c, std::ostream* os) {
  *os << c.n_bins << " bins, width " << c.width << ", " << c.frames << " frames";
}

class PitchVoicing : public ::testing::TestWithParam<VoicingCase> {};

TEST_P(PitchVoicing, BandedDecoderEqualsFullDecoder) {
  const VoicingCase c = GetParam();
  // The seed depends on the case, for example 7 bins and width 2 give 219, so each case draws
  // different but reproducible data.
  std::mt19937 rng(static_cast<unsigned>(c.n_bins * 31 + c.width));
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // Round 4 also sets the unvoiced observation of frame 1 to zero, making every unvoiced state at
  // that frame unreachable.
  for (int round = 0; round < 5; ++round) {
    FloatMatrix voiced(c.frames, c.n_bins);
    Floats unvoiced(c.frames);
    for (std::size_t t = 0; t < c.frames; ++t) {
      for (std::size_t b = 0; b < c.n_bins; ++b) {
        // Coarse values are floor(u * 3) / 4, that is only 0, 0.25 or 0.5, which produces many
        // exact ties and some extra zeros.
        const float p = c.coarse ? std::floor(u(rng) * 3.0f) / 4.0f : u(rng);
        // Zero observations turn into -inf log probabilities below, so both decoders must handle
        // unreachable states identically.
        voiced(t, b) = u(rng) < c.zero_share ? 0.0f : p;
      }
      const float q = c.coarse ? std::floor(u(rng) * 3.0f) / 4.0f : u(rng);
      // Coarse unvoiced values come from the same few values as voiced ones.
      const float scale = c.coarse ? 1.0f : 1.0f / static_cast<float>(c.n_bins);
      unvoiced[t] = round == 4 && t == 1 ? 0.0f : q * scale;
    }
    const VoicingModel model{c.n_bins, c.width, c.stay, c.change};
    // The banded decoder takes voiced as frames by bins, the opposite layout from log_prob below.
    auto fast = viterbi_voicing(model, voiced, unvoiced);
    ASSERT_TRUE(fast);

    // State b (b < n_bins) is voiced bin b and state n_bins + b is its unvoiced counterpart, so
    // there are twice as many states as bins.
    const std::size_t states = 2 * c.n_bins;
    FloatMatrix log_prob(states, c.frames);
    for (std::size_t t = 0; t < c.frames; ++t)
      for (std::size_t b = 0; b < c.n_bins; ++b) {
        // A zero probability is mapped to -inf explicitly rather than left to std::log.
        log_prob(b, t) = voiced(t, b) > 0.0f ? std::log(voiced(t, b)) : -kInf;
        log_prob(c.n_bins + b, t) = unvoiced[t] > 0.0f ? std::log(unvoiced[t]) : -kInf;
      }
    const FloatMatrix trans = voicing_log_transition(model);
    // A uniform start: for 7 bins there are 14 states, each with log(1/14).
    const Floats init(states, std::log(1.0f / static_cast<float>(states)));
    auto full = viterbi(view_of(log_prob), view_of(trans), FloatView(init));
    ASSERT_TRUE(full);
    // The whole state path must match exactly, ties and -inf frames included.
    EXPECT_EQ(*fast, *full) << "round " << round;
  }
}

// The cases include a width (40) above the bin count (12) and a width of 0. zero_share 1.0 zeroes
// every voiced observation, which together with round 4 leaves a frame where no state is
// reachable. The last two set stay equal to change.
INSTANTIATE_TEST_SUITE_P(
    Models, PitchVoicing,
    ::testing::Values(VoicingCase{7, 2, 12, 0.5f, false}, VoicingCase{30, 5, 20, 0.8f, false},
                      VoicingCase{12, 40, 10, 0.3f, false}, VoicingCase{9, 0, 10, 0.2f, false},
                      VoicingCase{16, 3, 15, 0.6f, true}, VoicingCase{5, 1, 8, 1.0f, true},
                      VoicingCase{8, 2, 12, 0.3f, true, 0.5f, 0.5f},
                      VoicingCase{6, 1, 10, 0.0f, true, 0.5f, 0.5f}),
    [](const auto& info) { return "model" + std::to_string(info.index); });

TEST(PitchViterbi, VoicingTransitionRowsSumToOne) {
  const FloatMatrix trans = voicing_log_transition(VoicingModel{10, 3});
  for (std::size_t j = 0; j < trans.rows; ++j) {
    double sum = 0.0;
    // Each row's exponentiated entries are summed in double; the row must form a probability
    // distribution over all 20 states of the 10-bin model.
    for (std::size_t s = 0; s < trans.cols; ++s) sum += std::exp(double{trans(j, s)});
    EXPECT_NEAR(sum, 1.0, 1e-6) << j;
  }
  // Unvoiced to voiced is possible (a pause does not end the melody).
  EXPECT_GT(trans(10 + 4, 4), -kInf);
}

// ---- yin ----

struct ToneCase {
  double f0;
  int harmonics;
};

void PrintTo(const ToneCase& c, std::ostream* os) {
  *os << c.f0 << " Hz, " << c.harmonics << " harmonics";
}

class PitchTones : public ::testing::TestWithParam<ToneCase> {};

TEST_P(PitchTones, YinReadsTheTone) {
  const ToneCase c = GetParam();
  // Every frame, edges included, must lie within 3 cents of the tone.
  auto f = yin(tone(c.f0, 1.0, c.harmonics), 65.0f, 2100.0f, kSr, 2048, std::nullopt, 0.1f);
  ASSERT_TRUE(f);
  for (std::size_t t = 0; t < f->size(); ++t)
    EXPECT_NEAR(cents((*f)[t], c.f0), 0.0, 3.0) << "frame " << t;
}

TEST_P(PitchTones, PyinReadsTheToneAsVoiced) {
  const ToneCase c = GetParam();
  // pyin is held to a looser 8 cents and must also report the tone as voiced with probability
  // above 0.5.
  auto r = pyin(tone(c.f0, 1.0, c.harmonics), 65.0f, 2100.0f, kSr, 2048, std::nullopt);
  ASSERT_TRUE(r);
  // Frames fully inside the tone (the first and last 4 touch the padding).
  const std::size_t n = r->f0.size();
  for (std::size_t t = 4; t + 4 < n; ++t) {
    EXPECT_EQ(r->voiced_flag[t], 1) << t;
    EXPECT_NEAR(cents(r->f0[t], c.f0), 0.0, 8.0) << "frame " << t;
    EXPECT_GT(r->voiced_probability[t], 0.5f) << t;
  }
}

TEST_P(PitchTones, PiptrackStrongestPeakIsTheTone) {
  const ToneCase c = GetParam();
  // The fundamental is the strongest partial of every test tone.
  auto r = piptrack(tone(c.f0, 1.0, c.harmonics), kSr, 2048, std::nullopt);
  ASSERT_TRUE(r);
  for (std::size_t t = 4; t + 4 < r->n_frames; ++t) {
    const float* mag = r->magnitudes.data() + t * r->n_bins;
    // Picks the bin with the largest magnitude in frame t; pitches and magnitudes are both stored
    // frame-major, so entry (t, k) is at t * n_bins + k.
    const std::size_t k = static_cast<std::size_t>(std::max_element(mag, mag + r->n_bins) - mag);
    EXPECT_NEAR(cents(r->pitches[t * r->n_bins + k], c.f0), 0.0, 5.0) << t;
  }
}

// The cases include 437 and 443 Hz just off 440, 1500 Hz toward fmax, and harmonic tones with up
// to six partials.
INSTANTIATE_TEST_SUITE_P(Tones, PitchTones,
                         ::testing::Values(ToneCase{110.0, 1}, ToneCase{220.0, 1},
                                           ToneCase{440.0, 1}, ToneCase{659.26, 1},
                                           ToneCase{1500.0, 1}, ToneCase{437.0, 1},
                                           ToneCase{443.0, 1}, ToneCase{110.0, 6},
                                           ToneCase{220.0, 5}, ToneCase{659.26, 3}),
                         [](const auto& info) {
                           std::ostringstream name;
                           name << info.param.f0 << "Hz_h" << info.param.harmonics;
                           return test_name(name.str());
                         });

TEST(PitchYin, SilenceIsNaNEverywhere) {
  // 13 = 1 + (8192 - 2048) / 512, the count of whole 2048-sample frames at hop 512.
  auto f = yin(Floats(8192, 0.0f), 65.0f, 2100.0f, kSr, 2048, 512, 0.1f);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 13u);
  for (float v : *f) EXPECT_TRUE(std::isnan(v));
}

TEST(PitchYin, LongSignalOnThePoolMatchesShortPieces) {
  // 2 s of a gliding tone: frames on the pool must equal frames computed
  // from a signal holding only that frame's samples.
  Floats y(2 * kSr);
  double phase = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    // The frequency glides linearly from 200 Hz to 300 Hz; the phase is accumulated so the glide
    // stays continuous.
    phase += 2.0 * std::numbers::pi * (200.0 + 100.0 * static_cast<double>(i) / y.size()) / kSr;
    y[i] = static_cast<float>(0.3 * std::sin(phase));
  }
  auto all = yin(y, 65.0f, 2100.0f, kSr, 2048, 512, 0.1f);
  ASSERT_TRUE(all);
  // 2 s is 44100 samples, giving 1 + (44100 - 2048) / 512 = 83 frames, which covers the largest
  // checked index, 80.
  ASSERT_GE(all->size(), 64u);
  for (std::size_t t : {0u, 17u, 40u, 80u}) {
    // Frame t covers samples t * 512 to t * 512 + 2048. The exact comparison requires each frame's
    // result to depend only on its own samples.
    const Floats piece(y.begin() + static_cast<std::ptrdiff_t>(t * 512),
                       y.begin() + static_cast<std::ptrdiff_t>(t * 512 + 2048));
    auto one = yin(piece, 65.0f, 2100.0f, kSr, 2048, 512, 0.1f);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], (*all)[t]) << t;
  }
}

struct Refusal {
  const char* what;
  float fmin, fmax;
  std::uint32_t sr;
  std::size_t frame_length;
  std::optional<std::size_t> hop;
  // The parameter name the yin error must report; pyin is checked only for the error kind.
  const char* param;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.what; }

class PitchRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(PitchRefusals, YinAndPyinRefuseByName) {
  const Refusal c = GetParam();
  const Floats y = tone(220.0, 0.5);
  auto a = yin(y, c.fmin, c.fmax, c.sr, c.frame_length, c.hop, 0.1f);
  ASSERT_FALSE(a) << c.what;
  EXPECT_EQ(a.error().kind(), ErrorKind::InvalidParameter) << c.what;
  EXPECT_EQ(param_of(a.error()), c.param) << c.what;
  auto b = pyin(y, c.fmin, c.fmax, c.sr, c.frame_length, c.hop);
  ASSERT_FALSE(b) << c.what;
  EXPECT_EQ(b.error().kind(), ErrorKind::InvalidParameter) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PitchRefusals,
    ::testing::Values(Refusal{"fmin 0", 0.0f, 2100.0f, kSr, 2048, std::nullopt, "fmin"},
                      Refusal{"fmin negative", -65.0f, 2100.0f, kSr, 2048, std::nullopt, "fmin"},
                      Refusal{"fmin NaN", kNaN, 2100.0f, kSr, 2048, std::nullopt, "fmin"},
                      Refusal{"fmin inf", kInf, 2100.0f, kSr, 2048, std::nullopt, "fmin"},
                      Refusal{"fmax NaN", 65.0f, kNaN, kSr, 2048, std::nullopt, "fmax"},
                      Refusal{"fmax inf", 65.0f, kInf, kSr, 2048, std::nullopt, "fmax"},
                      Refusal{"fmax equal to fmin", 65.0f, 65.0f, kSr, 2048, std::nullopt, "fmax"},
                      Refusal{"fmax below fmin", 300.0f, 65.0f, kSr, 2048, std::nullopt, "fmax"},
                      Refusal{"sr 0", 65.0f, 2100.0f, 0, 2048, std::nullopt, "sr"},
                      Refusal{"huge frame", 65.0f, 2100.0f, kSr, std::size_t{1} << 40, std::nullopt,
                              "frame_length"},
                      Refusal{"hop 0", 65.0f, 2100.0f, kSr, 2048, 0, "hop_length"}),
    [](const auto& info) { return test_name(info.param.what); });

TEST(PitchYin, FminTooLowForTheFrameNamesBothNumbers) {
  auto f = yin(tone(220.0, 0.5), 10.0f, 2100.0f, kSr, 2048, std::nullopt, 0.1f);
  ASSERT_FALSE(f);
  // 2206 is one more than 22050 / 10 = 2205, the period of 10 Hz in samples.
  EXPECT_EQ(f.error().message(),
            "Invalid parameter `fmin`: fmin=10Hz requires frame_length >= 2206, got 2048");
  // Frame lengths 0 and 1 leave no lag to search: the same refusal.
  for (std::size_t fl : {0u, 1u}) {
    auto g = yin(tone(220.0, 0.5), 65.0f, 2100.0f, kSr, fl, 1, 0.1f);
    ASSERT_FALSE(g);
    EXPECT_EQ(param_of(g.error()), "fmin") << fl;
  }
  // A signal of 100 samples, shorter than one frame, is refused as InsufficientData, not as an
  // invalid parameter.
  auto short_signal = yin(Floats(100, 0.0f), 65.0f, 2100.0f, kSr, 2048, std::nullopt, 0.1f);
  ASSERT_FALSE(short_signal);
  EXPECT_EQ(short_signal.error().kind(), ErrorKind::InsufficientData);
}

// ---- pyin ----

TEST(PitchPyin, SmallFramesAndRangesAreRefused) {
  const Floats y = tone(220.0, 0.5);
  auto zero = pyin(y, 65.0f, 2100.0f, kSr, 0, std::nullopt);
  ASSERT_FALSE(zero);
  // Unlike yin's message, pyin's does not echo the given frame length.
  EXPECT_EQ(zero.error().message(),
            "Invalid parameter `fmin`: fmin=65Hz requires frame_length >= 341");
  // With hop 1, a frame length of 1 is reported under frame_length, not fmin.
  auto one = pyin(y, 65.0f, 2100.0f, kSr, 1, 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(param_of(one.error()), "frame_length");
  auto wide = pyin(y, 1e-3f, 2100.0f, kSr, 2048, std::nullopt);
  ASSERT_FALSE(wide);
  EXPECT_EQ(param_of(wide.error()), "fmax");
  // An fmin below what the frame can hold is not an error: the lag range is cut.
  auto low = pyin(y, 20.0f, 2100.0f, kSr, 512, 128);
  ASSERT_TRUE(low);
}

// 0.5 s of leading silence, then notes with rests of digital silence between.
struct Melody {
  Floats y;
  // notes[i] and f0s[i] describe the same note; times match sample positions exactly because 0.5 s
  // and 0.3 s are whole sample counts.
  std::vector<std::pair<double, double>> notes;  // (start s, end s) of each note
  std::vector<double> f0s;
};

Melody melody() {
  Melody m;
  // Five notes at 0.5, 1.3, 2.1, 2.9 and 3.7 s, for a 4.5 s signal.
  const double freqs[] = {220.0, 329.63, 261.63, 440.0, 196.0};
  double at = 0.5;
  m.y.assign(static_cast<std::size_t>(0.5 * kSr), 0.0f);
  for (double f : freqs) {
    const Floats note = tone(f, 0.5, 4);
    m.y.insert(m.y.end(), note.begin(), note.end());
    m.notes.push_back({at, at + 0.5});
    m.f0s.push_back(f);
    at += 0.5;
    // A 0.3 s rest of zeros follows every note, the last one included.
    m.y.insert(m.y.end(), static_cast<std::size_t>(0.3 * kSr), 0.0f);
    at += 0.3;
  }
  return m;
}

TEST(PitchPyin, MelodyWithRestsIsVoicedInNotesOnly) {
  const Melody m = melody();
  const std::size_t hop = 512;
  auto r = pyin(m.y, 65.0f, 2100.0f, kSr, 2048, hop);
  ASSERT_TRUE(r);
  // Frame t is centred on sample t * hop; 0.06 s margins keep frames that
  // straddle an edge out of the check.
  auto frame_time = [&](std::size_t t) { return static_cast<double>(t * hop) / kSr; };
  std::size_t checked_voiced = 0, checked_rest = 0;
  for (std::size_t t = 0; t < r->f0.size(); ++t) {
    const double s = frame_time(t);
    // near_edge stays set for the rest of the inner loop, so a frame near any edge is excluded
    // from both the note and the rest checks.
    bool in_note = false, near_edge = false;
    for (std::size_t i = 0; i < m.notes.size(); ++i) {
      const auto [a, b] = m.notes[i];
      if (s > a - 0.06 && s < a + 0.06) near_edge = true;
      if (s > b - 0.06 && s < b + 0.06) near_edge = true;
      if (s >= a && s < b && !near_edge) {
        in_note = true;
        EXPECT_EQ(r->voiced_flag[t], 1) << "note " << i << " frame " << t;
        EXPECT_NEAR(cents(r->f0[t], m.f0s[i]), 0.0, 8.0) << "note " << i << " frame " << t;
        ++checked_voiced;
      }
    }
    // Frames outside every note and away from edges are rests, including the leading silence and
    // the trailing rest.
    if (!in_note && !near_edge) {
      EXPECT_EQ(r->voiced_flag[t], 0) << "rest frame " << t;
      EXPECT_TRUE(std::isnan(r->f0[t])) << t;
      ++checked_rest;
    }
  }
  // The minimum counts make sure the loops really checked frames: each note leaves 0.38 s, roughly
  // 16 frames at hop 512.
  EXPECT_GT(checked_voiced, 80u);
  EXPECT_GT(checked_rest, 40u);
}

TEST(PitchPyin, DigitalSilenceIsUnvoicedWithZeroProbability) {
  auto r = pyin(Floats(kSr, 0.0f), 65.0f, 2100.0f, kSr, 2048, std::nullopt);
  ASSERT_TRUE(r);
  for (std::size_t t = 0; t < r->f0.size(); ++t) {
    EXPECT_EQ(r->voiced_flag[t], 0);
    EXPECT_TRUE(std::isnan(r->f0[t]));
    // Digital silence must give a probability of exactly 0, not merely one below a voicing cut.
    EXPECT_EQ(r->voiced_probability[t], 0.0f);
  }
}

// ---- piptrack ----

TEST(PitchPiptrack, RefinementMovesTowardTheTrueFrequency) {
  // Tones between bins: the refined frequency is far closer than a bin.
  const double bin = static_cast<double>(kSr) / 2048.0;
  // (Halfway between two bins both are equal: no strict maximum.)
  for (double frac : {0.2, 0.4, 0.7, 0.9}) {
    // For example frac 0.2 puts the tone at 93.2 * 10.77 ≈ 1003.5 Hz, between bins 93 and 94.
    const double f = (93.0 + frac) * bin;
    auto r = piptrack(tone(f, 0.5), kSr, 2048, std::nullopt);
    ASSERT_TRUE(r);
    // The middle frame keeps the check away from the signal edges.
    const std::size_t t = r->n_frames / 2;
    const float* mag = r->magnitudes.data() + t * r->n_bins;
    const std::size_t k = static_cast<std::size_t>(std::max_element(mag, mag + r->n_bins) - mag);
    // The tolerance of 0.1 bin is about 1.08 Hz.
    EXPECT_NEAR(r->pitches[t * r->n_bins + k], f, 0.1 * bin) << frac;
  }
}

TEST(PitchPiptrack, SilenceMarksNothingAndBadSizesAreRefused) {
  auto r = piptrack(Floats(4096, 0.0f), kSr, 512, std::nullopt);
  ASSERT_TRUE(r);
  // n_fft 512 gives 512 / 2 + 1 = 257 bins.
  EXPECT_EQ(r->n_bins, 257u);
  for (float p : r->pitches) EXPECT_EQ(p, 0.0f);
  for (float m : r->magnitudes) EXPECT_EQ(m, 0.0f);
  auto no_fft = piptrack(tone(440.0, 0.2), kSr, 0, std::nullopt);
  ASSERT_FALSE(no_fft);
  EXPECT_EQ(param_of(no_fft.error()), "n_fft");
  auto no_rate = piptrack(tone(440.0, 0.2), 0, 2048, std::nullopt);
  ASSERT_FALSE(no_rate);
  EXPECT_EQ(param_of(no_rate.error()), "sr");
  // An empty signal is refused; only the failure itself is checked, not its kind.
  EXPECT_FALSE(piptrack(Floats{}, kSr, 2048, std::nullopt));
}

// ---- tuning ----

TEST(PitchTuning, WorkedValues) {
  auto t = [](Floats p, std::optional<std::uint64_t> b = std::nullopt) {
    // The lambda dereferences the result, so these worked values assume success.
    return *pitch_tuning(p, b);
  };
  EXPECT_EQ(t({440.0f}), 0.0f);
  EXPECT_EQ(t({}), 0.0f);
  // Zero, negative and NaN pitches are ignored; with none left the result is 0, as for empty
  // input.
  EXPECT_EQ(t({0.0f, -3.0f, kNaN}), 0.0f);
  // Symmetric detuning leaves 440 as the middle value, so the result is 0.
  EXPECT_EQ(t({437.0f, 440.0f, 443.0f}), 0.0f);
  // 443 Hz is 11.76 cents above 440, i.e. 0.1176 of a semitone.
  EXPECT_NEAR(t({440.0f, 443.0f}), 0.1176, 1e-3);  // the upper middle value
  // 437 Hz is 11.84 cents below 440, giving -0.1184.
  EXPECT_NEAR(t({437.0f}), -0.1184, 1e-3);
  // Infinite pitches are skipped rather than ordered.
  EXPECT_NEAR(t({443.0f, kInf, 443.0f}), 0.1176, 1e-3);
  // 36 bins per octave: residuals from the nearest third of a semitone.
  EXPECT_NEAR(t({440.0f * std::pow(2.0f, 0.4f / 12.0f)}, 36), 0.4f - 1.0f / 3.0f, 1e-3);
  // Zero bins per octave is refused by name.
  auto zero = pitch_tuning(Floats{440.0f}, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(param_of(zero.error()), "bins_per_octave");
}

TEST(PitchTuning, EstimateTuningReadsDetunedTones) {
  // With no signal given, the estimate is 0.
  EXPECT_EQ(*estimate_tuning(std::nullopt, kSr, std::nullopt, std::nullopt), 0.0f);
  struct Case {
    double a4;
    double want;
  };
  // The expected values are semitone fractions: about -0.1184 for 437 Hz and 0.1176 for 443 Hz,
  // checked to within 0.03.
  for (Case c : {Case{437.0, 1200.0 * std::log2(437.0 / 440.0) / 100.0},
                 Case{443.0, 1200.0 * std::log2(443.0 / 440.0) / 100.0}, Case{440.0, 0.0}}) {
    const Floats y = tone(c.a4, 1.0, 4);
    auto est = estimate_tuning(FloatView(y), kSr, std::nullopt, std::nullopt);
    ASSERT_TRUE(est);
    EXPECT_NEAR(*est, c.want, 0.03) << c.a4;
  }
  const Floats y = tone(440.0, 0.2);
  // An n_fft of 0 is refused under that name.
  auto bad = estimate_tuning(FloatView(y), kSr, 0, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(param_of(bad.error()), "n_fft");
}

}  // namespace
}  // namespace tavren
