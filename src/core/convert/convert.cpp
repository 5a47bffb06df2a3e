/*
 * Converts between hertz, mel, MIDI numbers, octaves, tuning offsets, note names and the time,
 * sample, frame and block positions of framed audio, as scalars, axis vectors and element-wise
 * lists. Most functions first run their parameter checks, combined through first_failure, and
 * return that error before computing anything. Float results use 32-bit arithmetic. Integer sample
 * and frame results saturate at the u64 maximum through saturating_mul, floor_to_u64 and
 * round_to_u64 instead of wrapping. parse_octave and note_letter_class serve note_to_midi.
 */
#include "core/convert/convert.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/text.hpp"

namespace tavren {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// 2^64, exactly representable as a float: the first value past the u64 range.
constexpr float kTwoPow64 = 18446744073709551616.0f;

// HTK mel scale: 2595 * log10(1 + f/700).
constexpr float kHtkScale = 2595.0f;
constexpr float kHtkCorner = 700.0f;
// Slaney mel scale: 200/3 Hz per mel up to 1000 Hz (mel 15), then a
// logarithmic step of ln(6.4)/27 per mel.
constexpr float kSlaneyHzPerMel = 66.666664f;
constexpr float kSlaneyBreakHz = 1000.0f;
constexpr float kSlaneyBreakMel = 15.0f;
constexpr float kSlaneyLogStep = 0.068751775f;

constexpr float kMidiA4 = 69.0f;
constexpr float kSemitonesPerOctave = 12.0f;
// a4/16 is A0, the origin of the octave scale.
constexpr float kA4OverA0 = 16.0f;
constexpr float kSecondsPerMinute = 60.0f;

// Integers above 2^24 may round to a neighbouring float, so very large counts and frame indices
// lose exactness in the float results below.
float to_f32(std::uint64_t n) { return static_cast<float>(n); }

// bins_per_octave divides the tuning offset, so it is a count of at least 1.
Result<void> check_bins_per_octave(std::uint64_t bins_per_octave) {
  return check_positive_size("bins_per_octave", bins_per_octave);
}

// ---- Note names ----

// A signed 32-bit decimal integer: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_octave(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign alone or an empty string yields no octave; leading zeros are accepted, so "+007" reads
  // as 7.
  if (s.empty()) return std::nullopt;
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;  // |INT32_MIN|
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stopping as soon as the value passes 2^31 keeps v at most 2^31 before each step, so v * 10 +
    // 9 stays far inside 64 bits.
    if (v > kLimit) return std::nullopt;
  }
  // Only the negative side may reach 2^31: "-2147483648" parses, while "2147483648" is refused,
  // matching the int32 range.
  if (!negative && v == kLimit) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

std::uint64_t floor_to_u64(float v) {
  if (!(v > 0.0f)) return 0;  // negative, zero or NaN
  // Floats from 2^64 up, including +infinity, saturate; every smaller positive float floors into
  // the u64 range, so the cast below is defined.
  if (v >= kTwoPow64) return kU64Max;
  return static_cast<std::uint64_t>(std::floor(v));
}

std::uint64_t round_to_u64(float v) {
  if (!(v > 0.0f)) return 0;
  const float r = std::round(v);  // half away from zero
  // 2.5 becomes 3 and 0.4 becomes 0; only a rounded value at or past 2^64 saturates.
  if (r >= kTwoPow64) return kU64Max;
  return static_cast<std::uint64_t>(r);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  // __builtin_mul_overflow (GCC/Clang) stores the wrapped product and returns true on overflow, in
  // which case the maximum is returned instead.
  return __builtin_mul_overflow(a, b, &p) ? kU64Max : p;
}

// ---- Scalar conversions ----

