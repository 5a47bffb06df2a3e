#include "core/spectrum/griffinlim.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string>
#include <utility>

#include "core/limits.hpp"
#include "core/matrix.hpp"
#include "core/spectrum/stft.hpp"

namespace tavren {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// The starting estimate: |S| with phases from a xorshift64 stream seeded
// with 42, one draw per element in row-major order. A draw x maps to the
// angle (x * 2^-64 * 2) * pi in [0, 2*pi). The outer bins keep only the real
// part, since they must be real for a real signal.
ComplexMatrix initial_estimate(FloatView2D S) {
  auto X = ComplexMatrix::uninitialized(S.rows, S.cols);
  std::uint64_t x = 42;
  for (std::size_t k = 0; k < S.rows; ++k) {
    const bool real_bin = k == 0 || k + 1 == S.rows;
    cf32* dst = X.row(k);
    for (std::size_t t = 0; t < S.cols; ++t) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const float angle = ((static_cast<float>(x) * 0x1p-64f) * 2.0f) * kPi;
      const float m = S(k, t);
      dst[t] = cf32(m * std::cos(angle), real_bin ? 0.0f : m * std::sin(angle));
    }
  }
  return X;
}

// Keeps the magnitudes of S with the phases of the re-analysis R over the
// first X.cols frames. Where R is exactly zero there is no phase to keep,
// and the estimate falls back to the real magnitude.
void impose_magnitude(FloatView2D S, const ComplexMatrix& R, ComplexMatrix& X) {
  const std::size_t n = X.rows;
  for (std::size_t k = 0; k < n; ++k) {
    const bool real_bin = k == 0 || k + 1 == n;
    const cf32* src = R.row(k);
    cf32* dst = X.row(k);
    for (std::size_t t = 0; t < X.cols; ++t) {
      const cf32 r = src[t];
      const float mag = std::abs(r);
      const float s = S(k, t);
      if (mag == 0.0f) {
        dst[t] = cf32(s, 0.0f);
      } else if (real_bin) {
        dst[t] = cf32(s * (r.real() / mag), 0.0f);
      } else {
        dst[t] = cf32(s * (r.real() / mag), s * (r.imag() / mag));
      }
    }
  }
}

}  // namespace

Result<Buffer<float>> griffinlim(FloatView2D S_mag, std::size_t n_iter,
                                 std::optional<std::size_t> hop_length,
                                 std::optional<std::size_t> win_length, const WindowSpec& window) {
  const std::size_t n = S_mag.rows;
  if (n < 2) {
    return fail(TavrenError::shape_mismatch("a spectrum with at least 2 frequency bins",
                                            std::to_string(n) + " bins"));
  }
  // Every round runs an istft and an stft, so the round count is a size
  // like any other; the transforms check the hop and window themselves, but
  // only after the estimate is built, so a bad one is refused here first.
  if (auto ok = first_failure(
          {check_size("n_iter", n_iter),
           hop_length ? check_positive_size("hop_length", *hop_length) : Result<void>{},
           win_length ? check_positive_size("win_length", *win_length) : Result<void>{}});
      !ok)
    return fail(std::move(ok.error()));
  const std::size_t n_fft = 2 * (n - 1);
  const std::size_t hop = hop_length.value_or(n_fft / 4);
  const std::size_t win = win_length.value_or(n_fft);

  ComplexMatrix X = initial_estimate(S_mag);
  // Each round starts with the inversion, so the last inversion is also the
  // result. An empty signal (T <= 1 frames) cannot be re-analysed; it is
  // what every further round would return as well.
  for (std::size_t round = 0;; ++round) {
    auto y = istft(X.view(), hop, win, window, /*center=*/true, std::nullopt);
    if (!y || round == n_iter || y->empty()) return y;
    auto R = stft(FloatView(*y), n_fft, hop, win, window, /*center=*/true, PadMode::Constant);
    if (!R) return fail(std::move(R.error()));
    invariant(R->rows == n, "griffinlim: re-analysis has a different bin count");
    if (R->cols < X.cols) X = ComplexMatrix::uninitialized(n, R->cols);
    impose_magnitude(S_mag, *R, X);
  }
}

}  // namespace tavren
