// YIN fundamental frequency tracking: one frequency per frame from the
// cumulative mean normalised difference function and a fixed threshold.
//
// Input: y, a mono f32 signal at sr Hz, framed without padding into frames
//   of frame_length samples every hop_length samples (default
//   frame_length / 4); the pitch search covers lags sr/fmax .. sr/fmin.
// Output: one f32 frequency in Hz per frame: the first trough of the
//   difference function below trough_threshold, refined to the vertex of a
//   parabola; else the lag of the global minimum of the searched range when
//   it is below 1 (unrefined); else NaN (silence gives NaN everywhere).
// Errors, in this order: the checks of check_pitch_range (sr, fmin, fmax)
//   and check_frame_length_limit; InvalidParameter `fmin` "fmin={}Hz
//   requires frame_length >= {}, got {}" when ceil(sr / fmin) >=
//   frame_length; the framing errors of frame() (hop_length 0, a signal
//   shorter than one frame, too many values).
// From PARALLEL_FRAME_THRESHOLD frames on, frames run on the worker pool;
//   results are identical to the sequential order.
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

Result<std::vector<float>> yin(FloatView y, float fmin, float fmax, std::uint32_t sr,
                               std::size_t frame_length, std::optional<std::size_t> hop_length,
                               float trough_threshold);

}  // namespace tavren
