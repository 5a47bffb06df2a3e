// General audio decoding through FFmpeg (libavformat/libavcodec 5.1):
// container probing over our own file I/O, tag collection, and a packet loop
// that converts every decoded frame straight into 32-bit float output,
// reduced per frame when a channel mix is requested.
#include "core/audio/decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/tags.hpp"

namespace tavren {

namespace {

// ---------------------------------------------------------------------------
// File access. FFmpeg reads through callbacks on a descriptor we own, so an
// operating-system failure keeps its errno and is reported as a file error
// rather than as a generic decoding failure.

constexpr int kAvioBufferSize = 64 * 1024;

struct FileHandle {
  int fd = -1;
  bool seekable = false;  // regular file: positioned reads and seeking
  std::int64_t size = -1;
  int last_errno = 0;  // errno of the most recent failed read

  FileHandle() = default;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// A read position over a FileHandle. Each AVIOContext gets its own cursor, so
// two demuxers can read the same descriptor independently.
struct Cursor {
  FileHandle* file = nullptr;
  std::int64_t pos = 0;
};

int read_callback(void* opaque, std::uint8_t* buf, int size) {
  auto* c = static_cast<Cursor*>(opaque);
  if (size <= 0) return 0;
  for (;;) {
    const auto n = static_cast<size_t>(size);
    const ssize_t r = c->file->seekable ? ::pread(c->file->fd, buf, n, c->pos)
                                        : ::read(c->file->fd, buf, n);
    if (r > 0) {
      c->pos += r;
      return static_cast<int>(r);
    }
    if (r == 0) return AVERROR_EOF;
    if (errno == EINTR) continue;
    c->file->last_errno = errno;
    return AVERROR(errno);
  }
}

std::int64_t seek_callback(void* opaque, std::int64_t offset, int whence) {
  auto* c = static_cast<Cursor*>(opaque);
  if (whence & AVSEEK_SIZE) return c->file->size >= 0 ? c->file->size : AVERROR(ENOSYS);
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = c->pos; break;
    case SEEK_END:
      if (c->file->size < 0) return AVERROR(ENOSYS);
      base = c->file->size;
      break;
    default: return AVERROR(EINVAL);
  }
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
  c->pos = target;
  return target;
}

// Opens `path` read-only. O_NONBLOCK keeps a FIFO without a writer from
// blocking the open; it is cleared again for the reads.
Result<std::unique_ptr<FileHandle>> open_file(const std::string& path) {
  auto file = std::make_unique<FileHandle>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file->fd < 0) return fail(TavrenError::audio_file(path + ": " + std::strerror(errno)));
  struct stat st{};
  if (::fstat(file->fd, &st) != 0) {
    return fail(TavrenError::audio_file(path + ": " + std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    return fail(TavrenError::audio_file(path + ": " + std::strerror(EISDIR)));
  }
  const int flags = ::fcntl(file->fd, F_GETFL);
  if (flags >= 0) ::fcntl(file->fd, F_SETFL, flags & ~O_NONBLOCK);
  file->seekable = S_ISREG(st.st_mode);
  if (file->seekable) file->size = static_cast<std::int64_t>(st.st_size);
  return file;
}

// ---------------------------------------------------------------------------
// Owning wrappers for FFmpeg objects.

struct AvioDeleter {
  void operator()(AVIOContext* pb) const {
    // FFmpeg may have replaced the buffer we handed over, so free the current one.
    av_freep(&pb->buffer);
    avio_context_free(&pb);
  }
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

AvioPtr make_avio(Cursor& cursor) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kAvioBufferSize));
  if (buffer == nullptr) return nullptr;
  AVIOContext* pb = avio_alloc_context(buffer, kAvioBufferSize, 0, &cursor, &read_callback,
                                       nullptr, cursor.file->seekable ? &seek_callback : nullptr);
  if (pb == nullptr) {
    av_free(buffer);
    return nullptr;
  }
  return AvioPtr(pb);
}

// Demuxers that follow references to other files or URLs (playlists, concat
// lists, external data references) are not allowed to: decoding a file never
// reads anything but that file.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

AVFormatContext* alloc_format(AVIOContext* pb) {
  AVFormatContext* s = avformat_alloc_context();
  if (s == nullptr) return nullptr;
  s->pb = pb;
  s->io_open = &refuse_nested_open;
  return s;
}

// One opened container: the members are destroyed in reverse order, so the
// format context goes before the I/O context it reads through.
struct Input {
  std::unique_ptr<FileHandle> file;
  Cursor cursor;
  AvioPtr avio;
  FormatPtr fmt;
};

// ---------------------------------------------------------------------------
// Error texts.

enum class Stage { Probe, Demux, CodecInit, Decode };

const char* stage_name(Stage s) {
  switch (s) {
    case Stage::Probe: return "probe";
    case Stage::Demux: return "demux";
    case Stage::CodecInit: return "codec-init";
    case Stage::Decode: return "decode";
  }
  return "decode";
}

std::string av_error_text(int err) {
  // For codes it has no text for, av_strerror still writes a generic
  // "Error number N occurred".
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  if (buf[0] == '\0') return "error code " + std::to_string(err);
  return buf;
}

// What every decoder message starts with, naming the file, the container (by
// extension), the codec and the stage that failed.
struct ErrorContext {
  const std::string& path;
  std::string container;         // extension, or "?"
  std::string codec = "unknown";
  int io_errno = 0;              // errno seen by our read callback, if any