float hz_to_mel(float freq, bool htk) {
  if (htk) return kHtkScale * std::log10(1.0f + freq / kHtkCorner);
  // Both Slaney branches meet at the break: 1000 / 66.666664 is 15 mel. Above it, 2000 Hz gives 15
  // + ln 2 / 0.068751775, about 25.08 mel.
  if (freq < kSlaneyBreakHz) return freq / kSlaneyHzPerMel;
  return kSlaneyBreakMel + std::log(freq / kSlaneyBreakHz) / kSlaneyLogStep;
}

float mel_to_hz(float mel, bool htk) {
  if (htk) return kHtkCorner * (std::pow(10.0f, mel / kHtkScale) - 1.0f);
  // The inverse splits at mel 15, so 15 mel maps back to 1000 Hz through the exponential branch.
  if (mel < kSlaneyBreakMel) return kSlaneyHzPerMel * mel;
  return kSlaneyBreakHz * std::exp((mel - kSlaneyBreakMel) * kSlaneyLogStep);
}

Result<float> hz_to_midi(float freq, float a4) {
  if (auto ok = check_positive("a4", a4); !ok) return fail(std::move(ok.error()));
  // log2 of a negative ratio is NaN already, but zero would give -inf.
  if (!(freq > 0.0f)) return std::numeric_limits<float>::quiet_NaN();
  // 440 Hz with a4 = 440 gives 69; each doubling of freq adds 12, so 880 Hz gives 81.
  return kSemitonesPerOctave * std::log2(freq / a4) + kMidiA4;
}

Result<float> midi_to_hz(float midi, float a4) {
  if (auto ok = check_positive("a4", a4); !ok) return fail(std::move(ok.error()));
  // Inverse of hz_to_midi: midi 57 with a4 = 440 gives 220 Hz.
  return a4 * std::exp2((midi - kMidiA4) / kSemitonesPerOctave);
}

Result<float> hz_to_octs(float freq, float tuning, std::uint64_t bins_per_octave, float a4) {
  if (auto ok = first_failure({check_finite("tuning", tuning),
                               check_bins_per_octave(bins_per_octave), check_positive("a4", a4)});
      !ok)
    return fail(std::move(ok.error()));
  // tuning counts bins, so tuning / bins_per_octave is the octave shift of the reference. With a4
  // = 440 and tuning 0, a0 is 27.5 Hz and freq 55 Hz gives 1 octave. freq itself is unchecked:
  // zero gives -inf and a negative value NaN.
  const float a0 = a4 * std::exp2(tuning / to_f32(bins_per_octave)) / kA4OverA0;
  return std::log2(freq / a0);
}

Result<float> octs_to_hz(float octs, float tuning, std::uint64_t bins_per_octave, float a4) {
  if (auto ok = first_failure({check_finite("tuning", tuning),
                               check_bins_per_octave(bins_per_octave), check_positive("a4", a4)});
      !ok)
    return fail(std::move(ok.error()));
  const float a0 = std::exp2(tuning / to_f32(bins_per_octave)) * a4 / kA4OverA0;
  // Inverse of hz_to_octs: with the same a4 = 440 and tuning 0, octave 1 gives 55 Hz.
  return std::exp2(octs) * a0;
}

Result<float> a4_to_tuning(float a4, std::uint64_t bins_per_octave) {
  if (auto ok = check_bins_per_octave(bins_per_octave); !ok) return fail(std::move(ok.error()));
  // An a4 equal to kDefaultA4 gives 0, and one twice kDefaultA4 gives bins_per_octave. a4 is
  // unchecked, so zero gives -inf and negatives NaN.
  return to_f32(bins_per_octave) * std::log2(a4 / kDefaultA4);
}

Result<float> tuning_to_a4(float tuning, std::uint64_t bins_per_octave) {
  if (auto ok = check_bins_per_octave(bins_per_octave); !ok) return fail(std::move(ok.error()));
  // Inverse of a4_to_tuning: a tuning of one full bins_per_octave doubles kDefaultA4.
  return kDefaultA4 * std::exp2(tuning / to_f32(bins_per_octave));
}

// ---- Note names ----

