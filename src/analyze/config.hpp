// Analysis configuration and the registry of public features.
//
// FEATURES lists the 35 feature names a caller may request, in canonical
// order, each with the stored evidence it needs to be recomputed without the
// audio. An AnalysisConfig (mode, optional explicit feature list, tempo range,
// optional models) answers the pipeline's questions: is a feature computed
// (wants), written to the record (emits), is the extended part of the
// pipeline needed, was aggression requested.
//
// Feature names are compared ignoring ASCII letter case only (A-Z equal a-z,
// every other byte compares exactly). A configuration is immutable once
// built and safe to share between threads; models are held by shared_ptr to
// const and never modified.
//
// Failure: validate_features returns InvalidParameter (param "features").
// wants/emits take registry names only; any other name is an internal
// invariant failure (InternalError).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "models/genre_model.hpp"

namespace tavren {

enum class AnalysisMode : std::uint8_t { Compact, Playlist, Full };

// "compact", "playlist" or "full".
const char* analysis_mode_text(AnalysisMode mode);

// Parses a mode name after full Unicode lower-casing of `text` (UTF-8):
// "FULL" and "Full" give Full. Only ASCII targets exist, so lower-casing
// ASCII letters suffices, plus the one non-ASCII code point that lower-cases
// to an ASCII letter, U+212A KELVIN SIGN (to "k"). U+0130 lower-cases to "i"
// followed by U+0307, which can never match, so it stays as it is.
// Surrounding whitespace is not trimmed.
std::optional<AnalysisMode> analysis_mode_from_str(std::string_view text);

// What a feature is computed from; decides whether a stored record can be
// augmented without decoding the audio.
enum class DependencyClass : std::uint8_t { Audio, FrameCurves, Scalars, Embedding };

// "audio", "frame_curves", "scalars", "embedding" (the published form).
const char* dependency_class_text(DependencyClass c);
// "Audio", "FrameCurves", "Scalars", "Embedding" (the enumerator name).
const char* dependency_class_name(DependencyClass c);

struct FeatureSpec {
  std::string_view name;  // public name, lower-case ASCII
  // Analysis-dictionary keys a stored record must carry to recompute the
  // feature without audio, in stored order (empty when the class decides).
  std::span<const std::string_view> required_evidence;
  DependencyClass dependency_class;
  bool needs_extended;  // computed by the extended (costly) part of the pipeline
  bool opt_in_only;     // never included by a mode, only by an explicit request
  bool full_only;       // included by mode full but not by playlist
};

inline constexpr std::size_t FEATURE_COUNT = 35;

// The registry in canonical order.
extern const std::array<FeatureSpec, FEATURE_COUNT> FEATURES;

// The registry row whose name equals `name` ignoring ASCII case, or nullptr.
const FeatureSpec* find_feature(std::string_view name);

// The 35 registry names in canonical order.
std::vector<std::string> analysis_feature_names();

// The names joined with ", ", as error messages list them.
std::string join_names(const std::vector<std::string>& items);

// Features a genre or vocalness model reads (through the embedding).
inline constexpr std::array<std::string_view, 6> MODEL_INPUTS = {
    "key", "energy", "chords", "valence", "dissonance", "danceability"};
// Features the aggression analysis reads.
inline constexpr std::array<std::string_view, 3> AGGRESSION_INPUTS = {"danceability",
                                                                      "dissonance", "energy"};
// Features whose values make up the embedding vector.
inline constexpr std::array<std::string_view, 12> EMBEDDING_INPUTS = {
    "key",     "mfcc",     "chroma",   "energy",    "chords",     "rolloff",
    "valence", "flatness", "contrast", "bandwidth", "dissonance", "danceability"};

struct AnalysisConfig {
  std::optional<float> bpm_min;  // stored as passed; beat tracking checks the range
  std::optional<float> bpm_max;
  // Names exactly as the caller spelled them; exact duplicates collapse. An
  // empty set (base features only) differs from an absent one (use the mode).
  std::optional<std::set<std::string>> requested;
  std::shared_ptr<const GenreModel> genre_model;
  std::shared_ptr<const VocalnessModel> vocalness_model;
  AnalysisMode mode = AnalysisMode::Compact;
  // Whether the pipeline derives replaygain_db and true_peak_db from the
  // signal it is given (mono, at its rate). A file analysis clears it: it
  // measures every channel of the file at the file's own rate while
  // decoding and sets the gain and the true peak that goes with it itself.
  bool replaygain_from_signal = true;

  // Fails with InvalidParameter "features" listing the requested names that
  // match no registry name (sorted by byte order, as spelled) and the whole
  // registry. An absent or empty request always passes.
  Result<void> validate_features() const;

  // Whether the pipeline computes the feature: emitted, or needed as input
  // of a configured model or of the aggression analysis.
  bool wants(std::string_view name) const;
  // Whether the record carries the feature.
  bool emits(std::string_view name) const;
  // Whether the extended part of the pipeline has to run.
  bool needs_extended() const;
  // "aggression" is explicitly requested (the mode never includes it).
  bool needs_aggression() const;
  // Canonical spelling of every requested registry name, sorted by byte
  // order, without duplicates; unknown names are dropped. Absent when no
  // explicit list was given. This is what provenance records.
  std::optional<std::vector<std::string>> requested_feature_names() const;

 private:
  bool requested_contains(std::string_view name) const;
  bool has_model() const { return genre_model != nullptr || vocalness_model != nullptr; }
};

}  // namespace tavren
