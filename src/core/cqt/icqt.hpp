// Inverse constant-Q transform and Griffin-Lim phase reconstruction from
// constant-Q magnitudes.
//
// icqt(cq, sr, hop_length, fmin, bins_per_octave, filter_scale): cq is
//   n_bins x T complex64 in the layout vqt returns (gamma 0). One filter bank
//   at the full rate (core/cqt/cq_filterbank.hpp) with
//   n_fft = max(smallest power of two >= the longest filter, 2 * hop) maps
//   each column back to a spectrum, D[b] = c * sum_k conj(F_k[b]) cq[k],
//   which the centred Hann istft turns into hop_length * (T - 1) samples.
//   c = (3/8) n_fft / G, G the median over the covered FFT bins of
//   sum_k |F_k[b]|^2, inverts vqt's per-octave scaling: a signal whose
//   content lies inside the transform's range comes back with its level and
//   phase. Bins whose filters are shorter than about two hops are sampled
//   too sparsely in time to come back cleanly (the inverse then adds
//   modulation products at multiples of sr / hop_length).
//   T = 0 or 1 gives an empty signal.
//   Errors, in this order: ShapeMismatch for a cq without rows; the
//   parameter rules of check_cq_parameters (gamma 0); InvalidParameter
//   `hop_length` "must be > 0" or "too large"; `cq` when its top row lies
//   above the Nyquist frequency or the filter bank would hold more than
//   2^25 values; `fmin` / `bins_per_octave` / `filter_scale` for a filter
//   lasting longer than 10 s or holding more than 2^24 samples; istft's
//   errors.
//
// griffinlim_cqt(cq_mag, sr, hop_length, fmin, bins_per_octave, n_iter):
//   starts from cq_mag with phases of the 64-bit xorshift stream seeded
//   with 42 (row by row, frame by frame), then n_iter times: icqt, vqt
//   (filter_scale 1, gamma 0), keep the new phases under the given
//   magnitudes (unit phase where the new value is 0). Returns icqt of the
//   final estimate. Deterministic. Fewer than two frames give an empty
//   signal (there is nothing to iterate on). Errors: those of icqt and vqt,
//   and InvalidParameter `n_iter` past the size limit.
// Thread-safety: reentrant; uses the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"

namespace tavren {

Result<Buffer<float>> icqt(ComplexView2D cq, std::uint32_t sr, std::size_t hop_length,
                           std::optional<float> fmin, std::size_t bins_per_octave,
                           float filter_scale);

Result<Buffer<float>> griffinlim_cqt(FloatView2D cq_mag, std::uint32_t sr, std::size_t hop_length,
                                     std::optional<float> fmin, std::size_t bins_per_octave,
                                     std::size_t n_iter);

}  // namespace tavren
