// Single-number tempo from the mean autocorrelation tempogram of an onset
// envelope (the estimator behind Python's `feature.tempo`).
//
// tempo(y, onset_envelope, sr, hop_length, start_bpm, max_tempo): uses
//   onset_envelope when given, else onset_strength(y, sr, hop_length). With
//   N < 4 envelope values the result is start_bpm. Otherwise every window of
//   W = min(N, 384) consecutive values (hop 1) is weighted by a periodic Hann
//   window, autocorrelated (lags 0 .. W-1) and scaled by its own maximum
//   (floored at 1e-10); the windows are averaged. Lag h scores
//   mean[h] * (1 + exp(-0.5 * log2(bpm / start_bpm)^2)) for bpm = fpm / h in
//   [30, max_tempo]; the result is the bpm of the best score (the smallest lag
//   on ties), or start_bpm when no lag qualifies.
// Errors, in this order (core/limits.hpp): InvalidParameter `sr` "must be
//   > 0"; `hop_length` 0 or past the size limit; `start_bpm` and
//   `max_tempo` "must be finite and > 0, got {}"; `y` "provide y or
//   onset_envelope"; the errors of onset_strength and of the FFT.
// Cost: one FFT pair of the next power of two >= 2W per window, on buffers
//   allocated once per call.
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

Result<float> tempo(std::optional<FloatView> y, std::optional<FloatView> onset_envelope,
                    std::uint32_t sr, std::size_t hop_length, float start_bpm, float max_tempo);

}  // namespace tavren
