// Spectral peaks of one spectrum frame.
//
// A peak is a bin whose amplitude is strictly greater than both neighbours
// (a flat top is no peak), at least a threshold, and whose bin frequency lies
// in a band. Its frequency and amplitude are refined by a parabola through
// the three amplitudes around it. Peaks come out largest first; equal
// amplitudes keep ascending frequency order; NaN amplitudes sort last.
//
// The track analysis (its per-frame pitch classes and dissonance) and the
// Python hpcp/dissonance functions share find_spectral_peaks, so both read
// the same peaks from the same spectrum.
// Thread-safety: pure functions; callers own the output vectors.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "tonal/spectral_peak.hpp"

namespace tavren {

struct PeakOptions {
  std::size_t max_peaks = 50;  // keep at most this many, largest first
  float threshold = 0.0f;      // least amplitude of a peak bin
  float min_freq = 40.0f;      // band of bin frequencies, Hz, both ends included
  float max_freq = 5000.0f;
  // Bins outside [first_bin, end_bin) are not looked at: a caller whose
  // frequencies ascend passes the bins of the band, and the scan skips the
  // rest of the spectrum. The band test still applies inside the range.
  std::size_t first_bin = 0;
  std::size_t end_bin = static_cast<std::size_t>(-1);
};

// Peaks of the amplitude spectrum `amplitude[0..n)` (square roots of power)
// whose bins sit at `freqs[0..n)` Hz, written to `peaks` (cleared first; its
// capacity is reused, so a frame loop does not allocate once it has grown).
// Fewer than 3 bins give no peaks.
void find_spectral_peaks(const float* amplitude, const float* freqs, std::size_t n,
                         const PeakOptions& options, std::vector<SpectralPeak>& peaks);

// Peaks of one power column: amplitudes are sqrt(power). `freqs` must hold at
// least as many values as `power` (ShapeMismatch otherwise); extra values are
// ignored.
Result<std::vector<SpectralPeak>> detect_spectral_peaks(std::span<const float> power,
                                                        std::span<const float> freqs,
                                                        std::size_t max_peaks, float peak_threshold,
                                                        float min_freq, float max_freq);

}  // namespace tavren
