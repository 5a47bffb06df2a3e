/*
 * Holds the feature registry: one row per analysis feature with its dependency class, its mode
 * flags (needs extended analysis, opt-in only, full mode only) and, for features that can be
 * recomputed from a stored record, the record keys that serve as evidence. Lookups by name ignore
 * ASCII case and return pointers into the static table. AnalysisConfig's queries build on it: an
 * explicit request list overrides the mode, emits decides what a run writes, and wants and
 * needs_extended widen that to the inputs that models and aggression require.
 */
#include "analyze/config.hpp"

#include <algorithm>

namespace tavren {
namespace {

using DC = DependencyClass;
using Evidence = std::span<const std::string_view>;

// Evidence lists name record keys, not registry features; recompute reads exactly these, e.g.
// onset_density divides the onset_frames count by duration_sec.
constexpr std::string_view ONSET_DENSITY_EVIDENCE[] = {"onset_frames", "duration_sec"};
constexpr std::string_view ENERGY_EVIDENCE[] = {"rms_mean", "spectral_centroid_mean",
                                                "onset_density", "spectral_bandwidth_mean"};
constexpr std::string_view DANCEABILITY_EVIDENCE[] = {"bpm", "beats", "onset_density"};
constexpr std::string_view CHROMA_EVIDENCE[] = {"chroma_mean"};
constexpr std::string_view VALENCE_EVIDENCE[] = {"chroma_mean", "bpm", "spectral_centroid_mean"};
constexpr std::string_view ACOUSTICNESS_EVIDENCE[] = {
    "spectral_flatness_mean", "spectral_rolloff_mean", "spectral_centroid_mean", "onset_density"};
constexpr std::string_view TEMPO_CURVE_EVIDENCE[] = {"beats"};
constexpr std::string_view EMBEDDING_EVIDENCE[] = {
    "mfcc_mean", "chroma_mean", "spectral_contrast_mean", "spectral_centroid_mean",
    "spectral_bandwidth_mean", "spectral_rolloff_mean", "spectral_flatness_mean", "bpm",
    "onset_density", "danceability", "beats", "loudness_lufs", "dynamic_range_db", "dissonance",
    "chord_change_rate", "key", "energy", "valence"};
// vocalness and instrumentalness are both judged from the same three values.
constexpr std::string_view VOCALNESS_EVIDENCE[] = {"spectral_contrast_mean",
                                                   "spectral_flatness_mean", "rms_mean"};
constexpr std::string_view MOOD_EVIDENCE[] = {
    "chroma_mean", "bpm", "rms_mean", "spectral_centroid_mean", "onset_density",
    "spectral_bandwidth_mean", "beats", "dissonance", "dynamic_range_db"};

// The parameters are reordered against FeatureSpec's fields, with evidence moving to the second
// field; every Audio and FrameCurves row leaves it out and gets an empty span.
constexpr FeatureSpec row(std::string_view name, DC c, bool extended, bool opt_in, bool full,
                          Evidence evidence = {}) {
  return FeatureSpec{name, evidence, c, extended, opt_in, full};
}

// Only A to Z are folded, so "BPM" matches "bpm" while any non-ASCII byte must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Linear search over a fixed name array such as EMBEDDING_INPUTS.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Meant for names the code itself passes: an unregistered name is an internal invariant failure,
// not a user error.
const FeatureSpec& registered(std::string_view name) {
  const FeatureSpec* spec = find_feature(name);
  invariant(spec != nullptr, "internal feature name must be registered");
  return *spec;
}

}  // namespace

// Empty input gives an empty string; ["a", "b"] gives "a, b".
std::string join_names(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}


// constinit: the table is built at compile time, so it is ready before any
// other static initialiser could ask for it.
constinit const std::array<FeatureSpec, FEATURE_COUNT> FEATURES = {
    row("bpm", DC::FrameCurves, false, false, false),
    row("beats", DC::FrameCurves, false, false, false),
    row("onsets", DC::FrameCurves, false, false, false),
    row("rms", DC::FrameCurves, false, false, false),
    row("dynamic_range", DC::FrameCurves, false, false, false),
    row("centroid", DC::FrameCurves, false, false, false),
    row("zcr", DC::Audio, false, false, false),
    row("onset_density", DC::Scalars, false, false, false, ONSET_DENSITY_EVIDENCE),
    row("bandwidth", DC::FrameCurves, true, false, false),
    row("rolloff", DC::FrameCurves, true, false, false),
    row("flatness", DC::FrameCurves, true, false, false),
    row("contrast", DC::FrameCurves, true, false, false),
    row("mfcc", DC::FrameCurves, true, false, false),
    row("chroma", DC::FrameCurves, true, false, false),
    row("chords", DC::FrameCurves, true, false, false),
    row("dissonance", DC::FrameCurves, true, false, false),
    row("energy", DC::Scalars, true, false, false, ENERGY_EVIDENCE),
    row("danceability", DC::Scalars, true, false, false, DANCEABILITY_EVIDENCE),
    row("key", DC::Scalars, true, false, false, CHROMA_EVIDENCE),
    row("valence", DC::Scalars, true, false, false, VALENCE_EVIDENCE),
    row("acousticness", DC::Scalars, true, false, false, ACOUSTICNESS_EVIDENCE),
    row("tempo_curve", DC::Scalars, true, false, true, TEMPO_CURVE_EVIDENCE),
    row("time_signature", DC::FrameCurves, true, false, true),
    row("beatgrid", DC::FrameCurves, false, true, false),
    row("structure", DC::FrameCurves, true, true, false),
    row("embedding", DC::Embedding, true, true, false, EMBEDDING_EVIDENCE),
    row("aggression", DC::Audio, true, true, false),
    row("fingerprint", DC::Audio, false, true, false),
    row("loudness", DC::Audio, false, true, false),
    row("silence", DC::FrameCurves, false, true, false),
    row("key_candidates", DC::Scalars, true, true, false, CHROMA_EVIDENCE),
    row("vocalness", DC::Scalars, true, true, false, VOCALNESS_EVIDENCE),
    row("mood", DC::Scalars, true, true, false, MOOD_EVIDENCE),
    row("instrumentalness", DC::Scalars, true, true, false, VOCALNESS_EVIDENCE),
    row("tags", DC::Audio, false, true, false),
};

// The trailing return only covers a value outside the enum.
const char* analysis_mode_text(AnalysisMode mode) {
  switch (mode) {
    case AnalysisMode::Compact: return "compact";
    case AnalysisMode::Playlist: return "playlist";
    case AnalysisMode::Full: return "full";
  }
  return "compact";
}

// Case is folded for ASCII letters; the three bytes of the Kelvin sign become one 'k', with i
// skipping its two continuation bytes. "FULL" and "Playlist" parse, while "fulll" and empty text
// give nothing.
std::optional<AnalysisMode> analysis_mode_from_str(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      lower += static_cast<char>(c + 32);
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      lower += 'k';
      i += 2;
    } else {
      // Every other non-ASCII code point lower-cases to non-ASCII text, so
      // keeping its bytes gives the same (non-)match.
      lower += c;
    }
  }
  if (lower == "compact") return AnalysisMode::Compact;
  if (lower == "playlist") return AnalysisMode::Playlist;
  if (lower == "full") return AnalysisMode::Full;
  return std::nullopt;
}

