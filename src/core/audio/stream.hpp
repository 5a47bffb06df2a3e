// A signal, or a whole file, as a list of overlapping fixed-size blocks.
//
// Block division: step S = block_length * hop_length and span
// W = S + frame_length samples. Blocks start at 0, S, 2S, ... while the start
// lies inside the signal; each is a copy of y[start, min(n, start + W)), so
// consecutive full blocks overlap by frame_length samples (one hop more than
// block_length frames of frame_length at hop_length need), blocks near the
// end are shorter and an empty signal gives no blocks.
//
// stream_from_signal(y, block_length, frame_length, hop_length): the blocks
//   of y.
// stream_with_resample(path, block_length, frame_length, hop_length,
//   target_sr, mono): the blocks of the file loaded whole at its own rate
//   (load(path, 0, mono, 0, 0): mono mixes the channels, otherwise channel 0)
//   and, when target_sr differs from that rate, run through the FFT resampler
//   that resample() uses (1024-frame chunks, Blackman-Harris window). Unlike
//   resample(), the resampled signal is the raw output of the resampler: it
//   starts with the resampler's delay (FftResampler::delay() output frames,
//   block_out() / 2) and runs to the end of the last chunk, the final partial
//   chunk being zero-padded. Its length is ceil(n / block_in()) * block_out().
//
// Errors (checked before any file is read):
//   InvalidParameter `block_length` / `hop_length` "must be > 0" (a zero step
//     would never advance);
//   InvalidParameter `block_length` when block_length x hop_length, and
//     `frame_length` when the span, does not fit in 64 bits;
//   InvalidParameter `frame_length` when the blocks together would hold more
//     than kMaxElements (2^31 - 1) samples (frame_length far above the step
//     copies the signal many times over);
//   stream_with_resample also: InvalidParameter `target_sr` for a rate other
//     than 0 outside the rates the readers accept (as load() refuses its sr),
//     and `target_sr` when the resampled signal would hold more than
//     kMaxElements samples; the errors of load(); Fft "stream resampler
//     init: {}" (target_sr 0, or a rate pair the resampler cannot serve) and
//     Fft "stream resample: {}" around the resampler's description.
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

using BlockList = std::vector<std::vector<float>>;

Result<BlockList> stream_from_signal(FloatView y, std::size_t block_length,
                                     std::size_t frame_length, std::size_t hop_length);

Result<BlockList> stream_with_resample(const std::string& path, std::size_t block_length,
                                       std::size_t frame_length, std::size_t hop_length,
                                       std::uint32_t target_sr, bool mono);

}  // namespace tavren
