// Window generators, pad_center and frame.
#include "core/fft/window.hpp"

#include <algorithm>
#include <cmath>

#include "core/limits.hpp"
#include "core/text.hpp"

namespace tavren {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kFourPi = 12.566371f;

// Unicode lower-casing only changes ASCII letters for every name in the
// table; a non-ASCII character can never lower-case into one of them
// (the Kelvin sign lower-cases to 'k', handled below).
std::string lower_name(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // U+212A KELVIN SIGN (E2 84 AA) lower-cases to ASCII 'k'.
    if (c == 0xE2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x84 &&
        static_cast<unsigned char>(name[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
      continue;
    }
    out += ascii_lower(static_cast<char>(c));
  }
  return out;
}

std::vector<float> triangle(std::size_t n) {
  std::vector<float> w(n);
  const float nf = static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float r = static_cast<float>(i) / nf;
    w[i] = r <= 0.5f ? 2.0f * r : 2.0f - 2.0f * r;
  }
  return w;
}

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double z) {
  const double half = z / 2.0;
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 49; ++k) {
    const double f = half / k;
    term *= f * f;
    sum += term;
    if (term < 1e-16 * sum) break;
  }
  return sum;
}

}  // namespace

std::vector<float> general_cosine(std::size_t n, std::span<const float> a, bool periodic) {
  if (n == 0) return {};
  if (n == 1) return {1.0f};
  const float d = static_cast<float>(periodic ? n : n - 1);
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(i);
    float v = a[0] - a[1] * std::cos(kTwoPi * x / d);
    if (a.size() > 2) v += a[2] * std::cos(kFourPi * x / d);
    w[i] = v;
  }
  return w;
}

std::vector<float> kaiser(std::size_t n, float beta) {
  if (n == 0) return {};
  if (n == 1) return {1.0f};
  std::vector<float> w(n);
  const float nf = static_cast<float>(n);
  const float denom = static_cast<float>(bessel_i0(beta));
  for (std::size_t i = 0; i < n; ++i) {
    const float t = 2.0f * static_cast<float>(i) / nf - 1.0f;
    const float arg = beta * std::sqrt(std::max(0.0f, 1.0f - t * t));
    w[i] = static_cast<float>(bessel_i0(arg)) / denom;
  }
  return w;
}

std::vector<float> tukey(std::size_t n, float alpha) {
  if (n == 0) return {};
  if (n == 1) return {1.0f};
  alpha = std::clamp(alpha, 0.0f, 1.0f);  // NaN stays NaN and falls through to ones
  std::vector<float> w(n, 1.0f);
  if (!(alpha > 0.0f)) return w;
  const float nf = static_cast<float>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float r = static_cast<float>(i) / nf;
    if (r < alpha / 2.0f)
      w[i] = 0.5f * (1.0f - std::cos(kTwoPi * r / alpha));
    else if (r <= 1.0f - alpha / 2.0f)
      w[i] = 1.0f;
    else
      w[i] = 0.5f * (1.0f - std::cos(kTwoPi * (1.0f - r) / alpha));
  }
  return w;
}

std::vector<float> gaussian(std::size_t n, float std) {
  if (n == 0) return {};
  if (n == 1) return {1.0f};
  std::vector<float> w(n);
  const float half = static_cast<float>(n) / 2.0f;
  const float sigma = std * half;
  for (std::size_t i = 0; i < n; ++i) {
    const float z = (static_cast<float>(i) - half) / sigma;
    w[i] = std::exp(-0.5f * z * z);
  }
  return w;
}

Result<std::vector<float>> get_window(const WindowSpec& spec, std::size_t n) {
  if (spec.type == WindowSpec::Type::Values) {
    if (spec.values.size() != n)
      return fail(
          TavrenError::shape_mismatch(std::to_string(n), std::to_string(spec.values.size())));
    return spec.values;
  }
  const std::string name = lower_name(spec.name);
  if (spec.type == WindowSpec::Type::Parameterized) {
    if (name == "tukey") return tukey(n, spec.param);
    if (name == "kaiser") return kaiser(n, spec.param);
    if (name == "gaussian") return gaussian(n, spec.param);
    return fail(TavrenError::invalid_parameter(
        "window", "unknown parameterized window: '" + spec.name + "'"));
  }
  static constexpr float kHann[] = {0.5f, 0.5f};
  static constexpr float kHamming[] = {0.54f, 0.46f};
  static constexpr float kBlackman[] = {0.42f, 0.5f, 0.08f};
  if (name == "hann" || name == "hanning") return general_cosine(n, kHann, true);
  if (name == "hamming") return general_cosine(n, kHamming, true);
  if (name == "blackman") return general_cosine(n, kBlackman, true);
  if (name == "ones" || name == "boxcar" || name == "rectangular")
    return std::vector<float>(n, 1.0f);
  if (name == "triang" || name == "bartlett" || name == "triangular") {
    if (n == 1) return std::vector<float>{1.0f};
    return triangle(n);
  }
  if (name == "tukey") return tukey(n, 0.5f);
  if (name == "kaiser") return kaiser(n, 14.0f);
  if (name == "gaussian") return gaussian(n, 0.4f);
  return fail(
      TavrenError::invalid_parameter("window", "unknown window function: '" + spec.name + "'"));
}

Result<void> check_window(const WindowSpec& spec, std::size_t n) {
  if (spec.type == WindowSpec::Type::Values) {
    if (spec.values.size() != n)
      return fail(
          TavrenError::shape_mismatch(std::to_string(n), std::to_string(spec.values.size())));
    return {};
  }
  // The name alone decides; an empty window of that name costs nothing.
  auto w = get_window(spec, 0);
  if (!w) return fail(std::move(w.error()));
  return {};
}

Result<std::vector<float>> centred_window(const WindowSpec& spec, std::size_t win_length,
                                          std::size_t n_fft) {
  if (win_length > n_fft) {
    if (auto ok = check_window(spec, win_length); !ok) return fail(std::move(ok.error()));
    return fail(TavrenError::invalid_parameter(
        "size",
        "target size " + std::to_string(n_fft) + " < input length " + std::to_string(win_length)));
  }
  auto w = get_window(spec, win_length);
  if (!w) return fail(std::move(w.error()));
  return pad_center(*w, n_fft);
}

Result<std::vector<float>> pad_center(std::span<const float> data, std::size_t size) {
  if (size < data.size())
    return fail(TavrenError::invalid_parameter(
        "size",
        "target size " + std::to_string(size) + " < input length " + std::to_string(data.size())));
  std::vector<float> out(size, 0.0f);
  std::copy(data.begin(), data.end(),
            out.begin() + static_cast<std::ptrdiff_t>((size - data.size()) / 2));
  return out;
}

Result<FloatMatrix> frame(FloatView y, std::size_t frame_length, std::size_t hop_length) {
  if (hop_length == 0) return fail(TavrenError::invalid_parameter("hop_length", "must be > 0"));
  if (frame_length == 0) return fail(TavrenError::invalid_parameter("frame_length", "must be > 0"));
  if (y.size < frame_length) return fail(TavrenError::insufficient_data(frame_length, y.size));
  const std::size_t n_frames = 1 + (y.size - frame_length) / hop_length;
  if (auto ok = check_elements("frame_length", frame_length, n_frames); !ok)
    return fail(std::move(ok.error()));
  FloatMatrix out(frame_length, n_frames);
  for (std::size_t j = 0; j < n_frames; ++j)
    for (std::size_t i = 0; i < frame_length; ++i) out(i, j) = y[j * hop_length + i];
  return out;
}

}  // namespace tavren
