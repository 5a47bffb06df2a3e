// Note names, keys, svara, scale tables, just-intonation names and interval
// sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/convert/convert.hpp"
#include "core/convert/notation.hpp"

namespace tavren {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Strings = std::vector<std::string>;

// The message of a failed result, or "" when it succeeded.
template <class T>
std::string message(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// ---- Note names ----

TEST(NoteToMidi, ParsesLettersAccidentalsAndOctaves) {
  struct Case {
    const char* note;
    float midi;
  };
  const Case cases[] = {
      {"C4", 60.0f},
      {"A4", 69.0f},
      {" \ta4 \n", 69.0f},
      {"c#-1", 1.0f},
      {"Ebb4", 62.0f},
      {"C+4", 60.0f},
      {"Cb4", 59.0f},
      {"B#3", 60.0f},
      {"C-1", 0.0f},
      {"g##b#5", 81.0f},
      {"C04", 60.0f},
      // No-break and ideographic spaces trim like ASCII blanks.
      {"\xC2\xA0"
       "D4\xE3\x80\x80",
       62.0f},
      // The widest octaves: the sum needs 64 bits and is exact.
      {"C2147483647", 12.0f * 2147483647.0f + 12.0f},
      {"C-2147483648", -12.0f * 2147483648.0f + 12.0f},
      {"C999999999", 12000000000.0f},
  };
  for (const Case& c : cases) {
    const Result<float> r = note_to_midi(c.note);
    ASSERT_TRUE(r) << c.note << ": " << message(r);
    EXPECT_EQ(*r, c.midi) << c.note;
  }
}

TEST(NoteToMidi, RefusesWithTheTrimmedText) {
  struct Case {
    const char* note;
    const char* reason;
  };
  const Case cases[] = {
      {"", "empty note string"},
      {" \t ", "empty note string"},
      {" H4 ", "invalid note name: 'H4'"},
      {"#4", "invalid note name: '#4'"},
      {"\xEF\xAC\x80"
       "4",
       "invalid note name: '\xEF\xAC\x80"
       "4'"},  // U+FB00 upper-cases to FF
      {"C", "invalid octave in note: 'C'"},
      {"C4.5", "invalid octave in note: 'C4.5'"},
      {"CB4", "invalid octave in note: 'CB4'"},  // only a lower-case b is flat
      {"C 4", "invalid octave in note: 'C 4'"},
      {"C+", "invalid octave in note: 'C+'"},
      {"C--1", "invalid octave in note: 'C--1'"},
      {"C2147483648", "invalid octave in note: 'C2147483648'"},
      {"C-2147483649", "invalid octave in note: 'C-2147483649'"},
      {"C99999999999999999999", "invalid octave in note: 'C99999999999999999999'"},
  };
  for (const Case& c : cases) {
    const Result<float> r = note_to_midi(c.note);
    ASSERT_FALSE(r) << c.note;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidParameter);
    EXPECT_EQ(message(r), std::string("Invalid parameter `note`: ") + c.reason) << c.note;
  }
}

TEST(NoteToHz, UsesTheReferencePitch) {
  EXPECT_EQ(*note_to_hz("A4", 440.0f), 440.0f);
  EXPECT_EQ(*note_to_hz("A3", 432.0f), 216.0f);
  EXPECT_NEAR(*note_to_hz("C4", 440.0f), 261.6256f, 1e-3f);
  EXPECT_EQ(message(note_to_hz("H4", 0.0f)), "Invalid parameter `note`: invalid note name: 'H4'");
  EXPECT_EQ(message(note_to_hz("A4", 0.0f)),
            "Invalid parameter `a4`: must be finite and > 0, got 0");
}

TEST(MidiToNote, RoundsHalvesAwayFromZeroAndFloorsOctaves) {
  struct Case {
    float midi;
    const char* name;
  };
  const Case cases[] = {
      {60.0f, "C4"},
      {61.0f, "C#4"},
      {59.5f, "C4"},
      {60.49f, "C4"},
      {0.0f, "C-1"},
      {-1.0f, "B-2"},
      {-0.5f, "B-2"},
      {-12.0f, "C-2"},
      {-13.0f, "B-3"},
      {127.0f, "G9"},
      {12000000000.0f, "C999999999"},
      // The largest float below 2^63 is 2^63 - 2^39, a C; -2^63 is an E.
      {9223371487098961920.0f, "C768614290591580159"},
      {-9223372036854775808.0f, "E-768614336404564652"},
      {kNaN, ""},
      {kInf, ""},
      {-kInf, ""},
      {9223372036854775808.0f, ""},
      {1e30f, ""},
      {-1e30f, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(midi_to_note(c.midi), c.name) << c.midi;
}

TEST(HzToNote, NamesTheNearestNoteOrNothing) {
  EXPECT_EQ(hz_to_note(440.0f, 440.0f), "A4");
  EXPECT_EQ(hz_to_note(261.63f, 440.0f), "C4");
  EXPECT_EQ(hz_to_note(432.0f, 432.0f), "A4");
  EXPECT_EQ(hz_to_note(8.1758f, 440.0f), "C-1");
  for (float freq : {0.0f, -0.0f, -440.0f, kNaN}) EXPECT_EQ(hz_to_note(freq, 440.0f), "") << freq;
  // A reference that makes the MIDI number infinite or NaN names nothing.
  for (float a4 : {0.0f, -440.0f, kInf, kNaN}) EXPECT_EQ(hz_to_note(440.0f, a4), "") << a4;
  EXPECT_EQ(hz_to_note(kInf, 440.0f), "");
  EXPECT_EQ(hz_to_note(3e38f, 1e-30f), "");  // the ratio overflows
}

TEST(FifthsToNote, WalksTheCircleForEverySize) {
  struct Case {
    std::int64_t fifths;
    const char* name;
  };
  const Case cases[] = {
      {0, "C"},
      {1, "G"},
      {-1, "F"},
      {6, "F#"},
      {-6, "F#"},
      {12, "C"},
      {2147483647, "C#"},
      {-2147483648LL, "E"},
      {std::numeric_limits<std::int64_t>::max(), "C#"},  // 2^63 - 1 = 7 mod 12
      {std::numeric_limits<std::int64_t>::min(), "E"},   // -2^63 = 4 mod 12
  };
  for (const Case& c : cases) EXPECT_EQ(fifths_to_note(c.fifths), c.name) << c.fifths;
}

// ---- Keys ----

TEST(ParseKey, SplitsAtOneColonAndLowerCasesTheMode) {
  struct Case {
    const char* key;
    const char* tonic;
    const char* mode;
  };
  const Case cases[] = {
      {"C:major", "C", "major"},
      {" Bb :MAJ", " Bb ", "maj"},  // the tonic is kept as written
      {":", "", ""},
      {"x:D\xC3\x93RIAN", "x", "d\xC3\xB3rian"},                        // Ó -> ó
      {"x:\xC4\xB0", "x", "i\xCC\x87"},                                 // İ -> i + U+0307
      {"x:\xCE\xA3\xCE\x91\xCE\xA3", "x", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας
      {"x:\xCE\xA3", "x", "\xCF\x83"},                                  // a lone Σ is not final
      {"x:\xFF"
       "A",
       "x",
       "\xFF"
       "a"},  // a stray byte is kept
  };
  for (const Case& c : cases) {
    const Result<Key> k = parse_key(c.key);
    ASSERT_TRUE(k) << c.key;
    EXPECT_EQ(k->tonic, c.tonic);
    EXPECT_EQ(k->mode, c.mode);
  }
  for (const char* key : {"C", "", "C:major:x", "C::major"}) {
    EXPECT_EQ(message(parse_key(key)),
              std::string("Invalid parameter `key`: key must be 'note:mode', got '") + key + "'");
  }
}

TEST(KeyToDegrees, ReadsOnlyTheMode) {
  EXPECT_EQ(*key_to_degrees("C:major"), MAJOR_DEGREES);
  EXPECT_EQ(*key_to_degrees("X:minor"), MINOR_DEGREES);
  EXPECT_EQ(*key_to_degrees("?:MIN"), MINOR_DEGREES);
  EXPECT_EQ(message(key_to_degrees("C:Dorian")), "Invalid parameter `key`: unknown mode: 'dorian'");
  EXPECT_EQ(message(key_to_degrees("Cmajor")),
            "Invalid parameter `key`: key must be 'note:mode', got 'Cmajor'");
}

TEST(KeyToNotes, SpellsWithSharpsOrFlats) {
  struct Case {
    const char* key;
    Strings notes;
  };
  const Case cases[] = {
      {"C:major", {"C", "D", "E", "F", "G", "A", "B"}},
      {"A:min", {"A", "B", "C", "D", "E", "F", "G"}},
      {"G:major", {"G", "A", "B", "C", "D", "E", "F#"}},
      {"Bb:major", {"Bb", "C", "D", "Eb", "F", "G", "A"}},
      {"F:major", {"F", "G", "A", "Bb", "C", "D", "E"}},
      {"f:major", {"F", "G", "A", "A#", "C", "D", "E"}},
      {"eb:minor", {"Eb", "F", "Gb", "Ab", "Bb", "B", "Db"}},
      {"C#:minor", {"C#", "D#", "E", "F#", "G#", "A", "B"}},
      {"DB:major", {"C#", "D#", "F", "F#", "G#", "A#", "C"}},  // no lower-case b
      {"F#:MAJOR", {"F#", "G#", "A#", "B", "C#", "D#", "F"}},
  };
  for (const Case& c : cases) {
    const Result<Strings> r = key_to_notes(c.key);
    ASSERT_TRUE(r) << c.key << ": " << message(r);
    EXPECT_EQ(*r, c.notes) << c.key;
  }
}

TEST(KeyToNotes, ChecksFormatThenModeThenTonic) {
  struct Case {
    const char* key;
    const char* message;
  };
  const Case cases[] = {
      {"C major", "Invalid parameter `key`: key must be 'note:mode', got 'C major'"},
      {"C:dorian", "Invalid parameter `key`: unknown mode: 'dorian'"},
      {"H:dorian", "Invalid parameter `key`: unknown mode: 'dorian'"},
      {"H:major", "Invalid parameter `note`: unknown note name: 'H'"},
      {"E#:major", "Invalid parameter `note`: unknown note name: 'E#'"},
      {"Cb:major", "Invalid parameter `note`: unknown note name: 'Cb'"},
      {" C:major", "Invalid parameter `note`: unknown note name: ' C'"},
      {"C##:major", "Invalid parameter `note`: unknown note name: 'C##'"},
      {":major", "Invalid parameter `note`: unknown note name: ''"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(key_to_notes(c.key)), c.message) << c.key;
}

// ---- Svara ----

TEST(Svara, NamesInBothSystems) {
  struct Case {
    float freq;
    const char* carnatic;
    const char* hindustani;
  };
  const float sa = 261.63f;
  const Case cases[] = {
      {261.63f, "Sa", "Sa"},  {277.18f, "Ri1", "re"}, {293.66f, "Ri2", "Re"},
      {311.13f, "Ga1", "ga"}, {329.63f, "Ga2", "Ga"}, {349.23f, "Ma1", "ma"},
      {369.99f, "Ma2", "Ma"}, {392.0f, "Pa", "Pa"},   {415.30f, "Da1", "dha"},
      {440.0f, "Da2", "Dha"}, {466.16f, "Ni1", "ni"}, {493.88f, "Ni2", "Ni"},
      {246.94f, "Ni2", "Ni"}, {523.25f, "Sa", "Sa"},  {130.81f, "Sa", "Sa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hz_to_svara(c.freq, sa, SvaraSystem::Carnatic), c.carnatic) << c.freq;
    EXPECT_EQ(hz_to_svara(c.freq, sa, SvaraSystem::Hindustani), c.hindustani) << c.freq;
  }
  EXPECT_EQ(midi_to_svara(67.0f, 60.0f, SvaraSystem::Hindustani), "Pa");
  EXPECT_EQ(midi_to_svara(61.0f, 62.0f, SvaraSystem::Carnatic), "Ni2");
  EXPECT_EQ(*note_to_svara("E4", "C4", SvaraSystem::Carnatic), "Ga2");
  EXPECT_EQ(*note_to_svara("Bb3", "D3", SvaraSystem::Hindustani), "dha");
}

TEST(Svara, NumbersWithoutANameGiveNothing) {
  for (SvaraSystem s : {SvaraSystem::Carnatic, SvaraSystem::Hindustani}) {
    for (float freq : {0.0f, -1.0f, kNaN, kInf}) EXPECT_EQ(hz_to_svara(freq, 261.63f, s), "");
    for (float sa : {0.0f, -1.0f, kNaN, kInf}) EXPECT_EQ(hz_to_svara(440.0f, sa, s), "");
    EXPECT_EQ(hz_to_svara(3e38f, 1e-30f, s), "");  // the ratio overflows
    EXPECT_EQ(hz_to_svara(1e-40f, 3e38f, s), "");  // and underflows
    for (float midi : {kNaN, kInf, -kInf, 1e30f}) EXPECT_EQ(midi_to_svara(midi, 60.0f, s), "");
    EXPECT_EQ(midi_to_svara(60.0f, kNaN, s), "");
  }
}

TEST(Svara, NoteErrorsNameTheNoteFirst) {
  EXPECT_EQ(message(note_to_svara("H4", "X", SvaraSystem::Carnatic)),
            "Invalid parameter `note`: invalid note name: 'H4'");
  EXPECT_EQ(message(note_to_svara("C4", "C", SvaraSystem::Hindustani)),
            "Invalid parameter `note`: invalid octave in note: 'C'");
}

// ---- Melakarta and thaat ----

TEST(Mela, DegreesAndSvara) {
  struct Case {
    std::uint64_t mela;
    Degrees degrees;
  };
  const Case cases[] = {
      {1, {0, 1, 2, 5, 7, 8, 9}},   {8, {0, 1, 3, 5, 7, 8, 10}},  {15, {0, 1, 4, 5, 7, 8, 11}},
      {22, {0, 2, 3, 5, 7, 9, 10}}, {29, {0, 2, 4, 5, 7, 9, 11}}, {36, {0, 3, 4, 5, 7, 10, 11}},
      {37, {0, 1, 2, 6, 7, 8, 9}},  {65, {0, 2, 4, 6, 7, 9, 11}}, {72, {0, 3, 4, 6, 7, 10, 11}},
  };
  for (const Case& c : cases) EXPECT_EQ(*mela_to_degrees(c.mela), c.degrees) << c.mela;
  EXPECT_EQ(*mela_to_svara(1), (Strings{"Sa", "Ri1", "Ri2", "Ma1", "Pa", "Da1", "Da2"}));
  EXPECT_EQ(*mela_to_svara(29), (Strings{"Sa", "Ri2", "Ga2", "Ma1", "Pa", "Da2", "Ni2"}));
  for (std::uint64_t m :
       {std::uint64_t{0}, std::uint64_t{73}, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(message(mela_to_degrees(m)),
              "Invalid parameter `mela`: melakarta number must be 1-72, got " + std::to_string(m));
    EXPECT_FALSE(mela_to_svara(m));
  }
  // Every melakarta is a distinct ascending scale on Sa and Pa.
  std::vector<Degrees> seen;
  for (std::uint64_t m = 1; m <= 72; ++m) {
    const Degrees d = *mela_to_degrees(m);
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()) && d[0] == 0 && d[4] == 7) << m;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), d), 0) << m;
    seen.push_back(d);
  }
  const Strings names = list_mela();
  ASSERT_EQ(names.size(), 72u);
  EXPECT_EQ(names[0], "Kanakangi");
  EXPECT_EQ(names[28], "Dheerasankarabharanam");
  EXPECT_EQ(names[64], "Mechakalyani");
  EXPECT_EQ(names[71], "Rasikapriya");
}

TEST(Thaat, LooksUpWholeNamesInAnyCase) {
  EXPECT_EQ(list_thaat(), (Strings{"Bilaval", "Khamaj", "Kafi", "Asavari", "Bhairavi", "Bhairav",
                                   "Kalyan", "Marva", "Poorvi", "Todi"}));
  EXPECT_EQ(*thaat_to_degrees("Kalyan"), (Degrees{0, 2, 4, 6, 7, 9, 11}));
  EXPECT_EQ(*thaat_to_degrees("BHAIRAV"), (Degrees{0, 1, 4, 5, 7, 9, 11}));
  EXPECT_EQ(*thaat_to_degrees("bhairavi"), (Degrees{0, 1, 3, 5, 7, 8, 10}));
  for (const char* t : {"Bhairav ", "Bhai", "", "Kalyan\xC3\xA9"}) {
    EXPECT_EQ(message(thaat_to_degrees(t)),
              std::string("Invalid parameter `thaat`: unknown thaat: '") + t + "'");
  }
}

// ---- Just intonation names ----

TEST(Fjs, NamesFoldedRatiosOrWritesThem) {
  const float ref = 261.63f;
  struct Case {
    float ratio;
    const char* hz;        // hz_to_fjs(ratio * ref, ref)
    const char* interval;  // interval_to_fjs(ratio)
  };
  const Case cases[] = {
      {1.0f, "P1", "P1"},
      {2.0f, "P1", "P1"},
      {0.25f, "P1", "P1"},
      {1.5f, "P5", "P5"},
      {3.0f, "P5", "P5"},
      {0.75f, "P5", "P5"},
      {1.2f, "m3", "1.2000"},
      {1.6f, "m6", "1.6000"},
      {16.0f / 15.0f, "m2", "1.0667"},
      {1.125f, "M2", "M2"},
      {1.25f, "M3", "M3"},
      {1.875f, "M7", "M7"},
      {1.41421356f, "A4", "1.4142"},
      {1.30f, "1.3000", "1.3000"},
      {1.999f, "1.9990", "1.9990"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hz_to_fjs(c.ratio * ref, ref), c.hz) << c.ratio;
    EXPECT_EQ(interval_to_fjs(c.ratio), c.interval) << c.ratio;
  }
  // Four decimals of the exact float value, rounded to nearest.
  EXPECT_EQ(interval_to_fjs(1.03125f), "1.0312");  // exactly halfway: to even
  EXPECT_EQ(interval_to_fjs(std::nextafter(1.03125f, 2.0f)), "1.0313");
  EXPECT_EQ(interval_to_fjs(1e-40f), "1.0889");  // a subnormal ratio folds too
}

TEST(Fjs, RatiosWithoutANameGiveNothing) {
  for (float v : {0.0f, -0.0f, -1.5f, kNaN, kInf, -kInf}) {
    EXPECT_EQ(interval_to_fjs(v), "") << v;
    EXPECT_EQ(hz_to_fjs(v, 261.63f), "") << v;
    EXPECT_EQ(hz_to_fjs(261.63f, v), "") << v;
  }
  EXPECT_EQ(hz_to_fjs(3e38f, 1e-30f), "");  // the ratio overflows to infinity
  EXPECT_EQ(hz_to_fjs(1e-40f, 3e38f), "");  // or underflows to zero
}

// ---- Interval sets ----

TEST(IntervalFrequencies, RepeatsTheRatiosEveryOctave) {
  EXPECT_EQ(*interval_frequencies(3, 100.0f, std::vector<float>{1.0f, 1.5f}, 2),
            (std::vector<float>{100.0f, 150.0f, 200.0f}));
  // Missing ratios are 1; extra ratios are unused.
  EXPECT_EQ(*interval_frequencies(7, 10.0f, std::vector<float>{1.25f}, 3),
            (std::vector<float>{12.5f, 10.0f, 10.0f, 25.0f, 20.0f, 20.0f, 50.0f}));
  EXPECT_EQ(*interval_frequencies(2, 10.0f, std::vector<float>{1.0f, 2.0f, 3.0f}, 1),
            (std::vector<float>{10.0f, 20.0f}));
  EXPECT_TRUE(interval_frequencies(0, 32.7f, {}, 0)->empty());
  // Octaves far up scale exactly: 0.5 * 2^128 is finite, 2^200 is not.
  const std::vector<float> far = *interval_frequencies(201, 1.0f, std::vector<float>{0.5f}, 1);
  EXPECT_EQ(far[128], std::ldexp(0.5f, 128));
  EXPECT_EQ(far[200], kInf);
}

TEST(IntervalFrequencies, RefusesBadSizesAndBases) {
  EXPECT_EQ(message(interval_frequencies(1, 32.7f, {}, 0)),
            "Invalid parameter `bins_per_octave`: must be > 0");
  EXPECT_EQ(message(interval_frequencies(kMaxIntervalBins + 1, 32.7f, {}, 12)),
            "Invalid parameter `n_bins`: too large: 1048577, the limit is 1048576");
  EXPECT_EQ(message(interval_frequencies(std::numeric_limits<std::uint64_t>::max(), 32.7f, {}, 0)),
            "Invalid parameter `n_bins`: too large: 18446744073709551615, the limit is 1048576");
  EXPECT_EQ(message(interval_frequencies(3, 0.0f, {}, 12)),
            "Invalid parameter `fmin`: must be finite and > 0, got 0");
  EXPECT_EQ(message(interval_frequencies(3, kNaN, {}, 12)),
            "Invalid parameter `fmin`: must be finite and > 0, got nan");
  EXPECT_EQ(interval_frequencies(kMaxIntervalBins, 1.0f, {}, 12)->size(), kMaxIntervalBins);
}

// 3^b / 2^a folded into [1, 2), exactly, as the nearest float.
float folded_power_of_three(int b) {
  long double v = std::pow(3.0L, b);
  while (v >= 2.0L) v /= 2.0L;
  while (v < 1.0L) v *= 2.0L;
  return static_cast<float>(v);
}

TEST(PythagoreanIntervals, FoldsPowersOfTheFifth) {
  std::vector<float> twelve;
  for (int b = -5; b <= 6; ++b) twelve.push_back(folded_power_of_three(b));
  std::sort(twelve.begin(), twelve.end());
  EXPECT_EQ(*pythagorean_intervals(12), twelve);
  EXPECT_EQ(twelve.front(), 1.0f);
  EXPECT_EQ(*pythagorean_intervals(1), std::vector<float>{1.0f});
  EXPECT_EQ(*pythagorean_intervals(2), (std::vector<float>{1.0f, 1.5f}));
  EXPECT_EQ(*pythagorean_intervals(3), (std::vector<float>{1.0f, 4.0f / 3.0f, 1.5f}));
  EXPECT_TRUE(pythagorean_intervals(0)->empty());
}

TEST(PythagoreanIntervals, EverySizeEndsInRange) {
  // 1.5^k leaves the float range from k = 219 and underflows from k = -259:
  // sizes beyond twice that used to loop for ever.
  for (std::uint64_t n :
       {std::uint64_t{438}, std::uint64_t{600}, std::uint64_t{100003}, kMaxIntervalBins}) {
    const std::vector<float> v = *pythagorean_intervals(n);
    ASSERT_EQ(v.size(), n);
    EXPECT_EQ(v.front(), 1.0f);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    EXPECT_LT(v.back(), 2.0f);
  }
  // Large exponents keep full precision: 3^40 / 2^63 from k = 40 of n = 81.
  const std::vector<float> v = *pythagorean_intervals(81);
  EXPECT_NE(std::find(v.begin(), v.end(), folded_power_of_three(40)), v.end());
  EXPECT_NE(std::find(v.begin(), v.end(), folded_power_of_three(-40)), v.end());
  EXPECT_EQ(message(pythagorean_intervals(kMaxIntervalBins + 1)),
            "Invalid parameter `bins_per_octave`: too large: 1048577, the limit is 1048576");
}

std::vector<float> ratios(std::initializer_list<std::pair<double, double>> fractions) {
  std::vector<float> out;
  for (auto [n, d] : fractions) out.push_back(static_cast<float>(n / d));
  return out;
}

TEST(PlimitIntervals, OneSimpleRatioPerStep) {
  // The classic five-limit chromatic scale.
  EXPECT_EQ(*plimit_intervals(5, 12), ratios({{1, 1},
                                              {16, 15},
                                              {9, 8},
                                              {6, 5},
                                              {5, 4},
                                              {4, 3},
                                              {45, 32},
                                              {3, 2},
                                              {8, 5},
                                              {5, 3},
                                              {9, 5},
                                              {15, 8}}));
  // Higher limits use the five-limit candidates.
  EXPECT_EQ(*plimit_intervals(7, 12), *plimit_intervals(5, 12));
  EXPECT_EQ(*plimit_intervals(std::numeric_limits<std::uint64_t>::max(), 12),
            *plimit_intervals(5, 12));
  // Three-limit: the Pythagorean chromatic scale.
  EXPECT_EQ(*plimit_intervals(3, 12), ratios({{1, 1},
                                              {256, 243},
                                              {9, 8},
                                              {32, 27},
                                              {81, 64},
                                              {4, 3},
                                              {729, 512},
                                              {3, 2},
                                              {128, 81},
                                              {27, 16},
                                              {16, 9},
                                              {243, 128}}));
  EXPECT_EQ(*plimit_intervals(4, 12), *plimit_intervals(3, 12));
  EXPECT_EQ(*plimit_intervals(5, 7),
            ratios({{1, 1}, {9, 8}, {6, 5}, {4, 3}, {3, 2}, {5, 3}, {9, 5}}));
  EXPECT_EQ(*plimit_intervals(5, 1), std::vector<float>{1.0f});
  EXPECT_EQ(*plimit_intervals(2, 12), std::vector<float>{1.0f});
  EXPECT_EQ(*plimit_intervals(2, 0), std::vector<float>{});
  for (std::uint64_t p : {0, 1}) EXPECT_TRUE(plimit_intervals(p, 12)->empty());
}

TEST(PlimitIntervals, StepsWithoutACloseRatioStayEmpty) {
  for (std::uint64_t n : {std::uint64_t{19}, std::uint64_t{20}, std::uint64_t{53},
                          std::uint64_t{1000}, kMaxIntervalBins}) {
    for (std::uint64_t p : {3, 5}) {
      const std::vector<float> v = *plimit_intervals(p, n);
      EXPECT_EQ(v.front(), 1.0f);
      EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
      EXPECT_LE(v.size(), std::min<std::uint64_t>(n, p == 3 ? 13 : 169));
      // Each ratio is within a quarter step of a step; the float result
      // itself may sit up to n * 2^-23 steps further off.
      const double slack = static_cast<double>(n) * 0x1p-23;
      for (float r : v) {
        const double position = static_cast<double>(n) * std::log2(r);
        EXPECT_LE(std::fabs(position - std::round(position)), 0.25 + slack) << n << " " << r;
      }
    }
  }
  EXPECT_EQ(message(plimit_intervals(5, kMaxIntervalBins + 1)),
            "Invalid parameter `bins_per_octave`: too large: 1048577, the limit is 1048576");
}

}  // namespace
}  // namespace tavren
