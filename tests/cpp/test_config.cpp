// Feature registry, analysis configuration, fingerprint text and the
// decode-free augmentation checks on records built in C++.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analyze/augment.hpp"
#include "analyze/config.hpp"
#include "analyze/record.hpp"
#include "similarity/embedding.hpp"
#include "fingerprint/base64.hpp"

namespace tavren {
namespace {

constexpr const char* kRegistryList =
    "bpm, beats, onsets, rms, dynamic_range, centroid, zcr, onset_density, bandwidth, rolloff, "
    "flatness, contrast, mfcc, chroma, chords, dissonance, energy, danceability, key, valence, "
    "acousticness, tempo_curve, time_signature, beatgrid, structure, embedding, aggression, "
    "fingerprint, loudness, silence, key_candidates, vocalness, mood, instrumentalness, tags";

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

AnalysisConfig with_features(std::initializer_list<const char*> names,
                             AnalysisMode mode = AnalysisMode::Compact) {
  AnalysisConfig c;
  c.mode = mode;
  c.requested.emplace();
  for (const char* n : names) c.requested->insert(n);
  return c;
}

AnalysisConfig with_mode(AnalysisMode mode) {
  AnalysisConfig c;
  c.mode = mode;
  return c;
}

// Names of the registry features `pred` holds for, in canonical order.
template <class Pred>
std::vector<std::string> select(Pred pred) {
  std::vector<std::string> out;
  for (const FeatureSpec& f : FEATURES)
    if (pred(f)) out.emplace_back(f.name);
  return out;
}

TEST(FeatureRegistry, CanonicalOrderAndLookup) {
  EXPECT_EQ(joined(analysis_feature_names()), kRegistryList);
  ASSERT_NE(find_feature("Key_Candidates"), nullptr);
  EXPECT_EQ(find_feature("Key_Candidates")->name, "key_candidates");
  EXPECT_EQ(find_feature("bpm "), nullptr);
  EXPECT_EQ(find_feature(""), nullptr);
}

TEST(FeatureRegistry, ClassesAndFlags) {
  auto of_class = [](DependencyClass c) {
    return select([c](const FeatureSpec& f) { return f.dependency_class == c; });
  };
  EXPECT_EQ(joined(of_class(DependencyClass::Audio)),
            "zcr, aggression, fingerprint, loudness, tags");
  EXPECT_EQ(joined(of_class(DependencyClass::Scalars)),
            "onset_density, energy, danceability, key, valence, acousticness, tempo_curve, "
            "key_candidates, vocalness, mood, instrumentalness");
  EXPECT_EQ(joined(of_class(DependencyClass::Embedding)), "embedding");
  EXPECT_EQ(joined(select([](const FeatureSpec& f) { return f.full_only; })),
            "tempo_curve, time_signature");
  EXPECT_EQ(joined(select([](const FeatureSpec& f) { return f.opt_in_only; })),
            "beatgrid, structure, embedding, aggression, fingerprint, loudness, silence, "
            "key_candidates, vocalness, mood, instrumentalness, tags");
  EXPECT_EQ(joined(select([](const FeatureSpec& f) {
              return !f.needs_extended && !f.opt_in_only;
            })),
            "bpm, beats, onsets, rms, dynamic_range, centroid, zcr, onset_density");
  EXPECT_EQ(joined(select([](const FeatureSpec& f) {
              return !f.needs_extended && f.opt_in_only;
            })),
            "beatgrid, fingerprint, loudness, silence, tags");
}

TEST(FeatureRegistry, EvidenceInStoredOrder) {
  struct Case {
    const char* feature;
    std::vector<std::string> evidence;
  };
  const Case cases[] = {
      {"onset_density", {"onset_frames", "duration_sec"}},
      {"energy",
       {"rms_mean", "spectral_centroid_mean", "onset_density", "spectral_bandwidth_mean"}},
      {"tempo_curve", {"beats"}},
      {"instrumentalness", {"spectral_contrast_mean", "spectral_flatness_mean", "rms_mean"}},
      {"mood",
       {"chroma_mean", "bpm", "rms_mean", "spectral_centroid_mean", "onset_density",
        "spectral_bandwidth_mean", "beats", "dissonance", "dynamic_range_db"}},
      {"bpm", {}},
      {"aggression", {}},
  };
  for (const Case& c : cases) {
    const FeatureSpec* f = find_feature(c.feature);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::vector<std::string>(f->required_evidence.begin(), f->required_evidence.end()),
              c.evidence)
        << c.feature;
  }
  const FeatureSpec* e = find_feature("embedding");
  ASSERT_EQ(e->required_evidence.size(), 18u);
  EXPECT_EQ(e->required_evidence.front(), "mfcc_mean");
  EXPECT_EQ(e->required_evidence[11], "loudness_lufs");
  EXPECT_EQ(e->required_evidence.back(), "valence");
}

TEST(DependencyClass, TextAndName) {
  EXPECT_STREQ(dependency_class_text(DependencyClass::FrameCurves), "frame_curves");
  EXPECT_STREQ(dependency_class_name(DependencyClass::FrameCurves), "FrameCurves");
  EXPECT_STREQ(dependency_class_text(DependencyClass::Embedding), "embedding");
  EXPECT_STREQ(dependency_class_name(DependencyClass::Audio), "Audio");
}

TEST(AnalysisMode, FromStr) {
  struct Case {
    const char* text;
    std::optional<AnalysisMode> mode;
  };
  const Case cases[] = {
      {"compact", AnalysisMode::Compact},
      {"FULL", AnalysisMode::Full},
      {"Full", AnalysisMode::Full},
      {"PlayList", AnalysisMode::Playlist},
      {"fast", std::nullopt},
      {"", std::nullopt},
      {" full", std::nullopt},
      {"full\n", std::nullopt},
      // U+0130 lower-cases to "i" plus a combining dot, never to a plain "i".
      {"PLAYL\xC4\xB0ST", std::nullopt},
      // Fullwidth letters are not ASCII letters.
      {"\xEF\xBC\xA6ULL", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(analysis_mode_from_str(c.text), c.mode) << c.text;
  EXPECT_STREQ(analysis_mode_text(AnalysisMode::Playlist), "playlist");
}

TEST(AnalysisConfig, ModeContentsWithoutExplicitList) {
  const std::string playlist =
      "bandwidth, rolloff, flatness, contrast, mfcc, chroma, chords, dissonance, energy, "
      "danceability, key, valence, acousticness";
  auto emitted = [](const AnalysisConfig& c) {
    return joined(select([&](const FeatureSpec& f) { return c.emits(f.name); }));
  };
  // The base features are written by every analysis whatever emits says;
  // emits decides the additions on top of them.
  auto additions = [&](AnalysisMode m) {
    std::vector<std::string> out;
    AnalysisConfig c = with_mode(m);
    for (const FeatureSpec& f : FEATURES)
      if (c.emits(f.name) && (f.needs_extended || f.opt_in_only)) out.emplace_back(f.name);
    return joined(out);
  };
  EXPECT_EQ(emitted(with_mode(AnalysisMode::Compact)), "");
  EXPECT_EQ(additions(AnalysisMode::Playlist), playlist);
  EXPECT_EQ(additions(AnalysisMode::Full), playlist + ", tempo_curve, time_signature");
}

TEST(AnalysisConfig, EmitsWantsNeedsExtended) {
  auto genre = std::make_shared<const GenreModel>(GenreModel{"g1", 2, {"rock", "jazz"}});
  auto vocal = std::make_shared<const VocalnessModel>(
      VocalnessModel{GenreModel{"v1", 2, {"instrumental", "vocal"}}, 1});

  struct Case {
    const char* label;
    AnalysisConfig config;
    const char* feature;
    bool emits, wants;
  };
  AnalysisConfig genre_bpm = with_features({"bpm"});
  genre_bpm.genre_model = genre;
  AnalysisConfig vocal_compact = with_mode(AnalysisMode::Compact);
  vocal_compact.vocalness_model = vocal;

  const Case cases[] = {
      {"playlist skips full-only", with_mode(AnalysisMode::Playlist), "tempo_curve", false, false},
      {"full has full-only", with_mode(AnalysisMode::Full), "tempo_curve", true, true},
      {"full never opt-in", with_mode(AnalysisMode::Full), "structure", false, false},
      {"explicit list ignores mode", with_features({"bpm"}, AnalysisMode::Full), "key", false,
       false},
      {"request matched ignoring case", with_features({"BPM", "Key"}), "key", true, true},
      {"opt-in by request", with_features({"structure"}), "structure", true, true},
      {"embedding pulls its inputs", with_features({"embedding"}), "mfcc", true, true},
      {"embedding input chroma", with_features({"Embedding"}), "chroma", true, true},
      {"embedding not tempo_curve", with_features({"embedding"}), "tempo_curve", false, false},
      {"embedding not structure", with_features({"embedding"}), "structure", false, false},
      {"aggression wants its inputs", with_features({"AGGRESSION"}), "dissonance", false, true},
      {"aggression input not key", with_features({"aggression"}), "key", false, false},
      {"genre model wants key", genre_bpm, "key", false, true},
      {"genre model not mfcc", genre_bpm, "mfcc", false, false},
      {"vocal model wants chords", vocal_compact, "chords", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.config.emits(c.feature), c.emits) << c.label;
    EXPECT_EQ(c.config.wants(c.feature), c.wants) << c.label;
  }

  struct Extended {
    const char* label;
    AnalysisConfig config;
    bool expected;
  };
  const Extended ext[] = {
      {"compact", with_mode(AnalysisMode::Compact), false},
      {"playlist", with_mode(AnalysisMode::Playlist), true},
      {"empty list in full", with_features({}, AnalysisMode::Full), false},
      {"base names only", with_features({"bpm", "zcr", "fingerprint"}), false},
      {"unknown names ignored", with_features({"nonsense"}, AnalysisMode::Full), false},
      {"one extended name", with_features({"bpm", "Tempo_Curve"}), true},
      {"aggression", with_features({"aggression"}), true},
      {"model", genre_bpm, true},
      {"vocal model in compact", vocal_compact, true},
  };
  for (const Extended& e : ext) EXPECT_EQ(e.config.needs_extended(), e.expected) << e.label;

  EXPECT_TRUE(with_features({"Aggression"}).needs_aggression());
  EXPECT_FALSE(with_mode(AnalysisMode::Full).needs_aggression());
}

TEST(AnalysisConfig, UnregisteredNameIsAnInternalFault) {
  const AnalysisConfig c = with_mode(AnalysisMode::Full);
  EXPECT_THROW((void)c.emits("nonsense"), InternalError);
  EXPECT_THROW((void)c.wants("tempo"), InternalError);
}

TEST(AnalysisConfig, ValidateFeatures) {
  EXPECT_TRUE(AnalysisConfig{}.validate_features().has_value());
  EXPECT_TRUE(with_features({}).validate_features().has_value());
  EXPECT_TRUE(with_features({"BPM", "Key"}).validate_features().has_value());

  struct Case {
    AnalysisConfig config;
    const char* unknown;
  };
  const Case cases[] = {
      {with_features({"zeta", "alpha", "bpm"}), "alpha, zeta"},
      {with_features({"nonsense", "Energy", "nonsense"}), "nonsense"},
      // Byte order puts upper case first; names are reported as spelled.
      {with_features({"zeta", "Zeta", "key "}), "Zeta, key , zeta"},
  };
  for (const Case& c : cases) {
    const auto r = c.config.validate_features();
    ASSERT_FALSE(r.has_value()) << c.unknown;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidParameter);
    EXPECT_EQ(r.error().message(),
              std::string("Invalid parameter `features`: unknown feature(s): ") + c.unknown +
                  "; valid features: " + kRegistryList);
  }
}

TEST(AnalysisConfig, RequestedFeatureNames) {
  EXPECT_FALSE(AnalysisConfig{}.requested_feature_names().has_value());
  EXPECT_EQ(with_features({}).requested_feature_names(), std::vector<std::string>{});
  EXPECT_EQ(with_features({"Key", "BPM", "bpm", "nonsense", "ENERGY"}).requested_feature_names(),
            (std::vector<std::string>{"bpm", "energy", "key"}));
}

TEST(FingerprintText, Encode) {
  struct Case {
    std::vector<std::uint32_t> words;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{1}, "AQAAAA=="},
      {{0x04030201, 0xFFFFFFFF}, "AQIDBP////8="},
      {{0x03020100, 0x07060504, 0x0B0A0908}, "AAECAwQFBgcICQoL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_base64(c.words), c.text);
    EXPECT_EQ(decode_base64(c.text), c.words) << c.text;
  }
}

TEST(FingerprintText, Decode) {
  using Words = std::vector<std::uint32_t>;
  struct Case {
    const char* text;
    std::optional<Words> words;
  };
  const Case cases[] = {
      {" AQAAAA==\n", Words{1}},
      {"\t\r\n ", Words{}},
      {"", Words{}},
      // U+00A0 and U+3000 are whitespace; U+200B (zero width space) is not.
      {"\xC2\xA0"
       "AQAAAA==\xE3\x80\x80",
       Words{1}},
      {"\xE2\x80\x8B"
       "AQAAAA==",
       std::nullopt},
      {"AQA=", std::nullopt},      // 2 bytes
      {"AQAAAA=", std::nullopt},   // length 7
      {"AQAA AA=", std::nullopt},  // inner space
      {"=QAAAA==", std::nullopt},
      {"A=AAAA==", std::nullopt},
      {"AQAAAA-_", std::nullopt},  // URL-safe alphabet is not accepted
      // Padded groups anywhere: "AQ==" gives 1 byte, "AgMF" 3 more.
      {"AQ==AgME", Words{0x04030201}},
      // "=" in third place must be followed by "=": the fourth character
      // of such a group cannot carry a byte of its own.
      {"AQ=BAgME", std::nullopt},
      {"AQ=EAgM=", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_base64(c.text), c.words) << c.text;
}

// A record that carries every piece of evidence the registry names.
TrackAnalysis full_record() {
  TrackAnalysis r;
  r.spectral_bandwidth_mean = 1800.0f;
  r.spectral_rolloff_mean = 4000.0f;
  r.spectral_flatness_mean = 0.1f;
  r.spectral_contrast_mean = std::vector<float>(7, 20.0f);
  r.mfcc_mean = std::vector<float>(13, 1.0f);
  r.chroma_mean = std::vector<float>(12, 0.5f);
  r.dissonance = 0.3f;
  r.chord_change_rate = 0.5f;
  r.danceability = 0.6f;
  r.key = "A minor";
  r.energy = 0.7f;
  r.valence = 0.4f;
  return r;
}

TEST(AugmentBlocker, ShortAndListForms) {
  struct Case {
    AugmentBlocker blocker;
    const char* short_form;
    const char* list_form;
  };
  const Case cases[] = {
      {AugmentBlocker::unknown_feature(), "unknown feature", "x: unknown feature"},
      {AugmentBlocker::needs_audio(DependencyClass::FrameCurves),
       "needs audio (frame_curves-class feature)",
       "x: FrameCurves-class feature needs the decoded audio"},
      {AugmentBlocker::schema_version(5, 6), "schema version mismatch (record 5, current 6)",
       "x: record schema_version 5 != current 6"},
      {AugmentBlocker::embedding_version(1, 2), "embedding version mismatch (record 1, current 2)",
       "x: record embedding_version 1 != current 2"},
      {AugmentBlocker::missing_evidence({"a", "b"}), "missing evidence: a, b",
       "x: missing evidence field(s) a, b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.blocker.short_form(), c.short_form);
    EXPECT_EQ(c.blocker.list_form("x"), c.list_form);
  }
}

TEST(AugmentBlocker, OnRecords) {
  TrackAnalysis compact;  // base fields only, empty beats and onsets
  compact.duration_sec = 30.0f;
  TrackAnalysis no_duration = compact;
  no_duration.duration_sec = 0.0f;
  TrackAnalysis unstored_bpm = compact;
  unstored_bpm.unstored_fields = {"bpm"};
  const TrackAnalysis full = full_record();
  TrackAnalysis old_schema = full;
  old_schema.provenance.schema_version = 5;
  TrackAnalysis old_embedding = compact;
  old_embedding.embedding_version = 1;
  TrackAnalysis current_embedding = full;
  current_embedding.embedding_version = SIMILARITY_VERSION;
  TrackAnalysis full_range = full;
  full_range.provenance.schema_version = FULL_RANGE_SCHEMA_VERSION;
  TrackAnalysis empty_chroma = full;
  empty_chroma.chroma_mean = std::vector<float>{};
  TrackAnalysis no_energy = full;
  no_energy.energy.reset();

  struct Case {
    const char* label;
    const TrackAnalysis& record;
    const char* feature;
    const char* blocker;  // short form, nullptr for none
  };
  const Case cases[] = {
      {"unknown before schema", old_schema, "nonsense", "unknown feature"},
      {"schema before class", old_schema, "zcr", "schema version mismatch (record 5, current 8)"},
      {"audio class", full, "zcr", "needs audio (audio-class feature)"},
      {"frame curves class", full, "BPM", "needs audio (frame_curves-class feature)"},
      {"empty onsets still count", compact, "onset_density", nullptr},
      {"empty beats still count", compact, "tempo_curve", nullptr},
      {"a zero duration cannot divide", no_duration, "onset_density",
       "missing evidence: duration_sec"},
      {"a default is no evidence", unstored_bpm, "danceability", "missing evidence: bpm"},
      {"compact energy", compact, "energy", "missing evidence: spectral_bandwidth_mean"},
      {"compact acousticness", compact, "acousticness",
       "missing evidence: spectral_flatness_mean, spectral_rolloff_mean"},
      {"full energy", full, "Energy", nullptr},
      {"empty chroma is missing", empty_chroma, "key", "missing evidence: chroma_mean"},
      {"vocalness by evidence", full, "vocalness", nullptr},
      {"compact mood", compact, "mood",
       "missing evidence: chroma_mean, spectral_bandwidth_mean, dissonance"},
      {"embedding complete", full, "embedding", nullptr},
      {"current embedding version passes", current_embedding, "embedding", nullptr},
      {"embedding version first", old_embedding, "embedding",
       "embedding version mismatch (record 1, current 4)"},
      {"full-range evidence embeds from the audio", full_range, "embedding",
       "schema version mismatch (record 7, current 8)"},
      {"full-range evidence still gives scalars", full_range, "vocalness", nullptr},
      {"embedding lacks energy", no_energy, "embedding", "missing evidence: energy"},
      {"compact embedding", compact, "embedding",
       "missing evidence: mfcc_mean, chroma_mean, spectral_contrast_mean, "
       "spectral_bandwidth_mean, spectral_rolloff_mean, spectral_flatness_mean, danceability, "
       "dissonance, chord_change_rate, key, energy, valence"},
  };
  for (const Case& c : cases) {
    const auto b = augment_blocker(c.record, c.feature);
    if (c.blocker == nullptr) {
      EXPECT_FALSE(b.has_value()) << c.label << ": " << b->short_form();
    } else {
      ASSERT_TRUE(b.has_value()) << c.label;
      EXPECT_EQ(b->short_form(), c.blocker) << c.label;
    }
  }
}

TEST(AugmentBlocker, EvidencePresence) {
  TrackAnalysis r;
  EXPECT_TRUE(evidence_present(r, "beats"));
  EXPECT_TRUE(evidence_present(r, "loudness_lufs"));
  EXPECT_FALSE(evidence_present(r, "key"));
  EXPECT_FALSE(evidence_present(r, "mfcc_mean"));
  r.mfcc_mean = std::vector<float>{};
  EXPECT_FALSE(evidence_present(r, "mfcc_mean"));
  r.mfcc_mean->push_back(1.0f);
  EXPECT_TRUE(evidence_present(r, "mfcc_mean"));
  // A key estimate reads exactly twelve pitch classes.
  r.chroma_mean = std::vector<float>(11, 0.5f);
  EXPECT_FALSE(evidence_present(r, "chroma_mean"));
  r.chroma_mean->push_back(0.5f);
  EXPECT_TRUE(evidence_present(r, "chroma_mean"));
  // Keys outside the evidence vocabulary never count, even when the record
  // has the field.
  r.tempo_curve = std::vector<float>{120.0f};
  EXPECT_FALSE(evidence_present(r, "tempo_curve"));
  EXPECT_FALSE(evidence_present(r, "BPM"));
}

}  // namespace
}  // namespace tavren
