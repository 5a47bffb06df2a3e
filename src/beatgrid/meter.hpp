// Metrogram and time signature of an onset envelope.
//
// metrogram(y, onset_envelope, sr, hop_length, win_length): a 6 x F float
//   matrix, row r for the sub-multiple m = r + 2 (2 .. 7), one column per
//   window of W = win_length envelope frames (hop 1, F = N - W + 1 for an
//   envelope of N frames). Each window is weighted by a periodic Hann
//   window and transformed (real FFT of length W); its magnitudes |X[k]|,
//   k = 0 .. W/2, form a tempo spectrum with bin k at
//   sr * k * 60 / (hop_length * W) bpm. Row m of a column is
//   sum_k |X[k]| * A(t[k] / m), A the spectrum linearly interpolated at
//   that tempo: how strongly each tempo agrees with its m-th sub-multiple.
//   Each column is scaled so that its largest (NaN-ignoring) value is 1
//   when that value is positive. Uses onset_envelope when given, else
//   onset_strength(y, sr, hop_length).
//   Errors, in this order: InvalidParameter `sr` "must be > 0",
//   `hop_length` and `win_length` 0 ("must be > 0") or past the size
//   limit (core/limits.hpp); InvalidParameter `y` "provide y or
//   onset_envelope"; onset_strength's errors; InsufficientData (needed W,
//   got N) when the envelope is shorter than one window; the FFT's errors.
//
// detect_time_signature(metrogram): ("N/4", confidence in [0, 1]) from the
//   row means (NaN ignored). The rows from the second on compete (the
//   first, half the tempo, tops nearly every periodic envelope whatever
//   its meter): the first row with the largest mean wins, and row r gives
//   numerator r + 2 (4 for rows past the sixth), so duple meters read
//   "4/4" and triple ones "3/4". A one-row metrogram gives "2/4".
//   Confidence: (winner - runner-up) / winner among the competing rows,
//   clamped to [0, 1], 0 when the winner is not positive. An empty
//   metrogram (no rows or no columns) gives ("4/4", 0).
//
// Cost: one FFT of length W per column; columns run on the worker pool
//   from 32 on.
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"

namespace tavren {

// Number of metrogram rows: sub-multiples 2 .. 7.
inline constexpr std::size_t kMetrogramRows = 6;

Result<FloatMatrix> metrogram(std::optional<FloatView> y, std::optional<FloatView> onset_envelope,
                              std::uint32_t sr, std::size_t hop_length, std::size_t win_length);

struct TimeSignature {
  std::string label;  // numerator 2 .. 7 followed by "/4"
  float confidence = 0.0f;
};

TimeSignature detect_time_signature(FloatView2D metrogram);

}  // namespace tavren
