// General container and codec decoding (FFmpeg) with tag reading.
//
// decode_file(path, want_tags, mix) probes the container by content with the
// path's extension as a hint, retries ".mp3" files with the MPEG-audio reader
// when probing fails, decodes the default audio track packet by packet
// (tolerating damaged packets and decoder resets) and converts samples to
// 32-bit floats, reduced to mono per packet when `mix` asks for it.
//
// Errors: AudioFile (cannot open / I/O), UnsupportedFormat (unknown
// container or codec), Decode (everything else), with texts
// "{path} (container='{ext}', codec='{codec}', stage={stage}): {description}".
// Thread-safety: reentrant; every call owns its decoder state.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/audio/decoded.hpp"
#include "core/error.hpp"

namespace tavren {

struct DecodedFile {
  DecodedAudio audio;
  std::optional<TrackTags> tags;  // present iff want_tags
};

Result<DecodedFile> decode_file(const std::string& path, bool want_tags,
                                ChannelMix mix = ChannelMix::Interleaved);

}  // namespace tavren
