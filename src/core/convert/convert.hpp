// Unit conversions and frequency/time axes.
//
// Scalar conversions between Hz, mel, MIDI note numbers, octaves and tuning
// offsets; the frequency axes of FFT, mel, constant-Q and tempo analyses; and
// conversions between frames, samples, blocks and seconds; and the MIDI
// number of a note name.
//
// Units: frequencies in Hz, times in seconds, `sr` in Hz (samples per
// second), `a4` in Hz (440 when the caller has none), `tuning` in fractions of
// a bin, `hop_length` and `block_length` in samples.
// Arithmetic: every float formula is evaluated in single precision; counts
// are converted to float where they enter a float formula. Integer results
// are u64: a float turned into an integer is floored or rounded (each
// function says which). Integer products saturate at the largest u64.
// Failures (InvalidParameter naming the parameter, see core/limits.hpp):
// - `sr`, `a4` (as a reference pitch) and `fmin` of constant-Q axes must be
//   finite and > 0; `tuning`, `fmin` and `fmax` of mel axes must be finite;
// - every axis length (`n_fft`, `n_mels`, `n_bins`, `win_length`,
//   `n_frames`) is at most kMaxElements, and `n_fft`, `win_length` and
//   `bins_per_octave` are > 0;
// - `hop_length` and `block_length` are factors of products that saturate
//   (or divisors), so they have no upper limit; they must be > 0, except
//   the hop of samples_to_frames and blocks_to_frames, where 0 gives 0 for
//   every element;
// - times (time_to_frames, time_to_samples) are never refused: an index
//   saturates, so a time that is negative or NaN gives 0 and one past the
//   u64 range (or +inf) gives 2^64 - 1; callers that need exact indexes
//   check their times first.
// Parameters are checked in signature order; the values converted (freq,
// midi, octs, the a4 of a4_to_tuning, the tuning of tuning_to_a4, frames,
// samples, blocks) are never refused: freq <= 0 gives a NaN MIDI number,
// and integer products saturate.
// Thread-safety: pure functions without shared state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/limits.hpp"

