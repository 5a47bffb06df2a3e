// Musical key of a pitch-class profile, key candidates and Camelot codes.
//
// A pitch-class profile is 12 values, index 0 = C, then ascending semitones
// (a mean chroma or HPCP vector). The key is the tonic and mode whose fixed
// major or minor key profile, rotated to that tonic, correlates best (Pearson)
// with the profile; 24 keys are tried in the order C major, C minor,
// C# major, C# minor, ... B minor, and ties keep the earlier key.
//
// - detect_key(profile): the best key with a confidence in [0, 1], the
//   relative lead of the best correlation over the second best. A profile
//   that does not have exactly 12 values, or whose values are all equal,
//   gives "C" major with confidence 0.
// - detect_key_candidates(profile): the three best keys, best first, each
//   with its Camelot code and its correlation clamped to [0, 1]; empty when
//   the profile does not have exactly 12 values.
// - camelot(tonic, mode): the Camelot wheel code ("8B" for C major, "8A" for
//   A minor), or none for a name or mode outside the accepted spellings.
//
// None of these fails or allocates beyond its result; all are reentrant.
// For finite input no result is NaN or infinite; a NaN correlation (from a
// profile holding NaN) ranks below every real one and scores 0.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavren {

// Key profiles, index 0 = tonic, then ascending semitones above it.
inline constexpr std::array<float, 12> MAJOR_KEY_PROFILE = {
    0.748f, 0.060f, 0.488f, 0.082f, 0.670f, 0.460f,
    0.096f, 0.715f, 0.104f, 0.366f, 0.057f, 0.400f};
inline constexpr std::array<float, 12> MINOR_KEY_PROFILE = {
    0.712f, 0.084f, 0.474f, 0.618f, 0.049f, 0.460f,
    0.105f, 0.747f, 0.404f, 0.067f, 0.133f, 0.330f};

// Names of the pitch classes 0 (C) to 11 (B), sharps for the black keys.
inline constexpr std::array<std::string_view, 12> KEY_PITCH_NAMES = {
    "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Result of detect_key. The record's key text is `tonic + " " + mode`
// (see name()); its Camelot code is camelot(tonic, mode).
struct KeyEstimate {
  std::string tonic;        // a name of KEY_PITCH_NAMES
  std::string mode;         // "major" or "minor"
  float confidence = 0.0f;  // in [0, 1]

  std::string name() const { return tonic + " " + mode; }
};

// One ranked key of detect_key_candidates.
struct KeyCandidate {
  std::string key;      // tonic, one space, mode: "A minor"
  std::string camelot;  // Camelot code of the key, or "?" when it has none
  float score = 0.0f;   // the key's correlation clamped to [0, 1]
};

// Pearson correlation between the profile rotated so that its class `shift`
// comes first (r[i] = x[(i + shift) mod 12]) and the key profile y; so shift
// s tests the key whose tonic is pitch class s. 0 when either side has no
// variance, or when x does not have 12 values. Accumulates in double
// precision, so finite input always gives a finite value in [-1, 1] up to
// rounding. `shift` is taken modulo 12.
float pearson_correlation(std::span<const float> x, std::span<const float, 12> y,
                          std::size_t shift);

// The best key of a 12-value pitch-class profile (see the contract above).
// Confidence = (best - second best) / max(|best|, 0.001), clamped to [0, 1];
// 0 when no correlation exceeds -1.
KeyEstimate detect_key(std::span<const float> profile);

// The three best keys of a 12-value pitch-class profile, ordered by
// correlation descending (a stable order: ties keep the C major, C minor,
// C# major, ... order). Empty when the profile does not have 12 values.
std::vector<KeyCandidate> detect_key_candidates(std::span<const float> profile);

// Camelot code of a key, or none. Tonic: "A" ... "G", or one of "C#", "Db",
// "D#", "Eb", "F#", "Gb", "G#", "Ab", "A#", "Bb" and the enharmonic spellings
// "B#" (C), "Fb" (E), "E#" (F), "Cb" (B); case matters. Mode: "maj" or
// "major" (B codes), "min" or "minor" (A codes), case matters.
std::optional<std::string> camelot(std::string_view tonic, std::string_view mode);

}  // namespace tavren
