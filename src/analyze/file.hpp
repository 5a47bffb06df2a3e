// Analysis of an audio file: decode, mix to mono, resample, analyse, attach
// the file's tags.
//
// analyze_file(path, sr, config): sr = 0 analyses at the file's native
// rate. A file analysed alone (no other file analysis running, no batch
// scope open) is analysed while it decodes: decoding and resampling run on
// a thread of their own beside the frames. The record is the same either way. When aggression is
// requested the file is decoded once at its native rate and both the analysis signal and the 22050
// Hz aggression signal are derived from that one decode. Whatever path the file takes, the record's
// decode_warnings say what decoding tolerated. Errors: the requested names are validated
// before the file is opened; load, resampling and analysis errors are returned unchanged.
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

// While one exists, file analyses load their files whole instead of
// streaming them: the files of a batch already keep every core busy.
class FileBatchScope {
 public:
  FileBatchScope();
  ~FileBatchScope();
  FileBatchScope(const FileBatchScope&) = delete;
  FileBatchScope& operator=(const FileBatchScope&) = delete;
};

}  // namespace tavren
