#include "core/signal/generators.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/limits.hpp"

namespace tavren {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// sin(2 pi cycles) with the whole cycles taken off first, in double: the
// sine then sees an argument in [0, 2 pi) whatever the sample index. NaN
// and infinite phases stay NaN.
float sine_of_cycles(double cycles) {
  return static_cast<float>(std::sin(kTwoPi * (cycles - std::floor(cycles))));
}

std::vector<float> sine_wave(float frequency, std::uint32_t sr, std::size_t length) {
  const double f = frequency;
  const double rate = sr;
  std::vector<float> y(length);
  // f (a 32-bit float) times an index below 2^31 is exact in double, so the
  // only rounding before the reduction is the division.
  for (std::size_t i = 0; i < length; ++i) y[i] = sine_of_cycles(f * static_cast<double>(i) / rate);
  return y;
}

// ceil(v) as a count, at most `cap`; a negative or NaN v gives 0.
std::size_t ceil_count(float v, std::size_t cap) {
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(cap)) return cap;
  return std::min(static_cast<std::size_t>(std::ceil(v)), cap);
}

}  // namespace

Result<std::vector<float>> tone(float frequency, std::uint32_t sr, std::size_t length) {
  if (auto ok = check_size("length", length); !ok) return fail(ok.error());
  return sine_wave(frequency, sr, length);
}

Result<std::vector<float>> chirp(float fmin, float fmax, std::uint32_t sr, std::size_t length) {
  if (auto ok = check_size("length", length); !ok) return fail(ok.error());
  const double f0 = fmin;
  const double d = static_cast<double>(fmax) - static_cast<double>(fmin);
  const double rate = sr;
  const double two_t = 2.0 * (static_cast<double>(length) / rate);
  std::vector<float> y(length);
  for (std::size_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i) / rate;
    y[i] = sine_of_cycles(f0 * t + t * (d * t) / two_t);
  }
  return y;
}

Result<std::vector<float>> clicks(std::span<const float> times, std::uint32_t sr,
                                  std::size_t length, float click_freq, float click_duration) {
  if (auto ok = check_size("length", length); !ok) return fail(ok.error());
  std::vector<float> y(length, 0.0f);
  if (times.empty() || length == 0) return y;
  const float rate = static_cast<float>(sr);
  // Every click is the same burst; none reaches past the signal, so a burst
  // longer than the signal is cut to it before it is computed.
  const std::vector<float> burst =
      sine_wave(click_freq, sr, ceil_count(click_duration * rate, length));
  const float end = static_cast<float>(length);
  for (float t : times) {
    const float s = std::round(t * rate);  // halves away from zero
    std::size_t start = 0;
    if (s > 0.0f) {
      // At or past the end (infinite included): nothing to add. Checked in
      // float before the conversion, which could not hold such a value.
      if (!(s < end)) continue;
      start = static_cast<std::size_t>(s);
      if (start >= length) continue;
    }
    const std::size_t count = std::min(burst.size(), length - start);
    float* out = y.data() + start;
    for (std::size_t k = 0; k < count; ++k) out[k] += burst[k];
  }
  return y;
}

}  // namespace tavren
