// The checks around an analysis: the entry arguments, the models' embedding
// layout, the samples (with the zero-crossing rate found in the same scan),
// and what a configuration leaves out of the record.
#pragma once

#include <cstdint>

#include "analyze/config.hpp"
#include "analyze/record.hpp"
#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

// The features known, a plausible positive rate and at least one sample;
// InvalidParameter "sr" / InvalidAudio otherwise (the features' own error
// first).
Result<void> check_entry(FloatView y, std::uint32_t sr, const AnalysisConfig& config);

// `config` without "aggression" among the requested features.
AnalysisConfig without_aggression(const AnalysisConfig& config);

}  // namespace tavren
