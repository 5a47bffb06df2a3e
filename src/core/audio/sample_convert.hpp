// Conversion of decoded FFmpeg frames to 32-bit floats.
//
// append_converted(frame, channels, mix, out) appends the frame's samples to
// `out` in one pass: every integer format scaled as libswresample does it
// (unsigned 8-bit centred on 128 and divided by 128, signed n-bit divided by
// 2^(n-1)), floats as they are, doubles narrowed; Interleaved keeps all
// channels frame after frame, Mean stores the float sum of a frame's samples
// in channel order divided by the channel count, First stores channel 0.
// Returns false (appending nothing) for a sample format it does not know.
// May throw std::bad_alloc / std::length_error when `out` cannot grow.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <cstddef>
#include <vector>

#include "core/audio/decoded.hpp"

namespace tavren::av {

bool append_converted(const AVFrame* f, std::size_t channels, ChannelMix mix,
                      std::vector<float>& out);

}  // namespace tavren::av
