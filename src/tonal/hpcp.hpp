// Harmonic pitch-class profiles (HPCP) and sensory dissonance from spectral
// peaks.
//
// Pitch-class profile: 12 values, index 0 = C, ascending semitones, relative
// to C4 = 261.6256 Hz. Each peak adds its power (magnitude squared) to the
// class nearest to each of its candidate fundamentals f/h, h = 1..n, weighted
// by 1/h and by a half-cosine window one semitone wide.
// Dissonance: a Plomp-Levelt roughness curve over every pair of peaks,
// weighted by the product of their magnitudes; a value in [0, 1].
//
// The track analysis uses add_pitch_classes and peak_dissonance on each
// frame's peaks; hpcp and dissonance apply the same steps to every column of
// a caller's power spectrogram (bins x frames).
// Thread-safety: pure functions. hpcp and dissonance run their frames on the
// worker pool; the results do not depend on the schedule.
#pragma once

#include <cstddef>
#include <span>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"
#include "tonal/spectral_peak.hpp"

namespace tavren {

inline constexpr std::size_t kPitchClasses = 12;

// Adds the pitch-class contributions of `peaks` for harmonics 1..n_harmonics
// to `profile` (not cleared first). Candidate fundamentals below 20 Hz, and
// peaks whose frequency is not finite, add nothing.
void add_pitch_classes(std::span<const SpectralPeak> peaks, std::size_t n_harmonics,
                       std::span<float, kPitchClasses> profile);

// Divides `values` by their sum when the sum is positive; otherwise (all
// zero, or NaN) leaves them as they are.
void normalize_by_sum(std::span<float> values);

// Divides every column of `profiles` (classes x frames) by its sum when that
// is positive, as the chord stage of the analysis expects.
void normalize_profile_columns(FloatMatrix& profiles);

// Weighted mean roughness over all pairs of peaks, clamped to [0, 1]; 0 for
// fewer than two peaks or a zero total weight.
float peak_dissonance(std::span<const SpectralPeak> peaks);

// peak_dissonance of the peaks (freqs[i], mags[i]). Magnitudes beyond the
// frequencies are ignored; fewer magnitudes than frequencies is ShapeMismatch.
Result<float> dissonance_from_peaks(std::span<const float> freqs, std::span<const float> mags);

struct HpcpOptions {
  std::size_t n_harmonics = 4;
  float min_freq = 40.0f;  // band of peak frequencies, Hz
  float max_freq = 5000.0f;
  float peak_threshold = 0.0f;  // least peak amplitude (sqrt of power)
  std::size_t max_peaks = 50;
};

// One sum-normalised profile per frame of `power_spec` (power values, bins x
// frames; any layout): a 12 x frames matrix whose columns sum to 1, or are all
// zero where no peak contributes. `freqs` gives each bin's frequency in Hz and
// must be at least as long as the number of bins (ShapeMismatch otherwise).
Result<FloatMatrix> hpcp(FloatView2D power_spec, FloatView freqs, const HpcpOptions& options);

// Mean over frames of the dissonance of each frame's peaks, found between 40
// and 5000 Hz; 0 without frames. `freqs` as for hpcp.
Result<float> dissonance(FloatView2D power_spec, FloatView freqs, float peak_threshold,
                         std::size_t max_peaks);

}  // namespace tavren
