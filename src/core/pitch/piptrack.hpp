// Pitch tracking by parabolic peaks of a short-time magnitude spectrum.
//
// Input: y (mono f32), sr in Hz, n_fft, hop_length (default n_fft / 4);
//   the spectrum is the centred, zero-padded Hann STFT of stft().
// Output: pitches and magnitudes, both frame-major (frame t's n_fft/2 + 1
//   values start at t * n_bins), zero except at strict local maxima of a
//   frame's magnitude spectrum (bins 1 .. n_bins - 2): there pitches holds
//   the frequency of the vertex of the parabola through the logarithms of
//   the peak and its two neighbours (Hz, only when positive and finite) and
//   magnitudes the peak's magnitude. No threshold, no frequency range: side
//   lobes and noise peaks are marked too; silence marks nothing.
// Errors: InvalidParameter `sr` "must be > 0" for 0; then those of stft() (n_fft 0 or too large,
// hop_length, an empty or
//   non-finite signal, a signal too short).
// Frames run on the worker pool from PARALLEL_FRAME_THRESHOLD frames on;
//   results are identical to the sequential order.
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"

namespace tavren {

struct PiptrackResult {
  Buffer<float> pitches;
  Buffer<float> magnitudes;
  std::size_t n_bins = 0;
  std::size_t n_frames = 0;
};

Result<PiptrackResult> piptrack(FloatView y, std::uint32_t sr, std::size_t n_fft,
                                std::optional<std::size_t> hop_length);

}  // namespace tavren
