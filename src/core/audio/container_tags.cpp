// Tags of an opened container, in the order that gives a leading ID3v2 block
// its precedence.
#include "core/audio/container_tags.hpp"

extern "C" {
#include <libavutil/dict.h>
}

#include <unistd.h>

#include <cstring>

#include "core/audio/tags.hpp"

namespace tavren::av {
namespace {

void apply_dict(TrackTags& tags, const AVDictionary* dict) {
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    apply_tag(tags, e->key, e->value);
  }
}

// Tags of an ID3v2 block in front of the stream.
//
// libavformat reads such a block before the demuxer's own header, but keeps
// it only when the demuxer put no tags into the container metadata: a FLAC
// file with both an ID3v2 block and Vorbis comments exposes just the
// comments. To give the leading block its precedence we read it once more on
// its own, by opening the file with the raw "data" demuxer, whose header
// reads nothing: the container metadata then holds exactly the leading ID3v2
// tags, under FFmpeg's key names (TIT2 -> "title", TDRC -> "date", a user
// text frame under its description). The MP3 demuxer makes the leading block
// its own metadata, so for MP3 both passes see the same tags, and whatever
// FFmpeg found elsewhere in the file (ID3v1, APE) can only fill fields the
// leading block left absent.
void apply_leading_id3v2(FileHandle& file, TrackTags& tags) {
  if (!file.seekable) return;
  unsigned char magic[3] = {};
  if (::pread(file.fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
      std::memcmp(magic, "ID3", 3) != 0) {
    return;
  }
  const AVInputFormat* data = av_find_input_format("data");
  if (data == nullptr) return;
  Cursor cursor{&file, 0};
  AvioPtr avio = make_avio(cursor);
  if (!avio) return;
  AVFormatContext* s = alloc_format(avio.get());
  if (s == nullptr) return;
  if (avformat_open_input(&s, "", data, nullptr) < 0) return;
  FormatPtr fmt(s);
  apply_dict(tags, fmt->metadata);
}

}  // namespace

TrackTags read_container_tags(const Input& in, const AVStream* st) {
  // First usable value wins: the leading ID3v2 block first, then the
  // container's metadata, then the audio stream's (where Ogg and Opus keep
  // their Vorbis comments). After the MP3 fallback there is no probe-level
  // pass; the MP3 demuxer's own metadata still carries any ID3 tags.
  TrackTags tags;
  if (!in.mp3_retry) apply_leading_id3v2(*in.file, tags);
  apply_dict(tags, in.fmt->metadata);
  apply_dict(tags, st->metadata);
  return tags;
}

}  // namespace tavren::av
