// Analysis of an audio file: decode, mix to mono, resample, analyse, attach
// the file's tags.
//
// analyze_file(path, sr, config): sr = 0 analyses at the file's native
// rate. When aggression is requested the file is decoded once at its native
// rate and both the analysis signal and the 22050 Hz aggression signal are
// derived from that one decode.
// Errors: the requested names are validated before the file is opened;
// load, resampling and analysis errors are returned unchanged.
// Thread-safety: reentrant; batch analysis runs many of these at once.
#pragma once

#include <cstdint>
#include <string>

#include "analyze/config.hpp"
#include "analyze/record.hpp"
#include "core/error.hpp"

namespace tavren {

Result<TrackAnalysis> analyze_file(const std::string& path, std::uint32_t sr,
                                   const AnalysisConfig& config);

}  // namespace tavren
