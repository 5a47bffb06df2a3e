// Whether a stored record can be augmented with a feature without audio.
//
// A feature of class Scalars or Embedding can be recomputed from values the
// record already carries (its registry evidence); Audio and FrameCurves
// features always need the decoded audio. augment_blocker names the first
// reason a feature cannot be recomputed decode-free, or nothing when it can.
//
// Pure functions of their arguments and thread-safe; the checks never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analyze/config.hpp"
#include "analyze/record.hpp"

namespace tavren {

class AugmentBlocker {
 public:
  enum class Kind : std::uint8_t {
    UnknownFeature,
    NeedsAudio,        // payload: the feature's class (Audio or FrameCurves)
    SchemaVersion,     // payload: record version, current version
    EmbeddingVersion,  // payload: record version, current version
    MissingEvidence,   // payload: missing keys in registry order
  };

  static AugmentBlocker unknown_feature();
  static AugmentBlocker needs_audio(DependencyClass c);
  static AugmentBlocker schema_version(std::uint32_t record, std::uint32_t current);
  static AugmentBlocker embedding_version(std::uint32_t record, std::uint32_t current);
  static AugmentBlocker missing_evidence(std::vector<std::string> keys);

  Kind kind() const { return kind_; }
  DependencyClass dependency_class() const { return class_; }
  std::uint32_t record_version() const { return record_; }
  std::uint32_t current_version() const { return current_; }
  const std::vector<std::string>& missing() const { return missing_; }

  // The text the Python function augment_blocker returns, e.g.
  // "needs audio (frame_curves-class feature)".
  std::string short_form() const;
  // The text used in augmentation errors for `feature` (registry name), e.g.
  // "bpm: FrameCurves-class feature needs the decoded audio".
  std::string list_form(std::string_view feature) const;

 private:
  explicit AugmentBlocker(Kind kind) : kind_(kind) {}
  Kind kind_;
  DependencyClass class_ = DependencyClass::Audio;
  std::uint32_t record_ = 0;
  std::uint32_t current_ = 0;
  std::vector<std::string> missing_;
};

// Whether the record carries evidence `key` (an analysis-dictionary key).
// Always-present fields always count (even an empty beats list); optional
// scalars count when present; mfcc_mean, chroma_mean and
// spectral_contrast_mean only when present and not empty; any other key never.
bool evidence_present(const TrackAnalysis& record, std::string_view key);

// EmbeddingVersion when the record carries an embedding_version other than
// SIMILARITY_VERSION, else SchemaVersion when its evidence is of the
// full-range kind (layouts 6 and 7: the embedding then comes from the
// audio), else MissingEvidence listing the absent embedding evidence, else
// nothing.
std::optional<AugmentBlocker> embedding_evidence_blocker(const TrackAnalysis& record);

// First reason, in this order, that `feature` (matched ignoring ASCII case)
// cannot be recomputed from the record alone: unknown name, a schema version
// that augmentable_schema refuses, a class needing audio, the embedding
// checks, missing evidence. Nothing when it can be recomputed.
std::optional<AugmentBlocker> augment_blocker(const TrackAnalysis& record,
                                              std::string_view feature);

// Adds `features` to a stored record: every one whose evidence the record
// carries is recomputed from it; the rest (and a genre the record cannot
// embed) come from one analysis of `audio_path`, whose fields replace the
// record's for exactly those features. When both happen, the recomputed
// features are computed again from the merged record, so that they never
// read values the re-analysis replaced. `requested_features` becomes the
// union of the record's and the new ones. A record of layout 6
// (UNGATED_REPLAYGAIN_SCHEMA_VERSION) takes layout 7 when its loudness
// feature was re-analysed or it carries neither replaygain_db nor
// true_peak_db; otherwise it keeps its version, which says what its stored
// gain and peak mean. An older record never takes the current layout here:
// its contrast, cepstrum and onsets stay what they are.
// Errors, first failure wins: InvalidParameter "features" (unknown names),
// ModelError (a model of another embedding version, inference),
// InvalidParameter "cached" (schema or embedding version of the record),
// InvalidParameter "audio" (features need the audio and no path was given),
// then the re-analysis' own errors. The input record is never changed.
Result<TrackAnalysis> augment_analysis(const TrackAnalysis& record,
                                       std::span<const std::string> features,
                                       const std::optional<std::string>& audio_path,
                                       const AnalysisConfig& config);

}  // namespace tavren
