// Mel filterbanks, and the sparse-row form every filterbank is applied in
// frame by frame.
//
// mel_filterbank: n_mels x (n_fft/2 + 1) triangular filters over the real-FFT
//   bins f_k = sr*k/n_fft. Their corners are n_mels + 2 points equally spaced
//   on the mel scale (Slaney, or HTK when `htk`) from fmin to fmax, where
//   fmax <= 0 means sr/2. With norm exactly "slaney", each filter is scaled
//   by 2/(its width in Hz) so that all filters hold the same area; any other
//   norm string leaves the peaks at 1. n_mels = 0 gives an empty matrix.
//   Arithmetic is single precision throughout.
// Errors (InvalidParameter, in this order, see core/limits.hpp): `sr` not
//   finite and > 0; `n_fft` zero or past the size limit; `n_mels` when the
//   matrix would hold more than kMaxElements weights; `fmin`, `fmax` not
//   finite.
//
// SparseFilterbank keeps, per row, the first non-zero column and the weights
//   from there to the last non-zero column, so applying it to one power
//   column costs the filters' support rather than rows x cols.
// Thread-safety: pure functions; a built SparseFilterbank is read-only and
//   may be applied from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"

namespace tavren {

Result<FloatMatrix> mel_filterbank(float sr, std::size_t n_fft, std::size_t n_mels, float fmin,
                                   float fmax, bool htk, std::string_view norm);

struct SparseFilterbank {
  std::size_t rows = 0;
  std::size_t cols = 0;
  // Row r covers columns first_bin[r] .. first_bin[r] + weights[r].size() - 1;
  // an all-zero row has no weights.
  std::vector<std::size_t> first_bin;
  std::vector<std::vector<float>> weights;

  // The rows of `dense` trimmed to their non-zero spans.
  static SparseFilterbank from_dense(const FloatMatrix& dense);

  // out[r] = sum over row r's span of weight * power_column[bin], summed in
  // eight interleaved running sums (the same order whatever the machine).
  // power_column holds `cols` values, out `rows`.
  void apply(const float* power_column, float* out) const;
};

namespace filters_detail {

// The checks every filterbank shares: `sr` finite and > 0, `n_fft` in
// 1 .. kMaxElements, and a rows x (n_fft/2 + 1) matrix within kMaxElements
// values; `rows_param` names the row count.
Result<void> check_filterbank(float sr, std::size_t n_fft, std::size_t rows,
                              const char* rows_param);

}  // namespace filters_detail

}  // namespace tavren
