// General audio decoding through FFmpeg: open and probe the file, pick the
// default audio track, read its tags, and decode it packet by packet into
// 32-bit floats. Each stage lives in its own file; this one composes them.
#include "core/audio/decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/audio/container_tags.hpp"
#include "core/audio/ffmpeg_input.hpp"
#include "core/audio/segment_decoder.hpp"
#include "core/audio/track_decoder.hpp"
#include "core/audio/wav.hpp"

namespace tavren {

using av::ErrorContext;
using av::Stage;

namespace {

// The opened file with its default audio track chosen and checked: the
// codec is named for messages and the header carries a sample rate.
struct OpenTrack {
  std::unique_ptr<av::Input> in;
  int index = -1;
  AVStream* st = nullptr;
};

Result<OpenTrack> open_track(const std::string& path, ErrorContext& ectx) {
  av::quiet_ffmpeg();
  auto in = av::open_input(path, ectx);
  if (!in) return fail(std::move(in.error()));
  OpenTrack t;
  t.in = std::move(*in);
  AVFormatContext* s = t.in->fmt.get();
  t.index = av::pick_audio_stream(s);
  if (t.index < 0) return fail(TavrenError::decode(path + ": no audio track found"));
  t.st = s->streams[t.index];
  // Other streams are dropped by the demuxer instead of being read and skipped.
  for (unsigned i = 0; i < s->nb_streams; ++i) {
    if (static_cast<int>(i) != t.index) s->streams[i]->discard = AVDISCARD_ALL;
  }
  return t;
}

// The codec's name for messages, then the header's sample rate check.
std::optional<TavrenError> check_track(const std::string& path, const AVStream* st,
                                       ErrorContext& ectx) {
  const AVCodecDescriptor* desc = avcodec_descriptor_get(st->codecpar->codec_id);
  if (desc != nullptr && desc->name != nullptr) ectx.codec = desc->name;
  if (st->codecpar->sample_rate <= 0) {
    return TavrenError::decode(path + " (codec='" + ectx.codec +
                               "'): missing sample rate in stream header");
  }
  // A damaged or forged header: refused before it sizes anything.
  if (!plausible_rate(st->codecpar->sample_rate))
    return TavrenError::decode(ectx.prefix(Stage::Decode) +
                               implausible_rate_text(st->codecpar->sample_rate));
  if (st->codecpar->ch_layout.nb_channels > static_cast<int>(MAX_CHANNELS))
    return TavrenError::decode(ectx.prefix(Stage::Decode) +
                               implausible_channels_text(st->codecpar->ch_layout.nb_channels));
  return std::nullopt;
}

ErrorContext error_context(const std::string& path) {
  const std::string ext = path_extension(path);
  return ErrorContext{path, ext.empty() ? std::string("?") : ext};
}

// MP4's end padding. The edit list of an MP4 track gives its exact length,
// but this FFmpeg's MP4 demuxer only applies the start of the edit (the
// encoder's priming) and lets the last frame's padding through. Decoded
// audio that runs past the declared length by less than a few codec frames
// is cut to it; a declared length further off is a broken header, and the
// audio is then kept whole.
constexpr std::int64_t kMaxEndPadding = 8192;

// The frames an MP4 track declares at `rate`; absent for other containers
// or when the header gives no length.
std::optional<std::int64_t> mp4_declared_frames(const AVFormatContext* s, const AVStream* st,
                                                int rate) {
  if (s->iformat == nullptr || std::string_view(s->iformat->name).substr(0, 8) != "mov,mp4,")
    return std::nullopt;
  if (st->duration <= 0 || st->time_base.num <= 0 || st->time_base.den <= 0 || rate <= 0)
    return std::nullopt;
  const std::int64_t declared = av_rescale_q(st->duration, st->time_base, AVRational{1, rate});
  if (declared <= 0) return std::nullopt;
  return declared;
}

void trim_mp4_padding(const AVFormatContext* s, const AVStream* st, int rate, std::size_t per_frame,
                      std::vector<float>& samples) {
  const std::optional<std::int64_t> declared = mp4_declared_frames(s, st, rate);
  const auto frames = static_cast<std::int64_t>(samples.size() / per_frame);
  if (!declared || frames <= *declared || frames - *declared > kMaxEndPadding) return;
  samples.resize(static_cast<std::size_t>(*declared) * per_frame);
}

// The same cut for audio handed over block by block: frames past the
// declared length are held back until the end shows whether they are the
// padding (dropped) or the header is wrong (handed over after all).
class PaddingHoldback {
 public:
  PaddingHoldback(const BlockSink& sink, const AVFormatContext* s, const AVStream* st)
      : sink_(sink), s_(s), st_(st) {}

