// Stages 16 and 23 of the track analysis: the acoustic fingerprint, the
// embedding of the record's descriptors, and the genre and vocalness models
// that read it.
//
// Errors: a model's inference error (model_stage); the others cannot fail.
// Thread-safety: reentrant (the models are immutable once loaded).
#pragma once

#include <cstdint>
#include <optional>

#include "analyze/config.hpp"
#include "analyze/record.hpp"
#include "core/error.hpp"
#include "core/view.hpp"
#include "similarity/embedding.hpp"

namespace tavren {

// Stage 16: the acoustic fingerprint of the signal. A signal too short for
// one word leaves the field absent.
void fingerprint_stage(FloatView y, std::uint32_t sr, TrackAnalysis& rec);

// Stage 23: the embedding of the descriptors gathered so far, computed when
// the record carries it (`store`) or a genre or vocalness model reads it
// (`for_models`). Only a stored embedding is written, with its layout
// version. Returns the vector for the models, or nothing when neither asks.
std::optional<Embedding> embedding_stage(TrackAnalysis& rec, bool store, bool for_models);

// Stage 23, models: the genre label and its probability, and the learned
// vocalness, which replaces the heuristic pair. `e` is the record's
// embedding. An inference error ends the analysis.
Result<void> model_stage(TrackAnalysis& rec, const AnalysisConfig& config, const Embedding& e);

}  // namespace tavren
