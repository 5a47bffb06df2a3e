// Loudness of a mono signal in the manner of ITU-R BS.1770 / EBU R 128.
//
// Units: loudness values are LUFS (loudness units relative to full scale), the
// true peak is dBTP (decibels relative to a full-scale sample, measured on the
// four-times oversampled signal), the loudness range is LU (a difference of
// loudness values). LOUDNESS_FLOOR (-70) stands for silence in LUFS and dBTP.
//
// - loudness_lufs(y, sr): integrated loudness, the ungated mean square of the
//   K-weighted signal (no block gating), 10 * log10(ms) - 0.691.
// - true_peak_db(y): the largest magnitude of the samples and of their
//   four-times polyphase interpolation (48-tap Blackman-windowed sinc).
// - loudness_metrics(y, sr): short-term loudness every second (3 s windows),
//   the maximum momentary loudness (400 ms windows every 100 ms) and the
//   loudness range of the short-term values.
//
// None of them fails: empty or silent input, or a zero rate, gives the floor
// (empty curve, range 0), and no result is ever NaN or infinite. A non-finite
// mean square (the K-weighting is unstable at sample rates below about
// 3.4 kHz, and samples near the float limit overflow) counts as silence;
// non-finite magnitudes do not count towards the true peak. Every function is
// reentrant and makes one pass over its input; any memory layout of the view
// is accepted. Filtering runs with denormals flushed to zero (restored on
// return) so that decaying filter state after the music stops stays fast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/view.hpp"

namespace tavren {

// The value that stands for silence, in LUFS and in dBTP.
inline constexpr float LOUDNESS_FLOOR = -70.0f;

// One second-order section: y = b0 x + s1; s1 <- b1 x - a1 y + s2;
// s2 <- b2 x - a2 y (transposed direct form II, a0 normalised to 1).
struct Biquad {
  float b0 = 1.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
};

// The two stages of the K-weighting filter for a sample rate: the high shelf
// (+4 dB above about 1.7 kHz) and the high pass at about 38 Hz, applied in
// that order. Coefficients are designed in double precision and stored as
// floats; the high pass is normalised to unity gain at the Nyquist frequency.
struct KWeighting {
  Biquad shelf;
  Biquad high_pass;
};

KWeighting k_weighting(std::uint32_t sr);

// Integrated loudness in LUFS. The squares are summed in double precision.
float loudness_lufs(FloatView y, std::uint32_t sr);

// loudness_lufs of a signal that arrives in pieces: the same filter and the
// same sum in the same order, so lufs() equals loudness_lufs of the pieces
// joined, bit for bit. One thread at a time.
class LoudnessAccumulator {
 public:
  explicit LoudnessAccumulator(std::uint32_t sr);
  void add(FloatView piece);
  float lufs() const;

 private:
  std::uint32_t sr_;
  KWeighting k_;
  float state_[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // shelf s1, s2; high pass s1, s2
  double sum_ = 0.0;
  std::size_t count_ = 0;
};

// True peak in dBTP; the floor when the peak is at most 1e-12 or y is empty.
float true_peak_db(FloatView y);

// The oversampling step of true_peak_db for callers that hold a signal in
// pieces: the largest finite magnitude (linear, not dB) among x[lo, hi) and
// the three values interpolated after each of them. Position i reads
// x[i - 5] .. x[i + 6], so x must hold 5 samples before lo and 6 from hi on
// (true_peak_db repeats the edge samples there). The same arithmetic as
// true_peak_db: a piece padded that way gives bit-identical peaks.
float true_peak_interior(const float* x, std::ptrdiff_t lo, std::ptrdiff_t hi);

// The loudness kernels (the true-peak interpolation here, the K-weighting of
// standard loudness) come in a baseline build and, on x86-64 processors with
// AVX2, a wider one chosen at run time. Both do the same element-wise IEEE
// operations in the same order (no fused multiply-add), so their results are
// bit-identical; only the speed differs. wide_loudness_kernels() says which
// runs; use_wide_loudness_kernels(false) forces the baseline (for tests that
// compare the two; true is ignored where the processor lacks AVX2) and
// returns the previous choice. Thread-safe; affects every later call.
bool wide_loudness_kernels();
bool use_wide_loudness_kernels(bool wide);

struct LoudnessMetrics {
  // Short-term loudness (LUFS) of the windows [k * sr, k * sr + 3 sr) that fit
  // in the signal; empty when the signal is shorter than 3 seconds.
  std::vector<float> loudness_curve;
  // Maximum momentary loudness (LUFS) over 400 ms windows every 100 ms; the
  // last window may be shorter and is averaged over its own length.
  float loudness_momentary_max_db = LOUDNESS_FLOOR;
  // Loudness range (LU): the 10th to 95th percentile spread of the gated
  // short-term values.
  float loudness_range_lu = 0.0f;
};

LoudnessMetrics loudness_metrics(FloatView y, std::uint32_t sr);

// The loudness-range step of loudness_metrics over a short-term curve (LUFS):
// values above the floor, then those at least 20 LU below their power mean,
// then the spread between the interpolated 10th and 95th percentiles (LU).
// Fewer than two values left give 0.
float loudness_range_lu(std::span<const float> short_term);

}  // namespace tavren
