// Frame-wise spectral features: mel spectrograms, MFCCs, chroma, spectral
// centroid and RMS energy.
//
// Every feature reads either a signal y or a precomputed spectrogram S
// (bins as rows, frames as columns, any strides); when both are given S is
// used and y ignored. Signals are framed centred: p = n_fft/2 (rounded
// down) zeros are added on each side and frame t starts at t*hop_length of
// the padded signal, so n_frames = 1 + (n + 2p - n_fft)/hop_length.
// Transforms use a periodic Hann window of n_fft samples. Signals are not
// scanned for NaN or emptiness: an empty y gives one frame of zeros (when the
// padding alone holds a frame).
//
// melspectrogram: mel filterbank (Slaney scale and normalisation) times the
//   |X|^power spectrogram, n_mels x n_frames. S must have n_fft/2 + 1 rows.
// mfcc: orthonormal DCT-II of the dB-scaled (ref 1, amin 1e-10, top_db 80)
//   mel power spectrogram, keeping min(n_mfcc, mel rows) coefficients. S is
//   taken to be a mel power spectrogram already (any number of rows).
// chroma_stft: chroma filterbank times the power spectrogram, each frame
//   scaled so that its largest pitch class is 1 (silent frames stay 0).
// spectral_centroid: per frame, the magnitude-weighted mean bin frequency
//   sr*k/n_fft (0 for a silent frame), 1 x n_frames. S holds magnitudes.
// rms: from y, the root mean square of un-windowed frames of frame_length
//   samples centred on t*hop_length (zeros outside the signal), with
//   1 + (n - frame_length mod 2)/hop_length frames; from a power
//   spectrogram S, sqrt of each column's mean. 1 x n_frames.
//
// Errors: InvalidParameter `y/S` when neither is given ("either y or S must be
//   provided" for melspectrogram and mfcc, "provide y or S" otherwise).
//   Then the parameters a call uses, in signature order (core/limits.hpp):
//   `sr` finite and > 0; `n_fft` > 0 and, when a signal is transformed,
//   within the FFT length limit (else at most kMaxElements); `hop_length`
//   and `frame_length` in 1 .. kMaxElements when a signal is framed; the
//   filterbank's `n_mels` / `n_chroma` size, `fmin`, `fmax` and `tuning`
//   finite; the exponent `power` finite and > 0 when a signal is
//   transformed. A given S makes the signal's parameters unused, and mfcc
//   uses none of its parameters with S (n_mfcc is clamped to the mel rows).
//   ShapeMismatch when S does not have n_fft/2 + 1 rows (checked before a
//   filterbank is built); InsufficientData when the padded signal is shorter
//   than n_fft; InvalidParameter naming the row count (`n_mels`,
//   `n_chroma`) when a result would exceed kMaxElements values.
// Frames run on the worker pool from PARALLEL_FRAME_THRESHOLD frames on, with
// results identical to the sequential path.
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <optional>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"
#include "filters/mel.hpp"

namespace tavren {

Result<FloatMatrix> melspectrogram(std::optional<FloatView> y, std::optional<FloatView2D> S,
                                   float sr, std::size_t n_fft, std::size_t hop_length,
                                   std::size_t n_mels, float fmin, float fmax, float power);

// The mel spectrogram of y through an already built filterbank (whose
// columns must number n_fft/2 + 1): for callers that analyse many signals
// with the same settings. Errors as melspectrogram's y path.
Result<FloatMatrix> mel_power_frames(FloatView y, const SparseFilterbank& filterbank,
                                     std::size_t n_fft, std::size_t hop_length, float power);

Result<FloatMatrix> mfcc(std::optional<FloatView> y, std::optional<FloatView2D> S, float sr,
                         std::size_t n_mfcc, std::size_t n_fft, std::size_t hop_length,
                         std::size_t n_mels, float fmin, float fmax);

Result<FloatMatrix> chroma_stft(std::optional<FloatView> y, std::optional<FloatView2D> S, float sr,
                                std::size_t n_fft, std::size_t hop_length, std::size_t n_chroma,
                                float tuning);

Result<FloatMatrix> spectral_centroid(std::optional<FloatView> y, std::optional<FloatView2D> S,
                                      float sr, std::size_t n_fft, std::size_t hop_length);

Result<FloatMatrix> rms(std::optional<FloatView> y, std::optional<FloatView2D> S,
                        std::size_t frame_length, std::size_t hop_length);

}  // namespace tavren
