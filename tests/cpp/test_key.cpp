#include "tonal/key.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavren {
namespace {

// Pitch class of a sharp-spelled note name, for building test profiles.
std::size_t pc(const std::string& name) {
  static const char* NAMES[12] = {"C", "C#", "D", "D#", "E", "F",
                                  "F#", "G", "G#", "A", "A#", "B"};
  for (std::size_t i = 0; i < 12; ++i)
    if (name == NAMES[i]) return i;
  ADD_FAILURE() << "unknown note " << name;
  return 0;
}

// A pitch-class profile that counts every chord tone of a progression once per
// chord, as a mean chroma of evenly long block chords would weight them.
// Chords are written as notes joined by '-', e.g. "C-E-G".
std::vector<float> progression(const std::vector<std::string>& chords) {
  std::vector<float> p(12, 0.0f);
  for (const auto& chord : chords) {
    std::stringstream ss(chord);
    std::string note;
    while (std::getline(ss, note, '-')) p[pc(note)] += 1.0f;
  }
  return p;
}

struct CadenceCase {
  const char* label;
  std::vector<std::string> chords;
  const char* tonic;
  const char* mode;
  const char* camelot;  // read off the Camelot wheel
  // Best correlation and confidence computed with NumPy's corrcoef over the
  // 24 rotations, confidence = (best - second) / best.
  double best;
  double confidence;
};

const std::vector<CadenceCase>& cadences() {
  static const std::vector<CadenceCase> cases = {
      {"C major I-IV-V-I", {"C-E-G", "F-A-C", "G-B-D", "C-E-G"}, "C", "major", "8B",
       0.9585525065514955, 0.36096340319049103},
      {"G major I-IV-V-I", {"G-B-D", "C-E-G", "D-F#-A", "G-B-D"}, "G", "major", "9B",
       0.9585525065514955, 0.36096340319049103},
      {"Eb major I-IV-V-I", {"D#-G-A#", "G#-C-D#", "A#-D-F", "D#-G-A#"}, "D#", "major", "5B",
       0.9585525065514955, 0.36096340319049103},
      {"B major I-IV-V-I", {"B-D#-F#", "E-G#-B", "F#-A#-C#", "B-D#-F#"}, "B", "major", "1B",
       0.9585525065514955, 0.36096340319049103},
      {"D major ii-V-I-IV-I", {"E-G-B", "A-C#-E", "D-F#-A", "G-B-D", "D-F#-A"}, "D", "major",
       "10B", 0.9599901022471461, 0.19828960718944783},
      {"A minor i-iv-V-i", {"A-C-E", "D-F-A", "E-G#-B", "A-C-E"}, "A", "minor", "8A",
       0.9626286629322991, 0.43624155988518276},
      {"F# minor i-iv-V-i", {"F#-A-C#", "B-D-F#", "C#-F-G#", "F#-A-C#"}, "F#", "minor", "11A",
       0.9626286629322991, 0.43624155988518276},
      {"C minor i-iv-V-i", {"C-D#-G", "F-G#-C", "G-B-D", "C-D#-G"}, "C", "minor", "5A",
       0.9626286629322991, 0.43624155988518276},
      {"E minor i-VI-iv-V-i", {"E-G-B", "C-E-G", "A-C-E", "B-D#-F#", "E-G-B"}, "E", "minor",
       "9A", 0.9332235120096473, 0.2972479354579026},
      {"F minor i-iv-V7-i", {"F-G#-C", "A#-C#-F", "C-E-G-A#", "F-G#-C"}, "F", "minor", "4A",
       0.9661211830503481, 0.41547473895076875},
  };
  return cases;
}

TEST(DetectKey, CadencesGiveTheirKeyAndCamelotCode) {
  for (const auto& c : cadences()) {
    SCOPED_TRACE(c.label);
    const auto p = progression(c.chords);
    const KeyEstimate k = detect_key(p);
    EXPECT_EQ(k.tonic, c.tonic);
    EXPECT_EQ(k.mode, c.mode);
    EXPECT_EQ(k.name(), std::string(c.tonic) + " " + c.mode);
    EXPECT_NEAR(k.confidence, c.confidence, 1e-5);
    EXPECT_EQ(camelot(k.tonic, k.mode), std::optional<std::string>(c.camelot));

    const auto cands = detect_key_candidates(p);
    ASSERT_EQ(cands.size(), 3u);
    EXPECT_EQ(cands[0].key, k.name());
    EXPECT_EQ(cands[0].camelot, c.camelot);
    EXPECT_NEAR(cands[0].score, c.best, 1e-5);
  }
}

TEST(DetectKey, ScaleAndOffsetOfTheProfileDoNotMatter) {
  // Correlation ignores gain and a constant floor (as a chroma normalisation
  // or broadband noise would add).
  for (const auto& c : cadences()) {
    SCOPED_TRACE(c.label);
    auto p = progression(c.chords);
    for (auto& v : p) v = 0.05f * v + 0.3f;
    const KeyEstimate k = detect_key(p);
    EXPECT_EQ(k.tonic, c.tonic);
    EXPECT_EQ(k.mode, c.mode);
    EXPECT_NEAR(k.confidence, c.confidence, 1e-4);
  }
}

TEST(DetectKey, KeyProfilesThemselves) {
  // The major profile as a C profile correlates 1 with C major; the next
  // best (NumPy) is A minor at 0.6461078583439814.
  const KeyEstimate c = detect_key(MAJOR_KEY_PROFILE);
  EXPECT_EQ(c.tonic, "C");
  EXPECT_EQ(c.mode, "major");
  EXPECT_NEAR(c.confidence, 0.35389214165601857, 1e-5);

  // Rotated so that its tonic value sits at index 9: A major.
  std::vector<float> a_major(12), a_minor(12);
  for (std::size_t i = 0; i < 12; ++i) {
    a_major[(i + 9) % 12] = MAJOR_KEY_PROFILE[i];
    a_minor[(i + 9) % 12] = MINOR_KEY_PROFILE[i];
  }
  EXPECT_EQ(detect_key(a_major).name(), "A major");
  EXPECT_EQ(detect_key(a_minor).name(), "A minor");

  const auto cands = detect_key_candidates(a_minor);
  ASSERT_EQ(cands.size(), 3u);
  EXPECT_EQ(cands[0].key, "A minor");
  EXPECT_EQ(cands[0].camelot, "8A");
  EXPECT_FLOAT_EQ(cands[0].score, 1.0f);
  // Relative major next, then F major (NumPy: 0.6461078583439815, 0.5209208019465986).
  EXPECT_EQ(cands[1].key, "C major");
  EXPECT_EQ(cands[1].camelot, "8B");
  EXPECT_NEAR(cands[1].score, 0.6461078583439815, 1e-5);
  EXPECT_EQ(cands[2].key, "F major");
  EXPECT_EQ(cands[2].camelot, "7B");
  EXPECT_NEAR(cands[2].score, 0.5209208019465986, 1e-5);
}

TEST(KeyCandidates, OrderedByScoreAndConsistentWithCorrelation) {
  for (const auto& c : cadences()) {
    SCOPED_TRACE(c.label);
    const auto p = progression(c.chords);
    const auto cands = detect_key_candidates(p);
    ASSERT_EQ(cands.size(), 3u);
    EXPECT_GE(cands[0].score, cands[1].score);
    EXPECT_GE(cands[1].score, cands[2].score);
    // No key outside the three may score above the third.
    int above_third = 0;
    for (std::size_t s = 0; s < 12; ++s) {
      for (bool major : {true, false}) {
        const float r = pearson_correlation(
            p, major ? std::span<const float, 12>(MAJOR_KEY_PROFILE)
                     : std::span<const float, 12>(MINOR_KEY_PROFILE),
            s);
        if (r > cands[2].score + 1e-6f) ++above_third;
      }
    }
    EXPECT_EQ(above_third, 2);
    for (const auto& k : cands) {
      EXPECT_GE(k.score, 0.0f);
      EXPECT_LE(k.score, 1.0f);
      EXPECT_NE(k.camelot, "?");
    }
  }
}

TEST(KeyCandidates, NegativeCorrelationsScoreZero) {
  // A profile anti-correlated with everything tonal still yields three
  // candidates, but none scores below 0.
  std::vector<float> p(12);
  for (std::size_t i = 0; i < 12; ++i) p[i] = 1.0f - MAJOR_KEY_PROFILE[i];
  const auto cands = detect_key_candidates(p);
  ASSERT_EQ(cands.size(), 3u);
  for (const auto& k : cands) EXPECT_GE(k.score, 0.0f);
  EXPECT_NE(detect_key(p).name(), "C major");
}

TEST(PearsonCorrelation, KnownValues) {
  // NumPy corrcoef of the two key profiles.
  EXPECT_NEAR(pearson_correlation(MAJOR_KEY_PROFILE, MINOR_KEY_PROFILE, 0), 0.4359675976922671,
              1e-6);
  EXPECT_NEAR(pearson_correlation(MAJOR_KEY_PROFILE, MAJOR_KEY_PROFILE, 0), 1.0, 1e-6);
  // Shift 7 tests G major against a C major profile: NumPy gives 0.6382087643733015.
  EXPECT_NEAR(pearson_correlation(MAJOR_KEY_PROFILE, MAJOR_KEY_PROFILE, 7), 0.6382087643733015,
              1e-6);
  // The shift wraps round the octave.
  EXPECT_FLOAT_EQ(pearson_correlation(MAJOR_KEY_PROFILE, MAJOR_KEY_PROFILE, 19),
                  pearson_correlation(MAJOR_KEY_PROFILE, MAJOR_KEY_PROFILE, 7));
  // No variance on the profile side, or a wrong length: 0.
  const std::vector<float> flat(12, 0.25f);
  EXPECT_EQ(pearson_correlation(flat, MAJOR_KEY_PROFILE, 0), 0.0f);
  const std::vector<float> short_profile(11, 1.0f);
  EXPECT_EQ(pearson_correlation(short_profile, MAJOR_KEY_PROFILE, 0), 0.0f);
}

TEST(DetectKey, DegenerateProfiles) {
  struct Case {
    const char* label;
    std::vector<float> profile;
    std::size_t candidates;
  };
  const float big = std::numeric_limits<float>::max();
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"11 values", std::vector<float>(11, 1.0f), 0},
      {"13 values", {3, 0, 1, 0, 2, 0, 0, 3, 0, 0, 0, 1, 2}, 0},
      {"all zero", std::vector<float>(12, 0.0f), 3},
      {"constant", std::vector<float>(12, 0.7f), 3},
      {"constant huge", std::vector<float>(12, big), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const KeyEstimate k = detect_key(c.profile);
    EXPECT_EQ(k.tonic, "C");
    EXPECT_EQ(k.mode, "major");
    EXPECT_EQ(k.confidence, 0.0f);
    const auto cands = detect_key_candidates(c.profile);
    ASSERT_EQ(cands.size(), c.candidates);
    if (c.candidates == 3) {
      // All correlations are 0: the stable order of the trials remains.
      EXPECT_EQ(cands[0].key, "C major");
      EXPECT_EQ(cands[1].key, "C minor");
      EXPECT_EQ(cands[2].key, "C# major");
      EXPECT_EQ(cands[1].camelot, "5A");
      EXPECT_EQ(cands[2].camelot, "3B");
      for (const auto& k2 : cands) EXPECT_EQ(k2.score, 0.0f);
    }
  }
}