int note_letter_class(char letter) {
  // A name's first character matches after full Unicode upper-casing, but
  // only the ASCII letters a-g and A-G upper-case to a single note letter
  // (the non-ASCII code points with an ASCII upper-case form are dotless i,
  // long s and ligatures such as U+FB00, which becomes "FF"), so an ASCII
  // test is exact.
  constexpr std::string_view kLetters = "cdefgab";
  // Semitones above C for c, d, e, f, g, a and b, in the order of kLetters.
  constexpr int kClasses[] = {0, 2, 4, 5, 7, 9, 11};
  // Case is folded first, so 'B' and 'b' both give 11; any other character gives -1.
  const std::size_t i = kLetters.find(ascii_lower(letter));
  return i == std::string_view::npos ? -1 : kClasses[i];
}

Result<float> note_to_midi(std::string_view note) {
  const std::string_view text = trim_unicode_space(note);
  // Each message passed in ends with an opening quote, which the trimmed text and the closing
  // quote complete.
  auto invalid = [&](const char* what) {
    return fail(TavrenError::invalid_parameter("note", what + std::string(text) + "'"));
  };
  // Whitespace-only input is empty after trimming and fails here with its own message.
  if (text.empty()) return fail(TavrenError::invalid_parameter("note", "empty note string"));
  const int letter = note_letter_class(text.front());
  if (letter < 0) return invalid("invalid note name: '");
  // Every term is at most the text's length or 12 * 2^31 in size: 64 bits
  // hold the sum exactly, whatever the octave and accidentals.
  std::int64_t accidentals = 0;
  std::size_t i = 1;
  // Only '#' and lower-case 'b' count, in any number: "Bbb3" is B with two flats. A capital 'B' in
  // that position is left for the octave parse and fails there.
  for (; i < text.size() && (text[i] == '#' || text[i] == 'b'); ++i)
    accidentals += text[i] == '#' ? 1 : -1;
  // The octave is required: "C#" leaves an empty rest, which parse_octave refuses.
  const std::optional<std::int64_t> octave = parse_octave(text.substr(i));
  if (!octave) return invalid("invalid octave in note: '");
  // C4 gives 0 + 0 + 48 + 12 = 60, A4 gives 69, and "C-1" gives 0; sums beyond 2^24 may round in
  // the float.
  return static_cast<float>(letter + accidentals + 12 * *octave + 12);
}

// ---- Axes ----

Result<std::vector<float>> fft_frequencies(float sr, std::uint64_t n_fft) {
  if (auto ok = first_failure({check_positive("sr", sr), check_positive_size("n_fft", n_fft)}); !ok)
    return fail(std::move(ok.error()));
  // Bins run from 0 up to the Nyquist frequency: sr = 8 and n_fft = 4 give 0, 2 and 4, while an
  // odd n_fft = 5 gives 3 bins ending at 3.2.
  std::vector<float> out(n_fft / 2 + 1);
  const float size = to_f32(n_fft);
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = sr * to_f32(k) / size;
  return out;
}

Result<std::vector<float>> mel_frequencies(std::uint64_t n_mels, float fmin, float fmax, bool htk) {
  if (auto ok = first_failure(
          {check_size("n_mels", n_mels), check_finite("fmin", fmin), check_finite("fmax", fmax)});
      !ok)
    return fail(std::move(ok.error()));
  const float lo = hz_to_mel(fmin, htk);
  // fmax below fmin is not refused; the span is then negative and the points descend.
  const float span = hz_to_mel(fmax, htk) - lo;
  // One interval per gap between points; a single point sits at fmin.
  const float intervals = to_f32(n_mels > 1 ? n_mels - 1 : 1);
  std::vector<float> out(n_mels);
  // Points are evenly spaced in mel, not in hertz; n_mels = 0 gives an empty vector.
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = mel_to_hz(lo + to_f32(k) * span / intervals, htk);
  return out;
}

