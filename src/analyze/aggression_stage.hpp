// Stage 15 of the track analysis: the aggression fields of a record.
//
// At 22050 Hz the pipeline builds the aggression evidence from its own
// frames (the same rules as the dedicated analysis of aggression/analysis.hpp,
// whose frame series the pipeline computes alongside its own) and scores it
// with the shipped rank model. At other rates the pipeline analyses a
// 22050 Hz copy with the dedicated analysis instead (pipeline.cpp).
//
// Errors: the scorer's ModelErrors, unchanged.
// Thread-safety: reentrant.
#pragma once

#include <span>
#include <vector>

#include "aggression/score.hpp"
#include "analyze/record.hpp"
#include "core/error.hpp"
#include "core/view.hpp"
#include "feature/analysis_frame.hpp"

namespace tavren {

// Fills the six aggression fields of `rec` and names the model in its
// provenance. The provenance names the model only here, where it ran.
void set_aggression_fields(TrackAnalysis& rec, const AggressionAnalysis& a);

// The aggression analysis of `y` (at 22050 Hz) from its frame series `s`
// (computed with the aggression flag), its onset envelope and the record's
// tempo, beats, onsets and frame means (stage 9 must have run, with the
// extended descriptors); fills the fields of `rec`.
Result<void> aggression_stage(FloatView y, const FrameSeries& s,
                              std::span<const float> onset_envelope, TrackAnalysis& rec);

}  // namespace tavren