// Lower snake-case text, as in short_form's "frame_curves-class"; dependency_class_name gives the
// CamelCase "FrameCurves" used in list_form.
const char* dependency_class_text(DependencyClass c) {
  switch (c) {
    case DC::Audio: return "audio";
    case DC::FrameCurves: return "frame_curves";
    case DC::Scalars: return "scalars";
    case DC::Embedding: return "embedding";
  }
  return "audio";
}

const char* dependency_class_name(DependencyClass c) {
  switch (c) {
    case DC::Audio: return "Audio";
    case DC::FrameCurves: return "FrameCurves";
    case DC::Scalars: return "Scalars";
    case DC::Embedding: return "Embedding";
  }
  return "Audio";
}

// Returns the first row whose name matches ignoring ASCII case; the pointer refers to the static
// table and stays valid for the life of the program.
const FeatureSpec* find_feature(std::string_view name) {
  for (const FeatureSpec& f : FEATURES)
    if (ascii_iequal(f.name, name)) return &f;
  return nullptr;
}

// Names come in registry order, which is also the order the "valid features" error lists.
std::vector<std::string> analysis_feature_names() {
  std::vector<std::string> names;
  names.reserve(FEATURES.size());
  for (const FeatureSpec& f : FEATURES) names.emplace_back(f.name);
  return names;
}

