// Checks and lag bounds shared by the YIN trackers (yin, pyin).
//
// check_pitch_range: refuses, in this order, sr 0 (`sr` "must be > 0"),
//   fmin not finite or <= 0 and fmax not finite or <= 0 (`fmin`/`fmax`
//   "must be finite and > 0, got {v}"), and fmax <= fmin (`fmax` "must be
//   greater than fmin, got fmax={}Hz and fmin={}Hz"), so no lag bound or bin
//   count below is computed from a value that would wrap or explode.
// check_frame_length_limit: `frame_length` "too large: {n}, the limit is
//   65536". The difference function costs frame_length x lags per frame, so
//   a larger frame would run practically without end.
// lag_ceil / lag_floor: the 32-bit quotient sr / f rounded up or down to a
//   count, saturating (negative or NaN gives 0, huge values the u64 maximum).
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.hpp"

namespace tavren {

inline constexpr std::size_t kMaxPitchFrameLength = std::size_t{1} << 16;

Result<void> check_pitch_range(float fmin, float fmax, std::uint32_t sr);
Result<void> check_frame_length_limit(std::size_t frame_length);

std::uint64_t lag_ceil(float sr, float f);
std::uint64_t lag_floor(float sr, float f);

// "fmin={}Hz requires frame_length >= {}" (+ ", got {}" when `got` is set),
// with need = the lag bound + 1, saturating.
TavrenError fmin_needs_frame_length(float fmin, std::uint64_t tau_max, const std::size_t* got);

}  // namespace tavren
