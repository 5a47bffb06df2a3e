// Tempo estimation and dynamic-programming beat tracking on an onset envelope.
//
// Frames are those of the onset envelope (onset/onset.hpp): frame t lies at
// t * hop_length / sr seconds, and fpm = (sr / hop_length) * 60 frames per
// minute (32-bit float). The envelope of a signal is two frames longer than
// the STFT frame series of the same hop, so beat frames may index past the
// end of per-frame series; consumers clamp.
//
// beat_track_detailed: uses onset_envelope when given (copied), else
//   onset_strength(y, sr, hop_length). A degenerate envelope (fewer than 4
//   values, no finite NaN-ignoring extremes, maximum or range <= 1e-10) gives
//   bpm = bpm_raw = start_bpm with no candidates and no beats, without
//   checking the bpm range. Otherwise estimate_tempo picks the tempo and a
//   dynamic-programming tracker places beats at that period; trim drops weak
//   beats at both ends (trim_beats).
//   Errors, in this order (core/limits.hpp): InvalidParameter `sr` "must be
//   > 0"; `hop_length` 0 ("must be > 0") or past the size limit; `start_bpm`
//   "must be finite and > 0, got {}"; `tightness` "must be finite and >= 0,
//   got {}"; `y` "either y or onset_envelope must be provided"; the errors
//   of onset_strength and autocorrelate; the bpm range errors of
//   estimate_tempo.
// estimate_tempo: autocorrelation tempo of a non-degenerate envelope, with a
//   log-normal prior (one octave wide) around start_bpm, octave correction
//   towards 115..150 bpm for slow picks, parabolic lag refinement, octave
//   folding into [bpm_min, bpm_max] and clamping to [30, 320]. Without any
//   finite candidate: bpm = bpm_raw = start_bpm, unvalidated range.
//   Errors (param `bpm_range`): "bpm_min and bpm_max must be provided
//   together", "expected finite values with 0 < bpm_min < bpm_max", "bpm_max
//   must be at least double bpm_min for octave folding"; then param `bpm_min`
//   "must be at least 30 (got {})" or `bpm_max` "must be at most 320 (got {})",
//   because a range reaching outside the clamp could not hold its promise.
// trim_beats: the contiguous run of beats from the first to the last one
//   whose local score reaches 1% of the largest (non-negative) local score;
//   all beats when none does.
// tempo_curve: 60 / interval in seconds per consecutive beat pair (0 for a
//   non-positive interval), optionally running-median smoothed over an odd
//   window of `smooth | 1` values when smooth > 2 and the curve is that long.
//   It takes sr and hop_length as valid (the analysis passes its own);
//   checked_tempo_curve first refuses `sr` 0 and `hop_length` 0 or past the
//   size limit, for callers' values.
// tempo_variability: population coefficient of variation of a tempo curve
//   (0 when empty or when its mean is <= 0).
//
// Cost: the tracker is O(N * P) for N frames and a beat period of P frames,
// P <= min(N, fpm / 30) whenever the tempo comes from the envelope; the
// autocorrelation is one FFT. No worker pool.
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "beat/tempo.hpp"  // the tempogram estimator behind Python's `tempo`
#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

struct TempoEstimate {
  float bpm = 0.0f;      // folded into the caller's range, clamped to [30, 320]
  float bpm_raw = 0.0f;  // before folding, clamped to [30, 320]
  // (bpm, score) of at most 5 finite candidates, best first; empty when the
  // tempo fell back to start_bpm.
  std::vector<std::pair<float, float>> candidates;
};

// The envelope a rhythm function works on: a copy of onset_envelope when
// given, else onset_strength(y, sr, hop_length); with neither,
// InvalidParameter `y` with `missing_reason`.
Result<std::vector<float>> rhythm_envelope(std::optional<FloatView> y,
                                           std::optional<FloatView> onset_envelope,
                                           std::uint32_t sr, std::size_t hop_length,
                                           const char* missing_reason);

struct BeatTrackResult {
  std::vector<std::pair<float, float>> bpm_candidates;  // (bpm, score), best first, <= 5
  float bpm = 0.0f;
  float bpm_raw = 0.0f;
  std::vector<std::size_t> beats;  // envelope frame indices, ascending
};

Result<BeatTrackResult> beat_track_detailed(std::optional<FloatView> y,
                                            std::optional<FloatView> onset_envelope,
                                            std::uint32_t sr, std::size_t hop_length, bool trim,
                                            std::optional<float> bpm_min,
                                            std::optional<float> bpm_max, float start_bpm,
                                            float tightness);

Result<TempoEstimate> estimate_tempo(std::span<const float> envelope, std::uint32_t sr,
                                     std::size_t hop_length, std::optional<float> bpm_min,
                                     std::optional<float> bpm_max, float start_bpm);

// Beats whose index is outside local_score count as below the threshold.
std::vector<std::size_t> trim_beats(std::span<const float> local_score,
                                    std::span<const std::size_t> beats);

std::vector<float> tempo_curve(const std::vector<std::size_t>& beats, std::uint32_t sr,
                               std::size_t hop_length, std::optional<std::size_t> smooth);
Result<std::vector<float>> checked_tempo_curve(const std::vector<std::size_t>& beats,
                                               std::uint32_t sr, std::size_t hop_length,
                                               std::optional<std::size_t> smooth);

float tempo_variability(const std::vector<float>& curve);

}  // namespace tavren
