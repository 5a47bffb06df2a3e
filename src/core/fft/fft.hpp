// Real FFTs through a per-thread plan cache (FFTW, single precision).
//
// rfft(input, output): forward real FFT of length n = input.size(); output
//   must hold exactly n/2 + 1 bins (ShapeMismatch otherwise). Unnormalised:
//   bin k = sum_t x[t] e^(-2 pi i k t / n). The input is working space and
//   its contents afterwards are unspecified.
// irfft(input, output): inverse of length n = output.size(); input must hold
//   n/2 + 1 bins. Unnormalised (rfft then irfft multiplies by n). The
//   imaginary parts of bin 0 and, for even n, bin n/2 must be exactly zero,
//   else Fft with "Imaginary part of first value was non-zero." (or "last",
//   or "both first and last").
// Lengths past kMaxFftLength fail with Fft; callers that take a transform
// size from their caller check it first with check_fft_length.
// Thread-safety: each thread has its own FFT_CACHE (plans memoised per
//   length for the thread's life, one remembered plan per direction, aligned
//   scratch that only grows); planning is serialised process-wide, execution
//   takes no lock.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace tavren {

using cf32 = std::complex<float>;

// Longest transform the FFT runs (2^30), below the library's size limit.
inline constexpr std::size_t kMaxFftLength = std::size_t{1} << 30;

// A caller's transform size: InvalidParameter `param` "must be > 0" for 0,
// "too large: {n}, the FFT length limit is 1073741824" past kMaxFftLength.
Result<void> check_fft_length(const char* param, std::uint64_t n);

Result<void> rfft(std::span<float> input, std::span<cf32> output);
Result<std::vector<cf32>> rfft_alloc(std::span<float> input);
Result<void> irfft(std::span<cf32> input, std::span<float> output);

}  // namespace tavren
