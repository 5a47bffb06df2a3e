#include "core/cqt/icqt.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/cqt/cq_filterbank.hpp"
#include "core/cqt/vqt.hpp"
#include "core/fft/window.hpp"
#include "core/limits.hpp"
#include "core/spectrum/stft.hpp"

namespace tavren {
namespace {

// The rules icqt applies to its parameters; returns the shape and n_fft.
Result<std::pair<CqShape, std::size_t>> check_icqt(std::size_t n_rows, std::uint32_t sr,
                                                   std::size_t hop_length,
                                                   std::optional<float> fmin,
                                                   std::size_t bins_per_octave,
                                                   float filter_scale) {
  if (n_rows == 0) return fail(TavrenError::shape_mismatch("at least 1 row", "0 rows"));
  auto shape = check_cq_parameters(sr, fmin, bins_per_octave, filter_scale, 0.0f);
  if (!shape) return fail(std::move(shape.error()));
  if (auto ok = check_cq_hop(hop_length); !ok) return fail(std::move(ok.error()));
  const float sr_f = static_cast<float>(sr);
  const float f_top = shape->frequency(n_rows - 1);
  if (!(f_top <= 0.5f * sr_f))
    return fail(TavrenError::invalid_parameter(
        "cq", "the top row lies at " + (std::isfinite(f_top) ? format_f32(f_top) : "inf") +
                  " Hz, above the Nyquist frequency of " + format_f32(0.5f * sr_f) + " Hz"));
  if (auto ok = check_filter_duration(*shape, filter_scale); !ok)
    return fail(std::move(ok.error()));
  const float longest = shape->length(shape->frequency(0), sr_f);
  if (!std::isfinite(longest) || longest > static_cast<float>(kMaxCqFilterLength)) {
    const char* param = long_filter_param(*shape);
    if (auto ok = check_filter_length(param, longest); !ok) return fail(std::move(ok.error()));
  }
  const auto l0 = static_cast<std::size_t>(std::ceil(longest));
  const std::size_t n_fft = std::max(next_power_of_two(l0), 2 * hop_length);
  const std::uint64_t values = std::uint64_t{n_rows} * (n_fft / 2 + 1);
  if (values > kMaxCqFilterBankValues)
    return fail(TavrenError::invalid_parameter(
        "cq", "the filter bank would hold " + std::to_string(values) +
                  " values, more than the limit of " + std::to_string(kMaxCqFilterBankValues)));
  return std::pair{*shape, n_fft};
}

// The factor that makes icqt undo vqt's level: (3/8) n_fft / G, G the
// median of sum_k |F_k[b]|^2 over the FFT bins between the lowest and the
// highest centre frequency (the largest value when no bin lies between
// them). Each column maps back to a burst about as long as its filters,
// near the frame's centre where the synthesis window is about 1; the istft
// divides the overlap-added bursts by the window's summed squares, 3/8 of
// n_fft per frame for a periodic Hann window.
float inverse_gain(const ComplexMatrix& bank, std::size_t n_fft, float sr, float f_lo, float f_hi) {
  std::vector<float> energy(bank.cols, 0.0f);
  for (std::size_t k = 0; k < bank.rows; ++k) {
    const cf32* row = bank.row(k);
    for (std::size_t b = 0; b < bank.cols; ++b) energy[b] += std::norm(row[b]);
  }
  std::vector<float> inside;
  const float bin_hz = sr / static_cast<float>(n_fft);
  for (std::size_t b = 0; b < bank.cols; ++b) {
    const float f = static_cast<float>(b) * bin_hz;
    if (f >= f_lo && f <= f_hi) inside.push_back(energy[b]);
  }
  float g;
  if (inside.empty()) {
    g = *std::max_element(energy.begin(), energy.end());
  } else {
    auto mid = inside.begin() + static_cast<std::ptrdiff_t>(inside.size() / 2);
    std::nth_element(inside.begin(), mid, inside.end());
    g = *mid;
  }
  return g > 0.0f ? 0.375f * static_cast<float>(n_fft) / g : 0.0f;
}

}  // namespace

Result<Buffer<float>> icqt(ComplexView2D cq, std::uint32_t sr, std::size_t hop_length,
                           std::optional<float> fmin, std::size_t bins_per_octave,
                           float filter_scale) {
  auto checked = check_icqt(cq.rows, sr, hop_length, fmin, bins_per_octave, filter_scale);
  if (!checked) return fail(std::move(checked.error()));
  const auto& [shape, n_fft] = *checked;
  if (cq.cols < 2) return Buffer<float>{};
  const std::size_t n = cq.rows, n_frames = cq.cols, n_spec = n_fft / 2 + 1;
  std::vector<float> freqs(n);
  for (std::size_t k = 0; k < n; ++k) freqs[k] = shape.frequency(k);
  const float sr_f = static_cast<float>(sr);
  auto bank = build_cq_filterbank(freqs, n_fft, sr_f, filter_scale, 0.0f, shape.alpha);
  if (!bank) return fail(std::move(bank.error()));
  const float gain = inverse_gain(*bank, n_fft, sr_f, freqs.front(), freqs.back());

  // cq as a contiguous row-major matrix (it may be any strided view).
  ComplexMatrix c = ComplexMatrix::uninitialized(n, n_frames);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t t = 0; t < n_frames; ++t) c(k, t) = cq(k, t);
  if (auto ok = check_elements("hop_length", n_spec, n_frames); !ok)
    return fail(std::move(ok.error()));
  auto d = ComplexMatrix::uninitialized(n_spec, n_frames);
  d.eigen().noalias() = (bank->eigen().adjoint() * cf32(gain, 0.0f)) * c.eigen();
  // The spectrum of a real signal is real at DC and at the Nyquist bin.
  for (std::size_t t = 0; t < n_frames; ++t) {
    d(0, t).imag(0.0f);
    d(n_spec - 1, t).imag(0.0f);
  }
  return istft(d.view(), hop_length, std::nullopt, WindowSpec::named("hann"), true, std::nullopt);
}