Result<std::vector<float>> cqt_frequencies(std::uint64_t n_bins, float fmin,
                                           std::uint64_t bins_per_octave) {
  if (auto ok = first_failure({check_size("n_bins", n_bins), check_positive("fmin", fmin),
                               check_bins_per_octave(bins_per_octave)});
      !ok)
    return fail(std::move(ok.error()));
  const float per_octave = to_f32(bins_per_octave);
  std::vector<float> out(n_bins);
  // Bin k sits k / bins_per_octave octaves above fmin: with 12 bins per octave, bin 12 is 2 *
  // fmin.
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = fmin * std::exp2(to_f32(k) / per_octave);
  return out;
}

Result<std::vector<float>> tempo_frequencies(std::uint64_t n_bins, std::uint64_t hop_length,
                                             float sr) {
  if (auto ok = first_failure({check_size("n_bins", n_bins),
                               check_nonzero("hop_length", hop_length), check_positive("sr", sr)});
      !ok)
    return fail(std::move(ok.error()));
  // Lag 0 has no period; it is reported as 0 BPM rather than infinity.
  const float beats = kSecondsPerMinute * sr;
  const float hop = to_f32(hop_length);
  std::vector<float> out(n_bins);
  // The loop starts at 1, leaving out[0] at its value-initialised 0. Lag k spans k * hop_length
  // samples, so sr = 100 and hop_length = 1 give 60 BPM at lag 100.
  for (std::size_t k = 1; k < out.size(); ++k) out[k] = beats / (to_f32(k) * hop);
  return out;
}

Result<std::vector<float>> fourier_tempo_frequencies(float sr, std::uint64_t win_length,
                                                     std::uint64_t hop_length) {
  if (auto ok =
          first_failure({check_positive("sr", sr), check_positive_size("win_length", win_length),
                         check_nonzero("hop_length", hop_length)});
      !ok)
    return fail(std::move(ok.error()));
  // The product saturates before the float conversion, so huge inputs still give a finite divisor.
  // sr = 100, win_length = 4 and hop_length = 1 give 0, 1500 and 3000 BPM.
  const float divisor = to_f32(saturating_mul(hop_length, win_length));
  std::vector<float> out(win_length / 2 + 1);
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = sr * to_f32(k) * kSecondsPerMinute / divisor;
  return out;
}

Result<std::vector<std::uint64_t>> samples_like(std::uint64_t n_frames, std::uint64_t hop_length) {
  if (auto ok = first_failure(
          {check_size("n_frames", n_frames), check_nonzero("hop_length", hop_length)});
      !ok)
    return fail(std::move(ok.error()));
  std::vector<std::uint64_t> out(n_frames);
  // Frame k starts at sample k * hop_length, saturating at the u64 maximum.
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = saturating_mul(k, hop_length);
  return out;
}

Result<std::vector<float>> times_like(std::uint64_t n_frames, float sr, std::uint64_t hop_length) {
  if (auto ok = first_failure({check_size("n_frames", n_frames), check_positive("sr", sr),
                               check_nonzero("hop_length", hop_length)});
      !ok)
    return fail(std::move(ok.error()));
  const float hop = to_f32(hop_length);
  std::vector<float> out(n_frames);
  // With hop_length 512 and sr 22050, frame 43 sits at about 0.998 s.
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = hop * to_f32(k) / sr;
  return out;
}

// ---- Element-wise list conversions ----

Result<std::vector<std::uint64_t>> frames_to_samples(std::span<const std::uint64_t> frames,
                                                     std::uint64_t hop_length) {
  if (auto ok = check_nonzero("hop_length", hop_length); !ok) return fail(std::move(ok.error()));
  std::vector<std::uint64_t> out;
  out.reserve(frames.size());
  for (std::uint64_t f : frames) out.push_back(saturating_mul(f, hop_length));
  return out;
}