  std::string prefix(Stage stage) const {
    return path + " (container='" + container + "', codec='" + codec +
           "', stage=" + stage_name(stage) + "): ";
  }
};

bool is_unsupported_code(int err) {
  return err == AVERROR_DEMUXER_NOT_FOUND || err == AVERROR_DECODER_NOT_FOUND ||
         err == AVERROR_PATCHWELCOME || err == AVERROR(ENOSYS);
}

// Maps an FFmpeg error code to a TavrenError by class: operating-system I/O
// failures are file errors, missing demuxers/decoders and unimplemented
// features are unsupported formats, and everything else is a decoding error.
// `format_recognised` is false when probing matched no format by content; a
// failure there means the data is not in any format we know.
TavrenError map_decoder_error(const ErrorContext& ctx, Stage stage, int err,
                              bool format_recognised = true) {
  std::string text = ctx.prefix(stage) + av_error_text(err);
  const bool io = err == AVERROR(EIO) || (ctx.io_errno != 0 && err == AVERROR(ctx.io_errno));
  if (io) return TavrenError::audio_file(std::move(text));
  if (is_unsupported_code(err)) return TavrenError::unsupported_format(std::move(text));
  if (stage == Stage::Probe && !format_recognised && err != AVERROR(ENOMEM)) {
    return TavrenError::unsupported_format(std::move(text));
  }
  return TavrenError::decode(std::move(text));
}

// ---------------------------------------------------------------------------
// Probing.

// When the content matches nothing, the prober still returns a format whose
// extension matches the hint, with the lowest score. Such a guess says
// nothing about the content, so it counts as "no format recognised"; the
// one extension-driven fallback is the explicit MP3 retry.
constexpr int kExtensionOnlyScore = 1;

struct ProbeResult {
  int err = 0;                  // 0 on success, else an AVERROR code
  bool recognised = false;      // some format matched the content
};

// Probes and opens the container of `in` (or opens it with `forced`), then
// reads stream information. `hint` is a file name carrying only the
// extension, so the prober can use it without ever interpreting the path.
ProbeResult open_container(Input& in, const std::string& hint, const AVInputFormat* forced) {
  ProbeResult res;
  in.cursor = Cursor{in.file.get(), 0};
  in.avio = make_avio(in.cursor);
  if (!in.avio) {
    res.err = AVERROR(ENOMEM);
    return res;
  }
  const AVInputFormat* fmt = forced;
  res.recognised = forced != nullptr;
  if (fmt == nullptr) {
    const int score = av_probe_input_buffer2(in.avio.get(), &fmt, hint.c_str(), nullptr, 0, 0);
    if (score < 0) {
      res.err = score;
      return res;
    }
    if (score <= kExtensionOnlyScore) {
      res.err = AVERROR_INVALIDDATA;
      return res;
    }
    res.recognised = true;
  }
  AVFormatContext* s = alloc_format(in.avio.get());
  if (s == nullptr) {
    res.err = AVERROR(ENOMEM);
    return res;
  }
  // On failure avformat_open_input frees the context itself.
  res.err = avformat_open_input(&s, hint.c_str(), fmt, nullptr);
  if (res.err < 0) return res;
  in.fmt.reset(s);
  res.err = avformat_find_stream_info(s, nullptr);
  if (res.err >= 0) res.err = 0;
  return res;
}

// ---------------------------------------------------------------------------
// Tags.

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

// ---------------------------------------------------------------------------
// Decoding.

// Creates and opens a decoder for `st`. Gapless trimming is left off: the
// decoder hands over every sample it decodes, encoder delay and padding
// included, and only reports the trim amounts as side data we ignore.
int make_decoder(const AVStream* st, CodecPtr& out) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (codec == nullptr) return AVERROR_DECODER_NOT_FOUND;
  CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return AVERROR(ENOMEM);
  int r = avcodec_parameters_to_context(ctx.get(), st->codecpar);
  if (r < 0) return r;
  ctx->pkt_timebase = st->time_base;
  ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  r = avcodec_open2(ctx.get(), codec, nullptr);
  if (r < 0) return r;
  out = std::move(ctx);
  return 0;
}

