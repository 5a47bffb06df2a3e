// General container and codec decoding (FFmpeg) with tag reading.
//
// decode_file(path, want_tags, mix) probes the container by content with the
// path's extension as a hint, retries ".mp3" files with the MPEG-audio reader
// when probing fails, decodes the default audio track packet by packet
// (tolerating damaged packets and decoder resets) and converts samples to
// 32-bit floats, reduced to mono per packet when `mix` asks for it. What it
// tolerated is in the audio's report (DecodeReport, core/audio/decoded.hpp).
//
// Errors: AudioFile (cannot open / I/O), UnsupportedFormat (unknown
// container or codec; content that is no known format at all is classified
// "decode" in batch records, as an empty or foreign file is by the WAV
// reader), Decode (everything else), with texts
// "{path} (container='{ext}', codec='{codec}', stage={stage}): {description}".
// Thread-safety: reentrant; every call owns its decoder state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/decoded.hpp"
#include "core/error.hpp"

namespace tavren {

struct DecodedFile {
  DecodedAudio audio;
  std::optional<TrackTags> tags;  // present iff want_tags
};

Result<DecodedFile> decode_file(const std::string& path, bool want_tags,
                                ChannelMix mix = ChannelMix::Interleaved);

// decode_file without tags, channels reduced by `mix`, handing the samples to
// `sink` in blocks of about `block_frames` frames (the first ones shorter,
// doubling up to that) as they are decoded, so a long file never sits in
// memory whole. The blocks are exactly the samples
// decode_file returns (trimming included); the damage rules apply to them
// all, so a failure can come after blocks were handed over: a caller then
// discards what it made of them. A sink error stops decoding and is
// returned. Returns the stream's shape (also for a track without samples,
// when the sink is never called); `report`, when given, receives what
// decoding tolerated (as DecodedAudio::report of decode_file).
Result<AudioShape> decode_file_blocks(const std::string& path, const BlockSink& sink,
                                      std::size_t block_frames,
                                      ChannelMix mix = ChannelMix::Interleaved,
                                      DecodeReport* report = nullptr);

// Whether decode_file reads the default audio track of `path` in segments
// on the worker pool (a codec whose decoder state after a few packets
// depends on those packets only: MP3, Vorbis); the samples
// equal one decoder's from the start either way. False when the file does
// not open.
bool decodes_in_segments(const std::string& path);

// What a file's header says about its audio, read without decoding it.
struct FileInfo {
  std::string container;          // FFmpeg's demuxer name, or "wav" for the WAV reader
  std::string codec;              // codec name ("mp3", "flac", "pcm_s16le", ...)
  float duration_sec = 0.0f;      // from the header; decoded when the header gives none
  bool duration_decoded = false;  // true when the duration needed a full decode
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint64_t channel_mask = 0;        // speaker bits when the file names them, else 0
  std::optional<std::int64_t> bit_rate;  // bits per second, when the header gives it
  TrackTags tags;                        // always empty for WAV files
};

// Reads the header of `path`: the WAV reader's header for "*.wav" files,
// otherwise the container's stream information (FFmpeg reads a few packets
// to fill it in, but the track is not decoded). When the container gives no
// duration, the file is decoded to count its frames.
// Errors: as decode_file (the same texts and stages), and the WAV reader's.
Result<FileInfo> probe_file(const std::string& path);

struct FormatEntry {
  std::string name;                     // FFmpeg's short name
  std::string description;              // its long name
  std::vector<std::string> extensions;  // usual file extensions (containers only)
};

// The audio containers (demuxers of containers that can hold audio: no
// image, video-only, subtitle or playlist formats) and audio codecs
// (decoders) of the FFmpeg this process runs with, each sorted by name. A
// container's extensions are its demuxer's, completed from the muxer of the
// same name and a few of our own (AIFF's demuxer lists none).
struct DecoderFormats {
  std::vector<FormatEntry> containers;
  std::vector<FormatEntry> codecs;
};
DecoderFormats decoder_formats();

}  // namespace tavren
