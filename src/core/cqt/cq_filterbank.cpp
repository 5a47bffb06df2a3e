#include "core/cqt/cq_filterbank.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/fft/window.hpp"
#include "core/limits.hpp"

namespace tavren {

float CqShape::frequency(std::size_t k) const {
  return std::exp2(static_cast<float>(k) / static_cast<float>(bins_per_octave)) * fmin;
}

float CqShape::length(float f, float sr) const {
  const float qsr = q * sr;
  return gamma > 0.0f ? qsr / (f + gamma / alpha) : qsr / f;
}

Result<CqShape> check_cq_parameters(std::uint32_t sr, std::optional<float> fmin,
                                    std::size_t bins_per_octave, float filter_scale, float gamma) {
  if (auto ok = first_failure(
          {check_positive_size("bins_per_octave", bins_per_octave), check_nonzero("sr", sr),
           fmin ? check_positive("fmin", *fmin) : Result<void>{},
           check_positive("filter_scale", filter_scale), check_finite("gamma", gamma)});
      !ok)
    return fail(std::move(ok.error()));
  CqShape s;
  s.fmin = fmin.value_or(kDefaultCqFmin);
  s.bins_per_octave = bins_per_octave;
  s.alpha = std::exp2(1.0f / static_cast<float>(bins_per_octave)) - 1.0f;
  s.q = filter_scale / s.alpha;  // inf when alpha rounds to 0; the length cap refuses it
  s.gamma = gamma;
  return s;
}

Result<void> check_filter_length(const char* param, float length) {
  if (!std::isfinite(length))
    return fail(TavrenError::invalid_parameter(
        param, "the longest filter would not have a finite length, got " + format_f32(length)));
  if (static_cast<double>(length) > static_cast<double>(kMaxCqFilterLength))
    return fail(TavrenError::invalid_parameter(
        param, "the longest filter would hold " + format_f32(length) +
                   " samples, more than the limit of " + std::to_string(kMaxCqFilterLength)));
  return {};
}

Result<void> check_filter_duration(const CqShape& shape, float filter_scale) {
  // A filter's length at a rate of 1 Hz is its duration in seconds.
  const float seconds = shape.length(shape.fmin, 1.0f);
  if (seconds <= kMaxCqFilterSeconds) return {};
  const char* param = "fmin";
  std::string value = format_f32(shape.fmin) + " Hz";
  if (!(shape.q / kDefaultCqFmin <= kMaxCqFilterSeconds)) {
    if (1.0f / shape.alpha / kDefaultCqFmin <= kMaxCqFilterSeconds) {
      param = "filter_scale";
      value = format_f32(filter_scale);
    } else {
      param = "bins_per_octave";
      value = std::to_string(shape.bins_per_octave);
    }
  }
  const std::string limit = "the limit of " + format_f32(kMaxCqFilterSeconds) + " s";
  return fail(TavrenError::invalid_parameter(
      param, std::isfinite(seconds)
                 ? "the lowest filter would last " + format_f32(seconds) + " s, more than " +
                       limit + ", got " + value
                 : "the lowest filter would not have a finite length, " + limit + ", got " +
                       value));
}

const char* long_filter_param(const CqShape& shape) {
  const auto cap = static_cast<float>(kMaxCqFilterLength);
  if (2.0f * shape.q <= cap) return "fmin";
  return 2.0f / shape.alpha <= cap ? "filter_scale" : "bins_per_octave";
}

std::size_t next_power_of_two(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

Result<ComplexMatrix> build_cq_filterbank(std::span<const float> freqs, std::size_t n_fft, float sr,
                                          float filter_scale, float gamma, float alpha) {
  if (n_fft == 0) return fail(TavrenError::invalid_parameter("n_fft", "must be > 0"));
  if (auto ok = check_fft_length("n_fft", n_fft); !ok) return fail(std::move(ok.error()));
  const std::size_t n_bins = n_fft / 2 + 1;
  if (auto ok = check_elements("n_fft", freqs.size(), n_bins); !ok)
    return fail(std::move(ok.error()));
  const float q = filter_scale / alpha;
  ComplexMatrix bank(freqs.size(), n_bins);
  std::vector<float> re(n_fft), im(n_fft);
  const float hann[] = {0.5f, 0.5f};
  for (std::size_t r = 0; r < freqs.size(); ++r) {
    const float f = freqs[r];
    const float qsr = q * sr;
    const float len = gamma > 0.0f ? qsr / (f + gamma / alpha) : qsr / f;
    // Lengths outside (0, n_fft] leave the row zero or are refused; NaN
    // and negative lengths saturate to 0.
    const float rounded = std::ceil(len);
    if (!(rounded > 0.0f)) continue;
    if (!(static_cast<double>(rounded) <= static_cast<double>(n_fft)))
      return fail(TavrenError::invalid_parameter("n_fft", "filter of " + format_f32(rounded) +
                                                              " samples does not fit in " +
                                                              std::to_string(n_fft)));
    const auto taps = static_cast<std::size_t>(rounded);
    const std::vector<float> w = general_cosine(taps, hann, false);
    const std::size_t start = (n_fft - taps) / 2;
    std::fill(re.begin(), re.end(), 0.0f);
    std::fill(im.begin(), im.end(), 0.0f);
    // The phase is measured from the buffer's centre in double precision:
    // the argument reaches 2*pi*f*n_fft/(2*sr) radians, where single
    // precision would lose the low bits of long filters.
    const double omega = 2.0 * M_PI * static_cast<double>(f) / static_cast<double>(sr);
    const double centre = static_cast<double>(n_fft / 2);
    for (std::size_t n = 0; n < taps; ++n) {
      const double phi = omega * (static_cast<double>(start + n) - centre);
      const float g = w[n] / len;
      re[start + n] = static_cast<float>(std::cos(phi)) * g;
      im[start + n] = static_cast<float>(std::sin(phi)) * g;
    }
    auto a = rfft_alloc(re);
    if (!a) return fail(TavrenError::fft("filter rfft re"));
    auto b = rfft_alloc(im);
    if (!b) return fail(TavrenError::fft("filter rfft im"));
    cf32* row = bank.row(r);
    for (std::size_t k = 0; k < n_bins; ++k) {
      const cf32 A = (*a)[k], B = (*b)[k];
      row[k] = cf32(A.real() - B.imag(), A.imag() + B.real());
    }
  }
  return bank;
}

}  // namespace tavren
