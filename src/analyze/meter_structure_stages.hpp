// Stages 11, 12 and 18 of the track analysis: the time signature, the beat
// grid and the structure of the record.
//
// Errors: the metrogram's, unchanged (it cannot fail on the envelopes the
// pipeline gives it: the window is never longer than the envelope).
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "analyze/record.hpp"
#include "core/error.hpp"
#include "core/matrix.hpp"
#include "feature/analysis_frame.hpp"

namespace tavren {

// Stage 11: the time signature and its confidence from the metrogram of the
// onset envelope (window min(envelope length, 384)); nothing for fewer than
// two frames.
Result<void> time_signature_stage(std::span<const float> onset_envelope, std::uint32_t sr,
                                  std::size_t n_frames, TrackAnalysis& rec);

// The beats per bar a time-signature text names: the text before the first
// "/", trimmed of white space, with an optional leading "+" and decimal
// digits, when it parses and is at least 2.
std::optional<std::size_t> beats_per_bar(std::string_view time_signature);

// Stage 12: grid offset, downbeats (beats per bar from the record's time
// signature, else 4) and grid stability.
void beatgrid_stage(std::span<const float> onset_envelope, std::uint32_t sr, TrackAnalysis& rec);

// Stage 18: segments, energy curve, intro and outro, energy level from the
// frame series (with bandwidth), the mel decibel matrix and the onsets.
void structure_stage(const FrameSeries& s, const FloatMatrix& mel_db, const FloatMatrix& dct,
                     std::uint32_t sr, TrackAnalysis& rec);

}  // namespace tavren
