// Opening a file for FFmpeg: our own file I/O under the demuxer, container
// probing by content with the extension as a hint (and the MPEG-audio retry),
// the default audio track, and the decoder's error texts.
//
// Internal to the audio readers (decode.cpp, track_decoder.cpp,
// container_tags.cpp); nothing outside src/core/audio includes FFmpeg.
// Every error text starts "{path} (container='{ext}', codec='{codec}',
// stage={stage}): " and the kind follows FFmpeg's error class (I/O ->
// AudioFile, missing demuxer or decoder -> UnsupportedFormat, else Decode).
// Thread-safety: every object here belongs to one call.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace tavren::av {

// An open file. FFmpeg reads through callbacks on a descriptor we own, so an
// operating-system failure keeps its errno and is reported as a file error
// rather than as a generic decoding failure.
struct FileHandle {
  int fd = -1;
  bool seekable = false;  // regular file: positioned reads and seeking
  std::int64_t size = -1;
  int last_errno = 0;  // errno of the most recent failed read

  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
};

// A read position over a FileHandle. Each AVIOContext gets its own cursor, so
// two demuxers can read the same descriptor independently.
struct Cursor {
  FileHandle* file = nullptr;
  std::int64_t pos = 0;
};

// Opens `path` read-only (never blocking on a FIFO; a folder is refused).
// Errors: AudioFile "{path}: {system error text}".
Result<std::unique_ptr<FileHandle>> open_file(const std::string& path);

struct AvioDeleter {
  void operator()(AVIOContext* pb) const;
};
struct FormatDeleter {
  void operator()(AVFormatContext* s) const { avformat_close_input(&s); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using AvioPtr = std::unique_ptr<AVIOContext, AvioDeleter>;
using FormatPtr = std::unique_ptr<AVFormatContext, FormatDeleter>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// An I/O context reading `cursor` with a 64 KiB buffer; null when out of memory.
AvioPtr make_avio(Cursor& cursor);

// A format context reading through `pb` that may not open any other file or
// URL (playlists, concat lists, external references); null when out of memory.
AVFormatContext* alloc_format(AVIOContext* pb);

// One opened container: the members are destroyed in reverse order, so the
// format context goes before the I/O context it reads through.
struct Input {
  std::unique_ptr<FileHandle> file;
  Cursor cursor;
  AvioPtr avio;
  FormatPtr fmt;
  bool mp3_retry = false;  // opened by the MPEG-audio reader after probing failed
};

enum class Stage { Probe, Demux, CodecInit, Decode };

// FFmpeg's description of an error code.
std::string av_error_text(int err);

// What every decoder message starts with, naming the file, the container (by
// extension), the codec and the stage that failed.
struct ErrorContext {
  const std::string& path;
  std::string container;  // extension, or "?"
  std::string codec = "unknown";
  int io_errno = 0;  // errno seen by our read callback, if any

  std::string prefix(Stage stage) const;
};

// An FFmpeg error code as a TavrenError of its class. `format_recognised` is
// false when probing matched no format by content; a failure there means the
// data is not in any format we know.
TavrenError map_decoder_error(const ErrorContext& ctx, Stage stage, int err,
                              bool format_recognised = true);

// Opens `path`, probes its container (with the extension as a hint, retrying
// ".mp3" files with the MPEG-audio reader) and reads its stream information.
// Errors: open_file's, then the probe failure (stage=probe).
Result<std::unique_ptr<Input>> open_input(const std::string& path, ErrorContext& ectx);

// The container's default audio track, or -1 when it has none.
int pick_audio_stream(AVFormatContext* s);

// Silences FFmpeg's own logging (once per process).
void quiet_ffmpeg();

}  // namespace tavren::av
