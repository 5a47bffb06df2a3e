#include "core/pitch/tuning.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/pitch/piptrack.hpp"

namespace tavren {
namespace {

constexpr std::size_t kDefaultFft = 2048;
// Share of a frame's strongest peak a peak needs to count for the tuning.
constexpr float kPeakShare = 0.1f;

Result<void> check_bins_per_octave(std::optional<std::uint64_t> bins_per_octave) {
  if (bins_per_octave && *bins_per_octave == 0)
    return fail(TavrenError::invalid_parameter("bins_per_octave", "must be > 0"));
  return {};
}

// Median-like pick of the residuals of positive, finite pitches.
float tuning_of(std::span<const float> pitches, float bins) {
  std::vector<float> residuals;
  residuals.reserve(pitches.size());
  for (float p : pitches) {
    if (!(p > 0.0f) || !std::isfinite(p)) continue;
    const float m = (bins * (12.0f * std::log2(p / 440.0f) + 69.0f)) / 12.0f;
    residuals.push_back(((m - std::round(m)) * 12.0f) / bins);
  }
  if (residuals.empty()) return 0.0f;
  const std::size_t mid = residuals.size() / 2;
  std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(mid),
                   residuals.end());
  return residuals[mid];
}

}  // namespace

Result<float> pitch_tuning(std::span<const float> pitches,
                           std::optional<std::uint64_t> bins_per_octave) {
  if (auto ok = check_bins_per_octave(bins_per_octave); !ok) return fail(std::move(ok.error()));
  return tuning_of(pitches, static_cast<float>(bins_per_octave.value_or(12)));
}

Result<float> estimate_tuning(std::optional<FloatView> y, std::uint32_t sr,
                              std::optional<std::size_t> n_fft,
                              std::optional<std::uint64_t> bins_per_octave) {
  if (auto ok = check_bins_per_octave(bins_per_octave); !ok) return fail(std::move(ok.error()));
  if (!y) return 0.0f;
  auto tracked = piptrack(*y, sr, n_fft.value_or(kDefaultFft), std::nullopt);
  if (!tracked) return fail(std::move(tracked.error()));
  // Only peaks of at least a tenth of their frame's strongest peak count:
  // piptrack marks every local maximum, and the many tiny ones of the noise
  // floor, whose residuals spread evenly over the semitone, would otherwise
  // pull the result towards 0 whatever the tuning.
  std::vector<float> found;
  const std::size_t bins = tracked->n_bins;
  for (std::size_t t = 0; t < tracked->n_frames; ++t) {
    const float* pitch = tracked->pitches.data() + t * bins;
    const float* magnitude = tracked->magnitudes.data() + t * bins;
    float strongest = 0.0f;
    for (std::size_t k = 0; k < bins; ++k)
      if (pitch[k] > 0.0f) strongest = std::max(strongest, magnitude[k]);
    const float floor = kPeakShare * strongest;
    for (std::size_t k = 0; k < bins; ++k)
      if (pitch[k] > 0.0f && magnitude[k] >= floor) found.push_back(pitch[k]);
  }
  return tuning_of(found, static_cast<float>(bins_per_octave.value_or(12)));
}

}  // namespace tavren
