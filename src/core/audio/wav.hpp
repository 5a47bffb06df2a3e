// WAV files through libsndfile.
//
// Only PCM integer (8, 16, 24, 32 bit) and IEEE float (32, 64 bit) WAV data
// are accepted; any other encoding inside a WAV container is refused with
// AudioFile, never handed to the general decoder. Integer samples are scaled
// by 2^-(bits-1) (8-bit data as signed -128..127).
//
// Errors: AudioFile "{path}: {description}" when the file cannot be opened or
// its header is refused; Decode "{description}" on the first read error.
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <string>

#include "core/audio/decoded.hpp"
#include "core/error.hpp"

namespace tavren {

struct WavHeader {
  std::uint64_t samples = 0;  // total samples over all channels
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::string codec;               // FFmpeg's name of the encoding, e.g. "pcm_s16le"
  std::uint64_t channel_mask = 0;  // speaker bits of WAVE_FORMAT_EXTENSIBLE, else 0
};

Result<WavHeader> read_wav_header(const std::string& path);
Result<DecodedAudio> read_wav(const std::string& path, ChannelMix mix = ChannelMix::Interleaved);

// Every channel of the file handed to `sink` in blocks of about a megabyte
// of samples (the first ones shorter, doubling up to that), in file order;
// returns the file's shape. A read error after
// some blocks were handed over is still returned (discard what came).
Result<AudioShape> read_wav_blocks(const std::string& path, const BlockSink& sink,
                                   ChannelMix mix = ChannelMix::Interleaved);

}  // namespace tavren