Result<std::vector<float>> frames_to_time(std::span<const std::uint64_t> frames, float sr,
                                          std::uint64_t hop_length) {
  if (auto ok = first_failure({check_positive("sr", sr), check_nonzero("hop_length", hop_length)});
      !ok)
    return fail(std::move(ok.error()));
  const float hop = to_f32(hop_length);
  std::vector<float> out;
  out.reserve(frames.size());
  // Frames 0 and 2 with hop_length 512 and sr 1024 give 0 s and 1 s.
  for (std::uint64_t f : frames) out.push_back(hop * to_f32(f) / sr);
  return out;
}

Result<std::vector<std::uint64_t>> samples_to_frames(std::span<const std::uint64_t> samples,
                                                     std::uint64_t hop_length) {
  std::vector<std::uint64_t> out(samples.size(), 0);
  if (hop_length == 0) return out;
  // Integer division truncates: sample 1023 with hop_length 512 lands in frame 1.
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = samples[i] / hop_length;
  return out;
}

Result<std::vector<float>> samples_to_time(std::span<const std::uint64_t> samples, float sr) {
  if (auto ok = check_positive("sr", sr); !ok) return fail(std::move(ok.error()));
  std::vector<float> out;
  out.reserve(samples.size());
  for (std::uint64_t s : samples) out.push_back(to_f32(s) / sr);
  return out;
}

Result<std::vector<std::uint64_t>> time_to_frames(std::span<const float> times, float sr,
                                                  std::uint64_t hop_length) {
  if (auto ok = first_failure({check_positive("sr", sr), check_nonzero("hop_length", hop_length)});
      !ok)
    return fail(std::move(ok.error()));
  const float hop = to_f32(hop_length);
  std::vector<std::uint64_t> out;
  out.reserve(times.size());
  // Floored, so t = 1.0, sr = 22050 and hop_length 512 give 43.07, which becomes frame 43;
  // negative or NaN times map to frame 0.
  for (float t : times) out.push_back(floor_to_u64(sr * t / hop));
  return out;
}

Result<std::vector<std::uint64_t>> time_to_samples(std::span<const float> times, float sr) {
  if (auto ok = check_positive("sr", sr); !ok) return fail(std::move(ok.error()));
  std::vector<std::uint64_t> out;
  out.reserve(times.size());
  // Rounded half away from zero: t = 0.5 at sr = 3 is 1.5 samples, which is stored as 2.
  for (float t : times) out.push_back(round_to_u64(sr * t));
  return out;
}

Result<std::vector<std::uint64_t>> blocks_to_frames(std::span<const std::uint64_t> blocks,
                                                    std::uint64_t block_length,
                                                    std::uint64_t hop_length) {
  if (auto ok = check_nonzero("block_length", block_length); !ok)
    return fail(std::move(ok.error()));
  std::vector<std::uint64_t> out(blocks.size(), 0);
  if (hop_length == 0) return out;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    out[i] = saturating_mul(blocks[i], block_length) / hop_length;
  return out;
}

Result<std::vector<std::uint64_t>> blocks_to_samples(std::span<const std::uint64_t> blocks,
                                                     std::uint64_t block_length) {
  if (auto ok = check_nonzero("block_length", block_length); !ok)
    return fail(std::move(ok.error()));
  std::vector<std::uint64_t> out;
  out.reserve(blocks.size());
  for (std::uint64_t b : blocks) out.push_back(saturating_mul(b, block_length));
  return out;
}

Result<std::vector<float>> blocks_to_time(std::span<const std::uint64_t> blocks,
                                          std::uint64_t block_length, float sr) {
  if (auto ok =
          first_failure({check_nonzero("block_length", block_length), check_positive("sr", sr)});
      !ok)
    return fail(std::move(ok.error()));
  const float length = to_f32(block_length);
  std::vector<float> out;
  out.reserve(blocks.size());
  // Block b starts b * block_length samples in; with block_length 4 and sr 8, block 3 is at 1.5 s.
  for (std::uint64_t b : blocks) out.push_back(length * to_f32(b) / sr);
  return out;
}

}  // namespace tavren
