// Peak picking with parabolic refinement.
#include "tonal/peaks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavren {
namespace {

// The peak at bin k (0 < k < n - 1), refined by the parabola through the
// amplitudes of bins k - 1, k and k + 1.
SpectralPeak refine(const float* m, const float* f, std::size_t n, std::size_t k) {
  const float left = m[k - 1], right = m[k + 1];
  const float curvature = left + right - 2.0f * m[k];
  SpectralPeak peak{f[k], m[k]};
  if (std::fabs(curvature) > 1e-10f) {
    const float delta = 0.5f * (left - right) / curvature;  // vertex offset in bins
    const float u = static_cast<float>(k) + delta;
    // The frequency is read between the two bins around the vertex, when
    // both exist; the float bound also keeps the integer conversion defined.
    if (u >= 0.0f && u < static_cast<float>(n - 1)) {
      const auto base = static_cast<std::size_t>(std::floor(u));
      if (base < n - 1) {
        const float phi = u - static_cast<float>(base);
        peak.frequency = f[base] * (1.0f - phi) + f[base + 1] * phi;
      }
    }
    peak.magnitude = m[k] - 0.25f * (left - right) * delta;
  }
  return peak;
}

// Sorts `peaks` (in ascending bin order) largest first, equal amplitudes
// keeping their order, and keeps the first `max_peaks`; NaN amplitudes count
// as the smallest. Each peak becomes one 64-bit key, its amplitude in the
// high half (as an integer whose order is that of the amplitudes, larger
// first, -0 level with +0, NaN last) and its position in the low half, so
// plain integer selection and sorting give exactly that order: a noisy frame
// has hundreds of peaks and keeps 50.
void keep_loudest(std::vector<SpectralPeak>& peaks, std::size_t max_peaks) {
  if (max_peaks == 0) {
    peaks.clear();
    return;
  }
  thread_local std::vector<std::uint64_t> keys;
  thread_local std::vector<SpectralPeak> found;
  keys.resize(peaks.size());
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const float m = peaks[i].magnitude;
    std::uint32_t high = 0xffffffffu;  // NaN: after every amplitude
    if (!std::isnan(m)) {
      // The bits of m + 0 (which turns -0 into +0) made to ascend with the
      // amplitude, then flipped so that larger amplitudes come first. No
      // amplitude gives all ones: that pattern is a NaN.
      const auto bits = std::bit_cast<std::uint32_t>(m + 0.0f);
      high = (bits & 0x80000000u) ? bits : ~(bits | 0x80000000u);
    }
    keys[i] = (static_cast<std::uint64_t>(high) << 32) | i;
  }
  if (keys.size() > max_peaks) {
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(max_peaks - 1),
                     keys.end());
    keys.resize(max_peaks);
  }
  std::sort(keys.begin(), keys.end());
  found.assign(peaks.begin(), peaks.end());
  peaks.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) peaks[i] = found[keys[i] & 0xffffffffu];
}

}  // namespace

void find_spectral_peaks(const float* amplitude, const float* freqs, std::size_t n,
                         const PeakOptions& options, std::vector<SpectralPeak>& peaks) {
  peaks.clear();
  if (n < 3) return;
  const float* m = amplitude;
  const float* f = freqs;
  // Candidate bins are listed a chunk at a time without branching (a noisy
  // spectrum has a local maximum every few bins, which a branch per bin
  // would mispredict), then refined.
  constexpr std::size_t kChunk = 256;
  std::size_t candidates[kChunk];
  const std::size_t last = std::min(n - 1, options.end_bin);
  for (std::size_t begin = std::max<std::size_t>(1, options.first_bin); begin < last;
       begin += kChunk) {
    const std::size_t end = std::min(last, begin + kChunk);
    std::size_t count = 0;
    std::size_t k = begin;
#if defined(__SSE2__)
    // Four bins at a time: the same comparisons as below, as lane masks.
    const __m128 threshold = _mm_set1_ps(options.threshold);
    const __m128 low = _mm_set1_ps(options.min_freq), high = _mm_set1_ps(options.max_freq);
    for (; k + 4 <= end; k += 4) {
      const __m128 here = _mm_loadu_ps(m + k);
      const __m128 fk = _mm_loadu_ps(f + k);
      const __m128 is_peak =
          _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(_mm_loadu_ps(m + k - 1), here),
                                _mm_cmpgt_ps(here, _mm_loadu_ps(m + k + 1))),
                     _mm_and_ps(_mm_cmpge_ps(here, threshold),
                                _mm_and_ps(_mm_cmpge_ps(fk, low), _mm_cmple_ps(fk, high))));
      const int mask = _mm_movemask_ps(is_peak);
      for (std::size_t lane = 0; lane < 4; ++lane) {
        candidates[count] = k + lane;
        count += static_cast<std::size_t>((mask >> lane) & 1);
      }
    }
#endif
    for (; k < end; ++k) {
      // Strict on both sides: a plateau of equal bins is not a peak. NaN
      // fails every comparison, so NaN bins and their neighbours never are.
      const bool is_peak = (m[k - 1] < m[k]) & (m[k] > m[k + 1]) & (m[k] >= options.threshold) &
                           (f[k] >= options.min_freq) & (f[k] <= options.max_freq);
      candidates[count] = k;
      count += is_peak ? 1 : 0;
    }
    for (std::size_t i = 0; i < count; ++i) peaks.push_back(refine(m, f, n, candidates[i]));
  }
  keep_loudest(peaks, options.max_peaks);
}

Result<std::vector<SpectralPeak>> detect_spectral_peaks(std::span<const float> power,
                                                        std::span<const float> freqs,
                                                        std::size_t max_peaks, float peak_threshold,
                                                        float min_freq, float max_freq) {
  if (freqs.size() < power.size())
    return fail(TavrenError::shape_mismatch("freqs of length >= " + std::to_string(power.size()),
                                            std::to_string(freqs.size())));
  std::vector<float> amplitude(power.size());
  for (std::size_t k = 0; k < power.size(); ++k) amplitude[k] = std::sqrt(power[k]);
  std::vector<SpectralPeak> peaks;
  find_spectral_peaks(amplitude.data(), freqs.data(), power.size(),
                      PeakOptions{max_peaks, peak_threshold, min_freq, max_freq}, peaks);
  return peaks;
}

}  // namespace tavren
