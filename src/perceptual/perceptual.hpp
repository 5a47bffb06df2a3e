// Perceptual heuristics: energy, danceability, valence, acousticness, four
// mood scores and a vocalness estimate, each a fixed formula over summary
// statistics of one analysed track (nothing here is learned).
//
// Inputs are the analysis record's own values, passed as plain numbers:
// rms_mean (linear), spectral means in Hz (centroid, bandwidth, rolloff),
// spectral flatness, onsets per second, tempo in BPM, beat frame indices,
// dissonance in [0, 1], dynamic range in dB and the key found by detect_key
// in chroma_mean. A descriptor the analysis did not compute is passed as 0
// where a float is asked for (bandwidth, flatness) or as none where an
// optional is asked for (key, dissonance).
//
// Every score lies in [0, 1] (valence in [0.135, 0.865]). None of the
// functions fails; all are reentrant. For finite inputs no result is NaN or
// infinite, however extreme the values (sums that could overflow a float are
// formed in double precision). A NaN input propagates into the scores that
// read it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "tonal/key.hpp"

namespace tavren {

// Key confidence below which a key counts as undecided: valence and the mood
// scores then use the midpoint between their major and minor terms.
inline constexpr float KEY_CONFIDENCE_FLOOR = 0.05f;

// Loudness, brightness, onset rate and spread through a logistic curve:
// z = 0.35 clamp(2 rms_mean) + 0.25 clamp((centroid - 500) / 4500)
//   + 0.25 min(onset_density / 10, 1) + 0.15 clamp((bandwidth - 500) / 3500) - 0.45,
// energy = 1 / (1 + e^(-4 z)). Silence gives about 0.142.
// Record values: rms_mean, spectral_centroid_mean, onset_density,
// spectral_bandwidth_mean (0 when absent).
float energy(float rms_mean, float centroid, float onset_density, float bandwidth);

// Beat regularity (up to 0.4, from the coefficient of variation of the beat
// intervals; 0 with fewer than 3 beats), closeness of the tempo to 120 BPM and
// of the onset rate to 4 per second, combined through a steep logistic curve.
// Beats need not be sorted: intervals are taken as float differences, and a
// non-positive mean interval gives no regularity.
// Record values: beats, bpm, onset_density.
float danceability_heuristic(std::span<const std::size_t> beats, float bpm, float onset_density);

// Mode term (0.315 major, 0.135 minor, 0.225 when the key confidence is below
// KEY_CONFIDENCE_FLOOR) + 0.25 clamp((centroid - 1000) / 3000)
// + 0.3 clamp((bpm - 60) / 120). Not clamped; lies in [0.135, 0.865].
// Record values: detect_key(chroma_mean), spectral_centroid_mean, bpm.
float valence(const KeyEstimate& key, float centroid, float bpm);

// Low flatness, low rolloff, low centroid and few onsets read as acoustic:
// clamp(0.3 (1 - clamp(16 flatness)) + 0.3 (1 - clamp((rolloff - 1800) / 4000))
//       + 0.2 (1 - clamp((centroid - 1050) / 2300)) + 0.2 (1 - min(onset_density / 5.2, 1))).
// Record values: spectral_flatness_mean, spectral_rolloff_mean,
// spectral_centroid_mean, onset_density.
float acousticness(float flatness, float rolloff, float centroid, float onset_density);

// Inputs of mood_scores, one field per record value (written with designated
// initialisers at the call site so that the many floats cannot be swapped).
struct MoodInputs {
  // detect_key(chroma_mean); none, or a confidence below
  // KEY_CONFIDENCE_FLOOR, counts as an undecided key.
  std::optional<KeyEstimate> key;
  std::span<const std::size_t> beats;  // beats (frame indices)
  float bpm = 0.0f;                    // bpm
  float rms_mean = 0.0f;               // rms_mean
  float centroid = 0.0f;               // spectral_centroid_mean, Hz
  float onset_density = 0.0f;          // onset_density
  float bandwidth = 0.0f;              // spectral_bandwidth_mean, Hz (0 when absent)
  // dissonance, only when the analysis also emits it; none adds nothing.
  std::optional<float> dissonance;
  float dynamic_range_db = 0.0f;  // dynamic_range_db
};

struct MoodScores {
  float happy = 0.0f;
  float aggressive = 0.0f;
  float relaxed = 0.0f;
  float sad = 0.0f;
};

// The four mood scores, each clamped to [0, 1]. With E = energy(...),
// D = danceability_heuristic(...), T = clamp((bpm - 60) / 120),
// A0 = clamp(onset_density / 8), A1 = clamp((centroid - 1000) / 3000),
// M = clamp(1 - dynamic_range_db / 20), X = 0.2 clamp(dissonance) (0 without)
// and key terms (h, a, s) = (0.35, 0, 0) major, (0, 1, 1) minor,
// (0.175, 0.5, 0.5) undecided:
//   happy = h + 0.25 T + 0.2 A1 + 0.2 D
//   aggressive = 0.35 E + 0.3 A0 + X + 0.15 a
//   relaxed = 0.3 (1 - E) + 0.25 (1 - T) + 0.25 (1 - A0) + 0.2 M
//   sad = 0.25 (1 - T) + 0.35 s + 0.2 (1 - A1) + 0.2 (1 - E)
MoodScores mood_scores(const MoodInputs& in);

// Which spectral contrast a vocalness estimate reads: the full-range kind
// (valleys as deep as the spectrum goes: records of layout 7 and before) or
// the codec-robust kind (valleys at most 30 dB below the band's level).
enum class ContrastKind { FullRange, CodecRobust };

// Heuristic vocalness in [0, 1]: low spectral contrast in bands 2 to 4
// (about 760 Hz to 5.6 kHz at 22050 Hz) reads as voice, and a little extra
// flatness (breath, sibilance) adds up to 0.15. With c the mean of c2, c3
// and c4:
// full range:   a = clamp((2.05 - c) / 0.6999999),
// codec-robust: a = clamp((1.79 - c) / 0.36),
// b = clamp((flatness - 0.02) / 0.05), v = min(a + 0.15 b, 1); v = 0 when
// rms_mean < 1e-5 (silence). The two kinds of contrast agree below about
// 1.6, where the floor is not reached, and the codec-robust kind levels off
// near 1.8 where the full-range kind goes on to 2.2 and more; the
// codec-robust scale is the one closest to the full-range one on music
// rendered with noise mixed in at 20 to -10 dB SNR (a differs by 0.02 on
// average, at most 0.27 where the full-range contrast was near 2).
// None when the contrast has fewer than 5 values (bands 2 to 4 unknown).
// Record values: spectral_contrast_mean, spectral_flatness_mean (0 when
// absent), rms_mean.
std::optional<float> vocalness_heuristic(std::span<const float> contrast, float flatness,
                                         float rms_mean, ContrastKind kind);

// The complement of a vocalness value: clamp(1 - v).
float instrumentalness(float vocalness);

}  // namespace tavren
