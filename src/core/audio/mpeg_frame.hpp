// Damaged data between the frames of an MPEG audio stream (MP1/MP2/MP3).
//
// FFmpeg's MPEG-audio demuxer cuts the stream into frames with its parser,
// which keeps every byte: garbage between two frames is glued to the packet
// before it (or forms a packet of its own), and the decoder then ignores
// what follows a frame or refuses a packet that does not start with one.
// Each frame header states the frame's length, so the bytes of a packet
// beyond it are data the stream resynchronised over.
//
// mpeg_audio_frame_bytes(header): the length in bytes of the frame whose
// 4-byte header starts `data`, or nothing when `data` does not start with a
// valid header or the frame is in free format (no length in its header).
// beyond_frame(packet): the bytes of a packet that are not its frame: what
// follows the frame its header starts; for a packet that starts without a
// header, what comes before the frame that ends the packet (the parser glues
// garbage to the front of the next frame), else the whole packet; 0 for a
// free-format frame, whose length nothing states.
// SkippedBytes counts these over the packets of one stream in order. The
// last packet is left out: what follows the last frame is where trailing
// tags (APE, Lyrics) sit.
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tavren::av {

std::optional<std::uint32_t> mpeg_audio_frame_bytes(std::span<const std::uint8_t> data);
std::uint64_t beyond_frame(std::span<const std::uint8_t> packet);

class SkippedBytes {
 public:
  // One packet of the stream, in stream order.
  void add(std::span<const std::uint8_t> packet) {
    total_ += pending_;
    pending_ = beyond_frame(packet);
  }
  // The bytes skipped between frames, the last packet's tail left out.
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
  std::uint64_t pending_ = 0;  // the latest packet's, counted once another follows
};

}  // namespace tavren::av
