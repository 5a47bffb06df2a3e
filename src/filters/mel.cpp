#include "filters/mel.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "core/convert/convert.hpp"
#include "core/limits.hpp"

namespace tavren {

namespace filters_detail {

Result<void> check_filterbank(float sr, std::size_t n_fft, std::size_t rows,
                              const char* rows_param) {
  if (auto ok = first_failure({check_positive("sr", sr), check_positive_size("n_fft", n_fft)}); !ok)
    return ok;
  return check_elements(rows_param, rows, std::uint64_t{n_fft} / 2 + 1);
}

}  // namespace filters_detail

Result<FloatMatrix> mel_filterbank(float sr, std::size_t n_fft, std::size_t n_mels, float fmin,
                                   float fmax, bool htk, std::string_view norm) {
  if (auto ok = first_failure({filters_detail::check_filterbank(sr, n_fft, n_mels, "n_mels"),
                               check_finite("fmin", fmin), check_finite("fmax", fmax)});
      !ok)
    return fail(std::move(ok.error()));
  auto freqs = fft_frequencies(sr, n_fft);
  if (!freqs) return fail(std::move(freqs.error()));
  if (n_mels == 0) return FloatMatrix(0, freqs->size());

  if (fmax <= 0.0f) fmax = sr / 2.0f;
  // n_mels + 2 corner frequencies: filter i rises from corner i, peaks at
  // corner i + 1 and falls to zero at corner i + 2.
  auto corners = mel_frequencies(n_mels + 2, fmin, fmax, htk);
  if (!corners) return fail(std::move(corners.error()));
  const std::vector<float>& h = *corners;
  FloatMatrix out(n_mels, freqs->size());
  const bool slaney = norm == "slaney";

  for (std::size_t i = 0; i < n_mels; ++i) {
    const float lo = h[i], pk = h[i + 1], hi = h[i + 2];
    float* row = out.row(i);
    for (std::size_t k = 0; k < freqs->size(); ++k) {
      const float f = (*freqs)[k];
      // The rising edge owns its peak; an empty edge (coincident corners)
      // contributes nothing rather than dividing by zero.
      if (pk > lo && lo <= f && f <= pk) {
        row[k] = (f - lo) / (pk - lo);
      } else if (pk < hi && pk < f && f <= hi) {
        row[k] = (hi - f) / (hi - pk);
      }
    }
    const float width = hi - lo;
    if (slaney && width > 0.0f) {
      const float scale = 2.0f / width;
      for (std::size_t k = 0; k < out.cols; ++k) row[k] *= scale;
    }
  }
  return out;
}

SparseFilterbank SparseFilterbank::from_dense(const FloatMatrix& dense) {
  SparseFilterbank fb;
  fb.rows = dense.rows;
  fb.cols = dense.cols;
  fb.first_bin.assign(dense.rows, 0);
  fb.weights.resize(dense.rows);
  for (std::size_t r = 0; r < dense.rows; ++r) {
    const float* row = dense.row(r);
    std::size_t first = 0;
    while (first < dense.cols && row[first] == 0.0f) ++first;
    if (first == dense.cols) continue;  // all zero: no weights
    std::size_t end = dense.cols;
    while (row[end - 1] == 0.0f) --end;
    fb.first_bin[r] = first;
    fb.weights[r].assign(row + first, row + end);
  }
  return fb;
}

namespace {

// Four float lanes (GCC/Clang vector extension: SSE on x86-64, NEON on ARM).
typedef float Lanes __attribute__((vector_size(16)));

inline Lanes load_lanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void SparseFilterbank::apply(const float* power_column, float* out) const {
  std::size_t r = 0;
  while (r < rows) {
    const float* p = power_column + first_bin[r];
    const std::size_t n = weights[r].size();
    // Rows over the same span (a chroma bank's rows cover every bin) go four
    // at a time: eight running sums in flight instead of two, each row's
    // lanes summed in the same order as alone.
    if (r + 4 <= rows && n >= 8) {
      bool same = true;
      for (std::size_t j = 1; j < 4; ++j)
        same = same && first_bin[r + j] == first_bin[r] && weights[r + j].size() == n;
      if (same) {
        const float* w[4] = {weights[r].data(), weights[r + 1].data(), weights[r + 2].data(),
                             weights[r + 3].data()};
        Lanes lo[4], hi[4];
        for (std::size_t j = 0; j < 4; ++j) lo[j] = hi[j] = Lanes{0.0f, 0.0f, 0.0f, 0.0f};
        std::size_t k = 0;
        for (; k + 8 <= n; k += 8) {
          const Lanes p_lo = load_lanes(p + k), p_hi = load_lanes(p + k + 4);
          for (std::size_t j = 0; j < 4; ++j) {
            lo[j] += load_lanes(w[j] + k) * p_lo;
            hi[j] += load_lanes(w[j] + k + 4) * p_hi;
          }
        }
        for (std::size_t j = 0; j < 4; ++j) {
          const Lanes pair = lo[j] + hi[j];
          float sum = (pair[0] + pair[1]) + (pair[2] + pair[3]);
          for (std::size_t i = k; i < n; ++i) sum += w[j][i] * p[i];
          out[r + j] = sum;
        }
        r += 4;
        continue;
      }
    }
    const float* w = weights[r].data();
    // Eight running sums: lane j of `lo` takes bins k + j, lane j of `hi`
    // bins k + 4 + j, for k = 0, 8, 16, ...; they are combined pairwise and
    // the bins left over are added last in order.
    Lanes lo = {0.0f, 0.0f, 0.0f, 0.0f}, hi = lo;
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      lo += load_lanes(w + k) * load_lanes(p + k);
      hi += load_lanes(w + k + 4) * load_lanes(p + k + 4);
    }
    const Lanes pair = lo + hi;
    float sum = (pair[0] + pair[1]) + (pair[2] + pair[3]);
    for (; k < n; ++k) sum += w[k] * p[k];
    out[r] = sum;
    ++r;
  }
}

}  // namespace tavren
