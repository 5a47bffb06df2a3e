// Loading a file as one mono signal at a requested rate, with its tags.
//
// load_with_tags(path, sr, mono, want_tags, offset, duration):
//   path   file to read; "*.wav" (any case) goes through the WAV reader, every
//          other file through the general decoder
//   sr     target rate in Hz; 0 keeps the file's native rate
//   mono   true: mean of each frame's channels; false: channel 0 only
//   offset, duration  time window in seconds; duration <= 0 means to the end
// Returns the samples (32-bit float), their rate and, when want_tags, the
// tags (always absent for WAV files).
// Errors: the readers' errors; InvalidParameter `offset` when the window
// starts at or past the end; the resampler's Fft errors.
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/decoded.hpp"
#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

struct LoadedSignal {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::optional<TrackTags> tags;
  DecodeReport report;  // what decoding the whole file tolerated
};

Result<LoadedSignal> load_with_tags(const std::string& path, std::uint32_t sr, bool mono,
                                    bool want_tags, float offset, float duration);

// Every sample of a file as the reader gives it (WAV reader for "*.wav",
// the general decoder otherwise), at its own rate, reduced by `mix`.
// Errors: the readers' errors.
Result<DecodedAudio> read_audio(const std::string& path, ChannelMix mix);

// The samples read_audio(path, mix) gives, handed to `sink` in blocks of
// at most a few seconds (channels reduced by `mix`, the file's own rate) as
// they are read, so a long file is never held whole. Returns the file's shape (also
// when it has no samples and the sink was never called). A reader's error
// can come after blocks were handed over: a caller discards what it made of
// them. A sink error stops reading and is returned. `report`, when given,
// receives what decoding tolerated, as read_audio's report.
Result<AudioShape> read_audio_blocks(const std::string& path, const BlockSink& sink,
                                     ChannelMix mix = ChannelMix::Interleaved,
                                     DecodeReport* report = nullptr);

// A full decode of `path` by the reader a file analysis uses, keeping no
// samples (blocks of channel 0 are dropped as they come): what decoding
// tolerated, with the decoded and the declared length. Memory stays at a
// block whatever the file's length.
// Errors: the readers' errors, as load() gives them.
Result<DecodeReport> check_decode(const std::string& path);

// load_with_tags without tags.
Result<LoadedSignal> load(const std::string& path, std::uint32_t sr, bool mono, float offset,
                          float duration);

// Duration in seconds: from the header alone for WAV files, otherwise by
// decoding the whole file (frames / rate, 32-bit floats).
Result<float> get_duration(const std::string& path);

// Native sample rate: WAV header, otherwise the decoded stream's rate.
Result<std::uint32_t> get_samplerate(const std::string& path);

// Mean over the channels (rows) of a (channels, samples) array, per sample.
// Errors: ShapeMismatch when there are no channels.
Result<std::vector<float>> to_mono(FloatView2D y);

}  // namespace tavren
