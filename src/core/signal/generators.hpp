// Test-signal generators: a sine tone, a linear chirp and a click train.
//
// tone(frequency, sr, length): y[i] = sin(2 pi frequency i / sr), phase 0
//   at sample 0.
// chirp(fmin, fmax, sr, length): a linear sweep from fmin at time 0 to fmax
//   at T = length / sr: y[i] = sin(2 pi (fmin t + (fmax - fmin) t^2 / (2T)))
//   with t = i / sr.
// clicks(times, sr, length, click_freq, click_duration): `length` zeros plus,
//   for each time t (in any order), a sine burst sin(2 pi click_freq k / sr),
//   k = 0 .. L-1 with L = ceil(click_duration * sr), added from sample
//   round(t * sr) on (halves away from zero; a negative or NaN time starts
//   at 0). Bursts have no envelope, overlapping ones add, and what falls past
//   the end is dropped: a time at or past the end (infinite or huge
//   included) adds nothing, and a huge click_duration only costs the
//   samples that exist.
//
// The phase is kept in double precision and reduced to one cycle before the
// sine, so the last sample of an hour-long tone is as exact as the first (in
// 32 bits the phase of a 10-minute tone has lost most of its digits). The
// samples are 32-bit floats. Frequencies and rates are not validated: sr 0
// or a non-finite frequency give non-finite samples.
//
// Errors: InvalidParameter `length` above kMaxElements (2^31 - 1) samples.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace tavren {

Result<std::vector<float>> tone(float frequency, std::uint32_t sr, std::size_t length);

Result<std::vector<float>> chirp(float fmin, float fmax, std::uint32_t sr, std::size_t length);

Result<std::vector<float>> clicks(std::span<const float> times, std::uint32_t sr,
                                  std::size_t length, float click_freq, float click_duration);

}  // namespace tavren