Result<Buffer<float>> griffinlim_cqt(FloatView2D cq_mag, std::uint32_t sr, std::size_t hop_length,
                                     std::optional<float> fmin, std::size_t bins_per_octave,
                                     std::size_t n_iter) {
  const std::size_t n_bins = cq_mag.rows, n_frames = cq_mag.cols;
  auto checked = check_icqt(n_bins, sr, hop_length, fmin, bins_per_octave, 1.0f);
  if (!checked) return fail(std::move(checked.error()));
  if (auto ok = check_size("n_iter", n_iter); !ok) return fail(std::move(ok.error()));
  // One frame inverts to no samples, and the re-analysis of no samples has
  // nothing to read: there is nothing to iterate on.
  if (n_frames < 2) return Buffer<float>{};

  constexpr float kPi = 3.1415927f;
  ComplexMatrix z = ComplexMatrix::uninitialized(n_bins, n_frames);
  std::uint64_t x = 42;
  for (std::size_t k = 0; k < n_bins; ++k) {
    for (std::size_t t = 0; t < n_frames; ++t) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const float angle = ((static_cast<float>(x) * 0x1p-64f) * 2.0f) * kPi;
      const float m = cq_mag(k, t);
      z(k, t) = cf32(m * std::cos(angle), m * std::sin(angle));
    }
  }
  for (std::size_t it = 0; it < n_iter; ++it) {
    auto y = icqt(z.view(), sr, hop_length, fmin, bins_per_octave, 1.0f);
    if (!y) return fail(std::move(y.error()));
    auto again = vqt(FloatView(y->data(), y->size()), sr, hop_length, fmin, n_bins, bins_per_octave,
                     1.0f, 0.0f);
    if (!again) return fail(std::move(again.error()));
    const std::size_t cols = std::min(z.cols, again->cols);
    ComplexMatrix next = ComplexMatrix::uninitialized(n_bins, cols);
    for (std::size_t k = 0; k < n_bins; ++k) {
      for (std::size_t t = 0; t < cols; ++t) {
        const cf32 v = (*again)(k, t);
        const float mag = std::hypot(v.real(), v.imag());
        const cf32 phase = mag > 0.0f ? v / mag : cf32(1.0f, 0.0f);
        next(k, t) = cq_mag(k, t) * phase;
      }
    }
    z = std::move(next);
  }
  return icqt(z.view(), sr, hop_length, fmin, bins_per_octave, 1.0f);
}

}  // namespace tavren
