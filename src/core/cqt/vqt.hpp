// Constant-Q and variable-Q transforms of a signal.
//
// vqt(y, sr, hop_length, fmin, n_bins, bins_per_octave, filter_scale, gamma)
//   returns n_bins x n_frames complex64 values: row k belongs to the centre
//   frequency fmin * 2^(k / bins_per_octave) (fmin defaults to 32.7032 Hz),
//   rows ascending, column t centred on sample t * hop_length. gamma <= 0
//   gives the constant-Q transform; gamma > 0 widens the low filters
//   (length Q*sr / (f + gamma/alpha)).
//   Method: octave by octave from the top down. Each octave takes the
//   smallest power-of-two FFT n_fft >= max(longest filter, 2 * hop), frames
//   its signal (centred, zero-padded, rectangular window), and applies its
//   filters (core/cqt/cq_filterbank.hpp) as a dense product over all bins,
//   divided by n_fft: a unit-amplitude tone at a bin's centre frequency
//   reads about 0.25 in every octave, whatever the octave's FFT length.
//   Between octaves the signal is decimated by two with the half-band
//   low-pass of core/audio/resample.hpp (floor(n/2) samples) and the hop and
//   rate halve, while the hop is even and the next octave lies inside the
//   decimator's pass band (below 0.2 of the current rate, its filter's main
//   lobe included); otherwise that octave runs at the current rate. Octaves
//   run in parallel on the worker pool, and their frames too, in fixed
//   blocks, so the result never depends on the schedule. n_frames is the
//   smallest octave frame count, 1 + len_o div hop_o.
//   Errors, in this order: InvalidParameter `n_bins` "must be > 0" (or past
//   the size limit); the parameter rules of check_cq_parameters; `hop_length`
//   "must be > 0" or "too large: {h}, the limit is 8388608"; `n_bins` when
//   the top bin lies above the Nyquist frequency; `fmin`, `bins_per_octave`
//   or `filter_scale` when the longest filter is not finite, lasts longer
//   than 10 s or holds more than 2^24 samples, `bins_per_octave` when an octave's filter bank would hold
//   more than 2^25 values; InvalidAudio "audio buffer is empty" (also when
//   decimation empties the signal), "non-finite value at index {i}: {v}";
//   InvalidParameter `n_bins` when the result would exceed the size limit;
//   Fft from a filter's or a frame's transform.
// Thread-safety: reentrant; uses the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"

namespace tavren {

// Largest hop a constant-Q transform takes (2^23 samples), so that two hops
// stay within the filter-length cap.
inline constexpr std::size_t kMaxCqHop = std::size_t{1} << 23;

// InvalidParameter `hop_length` for 0 or a hop above kMaxCqHop.
Result<void> check_cq_hop(std::size_t hop_length);

Result<ComplexMatrix> vqt(FloatView y, std::uint32_t sr, std::size_t hop_length,
                          std::optional<float> fmin, std::size_t n_bins,
                          std::size_t bins_per_octave, float filter_scale, float gamma);

// One octave of the plan vqt follows, top octave first; exposed for tests.
struct CqOctave {
  std::size_t first_bin = 0;  // bins [first_bin, end_bin)
  std::size_t end_bin = 0;
  std::size_t level = 0;  // times the signal was halved before this octave
  std::size_t hop = 0;
  float sr = 0.0f;
  std::size_t n_fft = 0;
};

// The octave plan of vqt for these parameters, after the same parameter
// checks (not the signal's).
Result<std::vector<CqOctave>> plan_cq_octaves(std::uint32_t sr, std::size_t hop_length,
                                              std::optional<float> fmin, std::size_t n_bins,
                                              std::size_t bins_per_octave, float filter_scale,
                                              float gamma);

}  // namespace tavren
