// WAV reading through libsndfile: header checks, block-wise sample reading
// with integer scaling by 2^-(bits-1), and channel reduction per block.
#include "core/audio/wav.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavren {

namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// Samples per read block over all channels (1 MiB of floats): large enough to
// amortise the library call, small enough to stay in cache with many channels.
constexpr std::size_t kBlockSamples = std::size_t{1} << 18;

struct OpenWav {
  SndfilePtr file;
  SF_INFO info{};
  bool is_float = false;
  std::uint64_t bytes_per_sample = 0;
  // The frames the data chunk's header declares, when it states a length.
  std::optional<std::uint64_t> declared_frames;
};

// The frames the data chunk of a RIFF/RIFX/RF64 WAVE file declares: its
// size over the fmt chunk's block alignment, read from the chunk headers
// (libsndfile clamps its own count to the bytes present, so a cut file
// looks whole to it). Nothing when the header leaves the length open (0 or
// 0xFFFFFFFF, as writers to a pipe leave it) or the chunks cannot be
// followed. At most kMaxChunks chunk headers are read, each within the file.
std::optional<std::uint64_t> declared_data_frames(int fd, const unsigned char* magic,
                                                  std::uint64_t file_size) {
  constexpr int kMaxChunks = 64;
  const bool big_endian = std::memcmp(magic, "RIFX", 4) == 0;
  const bool rf64 = std::memcmp(magic, "RF64", 4) == 0;
  auto u32 = [&](const unsigned char* b) {
    return big_endian ? (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                            (std::uint32_t{b[2]} << 8) | b[3]
                      : (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) |
                            (std::uint32_t{b[1]} << 8) | b[0];
  };
  std::uint64_t block_align = 0;
  std::optional<std::uint64_t> ds64_data;  // RF64's 64-bit data size
  std::uint64_t offset = 12;
  for (int chunk = 0; chunk < kMaxChunks && offset + 8 <= file_size; ++chunk) {
    unsigned char head[8];
    if (::pread(fd, head, 8, static_cast<off_t>(offset)) != 8) return std::nullopt;
    const std::uint32_t size = u32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0 && size >= 16) {
      unsigned char fmt[16];
      if (::pread(fd, fmt, 16, static_cast<off_t>(offset + 8)) != 16) return std::nullopt;
      block_align = big_endian ? (std::uint32_t{fmt[12]} << 8) | fmt[13]
                               : (std::uint32_t{fmt[13]} << 8) | fmt[12];
    } else if (rf64 && std::memcmp(head, "ds64", 4) == 0 && size >= 16) {
      unsigned char ds[16];
      if (::pread(fd, ds, 16, static_cast<off_t>(offset + 8)) != 16) return std::nullopt;
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | ds[8 + i];
      ds64_data = v;
    } else if (std::memcmp(head, "data", 4) == 0) {
      std::uint64_t bytes = size;
      if (rf64 && size == 0xFFFFFFFFu) {
        if (!ds64_data) return std::nullopt;
        bytes = *ds64_data;
      } else if (size == 0 || size == 0xFFFFFFFFu) {
        return std::nullopt;
      }
      if (block_align == 0) return std::nullopt;
      return bytes / block_align;
    }
    offset += 8 + std::uint64_t{size} + (size & 1);
  }
  return std::nullopt;
}

// A header the reader refuses: a file error for the caller, classified
// with the other files whose content is no audio ("decode") in batch
// records.
TavrenError refused_header(const std::string& path, const std::string& why) {
  return TavrenError::audio_file(path + ": " + why).classified_as(ErrorKind::Decode);
}

// Name of a libsndfile subtype for messages, e.g. "IMA ADPCM".
std::string subtype_name(int subtype) {
  SF_FORMAT_INFO fi{};
  fi.format = subtype;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name != nullptr) {
    return fi.name;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "subtype 0x%04x", static_cast<unsigned>(subtype));
  return buf;
}

