// Griffin-Lim phase reconstruction: a signal whose STFT magnitude
// approximates a given magnitude spectrogram.
//
// Input: S_mag, n bins x T frames of non-negative magnitudes (float32, read
// through a strided view), n = n_fft/2 + 1 so n_fft = 2(n - 1). hop_length
// defaults to n_fft/4 and win_length to n_fft.
// Method: phases start from a fixed pseudo-random sequence (a 64-bit
// xorshift seeded with 42, drawn bin by bin and frame by frame), so equal
// inputs always give equal outputs. Each of n_iter rounds inverts the current
// complex estimate (centred istft), transforms the signal again (centred,
// zero-padded stft) and keeps the new phases with the given magnitudes. Bins
// 0 and n - 1 stay real, as the spectrum of a real signal must. No momentum.
// If the re-analysis yields fewer frames than the estimate holds, the
// estimate is cut to that many frames (with the usual framing this never
// happens: both have T frames).
// Output: the centred istft of the final estimate, float32 samples, of
// length hop*(T - 1) for the usual istft trimming.
// Errors: ShapeMismatch for fewer than 2 bins; InvalidParameter `n_iter`
// past the size limit, `hop_length` / `win_length` when given as 0 or past
// it (core/limits.hpp); the stft/istft errors (a default hop of 0, unknown
// window, window longer than n_fft) pass through unchanged.
// Thread-safety: reentrant; the transforms may use the worker pool.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/fft/window.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"

namespace tavren {

Result<Buffer<float>> griffinlim(FloatView2D S_mag, std::size_t n_iter,
                                 std::optional<std::size_t> hop_length,
                                 std::optional<std::size_t> win_length, const WindowSpec& window);

}  // namespace tavren