// Errors that mean the process, not the packet, is in trouble.
bool is_fatal_decode_error(int err) {
  return err == AVERROR(ENOMEM) || err == AVERROR_BUG || err == AVERROR_BUG2 ||
         err == AVERROR_EXTERNAL;
}

bool is_reset_signal(int err) {
  return err == AVERROR_INPUT_CHANGED || err == AVERROR_OUTPUT_CHANGED ||
         err == (AVERROR_INPUT_CHANGED | AVERROR_OUTPUT_CHANGED);
}

// Sample conversions to float, as libswresample does them.
struct ConvU8 {
  float operator()(std::uint8_t v) const { return static_cast<float>(int{v} - 128) * (1.0f / 128); }
};
struct ConvS16 {
  float operator()(std::int16_t v) const { return static_cast<float>(v) * (1.0f / 32768); }
};
struct ConvS32 {
  float operator()(std::int32_t v) const { return static_cast<float>(v) * (1.0f / 2147483648.0f); }
};
struct ConvS64 {
  float operator()(std::int64_t v) const {
    return static_cast<float>(v) * (1.0f / 9223372036854775808.0f);
  }
};
struct ConvFlt {
  float operator()(float v) const { return v; }
};
struct ConvDbl {
  float operator()(double v) const { return static_cast<float>(v); }
};