// Opens `path` and checks that it is a RIFF WAVE file holding plain PCM or
// IEEE float samples; everything else is refused before any sample is read.
//
// The RIFF/RF64 signature is checked before libsndfile sees the file: given
// anything else, libsndfile tries its other readers, and its MPEG reader
// prints diagnostics on stderr for non-audio data.
Result<OpenWav> open_wav(const std::string& path) {
  // The operating system would read the name only up to a NUL.
  if (path.find('\0') != std::string::npos)
    return fail(TavrenError::audio_file(path + ": embedded null byte"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(TavrenError::audio_file(path + ": " + std::strerror(errno)));
  unsigned char magic[12] = {};
  const ssize_t got = ::pread(fd, magic, sizeof magic, 0);
  if (got < 0) {
    const int err = errno;
    ::close(fd);
    return fail(TavrenError::audio_file(path + ": " + std::strerror(err)));
  }
  const bool riff = got == static_cast<ssize_t>(sizeof magic) &&
                    (std::memcmp(magic, "RIFF", 4) == 0 || std::memcmp(magic, "RIFX", 4) == 0 ||
                     std::memcmp(magic, "RF64", 4) == 0) &&
                    std::memcmp(magic + 8, "WAVE", 4) == 0;
  if (!riff) {
    ::close(fd);
    return fail(refused_header(path, "not a RIFF WAVE file"));
  }

  OpenWav w;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    w.declared_frames = declared_data_frames(fd, magic, static_cast<std::uint64_t>(st.st_size));
  // libsndfile takes over the descriptor and closes it, also on failure.
  w.file.reset(sf_open_fd(fd, SFM_READ, &w.info, SF_TRUE));
  if (!w.file) return fail(refused_header(path, sf_strerror(nullptr)));

  const int container = w.info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64) {
    return fail(refused_header(path, "not a RIFF WAVE file"));
  }
  const int subtype = w.info.format & SF_FORMAT_SUBMASK;
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      w.bytes_per_sample = 1;
      break;
    case SF_FORMAT_PCM_16:
      w.bytes_per_sample = 2;
      break;
    case SF_FORMAT_PCM_24:
      w.bytes_per_sample = 3;
      break;
    case SF_FORMAT_PCM_32:
      w.bytes_per_sample = 4;
      break;
    case SF_FORMAT_FLOAT:
      w.bytes_per_sample = 4;
      w.is_float = true;
      break;
    case SF_FORMAT_DOUBLE:
      w.bytes_per_sample = 8;
      w.is_float = true;
      break;
    default:
      // A real WAV file whose encoding this reader does not take: an
      // unsupported format in batch records.
      return fail(TavrenError::audio_file(path + ": unsupported WAV sample encoding (" +
                                          subtype_name(subtype) + ")")
                      .classified_as(ErrorKind::UnsupportedFormat));
  }
  if (w.info.channels <= 0) return fail(refused_header(path, "no channels"));
  if (w.info.samplerate <= 0) return fail(refused_header(path, "invalid sample rate"));
  // A damaged or forged header: refused before it sizes a resampling.
  if (!plausible_rate(w.info.samplerate))
    return fail(TavrenError::decode(path + ": " + implausible_rate_text(w.info.samplerate)));
  if (w.info.channels > static_cast<int>(MAX_CHANNELS))
    return fail(TavrenError::decode(path + ": " + implausible_channels_text(w.info.channels)));
  if (w.info.frames < 0) return fail(refused_header(path, "invalid frame count"));
  return w;
}

// FFmpeg's name for a sample encoding the reader accepts.
const char* codec_name(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
      return "pcm_s8";
    case SF_FORMAT_PCM_U8:
      return "pcm_u8";
    case SF_FORMAT_PCM_16:
      return "pcm_s16le";
    case SF_FORMAT_PCM_24:
      return "pcm_s24le";
    case SF_FORMAT_PCM_32:
      return "pcm_s32le";
    case SF_FORMAT_FLOAT:
      return "pcm_f32le";
    case SF_FORMAT_DOUBLE:
      return "pcm_f64le";
    default:
      return "unknown";
  }
}

// The speaker mask of a WAVE_FORMAT_EXTENSIBLE header (bit 0 front left,
// 1 front right, 2 front centre, 3 LFE, 4/5 back left/right, 6/7 front
// left/right of centre, 8 back centre, 9/10 side left/right), or 0 when the
// file names no positions or names them in an order a mask cannot express.
std::uint64_t channel_mask(SNDFILE* file, int channels) {
  std::vector<int> map(static_cast<std::size_t>(channels));
  if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                 static_cast<int>(map.size() * sizeof(int))) != SF_TRUE) {
    return 0;
  }
  std::uint64_t mask = 0;
  int last_bit = -1;
  for (int position : map) {
    int bit = -1;
    switch (position) {
      case SF_CHANNEL_MAP_LEFT:
      case SF_CHANNEL_MAP_FRONT_LEFT:
        bit = 0;
        break;
      case SF_CHANNEL_MAP_RIGHT:
      case SF_CHANNEL_MAP_FRONT_RIGHT:
        bit = 1;
        break;
      case SF_CHANNEL_MAP_MONO:
      case SF_CHANNEL_MAP_CENTER:
      case SF_CHANNEL_MAP_FRONT_CENTER:
        bit = 2;
        break;
      case SF_CHANNEL_MAP_LFE:
        bit = 3;
        break;
      case SF_CHANNEL_MAP_REAR_LEFT:
        bit = 4;
        break;
      case SF_CHANNEL_MAP_REAR_RIGHT:
        bit = 5;
        break;
      case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
        bit = 6;
        break;
      case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER:
        bit = 7;
        break;
      case SF_CHANNEL_MAP_REAR_CENTER:
        bit = 8;
        break;
      case SF_CHANNEL_MAP_SIDE_LEFT:
        bit = 9;
        break;
      case SF_CHANNEL_MAP_SIDE_RIGHT:
        bit = 10;
        break;
      default:
        return 0;
    }
    if (bit <= last_bit) return 0;
    mask |= std::uint64_t{1} << bit;
    last_bit = bit;
  }
  return mask;
}