namespace tavren {

// Reference pitch of A4 in Hz when none is given.
inline constexpr float kDefaultA4 = 440.0f;

// ---- Integer helpers ----

// floor(v) as u64, saturated: v < 0 or NaN gives 0, v >= 2^64 the largest u64.
std::uint64_t floor_to_u64(float v);
// v rounded half away from zero as u64, saturated like floor_to_u64.
std::uint64_t round_to_u64(float v);
// a * b, or the largest u64 when the product does not fit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// ---- Scalar conversions ----

// Hz to mel. htk: 2595*log10(1 + f/700). Otherwise the Slaney scale: linear
// f/66.666664 below 1000 Hz, logarithmic 15 + ln(f/1000)/0.068751775 above.
float hz_to_mel(float freq, bool htk);
// Inverse of hz_to_mel on the same scale.
float mel_to_hz(float mel, bool htk);

// MIDI note number 12*log2(freq/a4) + 69; NaN for freq <= 0.
// Fails (a4).
Result<float> hz_to_midi(float freq, float a4);
// a4 * 2^((midi - 69)/12). Fails (a4).
Result<float> midi_to_hz(float midi, float a4);

// Octave number log2(freq / (a4 * 2^(tuning/bins_per_octave) / 16)): A0 (a4/16,
// 27.5 Hz for a 440 Hz A4) is octave 0 and A4 itself octave 4 at zero tuning.
// No guard on freq: freq <= 0 gives -inf or NaN. Fails (tuning,
// bins_per_octave, a4).
Result<float> hz_to_octs(float freq, float tuning, std::uint64_t bins_per_octave, float a4);
// 2^octs * (2^(tuning/bins_per_octave) * a4/16), the inverse of hz_to_octs.
// Fails (tuning, bins_per_octave, a4).
Result<float> octs_to_hz(float octs, float tuning, std::uint64_t bins_per_octave, float a4);

// Tuning offset in bins of a reference pitch: bins_per_octave * log2(a4/440).
// Here a4 is the value converted, not a parameter. Fails (bins_per_octave).
Result<float> a4_to_tuning(float a4, std::uint64_t bins_per_octave);
// Reference pitch of a tuning offset: 440 * 2^(tuning/bins_per_octave).
// Fails (bins_per_octave).
Result<float> tuning_to_a4(float tuning, std::uint64_t bins_per_octave);

// ---- Note names ----

// Pitch class of a note letter in either case (C 0, D 2, E 4, F 5, G 7,
// A 9, B 11), or -1 for any other character.
int note_letter_class(char letter);

// MIDI number of a note name: letter + accidentals + 12 * octave + 12, so
// C4 is 60, A4 69, Cb4 59 and B#3 60. The text, trimmed of Unicode white
// space at both ends, is a letter A-G in either case, any run of "#" (+1)
// and lower-case "b" (-1), then the octave as a signed 32-bit decimal
// integer with an optional "+" or "-" ("C+4", "c#-1"). The sum is computed
// in 64 bits, so every octave gives its exact number (rounded to single
// precision). Fails (InvalidParameter "note") with "empty note string",
// "invalid note name: '<trimmed text>'" or
// "invalid octave in note: '<trimmed text>'" (a missing octave too: "C").
Result<float> note_to_midi(std::string_view note);

// ---- Axes ----

// Centre frequencies of the n_fft/2 + 1 real-FFT bins: sr*k/n_fft.
// Fails (sr, n_fft).
Result<std::vector<float>> fft_frequencies(float sr, std::uint64_t n_fft);

// n_mels frequencies equally spaced in mel between fmin and fmax, both ends
// included (n_mels = 1 holds only fmin, mapped to mel and back; n_mels = 0
// gives an empty axis). Fails (n_mels, fmin, fmax).
Result<std::vector<float>> mel_frequencies(std::uint64_t n_mels, float fmin, float fmax, bool htk);

// Constant-Q centre frequencies fmin * 2^(k/bins_per_octave), k < n_bins.
// Fails (n_bins, fmin, bins_per_octave).
Result<std::vector<float>> cqt_frequencies(std::uint64_t n_bins, float fmin,
                                           std::uint64_t bins_per_octave);

// Tempo in BPM of each autocorrelation lag: 0 for lag 0, else
// 60*sr / (k*hop_length). Fails (n_bins, hop_length, sr).
Result<std::vector<float>> tempo_frequencies(std::uint64_t n_bins, std::uint64_t hop_length,
                                             float sr);

// Tempo in BPM of the win_length/2 + 1 bins of a Fourier tempogram:
// sr*k*60 / (hop_length*win_length), the divisor an integer product.
// Fails (sr, win_length, hop_length).
Result<std::vector<float>> fourier_tempo_frequencies(float sr, std::uint64_t win_length,
                                                     std::uint64_t hop_length);

// Start sample k*hop_length of each of n_frames frames.
// Fails (n_frames, hop_length).
Result<std::vector<std::uint64_t>> samples_like(std::uint64_t n_frames, std::uint64_t hop_length);

// Start time hop_length*k/sr of each of n_frames frames.
// Fails (n_frames, sr, hop_length).
Result<std::vector<float>> times_like(std::uint64_t n_frames, float sr, std::uint64_t hop_length);

// ---- Element-wise list conversions ----

// frame * hop_length. Fails (hop_length).
Result<std::vector<std::uint64_t>> frames_to_samples(std::span<const std::uint64_t> frames,
                                                     std::uint64_t hop_length);
// hop_length * frame / sr. Fails (sr, hop_length).
Result<std::vector<float>> frames_to_time(std::span<const std::uint64_t> frames, float sr,
                                          std::uint64_t hop_length);
// floor(sample / hop_length) in integers; 0 when hop_length is 0.
// Never fails.
Result<std::vector<std::uint64_t>> samples_to_frames(std::span<const std::uint64_t> samples,
                                                     std::uint64_t hop_length);
// sample / sr. Fails (sr).
Result<std::vector<float>> samples_to_time(std::span<const std::uint64_t> samples, float sr);
// floor(sr * time / hop_length). Fails (sr, hop_length, times).
Result<std::vector<std::uint64_t>> time_to_frames(std::span<const float> times, float sr,
                                                  std::uint64_t hop_length);
// sr * time rounded half away from zero. Fails (sr, times).
Result<std::vector<std::uint64_t>> time_to_samples(std::span<const float> times, float sr);
// floor(block * block_length / hop_length) in integers; 0 when hop_length
// is 0. Fails (block_length).
Result<std::vector<std::uint64_t>> blocks_to_frames(std::span<const std::uint64_t> blocks,
                                                    std::uint64_t block_length,
                                                    std::uint64_t hop_length);
// block * block_length. Fails (block_length).
Result<std::vector<std::uint64_t>> blocks_to_samples(std::span<const std::uint64_t> blocks,
                                                     std::uint64_t block_length);
// block_length * block / sr. Fails (block_length, sr).
Result<std::vector<float>> blocks_to_time(std::span<const std::uint64_t> blocks,
                                          std::uint64_t block_length, float sr);

}  // namespace tavren
