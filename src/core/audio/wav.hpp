// WAV files through libsndfile.
//
// Only PCM integer (8, 16, 24, 32 bit) and IEEE float (32, 64 bit) WAV data
// are accepted; any other encoding inside a WAV container is refused with
// AudioFile, never handed to the general decoder. Integer samples are scaled
// by 2^-(bits-1) (8-bit data as signed -128..127).
//
// Errors: AudioFile "{path}: {description}" when the file cannot be opened or
// its header is refused (classified "decode" in batch records when the
// content is no WAV file or a damaged one, "unsupported_format" for an
// encoding the reader does not take); Decode "{description}" on the first
// read error. A data chunk that declares more frames than the file holds is
// read to the file's end and reported in DecodedAudio::report.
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
  std::uint32_t bits_per_sample = 0;  // of the stored samples: 8, 16, 24, 32 or 64
};

Result<WavHeader> read_wav_header(const std::string& path);
Result<DecodedAudio> read_wav(const std::string& path, ChannelMix mix = ChannelMix::Interleaved);

// Every channel of the file handed to `sink` in blocks of about a megabyte
// of samples (the first ones shorter, doubling up to that), in file order;
// returns the file's shape. A read error after
// some blocks were handed over is still returned (discard what came).
// `report`, when given, receives the read length beside the declared one.
Result<AudioShape> read_wav_blocks(const std::string& path, const BlockSink& sink,
                                   ChannelMix mix = ChannelMix::Interleaved,
                                   DecodeReport* report = nullptr);

}  // namespace tavren