TEST(DetectKey, ExtremeFiniteAndNanProfilesStayFinite) {
  const float big = std::numeric_limits<float>::max();
  std::vector<float> extreme = {big, -big, big, 0.0f, big, big, -big, big, 0.0f, big, -big, big};
  const KeyEstimate k = detect_key(extreme);
  EXPECT_TRUE(std::isfinite(k.confidence));
  EXPECT_GE(k.confidence, 0.0f);
  EXPECT_LE(k.confidence, 1.0f);
  for (const auto& c : detect_key_candidates(extreme)) EXPECT_TRUE(std::isfinite(c.score));

  // A NaN makes every correlation NaN: nothing wins, so C major with no
  // confidence, and the candidates keep their trial order with score 0.
  std::vector<float> nan_profile = progression({"A-C-E", "E-G#-B", "A-C-E"});
  nan_profile[3] = std::numeric_limits<float>::quiet_NaN();
  const KeyEstimate n = detect_key(nan_profile);
  EXPECT_EQ(n.name(), "C major");
  EXPECT_EQ(n.confidence, 0.0f);
  const auto cands = detect_key_candidates(nan_profile);
  ASSERT_EQ(cands.size(), 3u);
  EXPECT_EQ(cands[0].key, "C major");
  EXPECT_EQ(cands[2].key, "C# major");
  for (const auto& c : cands) EXPECT_EQ(c.score, 0.0f);
}

