// Decoded audio as it leaves a file reader, and the file tags.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"

namespace tavren {

// Basic tags of a file. A record whose seven fields are all absent still
// means "tags were requested and none were found"; no tags at all is an
// absent std::optional<TrackTags>.
struct TrackTags {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::uint32_t> year;
  std::optional<std::uint32_t> original_year;
  std::optional<std::uint32_t> track_no;
};

// How a reader reduces multi-channel audio while it decodes. Reducing per
// packet avoids ever holding the interleaved buffer of a long file.
enum class ChannelMix : std::uint8_t {
  Interleaved,  // keep every channel, frame after frame
  Mean,         // one sample per frame: the float sum of the frame's samples in channel order, / C
  First,        // one sample per frame: channel 0
};

// What a reader met while decoding a file and tolerated: the damage that
// does not stop decoding, counted as it happens, and the length the file
// declares beside the length that decoded. Intact files report nothing.
struct DecodeReport {
  std::uint64_t damaged_packets = 0;  // packets the decoder refused, skipped
  std::uint64_t decoder_resets = 0;   // times the decoder asked to be rebuilt
  // Bytes of damaged data between the frames of a stream that the demuxer
  // resynchronised over (MPEG audio, whose frames give their own length).
  std::uint64_t skipped_bytes = 0;
  double declared_sec = -1.0;  // the container's stated length; negative when it states none
  double decoded_sec = 0.0;    // the length that decoded

  // Short texts, one per finding, for the record's decode_warnings; empty
  // for a clean decode:
  //   "ended at 18.68 s of a declared 34.00 s" (short of the declared
  //     length by more than the tolerance below),
  //   "skipped 6000 bytes of damaged data" (from kReportedSkippedBytes on:
  //     a few stray bytes between frames are an encoder's habit, not damage),
  //   "skipped 3 damaged packets", "decoder reset 2 times".
  std::vector<std::string> warnings() const;
};

// The decoded length may fall short of the declared one by the larger of
// these before it counts as ended early: encoder delay and padding, priming
// and pre-skip differ from the declared figures by a few codec frames.
inline constexpr double kDeclaredShortfallSec = 0.25;
inline constexpr double kDeclaredShortfallShare = 0.005;
inline constexpr std::uint64_t kReportedSkippedBytes = 1024;

struct DecodedAudio {
  std::vector<float> samples;         // interleaved when `channels` > 1
  std::uint32_t channels = 1;         // channels of `samples` as stored (1 after a mix)
  std::uint32_t source_channels = 1;  // channels of the file
  std::uint32_t sample_rate = 0;      // native rate, Hz
  // Speaker positions of the file's channels as a WAVE_FORMAT_EXTENSIBLE /
  // FFmpeg channel mask (bit 0 front left, 1 front right, 2 front centre,
  // 3 LFE, 4 back left, 5 back right, 9 side left, 10 side right, ...), the
  // channels stored in ascending bit order. 0 when the file does not say.
  std::uint64_t channel_mask = 0;
  DecodeReport report;  // what decoding tolerated

  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Audio the readers accept: a stream outside these bounds is a damaged or
// forged header, refused before it can size a resampling or an allocation.
inline constexpr std::uint32_t MIN_SAMPLE_RATE = 1000;    // Hz
inline constexpr std::uint32_t MAX_SAMPLE_RATE = 768000;  // Hz
inline constexpr std::uint32_t MAX_CHANNELS = 64;
// Decoded samples (all channels) per byte of the file, beyond any codec's
// real compression (FLAC digital silence reaches a few thousand).
inline constexpr std::uint64_t MAX_SAMPLES_PER_BYTE = 16384;

// Whether `rate` lies in [MIN_SAMPLE_RATE, MAX_SAMPLE_RATE].
inline bool plausible_rate(std::int64_t rate) {
  return rate >= MIN_SAMPLE_RATE && rate <= MAX_SAMPLE_RATE;
}

// "sample rate 1 Hz is outside 1000 to 768000 Hz" and the like, for messages.
std::string implausible_rate_text(std::int64_t rate);
std::string implausible_channels_text(std::int64_t channels);

// The shape of a stream of decoded blocks: interleaved frames of `channels`
// samples at `sample_rate` Hz; `channel_mask` as in DecodedAudio.
struct AudioShape {
  std::uint32_t channels = 1;
  std::uint32_t sample_rate = 0;
  std::uint64_t channel_mask = 0;
  // Frames the file declares, bounded by what its size could hold; 0 when
  // unknown. A hint for reserving memory, never a promise.
  std::uint64_t expected_frames = 0;
};

// Receives decoded audio block by block, in order: interleaved frames of
// `shape` (the same for every block of a file). An error stops reading and
// is what the reader returns.
using BlockSink =
    std::function<std::optional<TavrenError>(const AudioShape& shape, std::span<const float>)>;

// Extension of a path for format decisions: the text after the last '.' of
// the last path component, when that dot is not the component's first
// character and the text is valid UTF-8. Empty when there is none.
std::string path_extension(const std::string& path);

}  // namespace tavren