  std::optional<TavrenError> push(const AudioShape& shape, std::span<const float> block) {
    if (!started_) {
      started_ = true;
      shape_ = shape;
      declared_ = mp4_declared_frames(s_, st_, static_cast<int>(shape.sample_rate));
    }
    if (!declared_) return sink_(shape, block);
    const std::size_t per_frame = shape.channels;
    const auto frames = static_cast<std::int64_t>(block.size() / per_frame);
    const std::int64_t now = std::clamp<std::int64_t>(*declared_ - passed_, 0, frames);
    passed_ += now;
    if (now > 0) {
      if (auto e = sink_(shape, block.first(static_cast<std::size_t>(now) * per_frame))) return e;
    }
    const auto rest = block.subspan(static_cast<std::size_t>(now) * per_frame);
    held_.insert(held_.end(), rest.begin(), rest.end());
    if (static_cast<std::int64_t>(held_.size() / per_frame) > kMaxEndPadding) {
      declared_.reset();  // too far past the declared end: the header is wrong
      return release();
    }
    return std::nullopt;
  }

  // Drops what is still held: the padding after the declared end.
  void finish() { held_.clear(); }

 private:
  std::optional<TavrenError> release() {
    if (held_.empty()) return std::nullopt;
    auto e = sink_(shape_, held_);
    held_.clear();
    return e;
  }

