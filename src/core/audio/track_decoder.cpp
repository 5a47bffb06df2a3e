// The packet loop of the FFmpeg reader: decoder creation, damaged packets,
// decoder resets, and the conversion of every decoded frame.
#include "core/audio/track_decoder.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/audio/mpeg_frame.hpp"
#include "core/audio/sample_convert.hpp"
#include "core/audio/segment_decoder.hpp"

namespace tavren::av {

// Creates and opens a decoder for `st`. With `trim`, trimming stays with
// libavcodec, as in FFmpeg's own tools: it drops the start delay and end
// padding that the demuxer reports as skip-samples side data (LAME/Xing
// headers of MP3, the edit list and priming of AAC in MP4, the pre-skip of
// Opus, the end trimming of Ogg streams), so a lossy file decodes aligned
// with its source. Without `trim` every decoded sample is kept (the amounts
// are only exported as side data, which is ignored).
int make_decoder(const AVStream* st, bool trim, CodecPtr& out) {
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (codec == nullptr) return AVERROR_DECODER_NOT_FOUND;
  CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return AVERROR(ENOMEM);
  int r = avcodec_parameters_to_context(ctx.get(), st->codecpar);
  if (r < 0) return r;
  ctx->pkt_timebase = st->time_base;
  if (!trim) ctx->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
  r = avcodec_open2(ctx.get(), codec, nullptr);
  if (r < 0) return r;
  out = std::move(ctx);
  return 0;
}

namespace {

// Errors that mean the process, not the packet, is in trouble.
bool is_fatal_decode_error(int err) {
  return err == AVERROR(ENOMEM) || err == AVERROR_BUG || err == AVERROR_BUG2 ||
         err == AVERROR_EXTERNAL;
}

bool is_reset_signal(int err) {
  return err == AVERROR_INPUT_CHANGED || err == AVERROR_OUTPUT_CHANGED ||
         err == (AVERROR_INPUT_CHANGED | AVERROR_OUTPUT_CHANGED);
}

// The packet loop's state: the decoder, the output and the damage record.
class TrackDecoder {
 public:
  TrackDecoder(const ErrorContext& ectx, AVStream* st, CodecPtr dec, bool trim, ChannelMix mix,
               std::vector<float>& out, const BlockSink* sink, std::size_t block_frames,
               std::int64_t file_size)
      : ectx_(ectx),
        st_(st),
        dec_(std::move(dec)),
        trim_(trim),
        mix_(mix),
        out_(out),
        sink_(sink),
        block_frames_(std::max<std::size_t>(block_frames, 1)),
        next_block_frames_(std::min<std::size_t>(block_frames_, 4096)),
        file_size_(file_size) {}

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

  // The declared length in frames (0: unknown), passed on to the sink.
  void set_expected_frames(std::uint64_t frames) { expected_frames_ = frames; }

  // Damaged packets and resets together (the count the failure texts name).
  std::uint64_t damaged() const { return damaged_; }
  std::uint64_t resets() const { return resets_; }
  const std::optional<int>& kept_error() const { return kept_; }
  bool have_format() const { return have_format_; }
  int channels() const { return channels_; }
  int rate() const { return rate_; }
  std::uint64_t channel_mask() const { return channel_mask_; }

  // Samples produced so far (handed over or still in `out`).
  std::uint64_t produced() const { return handed_over_ + out_.size(); }
  // Whether any sample handed over or in `out` is NaN or infinite.
  bool non_finite() const {
    return non_finite_ ||
           !std::all_of(out_.begin(), out_.end(), [](float v) { return std::isfinite(v); });
  }