// Appends one decoded frame to `out` in a single pass: conversion, and for
// Mean/First the reduction to one sample per frame. Mean sums the channels
// in channel order and divides by the channel count.
template <class T, class Conv>
void append_frame(const AVFrame* f, bool planar, std::size_t channels, ChannelMix mix,
                  std::vector<float>& out) {
  const Conv conv{};
  const auto n = static_cast<std::size_t>(f->nb_samples);
  const std::size_t base = out.size();
  const auto plane = [f](std::size_t c) { return reinterpret_cast<const T*>(f->extended_data[c]); };

  if (mix == ChannelMix::Interleaved || channels == 1) {
    out.resize(base + n * channels);
    float* dst = out.data() + base;
    if (!planar || channels == 1) {
      const T* src = plane(0);
      for (std::size_t i = 0; i < n * channels; ++i) dst[i] = conv(src[i]);
    } else {
      for (std::size_t c = 0; c < channels; ++c) {
        const T* src = plane(c);
        for (std::size_t i = 0; i < n; ++i) dst[i * channels + c] = conv(src[i]);
      }
    }
    return;
  }

  out.resize(base + n);
  float* dst = out.data() + base;
  if (mix == ChannelMix::First) {
    const T* src = plane(0);
    const std::size_t step = planar ? 1 : channels;
    for (std::size_t i = 0; i < n; ++i) dst[i] = conv(src[i * step]);
    return;
  }
  const float count = static_cast<float>(channels);
  if (planar) {
    // Channel by channel over the whole frame; the additions per output
    // sample still happen in channel order.
    const T* first = plane(0);
    for (std::size_t i = 0; i < n; ++i) dst[i] = conv(first[i]);
    for (std::size_t c = 1; c < channels; ++c) {
      const T* src = plane(c);
      for (std::size_t i = 0; i < n; ++i) dst[i] += conv(src[i]);
    }
    for (std::size_t i = 0; i < n; ++i) dst[i] /= count;
  } else {
    const T* src = plane(0);
    for (std::size_t i = 0; i < n; ++i) {
      const T* frame = src + i * channels;
      float sum = conv(frame[0]);
      for (std::size_t c = 1; c < channels; ++c) sum += conv(frame[c]);
      dst[i] = sum / count;
    }
  }
}