  const BlockSink& sink_;
  const AVFormatContext* s_;
  const AVStream* st_;
  bool started_ = false;
  AudioShape shape_;
  std::optional<std::int64_t> declared_;
  std::int64_t passed_ = 0;
  std::vector<float> held_;
};

Result<DecodedFile> decode_impl(const std::string& path, bool want_tags, ChannelMix mix) {
  ErrorContext ectx = error_context(path);
  auto track = open_track(path, ectx);
  if (!track) return fail(std::move(track.error()));
  DecodedFile result;
  if (want_tags) result.tags = av::read_container_tags(*track->in, track->st);
  if (auto e = check_track(path, track->st, ectx)) return fail(std::move(*e));

  DecodedAudio& audio = result.audio;
  auto shape = av::decode_track(track->in->fmt.get(), track->index, ectx, mix, true,
                                track->in->file->size, &track->in->file->last_errno, audio.samples);
  if (shape && shape->serial_retry) {
    // Decoding in segments met damage or a read error: the serial decoder
    // defines what such a file gives.
    auto again = open_track(path, ectx);
    if (!again) return fail(std::move(again.error()));
    track = std::move(again);
    shape =
        av::decode_track(track->in->fmt.get(), track->index, ectx, mix, true, track->in->file->size,
                         &track->in->file->last_errno, audio.samples, nullptr, 0, false);
  }
  if (shape && shape->produced == 0) {
    // The declared delay and padding leave nothing of a track that decodes
    // to samples: such figures are broken, so the track is decoded whole.
    auto again = open_track(path, ectx);
    if (!again) return fail(std::move(again.error()));
    track = std::move(again);
    shape = av::decode_track(track->in->fmt.get(), track->index, ectx, mix, false,
                             track->in->file->size, &track->in->file->last_errno, audio.samples,
                             nullptr, 0, false);
  }
  if (!shape) return fail(std::move(shape.error()));
  trim_mp4_padding(track->in->fmt.get(), track->st, shape->rate,
                   mix != ChannelMix::Interleaved ? 1 : static_cast<std::size_t>(shape->channels),
                   audio.samples);
  audio.source_channels = static_cast<std::uint32_t>(shape->channels);
  audio.channels = mix != ChannelMix::Interleaved ? 1 : audio.source_channels;
  audio.sample_rate = static_cast<std::uint32_t>(shape->rate);
  audio.channel_mask = shape->channel_mask;
  audio.report = shape->report;
  if (audio.sample_rate > 0)  // after the end padding was cut
    audio.report.decoded_sec = static_cast<double>(audio.frames()) / audio.sample_rate;
  return result;
}

Result<AudioShape> decode_blocks_impl(const std::string& path, const BlockSink& sink,
                                      std::size_t block_frames, ChannelMix mix,
                                      DecodeReport* report) {
  ErrorContext ectx = error_context(path);
  Result<av::TrackShape> shape = fail(TavrenError::decode(path));
  for (const bool trim : {true, false}) {
    auto track = open_track(path, ectx);
    if (!track) return fail(std::move(track.error()));
    if (auto e = check_track(path, track->st, ectx)) return fail(std::move(*e));
    PaddingHoldback holdback(sink, track->in->fmt.get(), track->st);
    const BlockSink held = [&](const AudioShape& s, std::span<const float> block) {
      return holdback.push(s, block);
    };
    std::vector<float> block;
    shape =
        av::decode_track(track->in->fmt.get(), track->index, ectx, mix, trim, track->in->file->size,
                         &track->in->file->last_errno, block, &held, block_frames);
    if (!shape) return fail(std::move(shape.error()));
    holdback.finish();
    // As in decode_impl: trimming that leaves nothing is ignored (nothing
    // has been handed over then).
    if (shape->produced > 0) break;
  }
  AudioShape out;
  out.channels = static_cast<std::uint32_t>(shape->channels);
  out.sample_rate = static_cast<std::uint32_t>(shape->rate);
  out.channel_mask = shape->channel_mask;
  if (report != nullptr) *report = shape->report;
  return out;
}

// Runs `work`, turning exhausted memory into a Decode error of `stage`.
// Growing the sample buffer is handled where it happens; this catches the
// small allocations around it (names, tags, blocks) failing as well.
template <class Work>
auto out_of_memory_guard(const std::string& path, Stage stage, Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    const ErrorContext ectx = error_context(path);
    return fail(TavrenError::decode(ectx.prefix(stage) + av::av_error_text(AVERROR(ENOMEM))));
  }
}

Result<DecodedFile> guarded(const std::string& path, bool want_tags, ChannelMix mix) {
  return out_of_memory_guard(path, Stage::Decode,
                             [&] { return decode_impl(path, want_tags, mix); });
}

// Duration of a track from the container: the stream's own duration, else
// the container's. Negative when neither is known.
double header_seconds(const AVFormatContext* s, const AVStream* st) {
  if (st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0) {
    return static_cast<double>(st->duration) * st->time_base.num / st->time_base.den;
  }
  if (s->duration > 0) return static_cast<double>(s->duration) / AV_TIME_BASE;
  return -1.0;
}

// The length of an MP3 track in samples at `rate`, from its packets without
// decoding them: the frames' durations less the encoder delay and padding
// that the LAME/Xing header declares (which the demuxer attaches to the
// packets as skip-samples side data). The header's own duration counts the
// delay and padding, or for files without a Xing frame is only estimated
// from the bit rate. -1 when the packets cannot be read.
std::int64_t mp3_samples(AVFormatContext* s, int index, int rate) {
  const AVStream* st = s->streams[index];
  av::PacketPtr pkt(av_packet_alloc());
  if (!pkt) return -1;
  std::int64_t samples = 0;
  std::int64_t whole = 0;  // before trimming
  for (;;) {
    const int r = av_read_frame(s, pkt.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return -1;
    if (pkt->stream_index == index && pkt->duration > 0) {
      const std::int64_t n = av_rescale_q(pkt->duration, st->time_base, AVRational{1, rate});
      samples += n;
      whole += n;
      std::size_t size = 0;
      const std::uint8_t* skip =
          av_packet_get_side_data(pkt.get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
      if (skip != nullptr && size >= 8) {
        samples -= static_cast<std::int64_t>(AV_RL32(skip)) + AV_RL32(skip + 4);
      }
    }
    av_packet_unref(pkt.get());
  }
  // Declared trimming that leaves nothing is ignored, as when decoding.
  return samples > 0 ? samples : whole;
}

Result<FileInfo> probe_wav(const std::string& path) {
  auto h = read_wav_header(path);
  if (!h) return fail(std::move(h.error()));
  if (h->channels == 0 || h->sample_rate == 0)
    return fail(TavrenError::audio_file(path + ": header has no channels or no sample rate"));
  FileInfo info;
  info.container = "wav";
  info.codec = h->codec;
  info.sample_rate = h->sample_rate;
  info.channels = h->channels;
  info.channel_mask = h->channel_mask;
  info.duration_sec = static_cast<float>(h->samples) / static_cast<float>(h->channels) /
                      static_cast<float>(h->sample_rate);
  // Uncompressed: every second holds rate x channels samples of the stored width.
  info.bit_rate = static_cast<std::int64_t>(h->sample_rate) * h->channels * h->bits_per_sample;
  return info;
}

Result<FileInfo> probe_impl(const std::string& path) {
  ErrorContext ectx = error_context(path);
  auto track = open_track(path, ectx);
  if (!track) return fail(std::move(track.error()));
  const AVFormatContext* s = track->in->fmt.get();
  const AVStream* st = track->st;
  FileInfo info;
  info.tags = av::read_container_tags(*track->in, st);
  if (auto e = check_track(path, st, ectx)) return fail(std::move(*e));
  const AVCodecParameters* par = st->codecpar;
  info.container = s->iformat != nullptr && s->iformat->name != nullptr ? s->iformat->name : "?";
  info.codec = ectx.codec;
  info.sample_rate = static_cast<std::uint32_t>(par->sample_rate);
  info.channels = static_cast<std::uint32_t>(std::max(par->ch_layout.nb_channels, 1));
  if (par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) info.channel_mask = par->ch_layout.u.mask;
  if (par->bit_rate > 0) {
    info.bit_rate = par->bit_rate;
  } else if (s->bit_rate > 0) {
    info.bit_rate = s->bit_rate;
  }
  double seconds = header_seconds(s, st);
  if (info.container == "mp3") {
    const std::int64_t n = mp3_samples(track->in->fmt.get(), track->index, par->sample_rate);
    if (n >= 0) seconds = static_cast<double>(n) / par->sample_rate;
  } else if (seconds > 0.0 && par->initial_padding > 0 && par->initial_padding < par->sample_rate) {
    // Opus counts its pre-skip in the stream's length; decoding drops it.
    seconds = std::max(0.0, seconds - static_cast<double>(par->initial_padding) / par->sample_rate);
  }
  if (seconds >= 0.0) {
    info.duration_sec = static_cast<float>(seconds);
    return info;
  }
  // No duration in the header (a raw stream without an index): count the
  // frames. The decoder also knows the real rate and channel count.
  track->in.reset();
  auto file = guarded(path, false, ChannelMix::First);
  if (!file) return fail(std::move(file.error()));
  info.duration_decoded = true;
  info.sample_rate = file->audio.sample_rate;
  info.channels = file->audio.source_channels;
  info.duration_sec =
      static_cast<float>(file->audio.frames()) / static_cast<float>(file->audio.sample_rate);
  return info;
}

}  // namespace

Result<DecodedFile> decode_file(const std::string& path, bool want_tags, ChannelMix mix) {
  return guarded(path, want_tags, mix);
}

Result<AudioShape> decode_file_blocks(const std::string& path, const BlockSink& sink,
                                      std::size_t block_frames, ChannelMix mix,
                                      DecodeReport* report) {
  return out_of_memory_guard(path, Stage::Decode, [&] {
    return decode_blocks_impl(path, sink, block_frames, mix, report);
  });
}

bool decodes_in_segments(const std::string& path) {
  ErrorContext ectx = error_context(path);
  if (iequals_ascii(path_extension(path), "wav")) return false;
  auto track = open_track(path, ectx);
  return track && av::segment_safe(track->st);
}

Result<FileInfo> probe_file(const std::string& path) {
  if (iequals_ascii(path_extension(path), "wav")) return probe_wav(path);
  return out_of_memory_guard(path, Stage::Probe, [&] { return probe_impl(path); });
}

}  // namespace tavren
