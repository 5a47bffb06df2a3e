// Frequency-domain constant-Q / variable-Q filters and the parameter rules
// shared by the forward and inverse transforms.
//
// build_cq_filterbank(freqs, n_fft, sr, filter_scale, gamma, alpha): one row
//   per centre frequency f (in the order given) by n_fft/2 + 1 columns (FFT
//   bins 0..n_fft/2), complex64. Row r is the positive-frequency half of the
//   unnormalised DFT of a complex exponential at f under a symmetric Hann
//   window of R = ceil(L) samples, divided by the unrounded length
//   L = Q*sr / (f + gamma/alpha) (gamma > 0) or Q*sr / f (gamma <= 0),
//   Q = filter_scale / alpha. The filter sits at offset (n_fft - R) div 2 of
//   the n_fft-sample buffer; its phase is measured from the buffer's centre
//   (sample n_fft/2), so that applying it to a centred frame gives a phase
//   that depends only on the frame's time, not on the filter's length or
//   the sample rate the octave runs at. A row whose R is 0 stays zero.
//   Errors: InvalidParameter `n_fft` "must be > 0" for 0, or a filter longer
//   than n_fft (R > n_fft); Fft "filter rfft re" / "filter rfft im" when a
//   transform fails.
//
// Parameter rules (check_cq_parameters), in this order, all InvalidParameter:
//   `bins_per_octave` "must be > 0"; `sr` "must be > 0"; `fmin` and
//   `filter_scale` "must be finite and > 0, got {v}"; `gamma` "must be
//   finite, got {v}".
// The filter-length caps: no filter may last longer than
//   kMaxCqFilterSeconds (check_filter_duration) nor hold more than
//   kMaxCqFilterLength samples (check_filter_length), so a tiny fmin or a
//   huge bins_per_octave is refused by name before anything is allocated.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/fft/fft.hpp"
#include "core/matrix.hpp"

namespace tavren {

// fmin when the caller gives none: C1.
inline constexpr float kDefaultCqFmin = 32.7032f;
// Longest filter any constant-Q transform builds, in samples (2^24).
inline constexpr std::uint64_t kMaxCqFilterLength = std::uint64_t{1} << 24;
// Longest filter any constant-Q transform builds, in time: 10 s. Musical
// analyses stay well below it (C1 at 12 bins per octave lasts 0.5 s, A0 at
// 120 bins per octave 6.3 s), while a sub-hertz fmin would make each frame's
// transform span tens of seconds of signal and a call take as long.
inline constexpr float kMaxCqFilterSeconds = 10.0f;
// Largest filter bank one octave may hold, in complex values (2^25, 256 MB).
inline constexpr std::uint64_t kMaxCqFilterBankValues = std::uint64_t{1} << 25;

// Constants derived from the transform's parameters, single precision.
struct CqShape {
  float fmin = kDefaultCqFmin;
  float alpha = 0.0f;  // exp2(1/bins_per_octave) - 1
  float q = 0.0f;      // filter_scale / alpha
  float gamma = 0.0f;  // as given (<= 0 means constant-Q)
  std::size_t bins_per_octave = 0;

  // Centre frequency of bin k: exp2(k / bins_per_octave) * fmin.
  float frequency(std::size_t k) const;
  // Filter length L(f) at sample rate sr (unrounded).
  float length(float f, float sr) const;
};

// The rules every constant-Q function applies to its shared parameters;
// returns the derived constants.
Result<CqShape> check_cq_parameters(std::uint32_t sr, std::optional<float> fmin,
                                    std::size_t bins_per_octave, float filter_scale, float gamma);

// InvalidParameter when a filter of (unrounded) length `length` is not
// finite or holds more than kMaxCqFilterLength samples: "the longest filter
// would hold {L} samples, more than the limit of 16777216" (or "... is not
// finite ..."), naming `param`.
Result<void> check_filter_length(const char* param, float length);

// InvalidParameter when the longest filter, the one at fmin, would last
// longer than kMaxCqFilterSeconds (or not have a finite length): "the lowest
// filter would last {t} s, more than the limit of 10 s, got {v}". It names
// `fmin` (v in Hz) when the Q factor is an ordinary one, that is, a filter
// at the default fmin fits; otherwise the Q factor is at fault:
// `filter_scale` when 1 / alpha alone fits at the default fmin, else
// `bins_per_octave`, each with its value.
Result<void> check_filter_duration(const CqShape& shape, float filter_scale);

// The parameter to blame for a filter past the cap: when even a filter at
// the Nyquist frequency (2 Q samples) would be too long, the Q factor is at
// fault (`bins_per_octave`, or `filter_scale` when 2 / alpha alone fits);
// otherwise the range reaches too low (`fmin`).
const char* long_filter_param(const CqShape& shape);

Result<ComplexMatrix> build_cq_filterbank(std::span<const float> freqs, std::size_t n_fft, float sr,
                                          float filter_scale, float gamma, float alpha);

// Smallest power of two >= n (1 for n <= 1).
std::size_t next_power_of_two(std::size_t n);

}  // namespace tavren
