// File input and container probing for the FFmpeg readers.
#include "core/audio/ffmpeg_input.hpp"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/text.hpp"

namespace tavren::av {

// ---------------------------------------------------------------------------
// File access.

namespace {

constexpr int kAvioBufferSize = 64 * 1024;

int read_callback(void* opaque, std::uint8_t* buf, int size) {
  auto* c = static_cast<Cursor*>(opaque);
  if (size <= 0) return 0;
  for (;;) {
    const auto n = static_cast<size_t>(size);
    const ssize_t r =
        c->file->seekable ? ::pread(c->file->fd, buf, n, c->pos) : ::read(c->file->fd, buf, n);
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
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = c->pos;
      break;
    case SEEK_END:
      if (c->file->size < 0) return AVERROR(ENOSYS);
      base = c->file->size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
  c->pos = target;
  return target;
}

}  // namespace

FileHandle::~FileHandle() {
  if (fd >= 0) ::close(fd);
}

// O_NONBLOCK keeps a FIFO without a writer from blocking the open; it is
// cleared again for the reads.
Result<std::unique_ptr<FileHandle>> open_file(const std::string& path) {
  // The operating system would read the name only up to a NUL.
  if (path.find('\0') != std::string::npos)
    return fail(TavrenError::audio_file(path + ": embedded null byte"));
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

void AvioDeleter::operator()(AVIOContext* pb) const {
  // FFmpeg may have replaced the buffer we handed over, so free the current one.
  av_freep(&pb->buffer);
  avio_context_free(&pb);
}

AvioPtr make_avio(Cursor& cursor) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kAvioBufferSize));
  if (buffer == nullptr) return nullptr;
  AVIOContext* pb = avio_alloc_context(buffer, kAvioBufferSize, 0, &cursor, &read_callback, nullptr,
                                       cursor.file->seekable ? &seek_callback : nullptr);
  if (pb == nullptr) {
    av_free(buffer);
    return nullptr;
  }
  return AvioPtr(pb);
}

namespace {

// Demuxers that follow references to other files or URLs (playlists, concat
// lists, external data references) are not allowed to: decoding a file never
// reads anything but that file.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

AVFormatContext* alloc_format(AVIOContext* pb) {
  AVFormatContext* s = avformat_alloc_context();
  if (s == nullptr) return nullptr;
  s->pb = pb;
  s->io_open = &refuse_nested_open;
  return s;
}

// ---------------------------------------------------------------------------
// Error texts.

namespace {

const char* stage_name(Stage s) {
  switch (s) {
    case Stage::Probe:
      return "probe";
    case Stage::Demux:
      return "demux";
    case Stage::CodecInit:
      return "codec-init";
    case Stage::Decode:
      return "decode";
  }
  return "decode";
}

bool is_unsupported_code(int err) {
  return err == AVERROR_DEMUXER_NOT_FOUND || err == AVERROR_DECODER_NOT_FOUND ||
         err == AVERROR_PATCHWELCOME || err == AVERROR(ENOSYS);
}

}  // namespace

std::string av_error_text(int err) {
  // For codes it has no text for, av_strerror still writes a generic
  // "Error number N occurred".
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  if (buf[0] == '\0') return "error code " + std::to_string(err);
  return buf;
}

std::string ErrorContext::prefix(Stage stage) const {
  return path + " (container='" + container + "', codec='" + codec +
         "', stage=" + stage_name(stage) + "): ";
}

// Operating-system I/O failures are file errors, missing demuxers/decoders
// and unimplemented features are unsupported formats, and everything else is
// a decoding error. Content that matches no format at all (an empty file,
// text, noise) is an unknown format to the caller, but batch records
// classify it as "decode", as they do the same file refused by the WAV
// reader: what fails is the data, not a format we lack.
TavrenError map_decoder_error(const ErrorContext& ctx, Stage stage, int err,
                              bool format_recognised) {
  std::string text = ctx.prefix(stage) + av_error_text(err);
  const bool io = err == AVERROR(EIO) || (ctx.io_errno != 0 && err == AVERROR(ctx.io_errno));
  if (io) return TavrenError::audio_file(std::move(text));
  if (is_unsupported_code(err)) return TavrenError::unsupported_format(std::move(text));
  if (stage == Stage::Probe && !format_recognised && err != AVERROR(ENOMEM)) {
    return TavrenError::unsupported_format(std::move(text)).classified_as(ErrorKind::Decode);
  }
  return TavrenError::decode(std::move(text));
}

// ---------------------------------------------------------------------------
// Probing.

// When the content matches nothing, the prober still returns a format whose
// extension matches the hint, with the lowest score. Such a guess says
// nothing about the content, so it counts as "no format recognised"; the
// one extension-driven fallback is the explicit MP3 retry.
namespace {

constexpr int kExtensionOnlyScore = 1;

struct ProbeResult {
  int err = 0;              // 0 on success, else an AVERROR code
  bool recognised = false;  // some format matched the content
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

}  // namespace

Result<std::unique_ptr<Input>> open_input(const std::string& path, ErrorContext& ectx) {
  const std::string ext = ectx.container == "?" ? std::string() : ectx.container;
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
    in->mp3_retry = true;
  }
  if (probe.err < 0) {
    return fail(map_decoder_error(ectx, Stage::Probe, probe.err, probe.recognised));
  }
  return in;
}

// av_find_best_stream passes over audio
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

void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace tavren::av
