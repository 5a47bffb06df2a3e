// The signal analysis pipeline: one mono signal and a configuration in, one
// TrackAnalysis out.
//
// analyze_signal(y, sr, config): validates the requested names, sr (1000 to
// 768000 Hz) and a non-empty, finite signal within the supported sample
// magnitude (core/audio/signal_check.hpp), frames it (FFT 2048, hop 512, periodic Hann,
// 1024 samples of zero padding each side; the frames run on the worker pool
// from 32 on), and fills the record stage by stage as the configuration asks.
// Errors: InvalidParameter (`features`, `sr`), InvalidAudio (empty signal,
// non-finite or out-of-range sample), ModelError (model embedding version), and the errors
// of the stages (beat tracking, resampling, ...) unchanged. Never a partial
// record.
// Thread-safety: reentrant; each thread keeps its own analysis tables.
#pragma once

#include <cstdint>

#include "analyze/config.hpp"
#include "analyze/record.hpp"
#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

Result<TrackAnalysis> analyze_signal(FloatView y, std::uint32_t sr, const AnalysisConfig& config);

// Resamples y to 22050 Hz for the aggression descriptors and analyses the
// rest at sr.
Result<TrackAnalysis> analyze_signal_with_canonical_aggression(FloatView y, std::uint32_t sr,
                                                               const AnalysisConfig& config);

// The analysis of y at sr, with aggression computed from `y22050`, the same
// audio at 22050 Hz.
Result<TrackAnalysis> analyze_signal_with_precomputed_aggression(FloatView y, std::uint32_t sr,
                                                                 FloatView y22050,
                                                                 const AnalysisConfig& config);

// ModelError when a configured genre or vocalness model was exported
// against another embedding layout than SIMILARITY_VERSION (genre first).
Result<void> check_model_versions(const AnalysisConfig& config);

// Fraction of sample pairs whose signs (y > 0) differ, over n samples.
// Errors: InvalidAudio "signal sample at index {} is not finite", or
// "signal sample at index {} is {}, beyond the supported magnitude of 1e6",
// for the first sample that is either.
Result<float> validated_zero_crossing_rate(FloatView y);

// Clears the descriptors that were computed only as model or aggression
// evidence and that the configuration does not emit.
void suppress_internal_embedding_components(TrackAnalysis& record, const AnalysisConfig& config);

}  // namespace tavren
