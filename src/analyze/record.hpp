// The analysis record of one track.
//
// A TrackAnalysis is built once by the analysis pipeline, possibly edited by
// augmentation, and written to Python as a dict whose keys follow the field
// order below. Always-present fields are plain values (0 / empty by
// default); fields that only some configurations compute are std::optional
// and stay absent otherwise. Each optional field belongs to one registry
// feature (noted per group). Units: seconds, BPM, dB/LU/LUFS, Hz; frame
// indices count analysis frames of `provenance.hop_length` samples.
//
// Plain data: no invariants beyond the types, no references to Python
// objects, freely copyable between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analyze/config.hpp"
#include "core/audio/decoded.hpp"
#include "structure/structure.hpp"

namespace tavren {

// Version of the record layout written into every provenance. From 8 on,
// the spectral contrast's valleys lie at most 30 dB below their band's level
// and the cepstral means and onsets read the mel decibels down to 60 dB
// below their peak, so lossy copies of a recording give its lossless values;
// from 7 on, replaygain_db is ReplayGain 2.0 of the file (gated, every
// channel at the file's own rate) and a file's true_peak_db is the true peak
// of all its channels at its own rate.
inline constexpr std::uint32_t ANALYSIS_SCHEMA_VERSION = 8;
// The layout before: the same fields, but spectral_contrast_mean,
// mfcc_mean, onset_frames and onset_density were read over the full 80 dB
// (and the vocalness heuristic was scaled to that contrast). Such a record
// is still augmented from what it stores; an embedding it is given is made
// from a fresh analysis of the audio, never from its older evidence.
inline constexpr std::uint32_t FULL_RANGE_SCHEMA_VERSION = 7;
// The layout before that: as 7, but replaygain_db was -18 minus
// loudness_lufs (the ungated loudness of the mono analysis signal) and
// true_peak_db the peak of that signal. Such a record is still augmented; it
// takes layout 7 once it carries neither of the old kind.
inline constexpr std::uint32_t UNGATED_REPLAYGAIN_SCHEMA_VERSION = 6;

// Whether a record of layout `version` can be augmented by this build.
inline bool augmentable_schema(std::uint32_t version) {
  return version >= UNGATED_REPLAYGAIN_SCHEMA_VERSION && version <= ANALYSIS_SCHEMA_VERSION;
}

// Whether a record's contrast, cepstrum and onsets are of the full-range
// kind (layouts 6 and 7).
inline bool full_range_evidence(std::uint32_t version) {
  return version <= FULL_RANGE_SCHEMA_VERSION;
}

// How a record was made.
struct AnalysisProvenance {
  std::uint32_t schema_version = ANALYSIS_SCHEMA_VERSION;
  std::uint32_t sample_rate = 22050;  // Hz of the analysed signal
  std::size_t hop_length = 512;       // samples between analysis frames
  AnalysisMode mode = AnalysisMode::Compact;
  // requested_feature_names() of the configuration; absent without an
  // explicit feature list.
  std::optional<std::vector<std::string>> requested_features;
  std::optional<float> bpm_min;  // configured tempo range, as passed
  std::optional<float> bpm_max;
  std::optional<std::string> genre_model_id;
  std::optional<std::string> vocalness_model_id;
  std::optional<std::string> aggression_model_id;
};

struct ChordEvent {
  std::string label;  // chord name
  float start_sec = 0.0f;
  float end_sec = 0.0f;
};

// One ranked key estimate as the record stores it.
struct KeyCandidateEntry {
  std::string key;      // pitch name, space, mode: "A minor"
  std::string camelot;  // Camelot code, or "?"
  float score = 0.0f;   // in [0, 1]
};

struct TrackAnalysis {
  AnalysisProvenance provenance;
  float duration_sec = 0.0f;

