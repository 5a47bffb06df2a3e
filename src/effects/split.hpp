// Non-silent intervals of a signal by frame energy, and trimming of leading
// and trailing silence.
//
// Input: y, a mono f32 signal of n samples (any stride). Frame energy is
//   rms(y, frame_length, hop_length) (feature/spectral/spectral.hpp):
//   centred, un-windowed frames, zero outside the signal. Frame i is taken
//   to start at sample i * hop_length when frames become sample positions.
// Threshold: m = the largest frame energy (NaN frames skipped, at least 0);
//   m <= 0 means the signal is silent. Otherwise t = m * 10^(-top_db/20) in
//   single precision, and a frame is non-silent when its energy is >= t. A
//   negative (or -inf) top_db puts t above every frame; +inf makes every
//   frame with energy non-silent.
// Intervals: (start, end) sample pairs, start inclusive, end exclusive,
//   0 <= start <= end <= n, in increasing order and never overlapping.
//
// split: one interval (a * hop_length, b * hop_length) per maximal run of
//   non-silent frames a .. b-1; a run that reaches the last frame ends at n.
//   A silent signal gives no interval.
// trim: the samples from the first non-silent frame's start to the end of
//   the last non-silent frame (at most n), copied, with their bounds. A
//   silent signal gives an empty copy and (0, 0).
// split_with_constraints: split, then (when min_silence_duration is given)
//   each interval that starts less than floor(sr * min_silence_duration)
//   samples after the end of the last kept one is merged into it, then
//   (when min_signal_duration is given) every interval shorter than
//   floor(sr * min_signal_duration) samples is dropped. The products are
//   taken in single precision; a negative product counts as 0 samples.
//
// Errors, in the order of the Python signatures (sr, top_db, frame_length,
// hop_length, the durations), all InvalidParameter:
//   `sr` "must be > 0" (split_with_constraints);
//   `top_db`: NaN for split and split_with_constraints ("must not be NaN":
//     NaN is no threshold); NaN or negative for trim ("must be >= 0, got
//     {v}": trimming needs a threshold at or below the loudest frame);
//   `frame_length`, `hop_length` 0 ("must be > 0") or past kMaxElements
//     (core/limits.hpp), checked here so that rms never frames with them;
//   `min_silence_duration`, `min_signal_duration` not finite ("must be
//     finite, got {v}").
//   No other failure: rms never fails once these hold.
// Work: one pass over the signal (rms, on the worker pool from
//   PARALLEL_FRAME_THRESHOLD frames) and one over the frames.
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

// (start, end) in samples.
using Interval = std::pair<std::size_t, std::size_t>;

Result<std::vector<Interval>> split(FloatView y, std::size_t frame_length, std::size_t hop_length,
                                    float top_db);

struct TrimResult {
  std::vector<float> y;  // y[start .. end), contiguous
  std::size_t start = 0;
  std::size_t end = 0;
};

Result<TrimResult> trim(FloatView y, std::size_t frame_length, std::size_t hop_length,
                        float top_db);

Result<std::vector<Interval>> split_with_constraints(FloatView y, std::uint32_t sr,
                                                     std::size_t frame_length,
                                                     std::size_t hop_length, float top_db,
                                                     std::optional<float> min_silence_duration,
                                                     std::optional<float> min_signal_duration);

}  // namespace tavren
