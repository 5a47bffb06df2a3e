#include "feature/spectral/spectral.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/convert/convert.hpp"
#include "core/fft/fft.hpp"
#include "core/fft/window.hpp"
#include "core/limits.hpp"
#include "core/parallel.hpp"
#include "core/spectrum/stft.hpp"
#include "core/spectrum/transforms.hpp"
#include "filters/chroma.hpp"

namespace tavren {
namespace {

// Decibel scaling of the MFCC front end.
constexpr float kDbRef = 1.0f;
constexpr float kDbAmin = 1e-10f;
constexpr float kDbTopDb = 80.0f;

// Every transform here uses the periodic Hann window.
WindowSpec hann_window() { return WindowSpec::named("hann"); }

// The transform of a signal: n_fft within the FFT's limit, a hop in
// 1 .. kMaxElements.
Result<void> check_signal_transform(std::size_t n_fft, std::size_t hop_length) {
  return first_failure(
      {check_fft_length("n_fft", n_fft), check_positive_size("hop_length", hop_length)});
}

// A spectrogram of an n_fft transform has n_fft/2 + 1 bins.
Result<void> check_spectrum_rows(const FloatView2D& S, std::size_t n_fft) {
  const std::size_t want = n_fft / 2 + 1;
  if (S.rows != want) {
    return fail(TavrenError::shape_mismatch("S with " + std::to_string(want) + " rows",
                                            "S with " + std::to_string(S.rows) + " rows"));
  }
  return {};
}

// a * b. A row-major contiguous b is read in place; any other layout
// (transposed, sliced, reversed) is first copied.
FloatMatrix multiply(const FloatMatrix& a, const FloatView2D& b) {
  // The product assignment overwrites every element.
  FloatMatrix out = FloatMatrix::uninitialized(a.rows, b.cols);
  const auto width = static_cast<std::ptrdiff_t>(b.cols);
  const bool row_major = b.col_stride == 1 && (b.rows <= 1 || b.row_stride == width);
  if (row_major && b.data != nullptr) {
    Eigen::Map<const FloatMatrix::EigenType> bm(b.data, Eigen::Index(b.rows), Eigen::Index(b.cols));
    out.eigen().noalias() = a.eigen() * bm;
    return out;
  }
  FloatMatrix copy = FloatMatrix::uninitialized(b.rows, b.cols);
  for (std::size_t r = 0; r < b.rows; ++r)
    for (std::size_t c = 0; c < b.cols; ++c) copy(r, c) = b(r, c);
  out.eigen().noalias() = a.eigen() * copy.eigen();
  return out;
}

// A contiguous pointer to the samples of y, copying into `storage` only when
// y is strided.
const float* contiguous_samples(const FloatView& y, std::vector<float>& storage) {
  if (y.contiguous()) return y.data;
  storage = y.to_vector();
  return storage.data();
}

// The orthonormal DCT-II basis: k x m, row j = sqrt((j ? 2 : 1)/m) *
// cos(pi*j*(2i + 1)/(2m)).
Eigen::MatrixXd dct_basis(std::size_t k, std::size_t m) {
  Eigen::MatrixXd basis(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(m));
  const double md = static_cast<double>(m);
  for (std::size_t j = 0; j < k; ++j) {
    const double scale = std::sqrt((j == 0 ? 1.0 : 2.0) / md);
    for (std::size_t i = 0; i < m; ++i) {
      basis(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) =
          scale * std::cos(std::numbers::pi * static_cast<double>(j) *
                           static_cast<double>(2 * i + 1) / (2.0 * md));
    }
  }
  return basis;
}

}  // namespace

Result<FloatMatrix> mel_power_frames(FloatView y, const SparseFilterbank& filterbank,
                                     std::size_t n_fft, std::size_t hop_length, float power) {
  if (auto ok = check_signal_transform(n_fft, hop_length); !ok) return fail(std::move(ok.error()));
  const std::size_t n_bins = n_fft / 2 + 1;
  if (filterbank.cols != n_bins) {
    return fail(TavrenError::shape_mismatch(
        "a filterbank with " + std::to_string(n_bins) + " columns",
        "a filterbank with " + std::to_string(filterbank.cols) + " columns"));
  }
  const std::size_t pad = n_fft / 2;
  const std::size_t n = y.size;
  const std::size_t padded = n + 2 * pad;
  if (padded < n_fft) return fail(TavrenError::insufficient_data(n_fft, padded));
  const std::size_t n_frames = 1 + (padded - n_fft) / hop_length;
  const std::size_t n_mels = filterbank.rows;
  if (auto ok = check_elements("n_mels", n_mels, n_frames); !ok) return fail(std::move(ok.error()));

  auto window = get_window(hann_window(), n_fft);
  if (!window) return fail(std::move(window.error()));
  const float* w = window->data();
  std::vector<float> storage;
  const float* x = contiguous_samples(y, storage);

  // Every frame writes its whole column.
  FloatMatrix out = FloatMatrix::uninitialized(n_mels, n_frames);
  FirstError first;
  for_frames(n_frames, [&](std::size_t t0, std::size_t t1) {
    std::vector<float> frame(n_fft);
    std::vector<cf32> spectrum(n_bins);
    std::vector<float> column(n_bins);
    // The chunk's mel values, frame-major, written out row by row at the end
    // so that each output row receives one contiguous run.
    std::vector<float> mels((t1 - t0) * n_mels);
    for (std::size_t t = t0; t < t1; ++t) {
      // Frame t covers padded samples [t*hop, t*hop + n_fft), i.e. signal
      // samples from t*hop - pad; the part outside the signal is zero.
      const std::size_t start = t * hop_length;
      const std::size_t lo = std::min(n_fft, start < pad ? pad - start : 0);
      const std::size_t hi = std::clamp(n + pad - start, lo, n_fft);
      std::fill(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(lo), 0.0f);
      if (hi > lo) {
        const float* src = x + (start + lo - pad);
        for (std::size_t i = lo; i < hi; ++i) frame[i] = src[i - lo] * w[i];
      }
      std::fill(frame.begin() + static_cast<std::ptrdiff_t>(hi), frame.end(), 0.0f);
      if (auto r = rfft(frame, spectrum); !r) {
        first.record(t, std::move(r.error()));
        return;
      }
      if (power == 2.0f) {
        // magnitude_power's squared path, inlined for the common case.
        for (std::size_t k = 0; k < n_bins; ++k) {
          const float re = spectrum[k].real(), im = spectrum[k].imag();
          column[k] = re * re + im * im;
        }
      } else {
        for (std::size_t k = 0; k < n_bins; ++k) column[k] = magnitude_power(spectrum[k], power);
      }
      filterbank.apply(column.data(), mels.data() + (t - t0) * n_mels);
    }
    for (std::size_t m = 0; m < n_mels; ++m) {
      float* dst = out.row(m) + t0;
      for (std::size_t t = t0; t < t1; ++t) dst[t - t0] = mels[(t - t0) * n_mels + m];
    }
  });
  if (auto e = first.take()) return fail(std::move(*e));
  return out;
}

Result<FloatMatrix> melspectrogram(std::optional<FloatView> y, std::optional<FloatView2D> S,
                                   float sr, std::size_t n_fft, std::size_t hop_length,
                                   std::size_t n_mels, float fmin, float fmax, float power) {
  if (!S && !y) {
    return fail(TavrenError::invalid_parameter("y/S", "either y or S must be provided"));
  }
  // Parameters in signature order; a given S makes the hop and the exponent
  // unused, and takes the place of the transform.
  if (auto ok =
          first_failure({check_positive("sr", sr),
                         S ? check_positive_size("n_fft", n_fft) : check_fft_length("n_fft", n_fft),
                         S ? Result<void>{} : check_positive_size("hop_length", hop_length),
                         filters_detail::check_filterbank(sr, n_fft, n_mels, "n_mels"),
                         check_finite("fmin", fmin), check_finite("fmax", fmax),
                         S ? Result<void>{} : check_positive("power", power)});
      !ok)
    return fail(std::move(ok.error()));
  if (S) {
    // The shape is checked before the filterbank is built for it.
    if (auto ok = first_failure(
            {check_spectrum_rows(*S, n_fft), check_elements("n_mels", n_mels, S->cols)});
        !ok)
      return fail(std::move(ok.error()));
  }
  auto fb = mel_filterbank(sr, n_fft, n_mels, fmin, fmax, false, "slaney");
  if (!fb) return fail(std::move(fb.error()));
  if (S) return multiply(*fb, *S);
  return mel_power_frames(*y, SparseFilterbank::from_dense(*fb), n_fft, hop_length, power);
}

Result<FloatMatrix> mfcc(std::optional<FloatView> y, std::optional<FloatView2D> S, float sr,
                         std::size_t n_mfcc, std::size_t n_fft, std::size_t hop_length,
                         std::size_t n_mels, float fmin, float fmax) {
  FloatMatrix db;
  if (S) {
    auto r = power_to_db(*S, true, kDbRef, kDbAmin, kDbTopDb);
    if (!r) return fail(std::move(r.error()));
    db = std::move(*r);
  } else {
    auto mel = melspectrogram(y, std::nullopt, sr, n_fft, hop_length, n_mels, fmin, fmax, 2.0f);
    if (!mel) return fail(std::move(mel.error()));
    db = std::move(*mel);
    power_to_db_in_place(db, true, kDbRef, kDbAmin, kDbTopDb);
  }
  // The transform runs in double precision: a constant column (silence)
  // then gives coefficients past the first that are zero to float precision.
  const std::size_t m = db.rows;
  const std::size_t k = std::min(n_mfcc, m);
  if (k == 0 || db.cols == 0) return FloatMatrix(k, db.cols);
  FloatMatrix out = FloatMatrix::uninitialized(k, db.cols);
  const Eigen::MatrixXd basis = dct_basis(k, m);
  out.eigen() = (basis * db.eigen().cast<double>()).cast<float>();
  return out;
}

Result<FloatMatrix> chroma_stft(std::optional<FloatView> y, std::optional<FloatView2D> S, float sr,
                                std::size_t n_fft, std::size_t hop_length, std::size_t n_chroma,
                                float tuning) {
  if (!S && !y) return fail(TavrenError::invalid_parameter("y/S", "provide y or S"));
  if (auto ok =
          first_failure({check_positive("sr", sr),
                         S ? check_positive_size("n_fft", n_fft) : check_fft_length("n_fft", n_fft),
                         S ? Result<void>{} : check_positive_size("hop_length", hop_length),
                         filters_detail::check_filterbank(sr, n_fft, n_chroma, "n_chroma"),
                         check_finite("tuning", tuning)});
      !ok)
    return fail(std::move(ok.error()));
  if (S) {
    if (auto ok = first_failure(
            {check_spectrum_rows(*S, n_fft), check_elements("n_chroma", n_chroma, S->cols)});
        !ok)
      return fail(std::move(ok.error()));
  }
  auto fb = chroma_filterbank(sr, n_fft, n_chroma, tuning);
  if (!fb) return fail(std::move(fb.error()));
  FloatMatrix chroma;
  if (S) {
    chroma = multiply(*fb, *S);
  } else {
    auto computed = spectrogram(std::nullopt, y, n_fft, hop_length, hann_window(), 2.0f);
    if (!computed) return fail(std::move(computed.error()));
    const FloatMatrix& power = computed->first;
    if (auto ok = check_elements("n_chroma", n_chroma, power.cols); !ok)
      return fail(std::move(ok.error()));
    chroma = multiply(*fb, power.view());
  }
  // Each frame relative to its strongest pitch class.
  std::vector<float> peak(chroma.cols, 0.0f);
  for (std::size_t j = 0; j < chroma.rows; ++j) {
    const float* row = chroma.row(j);
    for (std::size_t t = 0; t < chroma.cols; ++t) peak[t] = std::max(peak[t], row[t]);
  }
  for (std::size_t j = 0; j < chroma.rows; ++j) {
    float* row = chroma.row(j);
    for (std::size_t t = 0; t < chroma.cols; ++t)
      if (peak[t] > 0.0f) row[t] /= peak[t];
  }
  return chroma;
}

Result<FloatMatrix> spectral_centroid(std::optional<FloatView> y, std::optional<FloatView2D> S,
                                      float sr, std::size_t n_fft, std::size_t hop_length) {
  if (!S && !y) return fail(TavrenError::invalid_parameter("y/S", "provide y or S"));
  if (auto ok =
          first_failure({check_positive("sr", sr),
                         S ? check_positive_size("n_fft", n_fft) : check_fft_length("n_fft", n_fft),
                         S ? Result<void>{} : check_positive_size("hop_length", hop_length)});
      !ok)
    return fail(std::move(ok.error()));
  if (S) {
    if (auto ok = check_spectrum_rows(*S, n_fft); !ok) return fail(std::move(ok.error()));
  }
  auto freqs = fft_frequencies(sr, n_fft);
  if (!freqs) return fail(std::move(freqs.error()));
  FloatMatrix computed;
  FloatView2D mag;
  if (S) {
    mag = *S;
  } else {
    auto result = spectrogram(std::nullopt, y, n_fft, hop_length, hann_window(), 1.0f);
    if (!result) return fail(std::move(result.error()));
    computed = std::move(result->first);
    mag = computed.view();
  }
  // Row by row, so a row-major spectrum is read in memory order.
  std::vector<double> weighted(mag.cols, 0.0), total(mag.cols, 0.0);
  for (std::size_t k = 0; k < mag.rows; ++k) {
    const double f = (*freqs)[k];
    for (std::size_t t = 0; t < mag.cols; ++t) {
      const double s = mag(k, t);
      weighted[t] += f * s;
      total[t] += s;
    }
  }
  FloatMatrix out(1, mag.cols);
  for (std::size_t t = 0; t < mag.cols; ++t)
    out(0, t) = total[t] > 0.0 ? static_cast<float>(weighted[t] / total[t]) : 0.0f;
  return out;
}

Result<FloatMatrix> rms(std::optional<FloatView> y, std::optional<FloatView2D> S,
                        std::size_t frame_length, std::size_t hop_length) {
  if (S) {
    // Mean power per column; an S without rows has no energy.
    FloatMatrix out(1, S->cols);
    if (S->rows == 0) return out;
    std::vector<double> sum(S->cols, 0.0);
    for (std::size_t k = 0; k < S->rows; ++k)
      for (std::size_t t = 0; t < S->cols; ++t) sum[t] += (*S)(k, t);
    const double rows = static_cast<double>(S->rows);
    for (std::size_t t = 0; t < S->cols; ++t)
      out(0, t) = static_cast<float>(std::sqrt(std::max(sum[t] / rows, 0.0)));
    return out;
  }
  if (!y) return fail(TavrenError::invalid_parameter("y/S", "provide y or S"));
  // The hop is checked first, as framing checks it.
  if (auto ok = first_failure({check_positive_size("hop_length", hop_length),
                               check_positive_size("frame_length", frame_length)});
      !ok)
    return fail(std::move(ok.error()));
  const std::size_t n = y->size;
  const std::size_t odd = frame_length % 2;
  // An empty signal with an odd frame length still gives one (silent) frame.
  const std::size_t n_frames = 1 + (n >= odd ? (n - odd) / hop_length : 0);
  std::vector<float> storage;
  const float* x = contiguous_samples(*y, storage);
  const std::size_t before = frame_length / 2;
  const std::size_t after = frame_length - before;
  const double length = static_cast<double>(frame_length);

  FloatMatrix out = FloatMatrix::uninitialized(1, n_frames);  // every frame is written
  float* dst = out.row(0);
  for_frames(n_frames, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      // Frame t covers samples [t*hop - before, t*hop + after); only the part
      // inside the signal contributes, the rest is zero.
      const std::size_t centre = t * hop_length;
      const std::size_t lo = centre > before ? centre - before : 0;
      const std::size_t hi = n - centre >= after ? centre + after : n;  // centre <= n
      double sum = 0.0;
      for (std::size_t i = lo; i < hi; ++i) sum += static_cast<double>(x[i]) * x[i];
      dst[t] = static_cast<float>(std::sqrt(sum / length));
    }
  });
  return out;
}

}  // namespace tavren
