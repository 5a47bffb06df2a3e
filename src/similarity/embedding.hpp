// The track embedding: 48 values in [0, 1] summarising an analysis record.
//
// embed(record) reads only descriptors the record already holds (no audio):
// the MFCC, chroma and contrast means, the spectral centroid, bandwidth,
// rolloff and flatness means, tempo, onset density, danceability, the beat
// frames, integrated loudness, dynamic range, dissonance, chord change rate,
// key, energy and valence. Components, in order:
//   0      first cepstral coefficient
//   1-12   cepstral coefficients 1 to 12
//   13-24  chroma C .. B
//   25-30  contrast bands 0 to 5
//   31-34  spectral centroid, bandwidth, rolloff, flatness
//   35-38  tempo position, onset density, danceability, beat regularity
//   39-42  loudness, dynamic range, dissonance, chord change rate
//   43-45  key: sine and cosine of the tonic's angle on the circle of fifths, mode
//   46-47  energy, valence
// A missing or non-finite descriptor takes a fixed neutral value, so embed
// never fails and every component is finite and within [0, 1].
//
// The layout is versioned: SIMILARITY_VERSION is stored beside every
// embedding, and models trained on embeddings name the version they expect.
// Changing any formula or the order means a new version, and so does a
// change in what the descriptors are measured on. Version 3 has the layout
// of version 2; its values differ for recordings stored at rates other than
// 44.1 kHz, which the resampler now brings to the analysis rate with the
// top band a 44.1 kHz recording has. Version 4 has the same layout; the
// contrast, cepstral and onset descriptors it reads are the codec-robust
// ones (record layout 8), so an MP3, AAC, Opus or Vorbis copy of a
// recording embeds as its lossless copy does.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavren {

struct TrackAnalysis;

inline constexpr std::size_t EMBEDDING_DIM = 48;
// Version of the component layout and of the similarity metric over it.
inline constexpr std::uint32_t SIMILARITY_VERSION = 4;
// The oldest version with this component layout. Versions 3 and 4 changed
// values (the rate and the codec a recording was stored in no longer move
// them), not what each component means, so a model fitted on version-2 or
// version-3 embeddings still reads version-4 ones.
inline constexpr std::uint32_t SIMILARITY_LAYOUT_SINCE = 2;

using Embedding = std::array<float, EMBEDDING_DIM>;

// The 48 components of the record's descriptors.
Embedding embed(const TrackAnalysis& record);

// Component 35: 0 unless bpm is positive and finite; otherwise the tempo is
// doubled while below 60 and halved while 180 or more, and the result is
// log2(bpm / 60) / log2(3), in [0, 1). 60 BPM gives 0, 120 BPM 0.631.
float tempo_position(float bpm);

// Component 38: 1 minus the coefficient of variation (population standard
// deviation over mean) of the successive beat intervals, limited to [0, 1];
// 0 with fewer than 3 beats or a mean interval of 0. `beats` are ascending
// frame indices; the intervals are unsigned differences, so beats out of
// order (possible only in a hand-edited stored record) wrap to huge
// intervals, which still give a value in [0, 1].
float beat_regularity(std::span<const std::size_t> beats);

// Components 43-45 of a key text such as "A minor": the tonic (first
// whitespace-separated token) must be one of C C# D D# E F F# G G# A A# B
// exactly; its position p on the circle of fifths gives 0.5 + 0.5 sin(2 pi p
// / 12) and 0.5 + 0.5 cos(2 pi p / 12); the mode is 0 when the second token
// is "minor" (ASCII case ignored), else 1. An empty text or an unrecognised
// tonic (flats, lower case) gives 0.5, 0.5, 1. Tokens are separated by runs
// of Unicode white space (the text is UTF-8).
std::array<float, 3> key_components(std::string_view key);

}  // namespace tavren
