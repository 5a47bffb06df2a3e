// The aggression evidence: 34 single-precision values summarising one
// track's dedicated 22050 Hz short-time analysis, in a fixed order that is
// part of the rank scorer's contract (score.hpp reads them by position).
//
// Units: crest values in dB, centroid and bandwidth in Hz, bpm in beats per
// minute, onset and strong-onset rates per second, rms_range_db in dB; the
// other values are ratios or scores, most of them in [0, 1]. Nothing here
// validates the values: the scorer refuses non-finite ones.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace tavren {

inline constexpr std::size_t kEvidenceCount = 34;

struct AggressionEvidence {
  float crest_db_median = 0.0f;            // 0
  float crest_db_p90 = 0.0f;               // 1
  float dissonance_median = 0.0f;          // 2
  float dissonance_p90 = 0.0f;             // 3
  float timbre_c0_mean = 0.0f;             // 4
  float timbre_c2_mean = 0.0f;             // 5
  std::array<float, 5> contrast_mean{};    // 6-10
  float centroid_mean = 0.0f;              // 11
  float bandwidth_mean = 0.0f;             // 12
  float bpm = 0.0f;                        // 13
  float onset_density = 0.0f;              // 14
  float danceability = 0.0f;               // 15
  float grid_regularity = 0.0f;            // 16
  float rms_range_db = 0.0f;               // 17
  float energy = 0.0f;                     // 18
  float hf_ratio_median = 0.0f;            // 19
  float hf_ratio_p90 = 0.0f;               // 20
  float hf_flatness_median = 0.0f;         // 21
  float hf_flux_p90 = 0.0f;                // 22
  float strong_onset_rate = 0.0f;          // 23
  float strong_onset_interval_cv = 0.0f;   // 24
  float onset_median = 0.0f;               // 25
  float onset_p90 = 0.0f;                  // 26
  float rms_spread_ratio = 0.0f;           // 27
  float peak_concentration_median = 0.0f;  // 28
  float window_force_top2 = 0.0f;          // 29
  float window_harsh_top2 = 0.0f;          // 30
  float window_hot_fraction = 0.0f;        // 31
  float window_product_top2 = 0.0f;        // 32
  float confidence = 0.0f;                 // 33

  bool operator==(const AggressionEvidence&) const = default;
};

// The 34 values in their contract order (index 0 = crest_db_median).
std::array<float, kEvidenceCount> evidence_values(const AggressionEvidence& e);

// The evidence whose values in contract order are `values`.
AggressionEvidence evidence_from_values(std::span<const float, kEvidenceCount> values);

}  // namespace tavren
