// Music notation: note names, keys, Indian svara and scale tables, just
// intonation names and tuning-system interval sets.
//
// Names from numbers (midi_to_note, hz_to_note, fifths_to_note, the svara
// functions) never fail: a number that has no name (not a number, infinite,
// beyond the 64-bit integer range, a frequency <= 0) gives the empty text.
// Names parsed from text fail with InvalidParameter naming the parameter:
//   "note"  "empty note string", "invalid note name: '<text>'",
//           "invalid octave in note: '<text>'" (see note_to_midi in
//           core/convert/convert.hpp); "unknown note name: '<tonic>'"
//   "key"   "key must be 'note:mode', got '<key>'",
//           "unknown mode: '<mode in lower case>'"
//   "mela"  "melakarta number must be 1-72, got <n>"
//   "thaat" "unknown thaat: '<text>'"
// Interval sets are float32 ratios in [1, 2) or frequencies in Hz. Their
// sizes (bins_per_octave of pythagorean_intervals and plimit_intervals, n_bins
// of interval_frequencies) are at most kMaxIntervalBins; larger ones fail
// with "too large: <n>, the limit is 1048576", so no request allocates more
// than 4 MiB.
// Arithmetic is single precision, except where noted; integers that can
// grow (MIDI numbers, fifths) are 64-bit.
// Thread-safety: pure functions over constant tables (mode texts are
// lower-cased with the C library's C.UTF-8 case tables, opened once under a
// thread-safe static and never changed).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavren {

// ---- Tables ----

// Pitch-class names, index = pitch class (0 = C).
inline constexpr std::array<std::string_view, 12> SHARP_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                                 "F#", "G",  "G#", "A",  "A#", "B"};
inline constexpr std::array<std::string_view, 12> FLAT_NAMES = {"C",  "Db", "D",  "Eb", "E",  "F",
                                                                "Gb", "G",  "Ab", "A",  "Bb", "B"};
// Svara names, index = semitones above Sa.
inline constexpr std::array<std::string_view, 12> CARNATIC_SVARA = {
    "Sa", "Ri1", "Ri2", "Ga1", "Ga2", "Ma1", "Ma2", "Pa", "Da1", "Da2", "Ni1", "Ni2"};
inline constexpr std::array<std::string_view, 12> HINDUSTANI_SVARA = {
    "Sa", "re", "Re", "ga", "Ga", "ma", "Ma", "Pa", "dha", "Dha", "ni", "Ni"};

// Seven scale degrees in semitones above the tonic.
using Degrees = std::array<int, 7>;

inline constexpr Degrees MAJOR_DEGREES = {0, 2, 4, 5, 7, 9, 11};
inline constexpr Degrees MINOR_DEGREES = {0, 2, 3, 5, 7, 8, 10};

struct Thaat {
  std::string_view name;
  Degrees degrees;
};

// The ten thaats in their customary order.
inline constexpr std::array<Thaat, 10> THAATS = {{
    {"Bilaval", {0, 2, 4, 5, 7, 9, 11}},
    {"Khamaj", {0, 2, 4, 5, 7, 9, 10}},
    {"Kafi", {0, 2, 3, 5, 7, 9, 10}},
    {"Asavari", {0, 2, 3, 5, 7, 8, 10}},
    {"Bhairavi", {0, 1, 3, 5, 7, 8, 10}},
    {"Bhairav", {0, 1, 4, 5, 7, 9, 11}},
    {"Kalyan", {0, 2, 4, 6, 7, 9, 11}},
    {"Marva", {0, 1, 4, 6, 7, 9, 11}},
    {"Poorvi", {0, 1, 4, 6, 7, 8, 11}},
    {"Todi", {0, 1, 3, 6, 7, 8, 11}},
}};

// Names of the 72 melakarta scales; entry m - 1 is number m.
extern const std::array<std::string_view, 72> MELAKARTA_NAMES;

// A just interval and its name. Every row names hz_to_fjs results;
// `in_interval_names` marks the rows interval_to_fjs uses too.
struct JustInterval {
  float ratio;
  std::string_view name;
  bool in_interval_names;
};

inline constexpr std::array<JustInterval, 12> JUST_INTERVALS = {{
    {1.0f, "P1", true},
    {16.0f / 15.0f, "m2", false},
    {9.0f / 8.0f, "M2", true},
    {6.0f / 5.0f, "m3", false},
    {5.0f / 4.0f, "M3", true},
    {4.0f / 3.0f, "P4", true},
    {45.0f / 32.0f, "A4", false},
    {3.0f / 2.0f, "P5", true},
    {8.0f / 5.0f, "m6", false},
    {5.0f / 3.0f, "M6", true},
    {9.0f / 5.0f, "m7", false},
    {15.0f / 8.0f, "M7", true},
}};

// Largest size of an interval set (2^20 values).
inline constexpr std::uint64_t kMaxIntervalBins = std::uint64_t{1} << 20;

// ---- Note names ----

// a4 * 2^((midi - 69)/12) of the note's MIDI number (note_to_midi). Fails
// (note, then a4, which must be finite and > 0 as for midi_to_hz).
Result<float> note_to_hz(std::string_view note, float a4);

// Sharp name and octave of the MIDI number rounded half away from zero:
// 60 "C4", 61 "C#4", 0 "C-1", -1 "B-2". The octave is floor(n/12) - 1.
// Empty for NaN, infinities and numbers beyond the 64-bit integer range.
std::string midi_to_note(float midi);

