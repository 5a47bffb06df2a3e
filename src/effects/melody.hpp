// Melody separation by a harmonic soft mask that follows a pitch track.
//
// melody_separate(y, sr, fmin, fmax, n_harmonics, n_fft, hop_length):
//   1. f0 and the voiced flags from pyin(y, fmin, fmax, sr, frame_length =
//      n_fft, hop_length) (core/pitch/pyin.hpp);
//   2. S = stft(y, n_fft, hop_length, periodic Hann of n_fft samples,
//      centred, zero padding): n_fft/2 + 1 bins by T frames;
//   3. the mask M (bins x frames, values in [0, 1]): frame t is a zero
//      column unless t is below the pitch track's length, the frame is voiced
//      and f0[t] > 0; then bin k (at f_k = sr * k / n_fft Hz) gets the
//      largest exp(-0.5 * ((f_k - h * f0[t]) / sigma)^2) over the harmonics
//      h = 1 .. n_harmonics with h * f0[t] <= sr/2, sigma = 2 * sr / n_fft
//      Hz (two bins). Everything in single precision;
//   4. melody = istft(S * M), accompaniment = istft(S * (1 - M)) with the
//      same hop and window, each exactly n samples long: the inverse of a
//      hop longer than n_fft/2 ends short of n, and the rest is zeros.
//   The two parts sum to istft(S) up to rounding; with n_harmonics = 0 or no
//   voiced frame the melody is silent and the accompaniment is istft(S).
// Cost: each harmonic is evaluated only over the bins within 15 sigma of it;
//   beyond that exp(-0.5 z^2) is exactly 0 in single precision
//   (exp(-112.5) lies far below the smallest subnormal), so the mask equals
//   the full product over all bins and harmonics. When harmonics are denser
//   than that (a low f0 with a large n_harmonics), each bin takes the
//   harmonics nearest to it instead, so a frame costs O(bins) whatever
//   n_harmonics and f0 are.
//   Frames run on the worker pool from PARALLEL_FRAME_THRESHOLD frames on.
//   Memory: two complex spectra of (n_fft/2 + 1) x T values.
// Errors, in this order: the pitch range checks of pyin (`sr`, `fmin`,
//   `fmax`); InvalidParameter `n_fft` "must be > 0", "must be even, got {n}"
//   (the inverse transform takes its length from the n_fft/2 + 1 bins, which
//   an odd length does not round-trip), "too large: {n}, the limit is 65536"
//   (pyin's frame limit); `hop_length` "must be > 0" or past kMaxElements;
//   then the errors of pyin, stft (InvalidAudio for an empty or non-finite
//   signal) and istft, unchanged.
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"

namespace tavren {

struct MelodySeparation {
  Buffer<float> melody;         // n samples
  Buffer<float> accompaniment;  // n samples
};

Result<MelodySeparation> melody_separate(FloatView y, std::uint32_t sr, float fmin, float fmax,
                                         std::size_t n_harmonics, std::size_t n_fft,
                                         std::size_t hop_length);

// One column of the harmonic mask (step 3 above) for a voiced frame with
// fundamental f0 > 0 Hz: column.size() = n_fft/2 + 1 values, overwritten.
// f0 <= 0, NaN or n_harmonics = 0 give zeros.
void harmonic_mask_column(float f0, std::size_t n_harmonics, std::uint32_t sr, std::size_t n_fft,
                          std::span<float> column);

}  // namespace tavren
