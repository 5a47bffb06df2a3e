// Tuning: how far pitches sit from the equal-tempered grid of A4 = 440 Hz.
//
// pitch_tuning(pitches, bins_per_octave): each positive finite pitch p (Hz;
//   zero, negative, NaN and infinite values are skipped) gives the residual
//   of m = B (12 log2(p / 440) + 69) / 12 from its nearest integer, scaled
//   to semitones ((m - round(m)) * 12 / B, B = bins_per_octave, 12 when
//   absent). The result is the residual at index count / 2 of the sorted
//   residuals (the upper middle one for an even count), 0 when none is left.
//   Errors: InvalidParameter `bins_per_octave` "must be > 0" for 0.
// estimate_tuning(y, sr, n_fft, bins_per_octave): 0 without y; otherwise
//   pitch_tuning of the positive pitches piptrack(y, sr, n_fft) finds whose
//   magnitude is at least 0.1 times the strongest peak of their frame (all
//   frames), 0 when there are none. n_fft defaults to 2048.
//   Errors: `bins_per_octave` as above, then those of piptrack().
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

Result<float> pitch_tuning(std::span<const float> pitches,
                           std::optional<std::uint64_t> bins_per_octave);

Result<float> estimate_tuning(std::optional<FloatView> y, std::uint32_t sr,
                              std::optional<std::size_t> n_fft,
                              std::optional<std::uint64_t> bins_per_octave);

}  // namespace tavren
