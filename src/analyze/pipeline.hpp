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
#include <memory>
#include <optional>
#include <vector>

#include "analyze/config.hpp"
#include "analyze/record.hpp"
#include "core/error.hpp"
#include "core/view.hpp"
#include "feature/analysis_frame.hpp"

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

// The per-thread frame tables of analyze_signal for rate sr (built on
// first use): frames computed with them match the pipeline's own.
Result<std::shared_ptr<const AnalysisCache>> analysis_cache_for(std::uint32_t sr);

// analyze_signal of the n samples at padded[1024 ...] (a file analysed while
// it loads: `padded` holds 1024 zeros, then the samples; it gains the 1024
// trailing zeros here) when frames [0, done) of `frames` were already
// computed from it with compute_frame(analysis_cache_for(sr), ...,
// needs_extended() || needs_aggression(), needs_aggression()) of `config`:
// computes the rest and goes on exactly as analyze_signal does, with the
// same record and the same errors. `lufs`, when given, is loudness_lufs of
// the samples (LoudnessAccumulator). A configuration that requests
// aggression is for sr 22050 only, where the analysis' own frames give it.
Result<TrackAnalysis> analyze_streamed_signal(std::vector<float>& padded, std::size_t n,
                                              std::uint32_t sr, const AnalysisConfig& config,
                                              std::vector<FrameResult>& frames, std::size_t done,
                                              std::optional<float> lufs = std::nullopt);

// ModelError when a configured genre or vocalness model was exported
// against an embedding of another layout: versions SIMILARITY_LAYOUT_SINCE
// to SIMILARITY_VERSION are read (genre first).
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