// An unset list contains nothing; matching ignores ASCII case.
bool AnalysisConfig::requested_contains(std::string_view name) const {
  if (!requested) return false;
  return std::any_of(requested->begin(), requested->end(),
                     [&](const std::string& r) { return ascii_iequal(r, name); });
}

// An absent or empty request passes; otherwise every unknown name is reported together with the
// full registry list, so {"bmp"} fails naming "bmp".
Result<void> AnalysisConfig::validate_features() const {
  if (!requested || requested->empty()) return {};
  // The set iterates in byte order and has no exact duplicates, which is the
  // order and uniqueness the message lists the unknown names in.
  std::vector<std::string> unknown;
  for (const std::string& name : *requested)
    if (!find_feature(name)) unknown.push_back(name);
  if (unknown.empty()) return {};
  return fail(TavrenError::invalid_parameter(
      "features", "unknown feature(s): " + join_names(unknown) +
                      "; valid features: " + join_names(analysis_feature_names())));
}

bool AnalysisConfig::needs_aggression() const { return requested_contains("aggression"); }

// An explicit request list replaces the mode entirely, and requesting embedding also emits every
// feature in EMBEDDING_INPUTS. Without a list, opt-in features are never emitted, Compact emits
// nothing, Playlist emits everything not full-only, and Full emits the rest too: tempo_curve
// appears in Full but not in Playlist.
bool AnalysisConfig::emits(std::string_view name) const {
  const FeatureSpec& spec = registered(name);
  if (requested) {
    if (requested_contains(spec.name)) return true;
    return requested_contains("embedding") && contains(EMBEDDING_INPUTS, spec.name);
  }
  if (spec.opt_in_only) return false;
  switch (mode) {
    case AnalysisMode::Compact: return false;
    case AnalysisMode::Playlist: return !spec.full_only;
    case AnalysisMode::Full: return true;
  }
  return false;
}

// Adds, on top of emits, the inputs that a configured model or aggression needs, so wants can be
// true where emits is false.
bool AnalysisConfig::wants(std::string_view name) const {
  const FeatureSpec& spec = registered(name);
  if (has_model() && contains(MODEL_INPUTS, spec.name)) return true;
  if (needs_aggression() && contains(AGGRESSION_INPUTS, spec.name)) return true;
  return emits(spec.name);
}

// Models and aggression always force the extended pass; with no request list every mode but
// Compact needs it; otherwise any requested feature flagged extended does: {"bpm"} gives false,
// {"bpm", "key"} gives true.
bool AnalysisConfig::needs_extended() const {
  if (has_model() || needs_aggression()) return true;
  if (!requested) return mode != AnalysisMode::Compact;
  return std::any_of(requested->begin(), requested->end(), [](const std::string& r) {
    const FeatureSpec* spec = find_feature(r);
    return spec != nullptr && spec->needs_extended;
  });
}

// Names are canonical, sorted and free of duplicates; unknown entries are dropped, and an unset
// request gives nullopt rather than an empty list.
std::optional<std::vector<std::string>> AnalysisConfig::requested_feature_names() const {
  if (!requested) return std::nullopt;
  std::set<std::string> canonical;
  for (const std::string& r : *requested)
    if (const FeatureSpec* spec = find_feature(r)) canonical.emplace(spec->name);
  return std::vector<std::string>(canonical.begin(), canonical.end());
}

}  // namespace tavren
