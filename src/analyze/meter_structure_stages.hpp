// Stages 11, 12 and 18 of the track analysis: the time signature, the beat
// grid and the structure of the record.
//
// Errors: the metrogram's, unchanged (it cannot fail on the envelopes the
// pipeline gives it: the window is never longer than the envelope).
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "analyze/record.hpp"
#include "core/error.hpp"
#include "core/matrix.hpp"
#include "feature/analysis_frame.hpp"

namespace tavren {

// Stage 11: the time signature and its confidence from the tracked beats
// (beatgrid/meter_record.hpp): bar-level cues of the mel decibels, the
// harmonic pitch classes (nullptr when the analysis has none) and the onset
// envelope; nothing for fewer than two frames. `beats_per_bar` receives
// the detector's bar length, which stage 12 reuses.
Result<void> time_signature_stage(const FloatMatrix& mel_db, const FloatMatrix* pitch_classes,
                                  std::span<const float> onset_envelope, std::uint32_t sr,
                                  std::size_t n_frames, TrackAnalysis& rec,
                                  std::optional<std::size_t>& beats_per_bar);

// Stage 12: downbeats and grid stability (the grid offset and the beat
// times come from the signal: analyze/beat_times_stage.hpp). The bar holds as
// many tracked beats as the metre detector of stage 11 finds (the same
// detector on the same series, so the downbeats agree with the record's
// time signature when it has one); the downbeats are the bar phase with
// the strongest bar-start cues. `beats_per_bar`: stage 11's bar length when
// it ran on the same series (the detector is not run twice).
void beatgrid_stage(const FloatMatrix& mel_db, const FloatMatrix* pitch_classes,
                    std::span<const float> onset_envelope, std::uint32_t sr, TrackAnalysis& rec,
                    std::optional<std::size_t> beats_per_bar = std::nullopt);

// Stage 18: segments, energy curve, intro and outro, energy level from the
// frame series (with bandwidth), the mel decibel matrix and the onsets.
void structure_stage(const FrameSeries& s, const FloatMatrix& mel_db, const FloatMatrix& dct,
                     std::uint32_t sr, TrackAnalysis& rec);

}  // namespace tavren