// Appends `f` converted from its sample format; false for a format we do not
// know how to convert.
bool append_any(const AVFrame* f, std::size_t channels, ChannelMix mix, std::vector<float>& out) {
  const auto fmt = static_cast<AVSampleFormat>(f->format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  switch (fmt) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P:
      append_frame<std::uint8_t, ConvU8>(f, planar, channels, mix, out);
      return true;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P:
      append_frame<std::int16_t, ConvS16>(f, planar, channels, mix, out);
      return true;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P:
      append_frame<std::int32_t, ConvS32>(f, planar, channels, mix, out);
      return true;
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P:
      append_frame<std::int64_t, ConvS64>(f, planar, channels, mix, out);
      return true;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP:
      append_frame<float, ConvFlt>(f, planar, channels, mix, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP:
      append_frame<double, ConvDbl>(f, planar, channels, mix, out);
      return true;
    default: return false;
  }
}

// The packet loop's state: the decoder, the output and the damage record.
class TrackDecoder {
 public:
  TrackDecoder(const ErrorContext& ectx, AVStream* st, CodecPtr dec, ChannelMix mix,
               std::vector<float>& out)
      : ectx_(ectx), st_(st), dec_(std::move(dec)), mix_(mix), out_(out) {}

  bool init() {
    frame_.reset(av_frame_alloc());
    return frame_ != nullptr;
  }

  // Sends one packet (nullptr flushes) and takes every frame it yields.
  std::optional<TavrenError> feed(const AVPacket* pkt) {
    int r = avcodec_send_packet(dec_.get(), pkt);
    const bool retry = r == AVERROR(EAGAIN);
    if (r < 0 && !retry && r != AVERROR_EOF) {
      if (auto e = on_error(r)) return e;
    }
    if (auto e = drain()) return e;
    if (retry) {
      // The decoder had output pending; it has been drained, so the packet
      // is accepted now.
      r = avcodec_send_packet(dec_.get(), pkt);
      if (r < 0 && r != AVERROR_EOF) {
        if (auto e = on_error(r == AVERROR(EAGAIN) ? AVERROR_INVALIDDATA : r)) return e;
      }
      if (auto e = drain()) return e;
    }
    return std::nullopt;
  }

  std::uint64_t damaged() const { return damaged_; }
  const std::optional<int>& kept_error() const { return kept_; }
  bool have_format() const { return have_format_; }
  int channels() const { return channels_; }
  int rate() const { return rate_; }

 private:
  // Bound on consecutive errors while draining, so a decoder that keeps
  // failing without consuming input cannot loop forever.
  static constexpr int kMaxDrainErrors = 64;

  std::optional<TavrenError> drain() {
    int errors = 0;
    for (;;) {
      const int r = avcodec_receive_frame(dec_.get(), frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::nullopt;
      if (r < 0) {
        if (auto e = on_error(r)) return e;
        if (++errors >= kMaxDrainErrors) return std::nullopt;
        continue;
      }
      errors = 0;
      auto e = take(frame_.get());
      av_frame_unref(frame_.get());
      if (e) return e;
    }
  }

  // A damaged packet is counted and skipped (the first such error is kept
  // for the report); a reset request is counted too and rebuilds the
  // decoder; running out of memory or an internal failure ends decoding.
  std::optional<TavrenError> on_error(int err) {
    if (is_reset_signal(err)) {
      ++damaged_;
      CodecPtr fresh;
      const int r = make_decoder(st_, fresh);
      if (r < 0) return map_decoder_error(ectx_, Stage::CodecInit, r);
      dec_ = std::move(fresh);
      return std::nullopt;
    }
    if (is_fatal_decode_error(err)) return map_decoder_error(ectx_, Stage::Decode, err);
    ++damaged_;
    if (!kept_) kept_ = err;
    return std::nullopt;
  }

  std::optional<TavrenError> take(const AVFrame* f) {
    const int ch = f->ch_layout.nb_channels;
    const int rate = f->sample_rate;
    if (ch <= 0 || rate <= 0) {
      return TavrenError::decode(ectx_.prefix(Stage::Decode) +
                                 "decoded frame has no channel layout or sample rate");
    }
    // The stream's real shape is what the decoder produces (HE-AAC doubles
    // the container's rate, chained streams may differ), so the first frame
    // fixes it and later frames must match.
    if (!have_format_) {
      have_format_ = true;
      channels_ = ch;
      rate_ = rate;
    } else if (ch != channels_) {
      return TavrenError::decode(ectx_.prefix(Stage::Decode) +
                                 "channel count changed mid-stream from " +
                                 std::to_string(channels_) + " to " + std::to_string(ch));
    } else if (rate != rate_) {
      return TavrenError::decode(ectx_.prefix(Stage::Decode) +
                                 "sample rate changed mid-stream from " + std::to_string(rate_) +
                                 " to " + std::to_string(rate));
    }
    if (f->nb_samples <= 0) return std::nullopt;
    bool converted = false;
    try {
      converted = append_any(f, static_cast<std::size_t>(ch), mix_, out_);
    } catch (const std::bad_alloc&) {
      return map_decoder_error(ectx_, Stage::Decode, AVERROR(ENOMEM));
    } catch (const std::length_error&) {
      return map_decoder_error(ectx_, Stage::Decode, AVERROR(ENOMEM));
    }
    if (!converted) {
      const char* name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(f->format));
      return TavrenError::decode(ectx_.prefix(Stage::Decode) + "unsupported sample format '" +
                                 (name ? name : "unknown") + "'");
    }
    return std::nullopt;
  }

  const ErrorContext& ectx_;
  AVStream* st_;
  CodecPtr dec_;
  ChannelMix mix_;
  std::vector<float>& out_;
  FramePtr frame_;
  std::uint64_t damaged_ = 0;
  std::optional<int> kept_;
  bool have_format_ = false;
  int channels_ = 0;
  int rate_ = 0;
};

// Samples worth reserving before decoding: the track's declared length, or
// five minutes when it is unknown, but never more than 32 samples per byte
// of the file, so a forged header cannot force a huge allocation.
// (AVStream::nb_frames counts packets for most audio demuxers, so the length
// comes from the durations.)
std::size_t reserve_hint(const AVFormatContext* s, const AVStream* st, int rate,
                         std::uint64_t out_channels, std::int64_t file_size) {
  std::int64_t frames = -1;
  if (st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0) {
    frames = av_rescale_q(st->duration, st->time_base, AVRational{1, rate});
  }
  if (frames <= 0 && s->duration > 0) frames = av_rescale(s->duration, rate, AV_TIME_BASE);
  if (frames <= 0) frames = static_cast<std::int64_t>(rate) * 300;
  std::uint64_t want = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(frames), out_channels, &want)) {
    want = std::numeric_limits<std::uint64_t>::max();
  }
  // Without a file size (a pipe) nothing bounds the hint, so nothing is reserved.
  if (file_size < 0) return 0;
  std::uint64_t cap = 0;
  if (!__builtin_mul_overflow(static_cast<std::uint64_t>(file_size), std::uint64_t{32}, &cap)) {
    want = std::min(want, cap);
  }
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(want, std::numeric_limits<std::size_t>::max()));
}

