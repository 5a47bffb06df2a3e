#include "onset/onset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/fft/window.hpp"
#include "core/limits.hpp"
#include "core/matrix.hpp"
#include "core/spectrum/stft.hpp"
#include "core/spectrum/transforms.hpp"
#include "core/text.hpp"
#include "feature/spectral/spectral.hpp"

namespace tavren {
namespace {

// Every envelope comes from 2048-point frames, whatever the hop.
constexpr std::size_t kFftSize = 2048;
constexpr std::size_t kMelBands = 128;
constexpr float kDbRef = 1.0f;
constexpr float kDbAmin = 1e-10f;
constexpr float kDbTopDb = 80.0f;

// Single-precision pi and 2 pi, so wrapped phases match a float32 reference.
constexpr float kPi = 3.1415927f;
constexpr float kTwoPi = 6.2831855f;

// A frame is a peak when it equals its window maximum to within this.
constexpr float kPeakTolerance = 1e-15f;

// Frames by which a centred 2048-point STFT's frame i lags the signal
// position i * hop: 2048 / (2 * hop) without forming 2 * hop, which could
// wrap for absurd hops. hop_length is > 0 here (the transforms refuse 0).
std::size_t envelope_pad(std::size_t hop_length) { return (kFftSize / 2) / hop_length; }

Result<FrameMajorSpectrum> envelope_stft(FloatView y, std::size_t hop_length) {
  return stft_frames(y, kFftSize, hop_length, kFftSize, WindowSpec::named("hann"), true,
                     PadMode::Constant);
}

float modulus(cf32 x) { return std::hypot(x.real(), x.imag()); }
float argument(cf32 x) { return std::atan2(x.imag(), x.real()); }

// d wrapped into [-pi, pi) for either sign of d; NaN stays NaN.
float principal_angle(float d) {
  float r = std::fmod(d + kPi, kTwoPi);
  if (r < 0.0f) r += kTwoPi;
  return r - kPi;
}

// |X[t, k]|^2 - |X[t-1, k]|^2, half-wave rectified and averaged over bins.
std::vector<float> energy_flux(const FrameMajorSpectrum& x, std::size_t pad) {
  const std::size_t frames = x.n_frames, bins = x.n_bins;
  if (frames <= 1) return std::vector<float>(frames, 0.0f);
  std::vector<float> env(frames + pad, 0.0f);
  std::vector<float> prev(bins), cur(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    const float m = modulus(x.data[k]);
    prev[k] = m * m;
  }
  for (std::size_t t = 1; t < frames; ++t) {
    const cf32* frame = x.data.data() + t * bins;
    float sum = 0.0f;
    for (std::size_t k = 0; k < bins; ++k) {
      const float m = modulus(frame[k]);
      cur[k] = m * m;
      sum += std::max(cur[k] - prev[k], 0.0f);
    }
    env[pad + t] = sum / static_cast<float>(bins);
    std::swap(prev, cur);
  }
  return env;
}

// Magnitude-weighted deviation of each bin's phase from a constant phase
// advance over the previous two frames (phase deviation), or the distance
// of each bin from its value predicted by constant magnitude and constant
// phase advance (complex domain). Both need two frames of history, so their
// first value sits at pad + 2.
std::vector<float> phase_envelope(const FrameMajorSpectrum& x, std::size_t pad, bool complex) {
  const std::size_t frames = x.n_frames, bins = x.n_bins;
  if (frames <= 2) return std::vector<float>(frames, 0.0f);
  std::vector<float> env(frames + pad, 0.0f);
  // Rolling phases of frames t-2, t-1, t and the magnitudes of frame t-1.
  std::vector<float> phase2(bins), phase1(bins), phase0(bins), mag1(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    phase2[k] = argument(x.data[k]);
    phase1[k] = argument(x.data[bins + k]);
    mag1[k] = modulus(x.data[bins + k]);
  }
  for (std::size_t t = 2; t < frames; ++t) {
    const cf32* frame = x.data.data() + t * bins;
    float sum = 0.0f;
    for (std::size_t k = 0; k < bins; ++k) {
      phase0[k] = argument(frame[k]);
      const float mag = modulus(frame[k]);
      if (complex) {
        const float advance = 2.0f * phase1[k] - phase2[k];
        const cf32 predicted(mag1[k] * std::cos(advance), mag1[k] * std::sin(advance));
        sum += modulus(frame[k] - predicted);
      } else {
        sum += mag * std::fabs(principal_angle(phase2[k] + phase0[k] - 2.0f * phase1[k]));
      }
      mag1[k] = mag;
    }
    env[pad + t] = sum / static_cast<float>(bins);
    std::swap(phase2, phase1);  // phase2 <- frame t-1
    std::swap(phase1, phase0);  // phase1 <- frame t; phase0 is scratch again
  }
  return env;
}

// Float-to-count conversion that saturates: NaN and values <= 0 give 0, and
// values beyond the range (a zero hop gives infinity) the largest count.
std::size_t saturating_count(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(std::numeric_limits<std::size_t>::max()))
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

// Folds of contiguous ranges in O(log n) with a commutative operation
// (bottom-up segment tree). The peak windows grow with sr / hop_length up
// to the whole envelope, and a fold per frame keeps picking O(n log n)
// however wide they are. A fold combines only values inside its range, so
// a NaN or a huge value outside a window never touches that window's result.
template <class T, class Op>
class RangeFold {
 public:
  RangeFold(std::span<const float> values, T identity, Op op)
      : n_(values.size()), identity_(identity), op_(op), tree_(2 * n_, identity) {
    for (std::size_t i = 0; i < n_; ++i) tree_[n_ + i] = static_cast<T>(values[i]);
    for (std::size_t i = n_; i-- > 1;) tree_[i] = op_(tree_[2 * i], tree_[2 * i + 1]);
  }