TEST(Camelot, WheelCodesForEveryKey) {
  // Camelot wheel, read clockwise from 1: majors B, relative minors A.
  struct Row {
    const char* tonic;
    const char* major;
    const char* minor;
  };
  const std::array<Row, 12> wheel = {{
      {"C", "8B", "5A"},  {"C#", "3B", "12A"}, {"D", "10B", "7A"}, {"D#", "5B", "2A"},
      {"E", "12B", "9A"}, {"F", "7B", "4A"},   {"F#", "2B", "11A"}, {"G", "9B", "6A"},
      {"G#", "4B", "1A"}, {"A", "11B", "8A"},  {"A#", "6B", "3A"}, {"B", "1B", "10A"},
  }};
  for (const auto& r : wheel) {
    SCOPED_TRACE(r.tonic);
    EXPECT_EQ(camelot(r.tonic, "major"), std::optional<std::string>(r.major));
    EXPECT_EQ(camelot(r.tonic, "maj"), std::optional<std::string>(r.major));
    EXPECT_EQ(camelot(r.tonic, "minor"), std::optional<std::string>(r.minor));
    EXPECT_EQ(camelot(r.tonic, "min"), std::optional<std::string>(r.minor));
  }
}

TEST(Camelot, SpellingsAndRejections) {
  struct Case {
    const char* tonic;
    const char* mode;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"Db", "min", "12A"},  {"Eb", "major", "5B"}, {"Gb", "major", "2B"},
      {"Ab", "minor", "1A"}, {"Bb", "major", "6B"}, {"B#", "major", "8B"},
      {"Fb", "minor", "9A"}, {"E#", "major", "7B"}, {"Cb", "major", "1B"},
      {"H", "major", std::nullopt},   {"c", "major", std::nullopt},
      {"C", "Major", std::nullopt},   {"C", "MINOR", std::nullopt},
      {"C", "", std::nullopt},        {"", "major", std::nullopt},
      {"Cbb", "major", std::nullopt}, {"Fbb", "minor", std::nullopt},
      {"C##", "minor", std::nullopt}, {"Db ", "minor", std::nullopt},
      {"db", "minor", std::nullopt},  {"DB", "minor", std::nullopt},
      {"E#", "dorian", std::nullopt}, {"Hb", "major", std::nullopt},
      {"Bs", "major", std::nullopt},  {"A", "mi", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tonic) + "/" + c.mode);
    EXPECT_EQ(camelot(c.tonic, c.mode), c.code);
  }
}

}  // namespace
}  // namespace tavren
