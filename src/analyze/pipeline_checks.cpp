// The checks around an analysis: entry arguments, model layouts, samples,
// and the descriptors a configuration keeps out of the record.
#include "analyze/pipeline_checks.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "analyze/pipeline.hpp"
#include "core/audio/decoded.hpp"
#include "core/audio/signal_check.hpp"
#include "core/text.hpp"
#include "similarity/embedding.hpp"

namespace tavren {

// Checks run in a fixed order and the first failure is returned: the feature names, then the rate,
// then the signal's length.
Result<void> check_entry(FloatView y, std::uint32_t sr, const AnalysisConfig& config) {
  if (auto r = config.validate_features(); !r) return r;
  // A zero rate gets its own message before the general plausibility test on the next check.
  if (sr == 0)
    return fail(TavrenError::invalid_parameter("sr", "sample rate must be greater than zero"));
  if (!plausible_rate(sr))
    return fail(TavrenError::invalid_parameter("sr", implausible_rate_text(sr)));
  if (y.empty()) return fail(TavrenError::invalid_audio("signal must contain at least one sample"));
  return {};
}

// Returns a modified copy and leaves `config` untouched. Without an explicit feature list the copy
// is unchanged. Every entry that matches "aggression", ignoring ASCII case, is erased.
AnalysisConfig without_aggression(const AnalysisConfig& config) {
  AnalysisConfig copy = config;
  if (copy.requested)
    std::erase_if(*copy.requested,
                  [](const std::string& n) { return iequals_ascii(n, "aggression"); });
  return copy;
}

Result<void> check_model_versions(const AnalysisConfig& config) {
  auto check = [](const char* which, std::uint32_t version) -> Result<void> {
    // Both ends of the range are accepted: a model exported at exactly SIMILARITY_VERSION or
    // SIMILARITY_LAYOUT_SINCE passes.
    if (version >= SIMILARITY_LAYOUT_SINCE && version <= SIMILARITY_VERSION) return {};
    return fail(TavrenError::model(
        std::string(which) + " model embedding_version " + std::to_string(version) +
        " does not match this build's embedding version " + std::to_string(SIMILARITY_VERSION) +
        "; re-export the model against the current embedding"));
  };
  // The genre model is checked first, and its error is returned without checking the vocalness
  // model.
  if (config.genre_model) {
    auto r = check("genre", config.genre_model->embedding_version);
    if (!r) return r;
  }
  if (config.vocalness_model) {
    auto r = check("vocalness", config.vocalness_model->model.embedding_version);
    if (!r) return r;
  }
  return {};
}

Result<float> validated_zero_crossing_rate(FloatView y) {
  // One scan for both rules: the first sample that is not finite or beyond
  // the supported magnitude.
  if (const std::size_t i = first_out_of_range(y); i < y.size) {
    // first_out_of_range found a bad sample, so it is either not finite or beyond the supported
    // magnitude; the finiteness test decides which error is reported.
    if (!std::isfinite(y[i]))
      return fail(TavrenError::invalid_audio("signal sample at index " + std::to_string(i) +
                                             " is not finite"));
    return fail(sample_magnitude_error(i, y[i]));
  }
  // Branch-free count of sign changes (a sample > 0 against one that is not).
  std::size_t crossings = 0;
  // Both branches count the same crossings; the contiguous one reads the raw pointer instead of
  // going through the view's indexing.
  if (y.contiguous()) {
    const float* v = y.data;
    for (std::size_t i = 1; i < y.size; ++i)
      crossings += static_cast<std::size_t>((v[i] > 0.0f) != (v[i - 1] > 0.0f));
  } else {
    for (std::size_t i = 1; i < y.size; ++i)
      crossings += static_cast<std::size_t>((y[i] > 0.0f) != (y[i - 1] > 0.0f));
  }
  // The count is divided by the number of samples, not of pairs: 1, -1, 1, -1 gives 3 / 4 = 0.75.
  return static_cast<float>(crossings) / static_cast<float>(std::max<std::size_t>(y.size, 1));
}

void suppress_internal_embedding_components(TrackAnalysis& r, const AnalysisConfig& config) {
  if (!config.emits("bandwidth")) r.spectral_bandwidth_mean.reset();
  if (!config.emits("rolloff")) r.spectral_rolloff_mean.reset();
  if (!config.emits("flatness")) r.spectral_flatness_mean.reset();
  if (!config.emits("contrast")) r.spectral_contrast_mean.reset();
  if (!config.emits("mfcc")) r.mfcc_mean.reset();
  if (!config.emits("chroma")) r.chroma_mean.reset();
  if (!config.emits("chords")) {
    r.chord_sequence.reset();
    r.chord_events.reset();
    r.chord_change_rate.reset();
    r.predominant_chord.reset();
  }
  if (!config.emits("dissonance")) r.dissonance.reset();
  if (!config.emits("energy")) r.energy.reset();
  if (!config.emits("danceability")) r.danceability.reset();
  // The key fields stay when either key or valence is emitted.
  if (!config.emits("key") && !config.emits("valence")) {
    r.key.reset();
    r.key_confidence.reset();
    r.key_camelot.reset();
  }
  if (!config.emits("valence")) r.valence.reset();
}

}  // namespace tavren
