#include "aggression/evidence.hpp"

namespace tavren {
namespace {

// Every field is one float of the list below; a new field must join it.
static_assert(sizeof(AggressionEvidence) == kEvidenceCount * sizeof(float));

// Visits every field in contract order; both conversions walk this one list,
// so they cannot disagree about the order.
template <class Evidence, class Fn>
void for_each_value(Evidence& e, Fn&& fn) {
  fn(e.crest_db_median);
  fn(e.crest_db_p90);
  fn(e.dissonance_median);
  fn(e.dissonance_p90);
  fn(e.timbre_c0_mean);
  fn(e.timbre_c2_mean);
  for (auto& c : e.contrast_mean) fn(c);
  fn(e.centroid_mean);
  fn(e.bandwidth_mean);
  fn(e.bpm);
  fn(e.onset_density);
  fn(e.danceability);
  fn(e.grid_regularity);
  fn(e.rms_range_db);
  fn(e.energy);
  fn(e.hf_ratio_median);
  fn(e.hf_ratio_p90);
  fn(e.hf_flatness_median);
  fn(e.hf_flux_p90);
  fn(e.strong_onset_rate);
  fn(e.strong_onset_interval_cv);
  fn(e.onset_median);
  fn(e.onset_p90);
  fn(e.rms_spread_ratio);
  fn(e.peak_concentration_median);
  fn(e.window_force_top2);
  fn(e.window_harsh_top2);
  fn(e.window_hot_fraction);
  fn(e.window_product_top2);
  fn(e.confidence);
}

}  // namespace

std::array<float, kEvidenceCount> evidence_values(const AggressionEvidence& e) {
  std::array<float, kEvidenceCount> out{};
  std::size_t i = 0;
  for_each_value(e, [&](const float v) { out[i++] = v; });
  return out;
}

AggressionEvidence evidence_from_values(std::span<const float, kEvidenceCount> values) {
  AggressionEvidence e;
  std::size_t i = 0;
  for_each_value(e, [&](float& v) { v = values[i++]; });
  return e;
}

}  // namespace tavren