// midi_to_note of 12*log2(freq/a4) + 69. Empty for freq <= 0 or NaN, and
// whenever that MIDI number is not finite (an a4 that is 0, negative,
// infinite or NaN, or a ratio beyond the float range).
std::string hz_to_note(float freq, float a4);

// Sharp name of the pitch class (7 * fifths) mod 12: "G" for 1, "F" for -1,
// "F#" for 6 and -6. Exact for every 64-bit count.
std::string fifths_to_note(std::int64_t fifths);

// ---- Keys ----

struct Key {
  std::string tonic;  // as written, untrimmed
  std::string mode;   // lower-cased (full Unicode lower-casing)
};

// "note:mode" split at its one colon. Fails (key) when the text holds no
// colon or more than one.
Result<Key> parse_key(std::string_view key);

// Degrees of the key's mode: "major"/"maj" or "minor"/"min" after
// lower-casing. The tonic is not examined. Fails (key).
Result<Degrees> key_to_degrees(std::string_view key);

// Names of the seven degrees of the key: the tonic is one of the letters
// c d e f g a b, or c# d# f# g# a#, or db eb gb ab bb, in either case.
// Flat names when the tonic text holds a lower-case "b" or is exactly "F",
// sharp names otherwise ("f:major" has "A#", "F:major" "Bb"). The key
// format and the mode are checked before the tonic. Fails (key, note).
Result<std::vector<std::string>> key_to_notes(std::string_view key);

// ---- Svara ----

enum class SvaraSystem : std::uint8_t { Carnatic, Hindustani };

// Svara of the semitone round(12*log2(freq/sa)) mod 12, in the system's
// table ("Ni2" / "Ni" one semitone below Sa). Empty when freq or sa is not
// > 0 (NaN included) or the ratio is not finite.
std::string hz_to_svara(float freq, float sa, SvaraSystem system);
// hz_to_svara of both MIDI numbers as frequencies (A4 = 440 Hz).
std::string midi_to_svara(float midi, float sa, SvaraSystem system);
// midi_to_svara of both notes' MIDI numbers. Fails (note) for either text,
// the note first.
Result<std::string> note_to_svara(std::string_view note, std::string_view sa, SvaraSystem system);

// ---- Melakarta and thaat ----

// The seven degrees of melakarta number 1 ... 72. Fails (mela) otherwise.
Result<Degrees> mela_to_degrees(std::uint64_t mela);
// Carnatic svara of the melakarta's degrees. Fails (mela).
Result<std::vector<std::string>> mela_to_svara(std::uint64_t mela);
// The 72 melakarta names in number order.
std::vector<std::string> list_mela();

// Degrees of the thaat named (ASCII case-insensitive, whole name). Fails
// (thaat) for another name.
Result<Degrees> thaat_to_degrees(std::string_view thaat);
// The ten thaat names in table order.
std::vector<std::string> list_thaat();

// ---- Just intonation names ----

// Name of freq/ref_freq folded into [1, 2): the first JUST_INTERVALS row
// within 0.01 of it, else the folded ratio with four decimals ("1.4142").
// Empty when freq or ref_freq is not > 0, or the ratio is 0 or infinite.
std::string hz_to_fjs(float freq, float ref_freq);
// The same for a ratio, naming only the rows marked in_interval_names.
// Empty when the interval is not > 0 or infinite.
std::string interval_to_fjs(float interval);

// ---- Interval sets ----

// Entry i of n_bins: r_j * fmin * 2^(i div b), b = bins_per_octave,
// j = i mod b, r_j = intervals[j] when j < len(intervals), else 1.
// Fails (n_bins above kMaxIntervalBins; fmin not finite and > 0;
// bins_per_octave 0 when n_bins > 0).
Result<std::vector<float>> interval_frequencies(std::uint64_t n_bins, float fmin,
                                                std::span<const float> intervals,
                                                std::uint64_t bins_per_octave);

// The n = bins_per_octave ratios 1.5^k folded into [1, 2), for k = i when
// i <= n/2 and k = i - n otherwise (i < n), ascending: k runs from -5 to 6
// for 12. Each ratio is 2^frac(k * log2 3), evaluated to about 1e-16 and
// rounded once to single, so every k, however large, gives the float
// nearest the exact ratio (3^k/2^k is exact for 0 <= k <= 15) and nothing
// overflows. Fails (bins_per_octave above kMaxIntervalBins).
Result<std::vector<float>> pythagorean_intervals(std::uint64_t bins_per_octave);

// A just scale of the prime limit p on the steps of n-tone equal
// temperament (n = bins_per_octave).
// Candidates: the ratios 3^b * 5^c, b and c in -6 ... 6, folded into [1, 2)
// by powers of 2; c = 0 when p < 5, b = c = 0 when p < 3 (only 1/1), none
// when p < 2. Primes above 5 add nothing.
// Each candidate belongs to its nearest step s = round(n * log2(ratio)). A
// candidate more than a quarter step from s, or whose nearest step is the
// octave (s = n), is left out. Each step keeps its simplest candidate: the
// smallest numerator * denominator (Tenney height), then the one nearer the
// step. The result is the kept ratios, ascending: at most one per step, and
// none for n = 0.
// Defaults (p = 5, n = 12): 1, 16/15, 9/8, 6/5, 5/4, 4/3, 45/32, 3/2, 8/5,
// 5/3, 9/5, 15/8. Fails (bins_per_octave above kMaxIntervalBins).
Result<std::vector<float>> plimit_intervals(std::uint64_t p, std::uint64_t bins_per_octave);

}  // namespace tavren
