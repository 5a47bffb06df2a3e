// Sample-rate conversion of one channel.
//
// resample(y, orig_sr, target_sr):
//  - equal rates: a copy of y;
//  - orig_sr == 2 * target_sr: decimation by two with a fixed 17-tap
//    half-band filter, floor(n/2) samples out;
//  - otherwise: an FFT-based synchronous resampler (overlap-add, fixed input
//    chunk of 1024 frames, Blackman-Harris windowed sinc low-pass), its delay
//    skipped, the output cut to exactly ceil(n * target_sr / orig_sr) samples.
// Errors: Fft "resampler init: ..." for a zero rate or a failed plan,
// Fft "resample: ..." when processing fails.
// Thread-safety: reentrant; FFTW planning is serialised process-wide.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

Result<std::vector<float>> resample(FloatView y, std::uint32_t orig_sr, std::uint32_t target_sr);

}  // namespace tavren
