#include "analyze/augment.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "similarity/embedding.hpp"

namespace tavren {
namespace {

// Fields every record carries; an empty beats or onset list still counts
// as evidence (a silent track legitimately has none).
constexpr std::size_t kPitchClasses = 12;
constexpr std::size_t kVocalnessContrastBands = 5;

constexpr std::array<std::string_view, 9> ALWAYS_PRESENT = {
    "bpm",           "beats",         "rms_mean",         "duration_sec",          "onset_frames",
    "onset_density", "loudness_lufs", "dynamic_range_db", "spectral_centroid_mean"};

// Every key of `evidence` the record lacks, in the given order.
std::vector<std::string> missing_keys(const TrackAnalysis& record,
                                      std::span<const std::string_view> evidence) {
  std::vector<std::string> missing;
  for (std::string_view key : evidence)
    if (!evidence_present(record, key)) missing.emplace_back(key);
  return missing;
}

}  // namespace

AugmentBlocker AugmentBlocker::unknown_feature() { return AugmentBlocker(Kind::UnknownFeature); }

AugmentBlocker AugmentBlocker::needs_audio(DependencyClass c) {
  AugmentBlocker b(Kind::NeedsAudio);
  b.class_ = c;
  return b;
}

AugmentBlocker AugmentBlocker::schema_version(std::uint32_t record, std::uint32_t current) {
  AugmentBlocker b(Kind::SchemaVersion);
  b.record_ = record;
  b.current_ = current;
  return b;
}

AugmentBlocker AugmentBlocker::embedding_version(std::uint32_t record, std::uint32_t current) {
  AugmentBlocker b(Kind::EmbeddingVersion);
  b.record_ = record;
  b.current_ = current;
  return b;
}

AugmentBlocker AugmentBlocker::missing_evidence(std::vector<std::string> keys) {
  AugmentBlocker b(Kind::MissingEvidence);
  b.missing_ = std::move(keys);
  return b;
}

std::string AugmentBlocker::short_form() const {
  switch (kind_) {
    case Kind::UnknownFeature:
      return "unknown feature";
    case Kind::NeedsAudio:
      return std::string("needs audio (") + dependency_class_text(class_) + "-class feature)";
    case Kind::SchemaVersion:
      return "schema version mismatch (record " + std::to_string(record_) + ", current " +
             std::to_string(current_) + ")";
    case Kind::EmbeddingVersion:
      return "embedding version mismatch (record " + std::to_string(record_) + ", current " +
             std::to_string(current_) + ")";
    case Kind::MissingEvidence:
      return "missing evidence: " + join_names(missing_);
  }
  return "unknown feature";
}

std::string AugmentBlocker::list_form(std::string_view feature) const {
  std::string out(feature);
  switch (kind_) {
    case Kind::UnknownFeature:
      return out + ": unknown feature";
    case Kind::NeedsAudio:
      return out + ": " + dependency_class_name(class_) + "-class feature needs the decoded audio";
    case Kind::SchemaVersion:
      return out + ": record schema_version " + std::to_string(record_) + " != current " +
             std::to_string(current_);
    case Kind::EmbeddingVersion:
      return out + ": record embedding_version " + std::to_string(record_) + " != current " +
             std::to_string(current_);
    case Kind::MissingEvidence:
      return out + ": missing evidence field(s) " + join_names(missing_);
  }
  return out;
}

bool evidence_present(const TrackAnalysis& r, std::string_view key) {
  if (std::find(ALWAYS_PRESENT.begin(), ALWAYS_PRESENT.end(), key) != ALWAYS_PRESENT.end()) {
    // A default that stood in for a value the stored dict lacked is not
    // evidence; nor is a duration that cannot divide (onset density).
    if (std::find(r.unstored_fields.begin(), r.unstored_fields.end(), key) !=
        r.unstored_fields.end())
      return false;
    if (key == "duration_sec") return std::isfinite(r.duration_sec) && r.duration_sec > 0.0f;
    return true;
  }
  if (key == "key") return r.key.has_value();
  if (key == "energy") return r.energy.has_value();
  if (key == "valence") return r.valence.has_value();
  if (key == "dissonance") return r.dissonance.has_value();
  if (key == "danceability") return r.danceability.has_value();
  if (key == "chord_change_rate") return r.chord_change_rate.has_value();
  if (key == "spectral_rolloff_mean") return r.spectral_rolloff_mean.has_value();
  if (key == "spectral_flatness_mean") return r.spectral_flatness_mean.has_value();
  if (key == "spectral_bandwidth_mean") return r.spectral_bandwidth_mean.has_value();
  // An empty mean vector is what a failed stage leaves; it cannot feed a
  // key estimate or an embedding.
  auto non_empty = [](const std::optional<std::vector<float>>& v) { return v && !v->empty(); };
  if (key == "mfcc_mean") return non_empty(r.mfcc_mean);
  // A key estimate reads exactly twelve pitch classes.
  if (key == "chroma_mean") return r.chroma_mean && r.chroma_mean->size() == kPitchClasses;
  if (key == "spectral_contrast_mean") return non_empty(r.spectral_contrast_mean);
  return false;
}

// A stored embedding of another layout (similarity version) cannot be mixed
// with fresh values.
std::optional<AugmentBlocker> embedding_evidence_blocker(const TrackAnalysis& record) {
  if (record.embedding_version && *record.embedding_version != SIMILARITY_VERSION)
    return AugmentBlocker::embedding_version(*record.embedding_version, SIMILARITY_VERSION);
  // Contrast, cepstrum and onsets of the full-range kind would give an
  // embedding of the older meaning under the current version.
  if (full_range_evidence(record.provenance.schema_version))
    return AugmentBlocker::schema_version(record.provenance.schema_version,
                                          ANALYSIS_SCHEMA_VERSION);
  const FeatureSpec* embedding = find_feature("embedding");
  invariant(embedding != nullptr, "internal feature name must be registered");
  std::vector<std::string> missing = missing_keys(record, embedding->required_evidence);
  if (!missing.empty()) return AugmentBlocker::missing_evidence(std::move(missing));
  return std::nullopt;
}

std::optional<AugmentBlocker> augment_blocker(const TrackAnalysis& record,
                                              std::string_view feature) {
  const FeatureSpec* spec = find_feature(feature);
  if (!spec) return AugmentBlocker::unknown_feature();
  if (!augmentable_schema(record.provenance.schema_version))
    return AugmentBlocker::schema_version(record.provenance.schema_version,
                                          ANALYSIS_SCHEMA_VERSION);
  switch (spec->dependency_class) {
    case DependencyClass::Audio:
    case DependencyClass::FrameCurves:
      return AugmentBlocker::needs_audio(spec->dependency_class);
    case DependencyClass::Embedding:
      return embedding_evidence_blocker(record);
    case DependencyClass::Scalars:
      break;
  }
  std::vector<std::string> missing = missing_keys(record, spec->required_evidence);
  // The vocalness heuristic reads five contrast bands; fewer give no value.
  if ((spec->name == "vocalness" || spec->name == "instrumentalness") &&
      evidence_present(record, "spectral_contrast_mean") &&
      record.spectral_contrast_mean->size() < kVocalnessContrastBands)
    missing.insert(missing.begin(), "spectral_contrast_mean");
  if (!missing.empty()) return AugmentBlocker::missing_evidence(std::move(missing));
  return std::nullopt;
}

}  // namespace tavren
