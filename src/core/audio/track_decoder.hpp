// Decoding one audio track of an opened container (FFmpeg), packet by packet.
//
// decode_track(s, index, ectx, mix, trim, file_size, last_errno, out) creates the
// decoder for stream `index` (failure: stage=codec-init), reserves `out` from
// the track's declared length (five minutes when unknown, never more than 32
// samples per byte of the file), then reads every packet:
// - the end of the file ends the loop; any other read error fails (stage=demux);
// - packets of other tracks are skipped;
// - each decoded frame is converted to floats and appended (mixed by `mix`);
// - a damaged packet is counted and skipped (the first error is kept); a
//   reset request is counted and rebuilds the decoder; running out of memory
//   or an internal decoder failure ends decoding (stage=decode);
// - a change of channel count or rate mid-stream fails (stage=decode).
// Afterwards, with damaged packets: no samples at all fails with the kept
// error (or "all {n} packets failed to decode"); non-finite samples fail with
// "non-finite samples after skipping {n} damaged packets".
// With `trim` the decoder drops the start delay and end padding that the
// file declares (as FFmpeg's own tools do); without it every sample is kept.
// Returns the track's real shape (from its decoded frames, else its header)
// and what decoding tolerated: damaged packets and resets, counted apart,
// the bytes an MPEG audio stream resynchronised over, and the decoded
// length beside the one the container declares (the track's own duration;
// an estimate from the bit rate declares nothing).
// `last_errno` points at the errno our read callback saw, for the I/O class.
//
// With a `sink`, samples are handed over in blocks of about `block_frames`
// frames as they are decoded (and `out` only holds the current block); the
// damage rules then apply to everything handed over. Without one, `out`
// receives the whole track.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <vector>

#include "core/audio/decoded.hpp"
#include "core/audio/ffmpeg_input.hpp"

namespace tavren::av {

struct TrackShape {
  int channels = 1;
  int rate = 0;
  std::uint64_t channel_mask = 0;  // speaker bits when the stream names them, else 0
  std::uint64_t produced = 0;      // samples decoded (in `out`, or handed to the sink)
  DecodeReport report{};
  // Decoding in segments could not give exactly the serial samples: `out`
  // is empty, and the track is to be decoded again with allow_segments false.
  bool serial_retry = false;
};

// Creates and opens a decoder for `st` (an FFmpeg error code on failure).
// With `trim` libavcodec drops the start delay and end padding the demuxer
// reports; without it every decoded sample is kept.
int make_decoder(const AVStream* st, bool trim, CodecPtr& out);

Result<TrackShape> decode_track(AVFormatContext* s, int index, const ErrorContext& ectx,
                                ChannelMix mix, bool trim, std::int64_t file_size,
                                const int* last_errno, std::vector<float>& out,
                                const BlockSink* sink = nullptr, std::size_t block_frames = 0,
                                bool allow_segments = true);

}  // namespace tavren::av
