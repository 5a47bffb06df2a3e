// File tags from an opened FFmpeg container.
//
// read_container_tags(in, st): the leading ID3v2 block of the file (unless it
// was opened by the MPEG-audio retry), then the container's metadata, then
// the audio stream's; within each, tags in stored order; a field is set only
// while it is still absent (value rules in tags.hpp). Never fails: a tag
// block that cannot be read adds nothing.
#pragma once

#include "core/audio/decoded.hpp"
#include "core/audio/ffmpeg_input.hpp"

namespace tavren::av {

TrackTags read_container_tags(const Input& in, const AVStream* st);

}  // namespace tavren::av