  // Hands the samples in `out` to the sink (nothing without one).
  std::optional<TavrenError> flush() {
    if (sink_ == nullptr || out_.empty()) return std::nullopt;
    non_finite_ = non_finite();
    AudioShape shape;
    shape.channels = static_cast<std::uint32_t>(mix_ == ChannelMix::Interleaved ? channels_ : 1);
    shape.sample_rate = static_cast<std::uint32_t>(rate_);
    shape.channel_mask = mix_ == ChannelMix::Interleaved ? channel_mask_ : 0;
    shape.expected_frames = expected_frames_;
    handed_over_ += out_.size();
    auto e = (*sink_)(shape, out_);
    out_.clear();
    return e;
  }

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
      ++resets_;
      CodecPtr fresh;
      const int r = make_decoder(st_, trim_, fresh);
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
      // The decoder's own shape (HE-AAC doubles the header's rate) must be
      // plausible too.
      if (!plausible_rate(rate))
        return TavrenError::decode(ectx_.prefix(Stage::Decode) + implausible_rate_text(rate));
      if (ch > static_cast<int>(MAX_CHANNELS))
        return TavrenError::decode(ectx_.prefix(Stage::Decode) + implausible_channels_text(ch));
      have_format_ = true;
      channels_ = ch;
      rate_ = rate;
      if (f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) channel_mask_ = f->ch_layout.u.mask;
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
      converted = append_converted(f, static_cast<std::size_t>(ch), mix_, out_);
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
    // Decoded audio far beyond what the file's bytes can hold is a forged
    // stream (a decompression bomb), stopped before it fills the memory.
    if (file_size_ > 0) {
      const std::uint64_t frames_so_far =
          produced() /
          (mix_ == ChannelMix::Interleaved ? static_cast<std::uint64_t>(channels_) : 1);
      const std::uint64_t samples = frames_so_far * static_cast<std::uint64_t>(channels_);
      if (samples / MAX_SAMPLES_PER_BYTE > static_cast<std::uint64_t>(file_size_))
        return TavrenError::decode(ectx_.prefix(Stage::Decode) + "decoded audio exceeds " +
                                   std::to_string(MAX_SAMPLES_PER_BYTE) +
                                   " samples per byte of the file");
    }
    const std::size_t per_frame = mix_ == ChannelMix::Interleaved ? channels_ : 1;
    if (sink_ != nullptr && out_.size() >= next_block_frames_ * per_frame) {
      // The first blocks are short and double up to block_frames, so that
      // the sink's consumer can start at once.
      next_block_frames_ = std::min(block_frames_, 2 * next_block_frames_);
      return flush();
    }
    return std::nullopt;
  }

