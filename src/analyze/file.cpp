#include "analyze/file.hpp"

#include "aggression/analysis.hpp"
#include "analyze/pipeline.hpp"
#include "core/audio/load.hpp"
#include "core/audio/resample.hpp"

namespace tavren {
namespace {

// The native signal at `to` Hz: a view of it when the rates agree, else a
// resampled copy held in `storage`.
Result<FloatView> at_rate(const std::vector<float>& native, std::uint32_t from, std::uint32_t to,
                          std::vector<float>& storage) {
  if (from == to) return FloatView(native);
  auto y = resample(FloatView(native), from, to);
  if (!y) return fail(std::move(y.error()));
  storage = std::move(*y);
  return FloatView(storage);
}

}  // namespace

Result<TrackAnalysis> analyze_file(const std::string& path, std::uint32_t sr,
                                   const AnalysisConfig& config) {
  if (auto r = config.validate_features(); !r) return fail(std::move(r.error()));
  const bool want_tags = config.wants("tags");

  if (!config.needs_aggression()) {
    auto sig = load_with_tags(path, sr, true, want_tags, 0.0f, 0.0f);
    if (!sig) return fail(std::move(sig.error()));
    auto rec = analyze_signal(FloatView(sig->samples), sig->sample_rate, config);
    if (!rec) return rec;
    rec->tags = std::move(sig->tags);
    return rec;
  }

  // Aggression is defined at 22050 Hz: decode once at the native rate and
  // derive both signals from it.
  auto native = load_with_tags(path, 0, true, want_tags, 0.0f, 0.0f);
  if (!native) return fail(std::move(native.error()));
  const std::uint32_t n_rate = native->sample_rate;
  const std::uint32_t target = sr != 0 ? sr : n_rate;
  std::vector<float> at_target, at_aggression;
  Result<TrackAnalysis> rec;
  if (target == AGGRESSION_SAMPLE_RATE) {
    auto y = at_rate(native->samples, n_rate, AGGRESSION_SAMPLE_RATE, at_aggression);
    if (!y) return fail(std::move(y.error()));
    rec = analyze_signal(*y, AGGRESSION_SAMPLE_RATE, config);
  } else {
    auto analysis = at_rate(native->samples, n_rate, target, at_target);
    if (!analysis) return fail(std::move(analysis.error()));
    auto aggression = at_rate(native->samples, n_rate, AGGRESSION_SAMPLE_RATE, at_aggression);
    if (!aggression) return fail(std::move(aggression.error()));
    rec = analyze_signal_with_precomputed_aggression(*analysis, target, *aggression, config);
  }
  if (!rec) return rec;
  rec->tags = std::move(native->tags);
  return rec;
}

}  // namespace tavren
