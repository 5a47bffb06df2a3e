// MPEG audio frame headers: sync word, version, layer, bit rate, sample rate
// and padding give the frame's length.
#include "core/audio/mpeg_frame.hpp"

namespace tavren::av {
namespace {

// Bit rates in kbit/s by bit-rate index (1..14; 0 is free format, 15 invalid).
constexpr std::uint16_t kV1L1[15] = {0, 32, 64, 96, 128, 160, 192, 224,
                                     256, 288, 320, 352, 384, 416, 448};
constexpr std::uint16_t kV1L2[15] = {0, 32, 48, 56, 64, 80, 96, 112,
                                     128, 160, 192, 224, 256, 320, 384};
constexpr std::uint16_t kV1L3[15] = {0, 32, 40, 48, 56, 64, 80, 96,
                                     112, 128, 160, 192, 224, 256, 320};
constexpr std::uint16_t kV2L1[15] = {0, 32, 48, 56, 64, 80, 96, 112,
                                     128, 144, 160, 176, 192, 224, 256};
constexpr std::uint16_t kV2L23[15] = {0, 8, 16, 24, 32, 40, 48, 56,
                                      64, 80, 96, 112, 128, 144, 160};
// Sample rates of MPEG-1 by index; MPEG-2 halves them, MPEG-2.5 quarters them.
constexpr std::uint32_t kRates[3] = {44100, 48000, 32000};

// A frame header's fields: `valid` when the 4 bytes are one, `bytes` the
// frame's length when the header states it (not in free format).
struct Header {
  bool valid = false;
  std::optional<std::uint32_t> bytes{};
};

Header read_header(std::span<const std::uint8_t> data) {
  if (data.size() < 4) return {};
  const std::uint32_t h = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                          (std::uint32_t{data[2]} << 8) | data[3];
  if ((h & 0xFFE00000u) != 0xFFE00000u) return {};  // 11 sync bits
  const unsigned version = (h >> 19) & 3;  // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  const unsigned layer = (h >> 17) & 3;    // 0: reserved, 1: III, 2: II, 3: I
  const unsigned bitrate_index = (h >> 12) & 15;
  const unsigned rate_index = (h >> 10) & 3;
  const std::uint32_t padding = (h >> 9) & 1;
  if (version == 1 || layer == 0 || bitrate_index == 15 || rate_index == 3) return {};
  if (bitrate_index == 0) return {.valid = true};  // free format: the length is not stated
  const bool v1 = version == 3;
  const std::uint32_t rate = kRates[rate_index] >> (v1 ? 0 : version == 2 ? 1 : 2);
  std::uint32_t kbps = 0;
  if (layer == 3) {
    kbps = v1 ? kV1L1[bitrate_index] : kV2L1[bitrate_index];
    return {true, (12 * kbps * 1000 / rate + padding) * 4};
  }
  if (layer == 2) {
    kbps = v1 ? kV1L2[bitrate_index] : kV2L23[bitrate_index];
    return {true, 144 * kbps * 1000 / rate + padding};
  }
  kbps = v1 ? kV1L3[bitrate_index] : kV2L23[bitrate_index];
  return {true, (v1 ? 144 : 72) * kbps * 1000 / rate + padding};
}

}  // namespace

std::optional<std::uint32_t> mpeg_audio_frame_bytes(std::span<const std::uint8_t> data) {
  return read_header(data).bytes;
}

std::uint64_t beyond_frame(std::span<const std::uint8_t> packet) {
  const Header first = read_header(packet);
  if (first.valid) {
    // A free-format frame states no length: nothing to measure it against.
    if (!first.bytes) return 0;
    return packet.size() > *first.bytes ? packet.size() - *first.bytes : 0;
  }
  // Only packets the decoder refuses get here: the search is no cost to a
  // clean stream.
  for (std::size_t at = 1; at + 4 <= packet.size(); ++at) {
    if (packet[at] != 0xFF) continue;
    const std::optional<std::uint32_t> frame = mpeg_audio_frame_bytes(packet.subspan(at));
    if (frame && at + *frame == packet.size()) return at;
  }
  return packet.size();
}

}  // namespace tavren::av
