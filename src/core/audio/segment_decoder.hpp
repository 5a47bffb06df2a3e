// Decoding a long track in segments on the worker pool.
//
// segment_safe(st): whether the track's codec allows it: its decoder state
// after a few packets depends on those packets only (MP3, Vorbis), and it has
// no decoder delay.
// decode_segments(...): the track's packets split into one segment per
// worker (at least 256 packets each), each decoded by a fresh decoder that
// first reads the 10 packets before its segment; the samples equal one
// decoder's from the start, bit for bit. Nothing (and `out` empty) when that
// cannot be guaranteed: too few packets, damage, a reset request, a format
// change, more samples than the file's bound; `packets` is then consumed
// unless the track was too short to split.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/audio/track_decoder.hpp"

namespace tavren::av {

bool segment_safe(const AVStream* st);

std::optional<TrackShape> decode_segments(const AVStream* st, bool trim, ChannelMix mix,
                                          std::vector<PacketPtr>&& packets, std::int64_t file_size,
                                          std::vector<float>& out);

}  // namespace tavren::av
