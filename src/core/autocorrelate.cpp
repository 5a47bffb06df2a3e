/*
 * Computes the linear autocorrelation by zero-padding the signal to a power-of-two length, taking
 * the real FFT, replacing each bin by its squared magnitude, inverting, and keeping the leading
 * lags.
 */
#include "core/autocorrelate.hpp"

#include <bit>
#include <limits>

#include "core/fft/fft.hpp"

namespace tavren {

Result<std::vector<float>> autocorrelate(FloatView y, std::optional<std::size_t> max_size) {
  const std::size_t n = y.size;
  if (n > (std::numeric_limits<std::size_t>::max() >> 2))
    return fail(TavrenError::fft("signal too long to autocorrelate"));
  // Padding to at least 2n keeps circular wrap-around off lags below n; n = 5 gives len 16.
  const std::size_t len = n == 0 ? 1 : std::bit_ceil(2 * n);
  std::vector<float> buf(len, 0.0f);
  for (std::size_t i = 0; i < n; ++i) buf[i] = y[i];
  std::vector<cf32> spec(len / 2 + 1);
  if (auto r = rfft(buf, spec); !r) return fail(std::move(r.error()));
  for (cf32& c : spec) c = cf32(c.real() * c.real() + c.imag() * c.imag(), 0.0f);
  if (auto r = irfft(spec, buf); !r) return fail(std::move(r.error()));
  const float scale = 1.0f / static_cast<float>(len);
  const std::size_t keep = (max_size && *max_size <= n) ? *max_size : n;
  std::vector<float> out(keep);
  for (std::size_t i = 0; i < keep; ++i) out[i] = (buf[i] * scale) * scale;
  return out;
}

}  // namespace tavren
