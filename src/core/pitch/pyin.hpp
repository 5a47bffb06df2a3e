// Probabilistic YIN: per-frame pitch candidates weighted by a Beta(2, 18)
// prior over trough thresholds, decoded by a hidden Markov model over
// voiced and unvoiced pitch states.
//
// Input: y, a mono f32 signal at sr Hz, padded with frame_length / 2 zeros
//   on each side and framed every hop_length samples (default
//   frame_length / 4). Pitch states cover fmin .. fmax in 120 bins per
//   octave (bin b at fmin * 2^(b / 120) Hz), each with an unvoiced twin.
// Output, one value per frame: f0 in Hz (NaN when unvoiced), voiced_flag
//   (0/1), and voiced_probability (the prior mass of the frame's pitch
//   candidates, in [0, 1]).
// Model: a frame's voiced observation puts each difference-function
//   trough's prior on the bin of its refined frequency; every unvoiced state
//   gets (1 - voiced_probability) / n_bins, so a frame without any trough
//   (digital silence) is unvoiced. Pitch moves at most 431.04 semitones per
//   second (a band of bins per hop); voicing stays with probability 0.99 and
//   switches with 0.01 in either direction.
// Errors, in this order: check_pitch_range (sr, fmin, fmax); InvalidParameter
//   `fmax` when fmax / fmin spans more than 16 octaves; `fmin` "fmin={}Hz
//   requires frame_length >= {}" for frame_length 0; `frame_length` "must be
//   >= 2, got 1"; check_frame_length_limit; the framing errors of frame();
//   InvalidParameter `hop_length` when the observations would hold more
//   than the size limit.
// From PARALLEL_FRAME_THRESHOLD frames on, the frames' observations run on
//   the worker pool; results are identical to the sequential order.
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

struct PyinResult {
  std::vector<float> f0;
  std::vector<std::uint8_t> voiced_flag;
  std::vector<float> voiced_probability;
};

Result<PyinResult> pyin(FloatView y, float fmin, float fmax, std::uint32_t sr,
                        std::size_t frame_length, std::optional<std::size_t> hop_length);

}  // namespace tavren
