// Long tracks decoded in segments on the worker pool: one fresh decoder per
// segment, warmed on the packets before it, the segments joined in order.
#include "core/audio/segment_decoder.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "core/audio/sample_convert.hpp"

namespace tavren::av {
namespace {

// Packets a fresh decoder is fed (its output dropped) before the packets of
// its segment, so that its state there is the state of one decoder running
// from the start: MP3 reaches back at most 511 bytes of main data (two or
// three frames) and one granule of overlap, Vorbis one packet of overlap.
constexpr std::size_t kWarmUpPackets = 10;
// Segments shorter than this are not worth a decoder of their own.
constexpr std::size_t kMinSegmentPackets = 256;

}  // namespace

// Codecs whose decoder state after a few packets depends on those packets
// only, and without decoder delay (each packet's samples come out when it
// is sent). Not Opus (its predictions reach across many frames), not AAC:
// its noise substitution draws from a generator that runs from the first
// frame, so a fresh decoder's noise differs. Not FLAC either: its packets
// are about half the size of the decoded signal, too much to hold while the
// segments decode, and its demuxer, which the segments cannot share, takes
// most of its time anyway.
bool segment_safe(const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (codec == nullptr || (codec->capabilities & AV_CODEC_CAP_DELAY) != 0) return false;
  switch (par->codec_id) {
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_VORBIS:
      return true;
    default:
      return false;
  }
}

namespace {

// The samples of packets [warm, n) of `packets`, decoded by a fresh decoder
// fed all n (and flushed when `last`), each packet freed once sent. Not
// clean when anything differs from a clean decode: a damaged packet or
// failed frame of the segment, a reset request, a frame without a format, a
// format other than the others', an unsupported sample format, or more
// samples than `bound`.
struct Segment {
  std::vector<PacketPtr> packets;
  std::size_t warm = 0;
  std::vector<float>* samples = nullptr;  // where the segment's samples go
  int channels = 0;
  int rate = 0;
  std::uint64_t channel_mask = 0;
  bool clean = false;
};

void decode_segment(const AVStream* st, bool trim, ChannelMix mix, bool last, std::uint64_t bound,
                    Segment& out) {
  CodecPtr dec;
  if (make_decoder(st, trim, dec) < 0) return;
  FramePtr frame(av_frame_alloc());
  if (!frame) return;
  std::vector<float>& samples = *out.samples;
  bool keep = false;
  bool failed = false;
  auto take = [&](const AVFrame* f) {
    const int ch = f->ch_layout.nb_channels;
    if (ch <= 0 || f->sample_rate <= 0) {
      failed = keep;
      return;
    }
    if (!keep) return;
    if (out.rate == 0) {
      out.channels = ch;
      out.rate = f->sample_rate;
      if (f->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) out.channel_mask = f->ch_layout.u.mask;
    } else if (ch != out.channels || f->sample_rate != out.rate) {
      failed = true;
      return;
    }
    if (f->nb_samples <= 0) return;
    if (!append_converted(f, static_cast<std::size_t>(ch), mix, samples) || samples.size() > bound)
      failed = true;
  };
  auto drain = [&] {
    for (int errors = 0;;) {
      const int r = avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) {
        // A warming decoder may lack what earlier packets gave (MP3's bit
        // reservoir): its failures are expected and its output dropped.
        if (keep || ++errors >= 64) {
          failed = failed || keep;
          return;
        }
        continue;
      }
      take(frame.get());
      av_frame_unref(frame.get());
    }
  };
  auto send = [&](const AVPacket* pkt) {
    int r = avcodec_send_packet(dec.get(), pkt);
    if (r == AVERROR(EAGAIN)) {
      drain();
      r = avcodec_send_packet(dec.get(), pkt);
    }
    if (r < 0 && r != AVERROR_EOF && keep) failed = true;
    drain();
  };
  try {
    for (std::size_t i = 0; i < out.packets.size() && !failed; ++i) {
      keep = i >= out.warm;
      send(out.packets[i].get());
      out.packets[i].reset();  // the compressed data is not held longer than needed
    }
    if (last && !failed) send(nullptr);
  } catch (const std::bad_alloc&) {
    failed = true;
  } catch (const std::length_error&) {
    failed = true;
  }
  out.packets.clear();
  out.clean = !failed;
}

}  // namespace

// The track decoded in segments on the pool, joined in order: exactly the
// samples of the serial packet loop, or nothing (`out` then left empty and
// the track is to be decoded serially from the start). The first segment
// decodes straight into `out` (reserved for the whole track) and fixes the
// format, with the plausibility checks of the serial loop; the others are
// appended and freed one by one.
std::optional<TrackShape> decode_segments(const AVStream* st, bool trim, ChannelMix mix,
                                          std::vector<PacketPtr>&& packets, std::int64_t file_size,
                                          std::vector<float>& out) {
  const std::size_t workers =
      static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));
  const std::size_t n = packets.size();
  const std::size_t count = std::min(workers, n / kMinSegmentPackets);
  if (count < 2) return std::nullopt;
  // No more samples than the serial loop's bound on decompression bombs.
  std::uint64_t bound = std::numeric_limits<std::uint64_t>::max();
  if (file_size > 0 &&
      __builtin_mul_overflow(static_cast<std::uint64_t>(file_size), MAX_SAMPLES_PER_BYTE, &bound))
    bound = std::numeric_limits<std::uint64_t>::max();

  std::vector<Segment> segments(count);
  std::vector<std::vector<float>> rest(count - 1);
  for (std::size_t k = 0; k < count; ++k) {
    Segment& g = segments[k];
    const std::size_t begin = n * k / count;
    const std::size_t from = begin >= kWarmUpPackets ? begin - kWarmUpPackets : 0;
    g.warm = begin - from;
    g.samples = k == 0 ? &out : &rest[k - 1];
    // The warm-up packets are shared with the segment before: references to
    // the same data, each freed by its own holder.
    for (std::size_t i = from; i < begin; ++i) {
      PacketPtr ref(av_packet_alloc());
      if (!ref || av_packet_ref(ref.get(), packets[i].get()) < 0) return std::nullopt;
      g.packets.push_back(std::move(ref));
    }
  }
  for (std::size_t k = 0; k < count; ++k)
    for (std::size_t i = n * k / count; i < n * (k + 1) / count; ++i)
      segments[k].packets.push_back(std::move(packets[i]));
  packets.clear();

  oneapi::tbb::parallel_for(std::size_t{0}, count, [&](std::size_t k) {
    decode_segment(st, trim, mix, k + 1 == count, bound, segments[k]);
  });
  const Segment& first = segments.front();
  std::uint64_t total = 0;
  bool clean = first.rate != 0 && plausible_rate(first.rate) &&
               first.channels <= static_cast<int>(MAX_CHANNELS);
  for (std::size_t k = 0; k < count && clean; ++k) {
    const Segment& g = segments[k];
    clean = g.clean && (g.rate == 0 || (g.rate == first.rate && g.channels == first.channels));
    total += g.samples->size();
  }
  if (!clean || total > bound) {
    out.clear();
    return std::nullopt;
  }
  out.reserve(total);
  for (std::vector<float>& r : rest) {
    out.insert(out.end(), r.begin(), r.end());
    std::vector<float>().swap(r);
  }
  TrackShape shape;
  shape.channels = first.channels;
  shape.rate = first.rate;
  shape.channel_mask = first.channel_mask;
  shape.produced = total;
  return shape;
}

}  // namespace tavren::av