  const ErrorContext& ectx_;
  AVStream* st_;
  CodecPtr dec_;
  bool trim_;
  ChannelMix mix_;
  std::vector<float>& out_;
  const BlockSink* sink_;
  std::size_t block_frames_;
  std::size_t next_block_frames_;  // the size the next block grows to
  std::int64_t file_size_;         // bytes, or -1 when unknown (a pipe)
  std::uint64_t handed_over_ = 0;
  bool non_finite_ = false;
  FramePtr frame_;
  std::uint64_t damaged_ = 0;
  std::uint64_t resets_ = 0;
  std::optional<int> kept_;
  bool have_format_ = false;
  int channels_ = 0;
  int rate_ = 0;
  std::uint64_t channel_mask_ = 0;
  std::uint64_t expected_frames_ = 0;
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

// The length the container states for the track, in seconds, or -1. Only
// the track's own duration counts: the container's overall figure and one
// FFmpeg estimated from the bit rate (an MP3 without a Xing header) are no
// statement. With `trim`, what decoding drops is taken off: the delay and
// padding the packets declare (`trimmed`, samples at the header's rate:
// MP3's LAME figures, Ogg's end trimming), else an Opus pre-skip.
double declared_seconds(const AVFormatContext* s, const AVStream* st, bool trim,
                        std::uint64_t trimmed) {
  if (s->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return -1.0;
  if (st->duration <= 0 || st->time_base.num <= 0 || st->time_base.den <= 0) return -1.0;
  double seconds = static_cast<double>(st->duration) * st->time_base.num / st->time_base.den;
  const AVCodecParameters* par = st->codecpar;
  if (!trim || par->sample_rate <= 0) return seconds;
  if (trimmed > 0) {
    seconds -= static_cast<double>(trimmed) / par->sample_rate;
  } else if (par->initial_padding > 0 && par->initial_padding < par->sample_rate) {
    seconds -= static_cast<double>(par->initial_padding) / par->sample_rate;
  }
  return std::max(seconds, 0.0);
}

// The samples a packet asks the decoder to drop at the start and the end
// (its skip-samples side data), 0 without any.
std::uint64_t declared_skip(const AVPacket* pkt) {
  std::size_t size = 0;
  const std::uint8_t* skip = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
  if (skip == nullptr || size < 8) return 0;
  return std::uint64_t{AV_RL32(skip)} + AV_RL32(skip + 4);
}

// The report of a decoded track: `frames` frames at `rate` Hz beside the
// declared length.
void finish_report(DecodeReport& r, const AVFormatContext* s, const AVStream* st, bool trim,
                   std::uint64_t trimmed, std::uint64_t frames, int rate) {
  r.declared_sec = declared_seconds(s, st, trim, trimmed);
  r.decoded_sec = rate > 0 ? static_cast<double>(frames) / rate : 0.0;
}

bool is_mpeg_audio_demuxer(const AVFormatContext* s) {
  return s->iformat != nullptr && s->iformat->name != nullptr &&
         std::string_view(s->iformat->name) == "mp3";
}

}  // namespace

Result<TrackShape> decode_track(AVFormatContext* s, int index, const ErrorContext& ectx_in,
                                ChannelMix mix, bool trim, std::int64_t file_size,
                                const int* last_errno, std::vector<float>& out,
                                const BlockSink* sink, std::size_t block_frames,
                                bool allow_segments) {
  ErrorContext ectx = ectx_in;
  AVStream* st = s->streams[index];
  const AVCodecParameters* par = st->codecpar;
  const int param_channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;

  CodecPtr dec;
  if (const int r = make_decoder(st, trim, dec); r < 0) {
    return fail(map_decoder_error(ectx, Stage::CodecInit, r));
  }

  const bool reduce = mix != ChannelMix::Interleaved;
  try {
    // Blocks for a sink grow to about block_frames; the whole track is
    // reserved from its declared length.
    const std::size_t hint =
        sink != nullptr
            ? 0
            : reserve_hint(s, st, par->sample_rate,
                           reduce ? 1 : static_cast<std::uint64_t>(param_channels), file_size);
    out.reserve(hint);
  } catch (const std::bad_alloc&) {
    // Only a hint; the buffer grows as frames arrive.
  } catch (const std::length_error&) {
  }

  PacketPtr pkt(av_packet_alloc());
  TrackDecoder track(ectx, st, std::move(dec), trim, mix, out, sink, block_frames, file_size);
  if (!pkt || !track.init()) {
    return fail(map_decoder_error(ectx, Stage::Decode, AVERROR(ENOMEM)));
  }
  if (sink != nullptr)
    track.set_expected_frames(reserve_hint(s, st, par->sample_rate, 1, file_size));
  // A whole track of a codec that allows it is read first and decoded in
  // segments on the pool. Whenever that cannot give exactly the serial
  // samples (damage, a read error), the caller decodes the track again
  // serially from the start.
  const bool segmented = allow_segments && sink == nullptr &&
                         oneapi::tbb::this_task_arena::max_concurrency() > 1 && segment_safe(st);
  std::vector<PacketPtr> packets;
  bool parameters_change = false;
  // The MPEG-audio demuxer glues damaged data to the frames' packets; its
  // frames state their length, so the excess is counted as it passes.
  const bool count_skipped = is_mpeg_audio_demuxer(s);
  SkippedBytes skipped;
  std::uint64_t trimmed = 0;  // samples the packets ask to drop
  for (;;) {
    const int r = av_read_frame(s, pkt.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      if (segmented) return TrackShape{.serial_retry = true};
      ectx.io_errno = *last_errno;
      return fail(map_decoder_error(ectx, Stage::Demux, r));
    }
    if (pkt->stream_index != index) {
      av_packet_unref(pkt.get());
      continue;
    }
    if (count_skipped && pkt->data != nullptr)
      skipped.add({pkt->data, static_cast<std::size_t>(pkt->size)});
    if (pkt->side_data_elems > 0) trimmed += declared_skip(pkt.get());
    if (segmented) {
      PacketPtr kept(av_packet_alloc());
      if (!kept) return fail(map_decoder_error(ectx, Stage::Decode, AVERROR(ENOMEM)));
      av_packet_move_ref(kept.get(), pkt.get());
      // New codec parameters mid-stream (a chained Ogg link) reach only the
      // decoder that reads the packet carrying them: such a track is
      // decoded serially.
      if (av_packet_get_side_data(kept.get(), AV_PKT_DATA_NEW_EXTRADATA, nullptr) != nullptr ||
          av_packet_get_side_data(kept.get(), AV_PKT_DATA_PARAM_CHANGE, nullptr) != nullptr)
        parameters_change = true;
      packets.push_back(std::move(kept));
      continue;
    }
    auto e = track.feed(pkt.get());
    av_packet_unref(pkt.get());
    if (e) return fail(std::move(*e));
  }
  if (segmented) {
    const std::size_t read = packets.size();
    if (!parameters_change)
      if (auto shape = decode_segments(st, trim, mix, std::move(packets), file_size, out)) {
        // Clean by construction: no damaged packet, no reset.
        const std::uint64_t per_frame = reduce ? 1 : static_cast<std::uint64_t>(shape->channels);
        finish_report(shape->report, s, st, trim, trimmed, shape->produced / per_frame,
                      shape->rate);
        shape->report.skipped_bytes = skipped.total();
        return *shape;
      }
    // Too short to split (the packets are still here), or not clean.
    if (packets.size() != read) return TrackShape{.serial_retry = true};
    for (const PacketPtr& p : packets)
      if (auto e = track.feed(p.get())) return fail(std::move(*e));
  }
  if (auto e = track.feed(nullptr)) return fail(std::move(*e));

  const std::uint64_t n = track.damaged();
  if (n > 0) {
    if (track.produced() == 0) {
      if (track.kept_error()) {
        return fail(map_decoder_error(ectx, Stage::Decode, *track.kept_error()));
      }
      return fail(TavrenError::decode(ectx.prefix(Stage::Decode) + "all " + std::to_string(n) +
                                      " packets failed to decode"));
    }
    if (track.non_finite()) {
      return fail(TavrenError::decode(ectx.prefix(Stage::Decode) +
                                      "non-finite samples after skipping " + std::to_string(n) +
                                      " damaged packets"));
    }
  }

  // The last block is handed over only once the damage rules have passed.
  if (auto e = track.flush()) return fail(std::move(*e));

  TrackShape shape;
  shape.produced = track.produced();
  shape.channels = track.have_format() ? track.channels() : param_channels;
  shape.rate = track.have_format() ? track.rate() : par->sample_rate;
  shape.channel_mask = track.channel_mask();
  if (!track.have_format() && par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
    shape.channel_mask = par->ch_layout.u.mask;
  const std::uint64_t per_frame = reduce ? 1 : static_cast<std::uint64_t>(shape.channels);
  finish_report(shape.report, s, st, trim, trimmed, shape.produced / per_frame, shape.rate);
  shape.report.damaged_packets = track.damaged() - track.resets();
  shape.report.decoder_resets = track.resets();
  shape.report.skipped_bytes = skipped.total();
  return shape;
}

}  // namespace tavren::av