// Samples worth reserving up front: what the header declares, but never more
// than the file's bytes could hold, so a forged header cannot force a huge
// allocation. Returns 0 when nothing sensible can be said.
std::size_t reserve_hint(const std::string& path, const OpenWav& w, std::uint64_t per_frame) {
  std::uint64_t declared = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(w.info.frames), per_frame, &declared)) {
    declared = std::numeric_limits<std::uint64_t>::max();
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return 0;
  const std::uint64_t plausible_frames = static_cast<std::uint64_t>(st.st_size) /
                                         w.bytes_per_sample /
                                         static_cast<std::uint64_t>(w.info.channels);
  std::uint64_t plausible = 0;
  if (__builtin_mul_overflow(plausible_frames, per_frame, &plausible)) return 0;
  const std::uint64_t n = std::min(declared, plausible);
  if (n > std::numeric_limits<std::size_t>::max()) return 0;
  return static_cast<std::size_t>(n);
}

// Appends `frames` frames of `in` (interleaved, `channels` wide) to `out`,
// reduced as `mix` asks. `scale` turns a raw sample into a float.
template <class T, class Scale>
void append_block(const T* in, std::size_t frames, std::size_t channels, ChannelMix mix,
                  Scale scale, std::vector<float>& out) {
  const std::size_t base = out.size();
  if (mix == ChannelMix::Interleaved || channels == 1) {
    const std::size_t n = frames * channels;
    out.resize(base + n);
    float* dst = out.data() + base;
    for (std::size_t i = 0; i < n; ++i) dst[i] = scale(in[i]);
    return;
  }
  out.resize(base + frames);
  float* dst = out.data() + base;
  if (mix == ChannelMix::First) {
    for (std::size_t f = 0; f < frames; ++f) dst[f] = scale(in[f * channels]);
    return;
  }
  const float count = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const T* frame = in + f * channels;
    float sum = scale(frame[0]);
    for (std::size_t c = 1; c < channels; ++c) sum += scale(frame[c]);
    dst[f] = sum / count;
  }
}

}  // namespace

Result<WavHeader> read_wav_header(const std::string& path) {
  auto w = open_wav(path);
  if (!w) return fail(std::move(w.error()));
  WavHeader h;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(w->info.frames),
                             static_cast<std::uint64_t>(w->info.channels), &h.samples)) {
    return fail(TavrenError::audio_file(path + ": sample count overflows"));
  }
  h.channels = static_cast<std::uint32_t>(w->info.channels);
  h.sample_rate = static_cast<std::uint32_t>(w->info.samplerate);
  h.codec = codec_name(w->info.format & SF_FORMAT_SUBMASK);
  h.channel_mask = channel_mask(w->file.get(), w->info.channels);
  h.bits_per_sample = static_cast<std::uint32_t>(w->bytes_per_sample * 8);
  return h;
}

