#include "filters/chroma.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/limits.hpp"

namespace tavren {
namespace {

// Octave-weighting Gaussian: centre and spread in octaves above the reference.
constexpr float kOctaveCentre = 5.0f;
constexpr float kOctaveWidth = 2.0f;

}  // namespace

Result<FloatMatrix> chroma_filterbank(float sr, std::size_t n_fft, std::size_t n_chroma,
                                      float tuning) {
  if (auto ok = first_failure({filters_detail::check_filterbank(sr, n_fft, n_chroma, "n_chroma"),
                               check_finite("tuning", tuning)});
      !ok)
    return fail(std::move(ok.error()));
  const std::size_t n_bins = n_fft / 2 + 1;
  FloatMatrix out(n_chroma, n_bins);
  if (n_chroma == 0) return out;

  const float steps = static_cast<float>(n_chroma);
  const float ref = 440.0f * std::exp2(tuning / steps) / 16.0f;
  const float size = static_cast<float>(n_fft);
  auto freq = [&](std::size_t k) { return sr * static_cast<float>(k) / size; };

  // Position of every bin in chroma steps above the reference, plus one bin
  // past Nyquist so that the last bin has a width too.
  std::vector<float> q(n_bins + 1, 0.0f);
  for (std::size_t k = 1; k <= n_bins; ++k) {
    const float f = freq(k);
    if (f > 0.0f) q[k] = steps * std::log2(f / ref);
  }

  // Rows start at C: A sits 3 semitones (a quarter octave) below it.
  const float row_offset = 3.0f * static_cast<float>(n_chroma / 12);
  const float half = std::round(steps / 2.0f);
  for (std::size_t k = 1; k < n_bins; ++k) {
    const float width = std::max(q[k + 1] - q[k], 1.0f);
    for (std::size_t j = 0; j < n_chroma; ++j) {
      const float d = q[k] - (static_cast<float>(j) + row_offset);
      // Circular distance in steps, wrapped into [-half, steps - half).
      float wrapped = std::fmod(d + half + 10.0f * steps, steps);
      if (wrapped < 0.0f) wrapped += steps;
      wrapped -= half;
      const float z = 2.0f * wrapped / width;
      out(j, k) = std::exp(-0.5f * z * z);
    }
  }

  for (std::size_t k = 1; k < n_bins; ++k) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < n_chroma; ++j) sum += out(j, k);
    if (sum > 0.0f) {
      for (std::size_t j = 0; j < n_chroma; ++j) out(j, k) /= sum;
    }
    const float f = freq(k);
    if (f > 0.0f) {
      const float z = (std::log2(f / ref) - kOctaveCentre) / kOctaveWidth;
      const float weight = std::exp(-0.5f * z * z);
      for (std::size_t j = 0; j < n_chroma; ++j) out(j, k) *= weight;
    }
  }
  return out;
}

}  // namespace tavren