  // The fold of values[lo, hi); the identity for an empty range.
  T fold(std::size_t lo, std::size_t hi) const {
    T acc = identity_;
    for (lo += n_, hi += n_; lo < hi; lo /= 2, hi /= 2) {
      if (lo & 1) acc = op_(acc, tree_[lo++]);
      if (hi & 1) acc = op_(acc, tree_[--hi]);
    }
    return acc;
  }

 private:
  std::size_t n_;
  T identity_;
  Op op_;
  std::vector<T> tree_;
};

}  // namespace

std::optional<OnsetMethod> parse_onset_method(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "spectral_flux" || lower == "spectralflux" || lower == "flux")
    return OnsetMethod::SpectralFlux;
  if (lower == "energy" || lower == "rms") return OnsetMethod::Energy;
  if (lower == "phase") return OnsetMethod::Phase;
  if (lower == "complex") return OnsetMethod::Complex;
  return std::nullopt;
}

Result<std::vector<float>> onset_strength(FloatView y, std::uint32_t sr, std::size_t hop_length) {
  // A zero rate would put every mel band at 0 Hz and give a silent envelope.
  if (auto ok = check_nonzero("sr", sr); !ok) return fail(std::move(ok.error()));
  const float rate = static_cast<float>(sr);
  auto mel = melspectrogram(y, std::nullopt, rate, kFftSize, hop_length, kMelBands, 0.0f,
                            rate / 2.0f, 2.0f);
  if (!mel) return fail(std::move(mel.error()));
  FloatMatrix& db = *mel;
  power_to_db_in_place(db, true, kDbRef, kDbAmin, kDbTopDb);

  const std::size_t frames = db.cols;
  if (frames <= 1) return std::vector<float>(frames, 0.0f);
  const std::size_t pad = envelope_pad(hop_length);
  std::vector<float> env(frames + pad, 0.0f);
  // flux[j] compares frames j and j + 1 and lands at pad + 1 + j, so the
  // value sits at the later frame of each pair. Bands are summed row by row
  // over contiguous memory. std::max(d, 0) keeps a NaN difference NaN.
  float* flux = env.data() + pad + 1;
  for (std::size_t band = 0; band < db.rows; ++band) {
    const float* row = db.row(band);
    for (std::size_t j = 0; j + 1 < frames; ++j) flux[j] += std::max(row[j + 1] - row[j], 0.0f);
  }
  const float bands = static_cast<float>(db.rows);
  for (std::size_t j = 0; j + 1 < frames; ++j) flux[j] /= bands;
  return env;
}

Result<std::vector<float>> onset_strength_method(FloatView y, std::uint32_t sr,
                                                 std::size_t hop_length, OnsetMethod method) {
  if (method == OnsetMethod::SpectralFlux) return onset_strength(y, sr, hop_length);
  auto spectrum = envelope_stft(y, hop_length);
  if (!spectrum) return fail(std::move(spectrum.error()));
  const std::size_t pad = envelope_pad(hop_length);
  if (method == OnsetMethod::Energy) return energy_flux(*spectrum, pad);
  return phase_envelope(*spectrum, pad, method == OnsetMethod::Complex);
}