namespace {

// Reads every sample of `w` in file order, a block at a time, appending each
// block to `out` (reduced by `mix`) and then calling after_block(out), which
// may hand the block on and clear `out`. With `ramp` the first blocks are
// short and double up to the full size, so that a consumer of the blocks
// can start at once. The first read error stops reading.
template <class AfterBlock>
std::optional<TavrenError> read_samples(const std::string& path, OpenWav& w, ChannelMix mix,
                                        std::vector<float>& out, AfterBlock after_block,
                                        bool ramp = false) {
  SNDFILE* file = w.file.get();
  const auto channels = static_cast<std::size_t>(w.info.channels);
  const std::size_t block_frames = std::max<std::size_t>(1, kBlockSamples / channels);
  std::size_t next_frames = ramp ? std::min<std::size_t>(block_frames, 4096) : block_frames;
  try {
    // Integer data comes left-justified in 32 bits, so one scale factor fits
    // every width: 2^-31 maps an n-bit sample s to s * 2^-(n-1) exactly for
    // n <= 24 (8-bit files arrive as signed -128..127).
    std::vector<int> ibuf;
    std::vector<float> fbuf;
    if (w.is_float) {
      fbuf.resize(block_frames * channels);
    } else {
      ibuf.resize(block_frames * channels);
    }
    constexpr float kIntScale = 1.0f / 2147483648.0f;
    for (;;) {
      const auto want = static_cast<sf_count_t>(next_frames);
      next_frames = std::min(block_frames, 2 * next_frames);
      const sf_count_t got = w.is_float ? sf_readf_float(file, fbuf.data(), want)
                                        : sf_readf_int(file, ibuf.data(), want);
      if (got > 0) {
        const auto frames = static_cast<std::size_t>(got);
        if (w.is_float) {
          append_block(fbuf.data(), frames, channels, mix, [](float v) { return v; }, out);
        } else {
          append_block(
              ibuf.data(), frames, channels, mix,
              [](int v) { return static_cast<float>(v) * kIntScale; }, out);
        }
        if (auto e = after_block(out)) return e;
      }
      if (got < want) {
        // A short read is either the end of the data or a read failure; only
        // the latter leaves an error on the handle.
        if (sf_error(file) != SF_ERR_NO_ERROR) return TavrenError::decode(sf_strerror(file));
        return std::nullopt;
      }
    }
  } catch (const std::bad_alloc&) {
    return TavrenError::decode(path + ": out of memory while reading samples");
  }
}

// The report of a file read to its end: `frames` frames beside the length
// its data chunk declares. A WAV file has no packets to damage.
DecodeReport report_of(const OpenWav& w, std::uint64_t frames) {
  DecodeReport r;
  const auto rate = static_cast<double>(w.info.samplerate);
  if (w.declared_frames) r.declared_sec = static_cast<double>(*w.declared_frames) / rate;
  r.decoded_sec = static_cast<double>(frames) / rate;
  return r;
}

}  // namespace

Result<DecodedAudio> read_wav(const std::string& path, ChannelMix mix) {
  auto opened = open_wav(path);
  if (!opened) return fail(std::move(opened.error()));
  OpenWav& w = *opened;

  const auto channels = static_cast<std::size_t>(w.info.channels);
  const bool reduce = mix != ChannelMix::Interleaved;
  DecodedAudio out;
  out.source_channels = static_cast<std::uint32_t>(channels);
  out.channels = reduce ? 1 : out.source_channels;
  out.sample_rate = static_cast<std::uint32_t>(w.info.samplerate);
  out.channel_mask = channel_mask(w.file.get(), w.info.channels);
  // The reservation is only a hint; the vector still grows if the header
  // under-declares.
  try {
    out.samples.reserve(reserve_hint(path, w, reduce ? 1 : channels));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  auto keep = [](std::vector<float>&) { return std::optional<TavrenError>(); };
  if (auto e = read_samples(path, w, mix, out.samples, keep)) return fail(std::move(*e));
  out.report = report_of(w, out.frames());
  return out;
}

Result<AudioShape> read_wav_blocks(const std::string& path, const BlockSink& sink, ChannelMix mix,
                                   DecodeReport* report) {
  auto opened = open_wav(path);
  if (!opened) return fail(std::move(opened.error()));
  OpenWav& w = *opened;
  AudioShape shape;
  const bool reduce = mix != ChannelMix::Interleaved;
  shape.channels = reduce ? 1 : static_cast<std::uint32_t>(w.info.channels);
  shape.sample_rate = static_cast<std::uint32_t>(w.info.samplerate);
  shape.channel_mask = reduce ? 0 : channel_mask(w.file.get(), w.info.channels);
  shape.expected_frames = reserve_hint(path, w, 1);
  std::vector<float> block;
  std::uint64_t frames = 0;
  auto hand_over = [&](std::vector<float>& samples) {
    frames += samples.size() / shape.channels;
    auto e = sink(shape, samples);
    samples.clear();
    return e;
  };
  if (auto e = read_samples(path, w, mix, block, hand_over, true)) return fail(std::move(*e));
  if (report != nullptr) *report = report_of(w, frames);
  return shape;
}

}  // namespace tavren