// The container's default audio track. av_find_best_stream passes over audio
// streams whose header lacks a rate or channel count; such a stream is still
// the file's audio, so it is taken (default disposition first) and then
// refused with a precise message.
int pick_audio_stream(AVFormatContext* s) {
  const int best = av_find_best_stream(s, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (best >= 0) return best;
  int first = -1;
  for (unsigned i = 0; i < s->nb_streams; ++i) {
    const AVStream* st = s->streams[i];
    if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (st->disposition & AV_DISPOSITION_DEFAULT) return static_cast<int>(i);
    if (first < 0) first = static_cast<int>(i);
  }
  return first;
}

std::once_flag g_quiet_once;

Result<DecodedFile> decode_impl(const std::string& path, bool want_tags, ChannelMix mix) {
  std::call_once(g_quiet_once, [] { av_log_set_level(AV_LOG_QUIET); });

  const std::string ext = path_extension(path);
  ErrorContext ectx{path, ext.empty() ? std::string("?") : ext};
  // The prober only sees a made-up name with the path's extension.
  const std::string hint = ext.empty() ? std::string() : "input." + ext;

  // Heap-held so the cursor the I/O context points at never moves.
  auto in = std::make_unique<Input>();
  {
    auto file = open_file(path);
    if (!file) return fail(std::move(file.error()));
    in->file = std::move(*file);
  }
  ProbeResult probe = open_container(*in, hint, nullptr);
  ectx.io_errno = in->file->last_errno;
  bool retried = false;
  if (probe.err < 0 && iequals_ascii(ext, "mp3")) {
    // Junk in front of an MPEG audio stream can make the prober pick another
    // format or none at all; the MP3 demuxer resynchronises on frame headers
    // by itself, so give it the file directly.
    const ProbeResult first = probe;
    in.reset();
    in = std::make_unique<Input>();
    auto file = open_file(path);
    if (!file) return fail(std::move(file.error()));
    in->file = std::move(*file);
    const AVInputFormat* mp3 = av_find_input_format("mp3");
    probe = mp3 ? open_container(*in, hint, mp3) : ProbeResult{AVERROR_DEMUXER_NOT_FOUND, true};
    if (probe.err < 0) {
      return fail(map_decoder_error(ectx, Stage::Probe, first.err, first.recognised));
    }
    retried = true;
  }
  if (probe.err < 0) {
    return fail(map_decoder_error(ectx, Stage::Probe, probe.err, probe.recognised));
  }
  AVFormatContext* s = in->fmt.get();

  const int index = pick_audio_stream(s);
  if (index < 0) return fail(TavrenError::decode(path + ": no audio track found"));
  AVStream* st = s->streams[index];
  // Other streams are dropped by the demuxer instead of being read and skipped.
  for (unsigned i = 0; i < s->nb_streams; ++i) {
    if (static_cast<int>(i) != index) s->streams[i]->discard = AVDISCARD_ALL;
  }

  DecodedFile result;
  if (want_tags) {
    // First usable value wins: the leading ID3v2 block first, then the
    // container's metadata, then the audio stream's (where Ogg and Opus keep
    // their Vorbis comments). After the MP3 fallback there is no probe-level
    // pass; the MP3 demuxer's own metadata still carries any ID3 tags.
    TrackTags tags;
    if (!retried) apply_leading_id3v2(*in->file, tags);
    apply_dict(tags, s->metadata);
    apply_dict(tags, st->metadata);
    result.tags = std::move(tags);
  }

  const AVCodecParameters* par = st->codecpar;
  const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
  if (desc != nullptr && desc->name != nullptr) ectx.codec = desc->name;
  if (par->sample_rate <= 0) {
    return fail(TavrenError::decode(path + " (codec='" + ectx.codec +
                                    "'): missing sample rate in stream header"));
  }
  const int param_channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;

  CodecPtr dec;
  if (const int r = make_decoder(st, dec); r < 0) {
    return fail(map_decoder_error(ectx, Stage::CodecInit, r));
  }

  const bool reduce = mix != ChannelMix::Interleaved;
  std::vector<float>& out = result.audio.samples;
  try {
    out.reserve(reserve_hint(s, st, par->sample_rate,
                             reduce ? 1 : static_cast<std::uint64_t>(param_channels),
                             in->file->size));
  } catch (const std::bad_alloc&) {
    // Only a hint; the buffer grows as frames arrive.
  } catch (const std::length_error&) {
  }

  PacketPtr pkt(av_packet_alloc());
  TrackDecoder track(ectx, st, std::move(dec), mix, out);
  if (!pkt || !track.init()) {
    return fail(map_decoder_error(ectx, Stage::Decode, AVERROR(ENOMEM)));
  }
  for (;;) {
    const int r = av_read_frame(s, pkt.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      ectx.io_errno = in->file->last_errno;
      return fail(map_decoder_error(ectx, Stage::Demux, r));
    }
    if (pkt->stream_index != index) {
      av_packet_unref(pkt.get());
      continue;
    }
    auto e = track.feed(pkt.get());
    av_packet_unref(pkt.get());
    if (e) return fail(std::move(*e));
  }
  if (auto e = track.feed(nullptr)) return fail(std::move(*e));

  const std::uint64_t n = track.damaged();
  if (n > 0) {
    if (out.empty()) {
      if (track.kept_error()) {
        return fail(map_decoder_error(ectx, Stage::Decode, *track.kept_error()));
      }
      return fail(TavrenError::decode(ectx.prefix(Stage::Decode) + "all " + std::to_string(n) +
                                      " packets failed to decode"));
    }
    const bool finite =
        std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); });
    if (!finite) {
      return fail(TavrenError::decode(ectx.prefix(Stage::Decode) +
                                      "non-finite samples after skipping " + std::to_string(n) +
                                      " damaged packets"));
    }
  }

  DecodedAudio& audio = result.audio;
  const int channels = track.have_format() ? track.channels() : param_channels;
  audio.source_channels = static_cast<std::uint32_t>(channels);
  audio.channels = reduce ? 1 : audio.source_channels;
  audio.sample_rate =
      static_cast<std::uint32_t>(track.have_format() ? track.rate() : par->sample_rate);
  return result;
}

}  // namespace

Result<DecodedFile> decode_file(const std::string& path, bool want_tags, ChannelMix mix) {
  try {
    return decode_impl(path, want_tags, mix);
  } catch (const std::bad_alloc&) {
    // Growing the sample buffer is handled where it happens; this catches
    // the small allocations around it (names, tags) failing as well.
    const std::string ext = path_extension(path);
    return fail(TavrenError::decode(path + " (container='" + (ext.empty() ? "?" : ext) +
                                    "', codec='unknown', stage=decode): " +
                                    av_error_text(AVERROR(ENOMEM))));
  }
}

}  // namespace tavren
