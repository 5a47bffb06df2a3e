#include "core/convert/notation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/convert/convert.hpp"
#include "core/text.hpp"

namespace tavren {

const std::array<std::string_view, 72> MELAKARTA_NAMES = {
    "Kanakangi",
    "Ratnangi",
    "Ganamurti",
    "Vanaspati",
    "Manavati",
    "Tanarupi",
    "Senavati",
    "Hanumatodi",
    "Dhenuka",
    "Natakapriya",
    "Kokilapriya",
    "Rupavati",
    "Gayakapriya",
    "Vakulabharanam",
    "Mayamalavagowla",
    "Chakravakam",
    "Suryakantam",
    "Hatakambari",
    "Jhankaradhvani",
    "Natabhairavi",
    "Keeravani",
    "Kharaharapriya",
    "Gaurimanohari",
    "Varunapriya",
    "Mararanjani",
    "Charukesi",
    "Sarasangi",
    "Harikambhoji",
    "Dheerasankarabharanam",
    "Naganandini",
    "Yagapriya",
    "Ragavardhini",
    "Gangeyabhushani",
    "Vagadheeswari",
    "Shulini",
    "Chalanata",
    "Salagam",
    "Jalarnavam",
    "Jhalavarali",
    "Navaneetam",
    "Pavani",
    "Raghupriya",
    "Gavambodhi",
    "Bhavapriya",
    "Shubhapantuvarali",
    "Shadvidamargini",
    "Suvarnangi",
    "Divyamani",
    "Dhavalambari",
    "Namanarayani",
    "Kamavardhini",
    "Ramapriya",
    "Gamanashrama",
    "Vishwambhari",
    "Shamalangi",
    "Shanmukhapriya",
    "Simhendramadhyamam",
    "Hemavati",
    "Dharmavati",
    "Neetimati",
    "Kantamani",
    "Rishabhapriya",
    "Latangi",
    "Vachaspati",
    "Mechakalyani",
    "Chitrambari",
    "Sucharitra",
    "Jyotiswarupini",
    "Dhatuvardhini",
    "Nasikabhushani",
    "Kosalam",
    "Rasikapriya",
};

namespace {

constexpr int kClasses = 12;
constexpr float kMidiA4 = 69.0f;
constexpr float kSemitones = 12.0f;

// x mod 12 in 0 ... 11 for any 64-bit x.
int pitch_class(std::int64_t x) {
  const auto r = static_cast<int>(x % kClasses);
  return r < 0 ? r + kClasses : r;
}

// floor(x / 12) for any 64-bit x.
std::int64_t floor_div12(std::int64_t x) {
  const std::int64_t q = x / kClasses;
  return (x % kClasses < 0) ? q - 1 : q;
}

// x rounded half away from zero, or nothing when x is not finite or the
// rounded value lies outside the 64-bit integer range.
std::optional<std::int64_t> round_to_i64(float x) {
  // 2^63 as a float: the first value past the range (its negative is in it).
  constexpr float kTwoPow63 = 9223372036854775808.0f;
  const float r = std::round(x);
  if (!(r >= -kTwoPow63 && r < kTwoPow63)) return std::nullopt;  // NaN too
  return static_cast<std::int64_t>(r);
}

std::vector<std::string> strings(std::span<const std::string_view> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

// ---- Keys ----

TavrenError key_error(std::string reason) {
  return TavrenError::invalid_parameter("key", std::move(reason));
}

Result<Degrees> mode_degrees(const std::string& mode) {
  if (mode == "major" || mode == "maj") return MAJOR_DEGREES;
  if (mode == "minor" || mode == "min") return MINOR_DEGREES;
  return fail(key_error("unknown mode: '" + mode + "'"));
}

// Pitch class of a key's tonic, or -1 for a text that names none.
int tonic_class(std::string_view t) {
  if (t.size() == 1) return note_letter_class(t[0]);
  if (t.size() != 2) return -1;
  const int base = note_letter_class(t[0]);
  const char accidental = ascii_lower(t[1]);
  // Only the five black keys have a spelling here: no E#, B#, Cb or Fb.
  if (accidental == '#' && (base == 0 || base == 2 || base == 5 || base == 7 || base == 9))
    return base + 1;
  if (accidental == 'b' && (base == 2 || base == 4 || base == 7 || base == 9 || base == 11))
    return base - 1;
  return -1;
}

// ---- Svara ----

const std::array<std::string_view, 12>& svara_table(SvaraSystem system) {
  return system == SvaraSystem::Carnatic ? CARNATIC_SVARA : HINDUSTANI_SVARA;
}

float midi_frequency(float midi) { return 440.0f * std::exp2((midi - kMidiA4) / kSemitones); }

// ---- Just intonation ----

// r folded into [1, 2) by halving and doubling (exact in binary floating
// point). r must be finite and > 0, so both loops end (at most a few
// hundred steps, for subnormal ratios).
float fold_octave(float r) {
  while (r >= 2.0f) r *= 0.5f;
  while (r < 1.0f) r *= 2.0f;
  return r;
}

std::string fjs_name(float r, bool interval_names_only) {
  if (!(r > 0.0f) || !std::isfinite(r)) return {};
  r = fold_octave(r);
  for (const JustInterval& j : JUST_INTERVALS) {
    if (interval_names_only && !j.in_interval_names) continue;
    if (std::fabs(r - j.ratio) < 0.01f) return std::string(j.name);
  }
  // The exact decimal value rounded to four places, independent of the
  // process's locale (never "1,4142").
  char buf[32];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(r), std::chars_format::fixed, 4);
  return std::string(buf, res.ptr);
}

// ---- Interval sets ----

Result<void> check_interval_bins(const char* param, std::uint64_t n) {
  if (n > kMaxIntervalBins) {
    return fail(TavrenError::invalid_parameter(
        param,
        "too large: " + std::to_string(n) + ", the limit is " + std::to_string(kMaxIntervalBins)));
  }
  return {};
}

// The fractional part of k * log2(3), for |k| <= kMaxIntervalBins, to about
// 1e-16. 1.5^k folded into [1, 2) is 2 to this power: 1.5^k itself leaves
// the float range from |k| of about 220 (and the double range from about
// 1750), but its octave-folded value needs only the fraction. log2(3) is
// carried as two doubles and the product's rounding error recovered with a
// fused multiply-add, so large k lose nothing to the product.
double fraction_of_k_log2_three(std::int64_t k) {
  constexpr double kLog2ThreeHi = 1.584962500721156;
  constexpr double kLog2ThreeLo = 1.0579781240112554e-16;
  const auto kd = static_cast<double>(k);  // exact
  const double product = kd * kLog2ThreeHi;
  const double error = std::fma(kd, kLog2ThreeHi, -product);
  double t = (product - std::floor(product)) + (error + kd * kLog2ThreeLo);
  t -= std::floor(t);
  return t;
}

// A candidate of plimit_intervals: num/den in [1, 2), reduced.
struct Ratio {
  std::uint64_t num;
  std::uint64_t den;
};

std::uint64_t power(std::uint64_t base, int e) {
  std::uint64_t v = 1;
  for (int i = 0; i < e; ++i) v *= base;
  return v;
}

}  // namespace

// ---- Note names ----

Result<float> note_to_hz(std::string_view note, float a4) {
  const Result<float> midi = note_to_midi(note);
  if (!midi) return fail(midi.error());
  return midi_to_hz(*midi, a4);
}

std::string midi_to_note(float midi) {
  const std::optional<std::int64_t> n = round_to_i64(midi);
  if (!n) return {};
  return std::string(SHARP_NAMES[pitch_class(*n)]) + std::to_string(floor_div12(*n) - 1);
}

std::string hz_to_note(float freq, float a4) {
  if (!(freq > 0.0f)) return {};
  return midi_to_note(kSemitones * std::log2(freq / a4) + kMidiA4);
}

std::string fifths_to_note(std::int64_t fifths) {
  return std::string(SHARP_NAMES[pitch_class(7 * pitch_class(fifths))]);
}

// ---- Keys ----

Result<Key> parse_key(std::string_view key) {
  const std::size_t colon = key.find(':');
  if (colon == std::string_view::npos || key.find(':', colon + 1) != std::string_view::npos)
    return fail(key_error("key must be 'note:mode', got '" + std::string(key) + "'"));
  return Key{std::string(key.substr(0, colon)), unicode_lower(key.substr(colon + 1))};
}

Result<Degrees> key_to_degrees(std::string_view key) {
  const Result<Key> k = parse_key(key);
  if (!k) return fail(k.error());
  return mode_degrees(k->mode);
}

Result<std::vector<std::string>> key_to_notes(std::string_view key) {
  const Result<Key> k = parse_key(key);
  if (!k) return fail(k.error());
  const Result<Degrees> degrees = mode_degrees(k->mode);
  if (!degrees) return fail(degrees.error());
  const int tonic = tonic_class(k->tonic);
  if (tonic < 0) {
    return fail(TavrenError::invalid_parameter("note", "unknown note name: '" + k->tonic + "'"));
  }
  const bool flats = k->tonic.find('b') != std::string::npos || k->tonic == "F";
  const auto& names = flats ? FLAT_NAMES : SHARP_NAMES;
  std::vector<std::string> out;
  out.reserve(degrees->size());
  for (int d : *degrees) out.emplace_back(names[(d + tonic) % kClasses]);
  return out;
}

// ---- Svara ----

std::string hz_to_svara(float freq, float sa, SvaraSystem system) {
  if (!(freq > 0.0f) || !(sa > 0.0f)) return {};
  // A finite ratio of positive floats lies within 2^+-277, so the rounded
  // semitone count is small.
  const std::optional<std::int64_t> n = round_to_i64(kSemitones * std::log2(freq / sa));
  if (!n) return {};
  return std::string(svara_table(system)[pitch_class(*n)]);
}

std::string midi_to_svara(float midi, float sa, SvaraSystem system) {
  return hz_to_svara(midi_frequency(midi), midi_frequency(sa), system);
}

Result<std::string> note_to_svara(std::string_view note, std::string_view sa, SvaraSystem system) {
  const Result<float> n = note_to_midi(note);
  if (!n) return fail(n.error());
  const Result<float> s = note_to_midi(sa);
  if (!s) return fail(s.error());
  return midi_to_svara(*n, *s, system);
}

// ---- Melakarta and thaat ----

Result<Degrees> mela_to_degrees(std::uint64_t mela) {
  if (mela < 1 || mela > 72) {
    return fail(TavrenError::invalid_parameter(
        "mela", "melakarta number must be 1-72, got " + std::to_string(mela)));
  }
  // Within each half of 36, the group of six fixes Ri and Ga, the place in
  // the group fixes Dha and Ni; the second half raises Ma.
  constexpr int R[] = {1, 1, 1, 2, 2, 3};
  constexpr int G[] = {2, 3, 4, 3, 4, 4};
  constexpr int D[] = {8, 8, 8, 9, 9, 10};
  constexpr int N[] = {9, 10, 11, 10, 11, 11};
  const auto m = static_cast<int>(mela) - 1;
  const int c = (m % 36) / 6;
  const int j = m % 6;
  const int ma = mela <= 36 ? 5 : 6;
  return Degrees{0, R[c], G[c], ma, 7, D[j], N[j]};
}

Result<std::vector<std::string>> mela_to_svara(std::uint64_t mela) {
  const Result<Degrees> degrees = mela_to_degrees(mela);
  if (!degrees) return fail(degrees.error());
  std::vector<std::string> out;
  out.reserve(degrees->size());
  for (int d : *degrees) out.emplace_back(CARNATIC_SVARA[d]);
  return out;
}

std::vector<std::string> list_mela() { return strings(MELAKARTA_NAMES); }

Result<Degrees> thaat_to_degrees(std::string_view thaat) {
  for (const Thaat& t : THAATS)
    if (iequals_ascii(t.name, thaat)) return t.degrees;
  return fail(
      TavrenError::invalid_parameter("thaat", "unknown thaat: '" + std::string(thaat) + "'"));
}

std::vector<std::string> list_thaat() {
  std::vector<std::string> out;
  out.reserve(THAATS.size());
  for (const Thaat& t : THAATS) out.emplace_back(t.name);
  return out;
}

// ---- Just intonation names ----

std::string hz_to_fjs(float freq, float ref_freq) {
  if (!(freq > 0.0f) || !(ref_freq > 0.0f)) return {};
  return fjs_name(freq / ref_freq, false);
}

std::string interval_to_fjs(float interval) { return fjs_name(interval, true); }

// ---- Interval sets ----

Result<std::vector<float>> interval_frequencies(std::uint64_t n_bins, float fmin,
                                                std::span<const float> intervals,
                                                std::uint64_t bins_per_octave) {
  if (auto ok =
          first_failure({check_interval_bins("n_bins", n_bins), check_positive("fmin", fmin)});
      !ok)
    return fail(std::move(ok.error()));
  if (bins_per_octave == 0 && n_bins > 0) {
    return fail(TavrenError::invalid_parameter("bins_per_octave", "must be > 0"));
  }
  std::vector<float> out(n_bins);
  for (std::uint64_t i = 0; i < n_bins; ++i) {
    const std::uint64_t j = i % bins_per_octave;
    const float r = j < intervals.size() ? intervals[j] : 1.0f;
    // Scaling by 2^octave is exact (ldexp), and the octave is below 2^20.
    out[i] = std::ldexp(r * fmin, static_cast<int>(i / bins_per_octave));
  }
  return out;
}

Result<std::vector<float>> pythagorean_intervals(std::uint64_t bins_per_octave) {
  if (auto ok = check_interval_bins("bins_per_octave", bins_per_octave); !ok)
    return fail(std::move(ok.error()));
  const auto n = static_cast<std::int64_t>(bins_per_octave);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t k = i <= n / 2 ? i : i - n;
    auto x = static_cast<float>(std::exp2(fraction_of_k_log2_three(k)));
    if (x >= 2.0f) x = 1.0f;  // a value just below 2 rounded up: fold it
    out.push_back(x);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<float>> plimit_intervals(std::uint64_t p, std::uint64_t bins_per_octave) {
  if (auto ok = check_interval_bins("bins_per_octave", bins_per_octave); !ok)
    return fail(std::move(ok.error()));
  if (p < 2 || bins_per_octave == 0) return std::vector<float>{};
  // Only 2, 3 and 5 take part, so no prime up to p is ever searched for.
  constexpr int kMaxExponent = 6;
  const int e3 = p >= 3 ? kMaxExponent : 0;
  const int e5 = p >= 5 ? kMaxExponent : 0;
  const auto n = static_cast<double>(bins_per_octave);

  struct Choice {
    Ratio ratio;
    std::uint64_t height;  // num * den
    double offset;         // distance from the step, in steps
  };
  std::map<std::uint64_t, Choice> steps;  // step -> simplest candidate
  for (int b = -e3; b <= e3; ++b) {
    for (int c = -e5; c <= e5; ++c) {
      // 3^6 * 5^6 < 2^24 and each fold doubles the smaller side at most 24
      // times, so num, den and num * den (below 2^49) fit 64 bits.
      Ratio r{power(3, std::max(b, 0)) * power(5, std::max(c, 0)),
              power(3, std::max(-b, 0)) * power(5, std::max(-c, 0))};
      while (r.num >= 2 * r.den) r.den *= 2;
      while (r.num < r.den) r.num *= 2;
      const double position =
          n * std::log2(static_cast<double>(r.num) / static_cast<double>(r.den));
      const double step = std::round(position);
      const double offset = std::fabs(position - step);
      if (offset > 0.25 || step >= n) continue;
      const Choice candidate{r, r.num * r.den, offset};
      auto [it, inserted] = steps.try_emplace(static_cast<std::uint64_t>(step), candidate);
      const Choice& kept = it->second;
      if (!inserted && (candidate.height < kept.height ||
                        (candidate.height == kept.height && candidate.offset < kept.offset)))
        it->second = candidate;
    }
  }
  std::vector<float> out;
  out.reserve(steps.size());
  for (const auto& [step, choice] : steps) {
    out.push_back(static_cast<float>(static_cast<double>(choice.ratio.num) /
                                     static_cast<double>(choice.ratio.den)));
  }
  return out;
}

}  // namespace tavren