std::vector<std::size_t> pick_onsets(std::span<const float> envelope, std::uint32_t sr,
                                     std::size_t hop_length, std::size_t wait, float delta) {
  const std::size_t n = envelope.size();
  if (n == 0) return {};
  float peak = 0.0f;
  for (const float v : envelope) {
    if (v > peak) peak = v;  // NaN never compares greater
  }
  if (!(peak > 0.0f)) return {};
  std::vector<float> e(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = envelope[i] / peak;

  // Window sizes in frames from durations (30 ms before a peak, 100 ms of
  // averaging), computed in single precision. Windows are clipped to the
  // envelope, so every size is capped at n: that changes no window and keeps
  // the index arithmetic from overflowing.
  const float rate = static_cast<float>(sr);
  const float hop = static_cast<float>(hop_length);
  const std::size_t pre_max =
      std::min(n, std::max<std::size_t>(1, saturating_count(rate * 0.03f / hop)));
  const std::size_t avg = std::min(n, saturating_count(rate * 0.1f / hop));
  const std::size_t pre_avg = std::max<std::size_t>(1, avg);
  const std::size_t post_avg_end = (avg == 0 ? 1 : avg + 1) + 1;
  const std::size_t min_gap = std::min(n, wait == 0 ? pre_max : wait);

  // fmax skips NaN, so a NaN neighbour does not hide a peak.
  const auto fmax = [](float a, float b) { return std::fmax(a, b); };
  const auto plus = [](double a, double b) { return a + b; };
  const RangeFold maxima(e, -std::numeric_limits<float>::infinity(), fmax);
  const RangeFold sums(e, 0.0, plus);

  // Every test is written so that it passes only for a comparable value: a
  // NaN frame fails the peak test, and a NaN within the averaging window
  // (which makes the mean NaN) fails the mean test.
  std::vector<std::size_t> onsets;
  for (std::size_t j = 0; j < n; ++j) {
    const float local_max = maxima.fold(j > pre_max ? j - pre_max : 0, std::min(n, j + 2));
    if (!(std::fabs(e[j] - local_max) <= kPeakTolerance)) continue;
    const std::size_t lo = j > pre_avg ? j - pre_avg : 0;
    const std::size_t hi = std::min(n, j + post_avg_end);
    const float local_mean = static_cast<float>(sums.fold(lo, hi) / static_cast<double>(hi - lo));
    if (!(e[j] >= local_mean + delta)) continue;
    if (!onsets.empty() && j - onsets.back() < min_gap) continue;
    onsets.push_back(j);
  }
  return onsets;
}

std::vector<std::size_t> backtrack_onsets(std::span<const std::size_t> onsets,
                                          std::span<const float> envelope) {
  // Onset k searches back to where onset k-1 landed. That landing frame
  // already holds the smallest value between itself and onset k-1 (and every
  // later frame there is larger), so only the frames after onset k-1 need a
  // scan: one pass over the envelope in all, where rescanning each full
  // range could cost (number of onsets) x (envelope length).
  std::vector<std::size_t> moved;
  moved.reserve(onsets.size());
  std::size_t scan_end = 0;  // frames below this were covered by earlier scans
  for (const std::size_t onset : onsets) {
    invariant(onset < envelope.size(), "backtrack_onsets: onset past the end of the envelope");
    invariant(onset + 1 >= scan_end, "backtrack_onsets: onsets must not descend");
    // Scan downwards, replacing only on a strictly smaller value, so ties
    // keep the later frame and NaN values are never chosen.
    std::size_t best = onset;
    for (std::size_t f = onset; f > scan_end; --f) {
      if (envelope[f - 1] < envelope[best]) best = f - 1;
    }
    if (!moved.empty() && envelope[moved.back()] < envelope[best]) best = moved.back();
    moved.push_back(best);
    scan_end = onset + 1;
  }
  return moved;
}

Result<std::vector<std::size_t>> onset_detect(std::optional<FloatView> y,
                                              std::optional<FloatView> onset_envelope,
                                              std::uint32_t sr, std::size_t hop_length,
                                              bool backtrack, std::size_t wait, float delta) {
  // The rate and hop size the peak windows (and the envelope of y); delta
  // is a threshold every frame is compared with.
  if (auto ok =
          first_failure({check_nonzero("sr", sr), check_positive_size("hop_length", hop_length),
                         check_finite("delta", delta)});
      !ok)
    return fail(std::move(ok.error()));
  std::vector<float> envelope;
  if (onset_envelope) {
    envelope = onset_envelope->to_vector();
  } else if (y) {
    auto r = onset_strength(*y, sr, hop_length);
    if (!r) return fail(std::move(r.error()));
    envelope = std::move(*r);
  } else {
    return fail(TavrenError::invalid_parameter("y", "either y or onset_envelope must be provided"));
  }
  std::vector<std::size_t> onsets = pick_onsets(envelope, sr, hop_length, wait, delta);
  if (backtrack && !onsets.empty()) onsets = backtrack_onsets(onsets, envelope);
  return onsets;
}

}  // namespace tavren