  // bpm
  float bpm = 0.0f;
  float bpm_raw = 0.0f;
  float bpm_confidence = 0.0f;
  std::vector<std::pair<float, float>> bpm_candidates;  // (bpm, score)
  // beats, onsets (frame indices)
  std::vector<std::size_t> beats;
  std::vector<std::size_t> onset_frames;
  // rms, base loudness, dynamic_range
  float rms_mean = 0.0f;
  float rms_max = 0.0f;
  float loudness_lufs = 0.0f;
  float dynamic_range_db = 0.0f;
  // loudness
  std::optional<float> true_peak_db;
  std::optional<float> replaygain_db;
  std::optional<std::vector<float>> loudness_curve;
  std::optional<float> loudness_momentary_max_db;
  std::optional<float> loudness_range_lu;
  // centroid, zcr, onset_density
  float spectral_centroid_mean = 0.0f;  // Hz
  float zero_crossing_rate = 0.0f;
  float onset_density = 0.0f;  // onsets per second
  // bandwidth, rolloff, flatness, contrast, mfcc, chroma
  std::optional<float> spectral_bandwidth_mean;
  std::optional<float> spectral_rolloff_mean;
  std::optional<float> spectral_flatness_mean;
  std::optional<std::vector<float>> spectral_contrast_mean;
  std::optional<std::vector<float>> mfcc_mean;
  std::optional<std::vector<float>> chroma_mean;
  // tempo_curve
  std::optional<std::vector<float>> tempo_curve;
  std::optional<float> tempo_variability;
  // time_signature
  std::optional<std::string> time_signature;
  std::optional<float> time_signature_confidence;
  // chords
  std::optional<std::vector<std::string>> chord_sequence;
  std::optional<std::vector<ChordEvent>> chord_events;
  std::optional<float> chord_change_rate;
  std::optional<std::string> predominant_chord;
  // dissonance, energy, danceability
  std::optional<float> dissonance;
  std::optional<float> energy;
  std::optional<float> danceability;
  // key
  std::optional<std::string> key;
  std::optional<float> key_confidence;
  std::optional<std::string> key_camelot;
  // valence, acousticness
  std::optional<float> valence;
  std::optional<float> acousticness;
  // embedding
  std::optional<std::vector<float>> embedding;
  std::optional<std::uint32_t> embedding_version;
  // aggression (the dict writes this block when aggression_confidence is set)
  std::optional<float> aggression_score;
  std::optional<float> aggression_confidence;
  std::optional<float> aggression_forcefulness;
  std::optional<float> aggression_harshness;
  std::optional<float> aggression_tension;
  std::optional<float> aggression_rhythm;
  // mood
  std::optional<float> mood_happy;
  std::optional<float> mood_aggressive;
  std::optional<float> mood_relaxed;
  std::optional<float> mood_sad;
  // instrumentalness
  std::optional<float> instrumentalness;
  // genre model
  std::optional<std::string> genre;
  std::optional<float> genre_confidence;
  // beatgrid
  std::optional<float> grid_offset_sec;
  std::optional<std::vector<std::size_t>> downbeats;
  // beat and downbeat times at their attacks (seconds, one per beats /
  // downbeats entry)
  std::optional<std::vector<float>> beat_times_sec;
  std::optional<std::vector<float>> downbeat_times_sec;
  std::optional<float> grid_stability;
  // structure
  std::optional<std::vector<float>> energy_curve;
  std::optional<float> energy_curve_hop_sec;
  std::optional<std::vector<SegmentEvent>> segments;
  std::optional<float> intro_end_sec;
  std::optional<float> outro_start_sec;
  std::optional<std::uint8_t> energy_level;
  // silence
  std::optional<float> leading_silence_sec;
  std::optional<float> trailing_silence_sec;
  // key_candidates
  std::optional<std::vector<KeyCandidateEntry>> key_candidates;
  // vocalness
  std::optional<float> vocalness;
  // fingerprint: sub-fingerprint words in time order
  std::optional<std::vector<std::uint32_t>> fingerprint;
  // tags (present, possibly with every field absent, when requested)
  std::optional<TrackTags> tags;
  // What decoding the file tolerated (DecodeReport::warnings): damaged
  // packets skipped, decoder resets, damaged data resynchronised, a stream
  // ending well before its declared length. Present only when there was
  // something; never for a signal analysed from memory. Belongs to no
  // feature: it describes the file, whatever was computed from it.
  std::optional<std::vector<std::string>> decode_warnings;

  // Always-present fields that a stored dict lacked (or held as None) when
  // it was read back: they hold defaults, so they are no evidence for
  // augmentation. Empty for every record the pipeline builds; never written.
  std::vector<std::string> unstored_fields;
};

}  // namespace tavren
