// Limits and checks for the numbers callers choose.
//
// Sizes: every count that sets how much is computed or allocated (n_fft,
// win_length, hop_length, n_mels, n_bins, frame_length, n_frames, ...) and
// every result whose size such a count sets hold at most kMaxElements
// (2^31 - 1) values. A request past it is refused before anything is
// allocated, so a caller's number can neither exhaust memory nor reach an
// allocator's length error. Element counts are multiplied without overflow.
// The FFT keeps its own, lower, transform length limit (core/fft/fft.hpp).
//
// Values: rates, lengths in seconds and constants that divide, scale or
// size a computation are refused when zero, negative or not finite, so that
// a bad parameter fails by name instead of turning a result into NaN or inf.
//
// Every check returns InvalidParameter naming `param` (a string literal):
//   "must be > 0"                         a zero count or rate
//   "too large: {n}, the limit is 2147483647"
//   "too large: the result would hold {n} values, more than the limit of
//    2147483647" (or "{rows} x {cols} values")
//   "must be finite and > 0, got {v}", "must be finite and >= 0, got {v}",
//   "must be finite, got {v}"             {v} as the shortest float text
//                                         ("nan", "inf", "-1", "0.5")
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/error.hpp"

namespace tavren {

// Largest caller-chosen size and largest parameter-sized result: 2^31 - 1.
inline constexpr std::uint64_t kMaxElements = (std::uint64_t{1} << 31) - 1;

// A count of at most kMaxElements; zero is allowed (an empty result).
Result<void> check_size(const char* param, std::uint64_t value);
// A count in 1 .. kMaxElements ("must be > 0" for zero).
Result<void> check_positive_size(const char* param, std::uint64_t value);
// A count or integer rate (a sample rate in Hz) that must not be zero; it
// sizes nothing, so it has no upper limit.
Result<void> check_nonzero(const char* param, std::uint64_t value);
// A one-dimensional result of at most kMaxElements values.
Result<void> check_length(const char* param, std::uint64_t n);
// A rows x cols result of at most kMaxElements values, computed without
// overflow; `param` names the parameter that set the size.
Result<void> check_elements(const char* param, std::uint64_t rows, std::uint64_t cols);

// A float parameter that must be finite and > 0.
Result<void> check_positive(const char* param, float value);
// A float parameter that must be finite and >= 0.
Result<void> check_non_negative(const char* param, float value);
// A float parameter that must be finite.
Result<void> check_finite(const char* param, float value);

// The first failure among checks given in order, or success:
//   if (auto ok = first_failure({check_positive("sr", sr), ...}); !ok) ...
Result<void> first_failure(std::initializer_list<Result<void>> checks);

}  // namespace tavren
