// Short-time Fourier transform, its inverse, and power spectrograms.
//
// Spectra are (n_fft/2 + 1) x n_frames, bins as rows, frames as columns.
// Framing: centred transforms pad n_fft/2 samples on each side; frame t
// starts at t * hop of the padded signal; n_frames = 1 + (padded - n_fft) / hop.
// From PARALLEL_FRAME_THRESHOLD frames on, frames run on the worker pool;
// results are identical to the sequential path.
// Errors, in this order: InvalidParameter `n_fft` (0, or past the FFT length
// limit), `hop_length` and `win_length` when given (0, or past the size
// limit of core/limits.hpp), `hop_length` "must be > 0" when the default
// win_length/4 is 0; InvalidAudio for an empty or non-finite signal (stft
// only); the window errors, and pad_center's `size` error for a win_length
// past n_fft (found before the window is built); InsufficientData when the
// padded signal is shorter than n_fft; InvalidParameter `n_fft` when the
// spectrum would hold more than kMaxElements values. istft takes n_fft from
// its rows (ShapeMismatch below 2 rows, InvalidParameter `stft_matrix` past
// the FFT limit) and refuses (`hop_length`) an output of more than
// kMaxElements samples; its `length` only shortens the output.
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fft/fft.hpp"
#include "core/fft/window.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"

namespace tavren {

enum class PadMode { Constant, Edge, Reflect, Symmetric, LinearRamp };

// "constant"/"zero", "edge", "reflect", "symmetric", "linear_ramp", any case.
// Errors: InvalidParameter `pad_mode` "unsupported pad mode: '{}'".
Result<PadMode> parse_pad_mode(std::string_view name);

// The STFT stored frame by frame: frame t's n_bins values start at
// data[t * n_bins]. This is the transform's natural order; stft() returns
// the same values bins-major.
struct FrameMajorSpectrum {
  Buffer<cf32> data;
  std::size_t n_bins = 0;
  std::size_t n_frames = 0;
};

Result<FrameMajorSpectrum> stft_frames(FloatView y, std::size_t n_fft,
                                       std::optional<std::size_t> hop_length,
                                       std::optional<std::size_t> win_length,
                                       const WindowSpec& window, bool center, PadMode pad_mode);

Result<ComplexMatrix> stft(FloatView y, std::size_t n_fft, std::optional<std::size_t> hop_length,
                           std::optional<std::size_t> win_length, const WindowSpec& window,
                           bool center, PadMode pad_mode);

Result<Buffer<float>> istft(ComplexView2D stft_matrix, std::optional<std::size_t> hop_length,
                            std::optional<std::size_t> win_length, const WindowSpec& window,
                            bool center, std::optional<std::size_t> length);

// |S|^power of a complex spectrum S when given, else of the centred,
// zero-padded STFT of y (no finiteness scan). Returns (spectrogram, n_fft).
// Errors: InvalidParameter `y/S` "either y or S must be provided".
Result<std::pair<FloatMatrix, std::size_t>> spectrogram(std::optional<ComplexView2D> S,
                                                        std::optional<FloatView> y,
                                                        std::size_t n_fft, std::size_t hop_length,
                                                        const WindowSpec& window, float power);

// |x|^power with the fast paths for exponents 1 and 2.
float magnitude_power(cf32 x, float power);

// y extended by n samples on each side.
std::vector<float> pad_edge(FloatView y, std::size_t n);
std::vector<float> pad_reflect(FloatView y, std::size_t n);

}  // namespace tavren
