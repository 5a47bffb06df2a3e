// Augmenting a stored record: decode-free recomputation from the record's
// own values, one re-analysis of the audio for everything else, and the
// merge of the re-analysed fields.
#include <algorithm>
#include <set>
#include <utility>

#include "analyze/augment.hpp"
#include "analyze/file.hpp"
#include "analyze/pipeline.hpp"
#include "beat/beat.hpp"
#include "perceptual/perceptual.hpp"
#include "similarity/embedding.hpp"
#include "tonal/key.hpp"

namespace tavren {
namespace {

// Vocalness and instrumentalness are one computation: recompute sets both from a single
// prediction, and copy_feature_fields copies both whichever name is asked for.
bool is_vocal_pair(std::string_view name) {
  return name == "vocalness" || name == "instrumentalness";
}

// std::erase drops every copy of `field` from unstored_fields, so a field refreshed here is no
// longer listed as unstored, even if it appeared more than once.
void mark_stored(TrackAnalysis& rec, std::string_view field) {
  std::erase(rec.unstored_fields, field);
}

// Recomputes one Scalars or Embedding target from the record's values; the
// blocker has checked that its evidence is present.
Result<void> recompute(std::string_view target, TrackAnalysis& rec, const AnalysisConfig& config) {
  // Read once for energy and mood, whose evidence lists include spectral_bandwidth_mean; the
  // value_or keeps the read defined for targets that never use it.
  const float bandwidth = rec.spectral_bandwidth_mean.value_or(0.0f);
  if (target == "onset_density") {
    // Onsets per second over the whole track: 300 onset frames over a 150 s duration give 2.0. The
    // field is then marked stored so it no longer counts as unstored.
    rec.onset_density = static_cast<float>(rec.onset_frames.size()) / rec.duration_sec;
    mark_stored(rec, "onset_density");
  } else if (target == "energy") {
    // Targets arrive in registry order, so an onset_density recomputed in the same call is already
    // in rec when energy, danceability, acousticness and mood read it.
    rec.energy = energy(rec.rms_mean, rec.spectral_centroid_mean, rec.onset_density, bandwidth);
  } else if (target == "danceability") {
    rec.danceability = danceability_heuristic(rec.beats, rec.bpm, rec.onset_density);
  } else if (target == "key") {
    // The dereference relies on the blocker having found chroma_mean present and not empty; key,
    // valence, key_candidates and mood each detect the key afresh from it instead of reading
    // rec.key.
    const KeyEstimate key = detect_key(*rec.chroma_mean);
    rec.key = key.name();
    rec.key_confidence = key.confidence;
    rec.key_camelot = camelot(key.tonic, key.mode);
  } else if (target == "valence") {
    rec.valence = valence(detect_key(*rec.chroma_mean), rec.spectral_centroid_mean, rec.bpm);
  } else if (target == "acousticness") {
    // Flatness and rolloff are acousticness evidence, so both optionals are set when this branch
    // runs.
    rec.acousticness = acousticness(*rec.spectral_flatness_mean, *rec.spectral_rolloff_mean,
                                    rec.spectral_centroid_mean, rec.onset_density);
  } else if (target == "tempo_curve") {
    // When checked_tempo_curve yields nothing, an empty curve is stored; the variability is taken
    // from the same vector before it is moved into the record.
    auto curve =
        checked_tempo_curve(rec.beats, rec.provenance.sample_rate, rec.provenance.hop_length, 5);
    std::vector<float> values = curve ? std::move(*curve) : std::vector<float>{};
    rec.tempo_variability = tempo_variability(values);
    rec.tempo_curve = std::move(values);
  } else if (target == "embedding") {
    // embed reads the working record, so targets earlier in registry order that were recomputed in
    // this call (energy, danceability, key, valence) feed it; the version is then stamped to this
    // build's.
    const Embedding e = embed(rec);
    rec.embedding.emplace(e.begin(), e.end());
    rec.embedding_version = SIMILARITY_VERSION;
  } else if (target == "key_candidates") {
    std::vector<KeyCandidateEntry> rows;
    for (const KeyCandidate& c : detect_key_candidates(*rec.chroma_mean))
      rows.push_back({c.key, c.camelot, c.score});
    rec.key_candidates = std::move(rows);
  } else if (target == "mood") {
    const MoodScores m = mood_scores({.key = detect_key(*rec.chroma_mean),
                                      .beats = rec.beats,
                                      .bpm = rec.bpm,
                                      .rms_mean = rec.rms_mean,
                                      .centroid = rec.spectral_centroid_mean,
                                      .onset_density = rec.onset_density,
                                      .bandwidth = bandwidth,
                                      .dissonance = rec.dissonance,
                                      .dynamic_range_db = rec.dynamic_range_db});
    rec.mood_happy = m.happy;
    rec.mood_aggressive = m.aggressive;
    rec.mood_relaxed = m.relaxed;
    rec.mood_sad = m.sad;
  } else if (is_vocal_pair(target)) {
    // With a model the pair comes from the embedding rather than from spectral values, which is
    // why augment_analysis checks embedding evidence instead of the vocalness evidence for these
    // targets when a model is set; a prediction error aborts the whole augmentation.
    if (config.vocalness_model) {
      auto p = config.vocalness_model->try_predict_vocalness(embed(rec));
      if (!p) return fail(std::move(p.error()));
      rec.vocalness = *p;
      rec.instrumentalness = instrumentalness(*p);
      rec.provenance.vocalness_model_id = config.vocalness_model->model.id;
    } else {
      // The heuristic is told which contrast kind the record stores, chosen from its schema
      // version; when it returns nothing both fields are cleared, and the model id is dropped
      // because no model produced them.
      const std::optional<float> v = vocalness_heuristic(
          *rec.spectral_contrast_mean, rec.spectral_flatness_mean.value_or(0.0f), rec.rms_mean,
          full_range_evidence(rec.provenance.schema_version) ? ContrastKind::FullRange
                                                             : ContrastKind::CodecRobust);
      rec.vocalness = v;
      rec.instrumentalness = v ? std::optional<float>(instrumentalness(*v)) : std::nullopt;
      rec.provenance.vocalness_model_id.reset();
    }
  } else {
    // Audio and FrameCurves targets are blocked before recompute is called, so no name other than
    // those handled above should arrive here.
    invariant(false, "only Scalars and Embedding features are recomputed from a record");
  }
  return {};
}

// Replaces the record's fields of one re-analysed feature with the fresh
// record's (absent there, absent here). Base fields that belong to no
// feature (duration, integrated loudness) are never copied.
void copy_feature_fields(std::string_view f, const TrackAnalysis& from, TrackAnalysis& to) {
  // Whole optionals are assigned, so a field the fresh analysis left empty empties the record's
  // field too; only some branches mark fields stored.
  auto mark = [&](std::string_view field) { mark_stored(to, field); };
  // The bpm bounds in provenance travel with bpm because the re-analysis ran with the record's
  // bounds, or with the caller's when the record had none.
  if (f == "bpm") {
    to.bpm = from.bpm;
    to.bpm_raw = from.bpm_raw;
    to.bpm_confidence = from.bpm_confidence;
    to.bpm_candidates = from.bpm_candidates;
    to.provenance.bpm_min = from.provenance.bpm_min;
    to.provenance.bpm_max = from.provenance.bpm_max;
    mark("bpm");
  } else if (f == "beats") {
    to.beats = from.beats;
    mark("beats");
  } else if (f == "onsets") {
    to.onset_frames = from.onset_frames;
    mark("onset_frames");
  } else if (f == "rms") {
    to.rms_mean = from.rms_mean;
    to.rms_max = from.rms_max;
    mark("rms_mean");
  } else if (f == "dynamic_range") {
    to.dynamic_range_db = from.dynamic_range_db;
    mark("dynamic_range_db");
  } else if (f == "centroid") {
    to.spectral_centroid_mean = from.spectral_centroid_mean;
    mark("spectral_centroid_mean");
  } else if (f == "zcr") {
    to.zero_crossing_rate = from.zero_crossing_rate;
  } else if (f == "onset_density") {
    to.onset_density = from.onset_density;
    mark("onset_density");
  } else if (f == "bandwidth") {
    to.spectral_bandwidth_mean = from.spectral_bandwidth_mean;
  } else if (f == "rolloff") {
    to.spectral_rolloff_mean = from.spectral_rolloff_mean;
  } else if (f == "flatness") {
    to.spectral_flatness_mean = from.spectral_flatness_mean;
  } else if (f == "contrast") {
    to.spectral_contrast_mean = from.spectral_contrast_mean;
  } else if (f == "mfcc") {
    to.mfcc_mean = from.mfcc_mean;
  } else if (f == "chroma") {
    to.chroma_mean = from.chroma_mean;
  } else if (f == "chords") {
    to.chord_sequence = from.chord_sequence;
    to.chord_events = from.chord_events;
    to.chord_change_rate = from.chord_change_rate;
    to.predominant_chord = from.predominant_chord;
  } else if (f == "dissonance") {
    to.dissonance = from.dissonance;
  } else if (f == "energy") {
    to.energy = from.energy;
  } else if (f == "danceability") {
    to.danceability = from.danceability;
  } else if (f == "key") {
    to.key = from.key;
    to.key_confidence = from.key_confidence;
    to.key_camelot = from.key_camelot;
  } else if (f == "valence") {
    to.valence = from.valence;
  } else if (f == "acousticness") {
    to.acousticness = from.acousticness;
  } else if (f == "tempo_curve") {
    to.tempo_curve = from.tempo_curve;
    to.tempo_variability = from.tempo_variability;
  } else if (f == "time_signature") {
    to.time_signature = from.time_signature;
    to.time_signature_confidence = from.time_signature_confidence;
  } else if (f == "beatgrid") {
    to.grid_offset_sec = from.grid_offset_sec;
    to.downbeats = from.downbeats;
    to.beat_times_sec = from.beat_times_sec;
    to.downbeat_times_sec = from.downbeat_times_sec;
    to.grid_stability = from.grid_stability;
  } else if (f == "structure") {
    to.energy_curve = from.energy_curve;
    to.energy_curve_hop_sec = from.energy_curve_hop_sec;
    to.segments = from.segments;
    to.intro_end_sec = from.intro_end_sec;
    to.outro_start_sec = from.outro_start_sec;
    to.energy_level = from.energy_level;
  } else if (f == "embedding") {
    to.embedding = from.embedding;
    to.embedding_version = from.embedding_version;
  } else if (f == "aggression") {
    to.aggression_score = from.aggression_score;
    to.aggression_confidence = from.aggression_confidence;
    to.aggression_forcefulness = from.aggression_forcefulness;
    to.aggression_harshness = from.aggression_harshness;
    to.aggression_tension = from.aggression_tension;
    to.aggression_rhythm = from.aggression_rhythm;
    to.provenance.aggression_model_id = from.provenance.aggression_model_id;
  } else if (f == "fingerprint") {
    to.fingerprint = from.fingerprint;
  } else if (f == "loudness") {
    to.true_peak_db = from.true_peak_db;
    to.replaygain_db = from.replaygain_db;
    to.loudness_curve = from.loudness_curve;
    to.loudness_momentary_max_db = from.loudness_momentary_max_db;
    to.loudness_range_lu = from.loudness_range_lu;
  } else if (f == "silence") {
    to.leading_silence_sec = from.leading_silence_sec;
    to.trailing_silence_sec = from.trailing_silence_sec;
  } else if (f == "key_candidates") {
    to.key_candidates = from.key_candidates;
  } else if (is_vocal_pair(f)) {
    to.vocalness = from.vocalness;
    to.instrumentalness = from.instrumentalness;
  } else if (f == "mood") {
    to.mood_happy = from.mood_happy;
    to.mood_aggressive = from.mood_aggressive;
    to.mood_relaxed = from.mood_relaxed;
    to.mood_sad = from.mood_sad;
  } else if (f == "tags") {
    to.tags = from.tags;
  } else {
    invariant(false, "every registry feature has its record fields");
  }
}

// The record's requested_features with `targets` added: sorted, once each.
// A record without the list starts from what its mode emits.
std::vector<std::string> merged_requested(const TrackAnalysis& rec,
                                          const std::vector<std::string_view>& targets) {
  // A std::set sorts the names and drops duplicates; targets are already canonical registry names,
  // so "Energy" never sits beside "energy".
  std::set<std::string> names;
  if (rec.provenance.requested_features) {
    names.insert(rec.provenance.requested_features->begin(),
                 rec.provenance.requested_features->end());
  } else {
    // Only the mode is taken from the record, so the rebuilt list reflects what that mode emits by
    // default.
    AnalysisConfig by_mode;
    by_mode.mode = rec.provenance.mode;
    for (const FeatureSpec& spec : FEATURES)
      if (by_mode.emits(spec.name)) names.emplace(spec.name);
  }
  for (std::string_view t : targets) names.emplace(t);
  return {names.begin(), names.end()};
}

// One message shared by the genre model and by each target whose record embedding is of another
// version, naming both version numbers.
std::string embedding_version_reason(std::string_view who, std::uint32_t version) {
  return std::string(who) + ": record embedding_version " + std::to_string(version) +
         " does not match this build's SIMILARITY_VERSION " + std::to_string(SIMILARITY_VERSION) +
         "; re-analyze the audio instead";
}

// Genre from the record's own embedding evidence. Returns false when the
// evidence is missing (the re-analysis has to supply the genre).
Result<bool> genre_from_record(TrackAnalysis& rec, const GenreModel& model) {
  // Only a version mismatch fails; any other blocker, such as missing evidence, returns false, so
  // the caller adds the genre to the re-analysis.
  const std::optional<AugmentBlocker> blocker = embedding_evidence_blocker(rec);
  if (blocker && blocker->kind() == AugmentBlocker::Kind::EmbeddingVersion)
    return fail(TavrenError::invalid_parameter(
        "cached", embedding_version_reason("genre model", blocker->record_version())));
  if (blocker) return false;
  // The label, its confidence and the model id are written together from one prediction on the
  // record's embedding.
  auto genre = model.try_predict(embed(rec));
  if (!genre) return fail(std::move(genre.error()));
  rec.genre = std::move(genre->label);
  rec.genre_confidence = genre->confidence;
  rec.provenance.genre_model_id = model.id;
  return true;
}

// A record of layout 6 differs from layout 7 only in what replaygain_db
// and true_peak_db mean: it takes layout 7 once they are the newer kind
// (re-analysed) or it carries neither. Its contrast, cepstrum and onsets
// stay of the full-range kind, so it never takes the current layout here.
void settle_schema_version(TrackAnalysis& rec, bool loudness_reanalysed) {
  // A layout 6 record that carries replaygain_db and has no re-analysed loudness keeps its
  // version; one carrying neither value, or whose loudness was re-analysed, takes
  // FULL_RANGE_SCHEMA_VERSION.
  if (rec.provenance.schema_version == UNGATED_REPLAYGAIN_SCHEMA_VERSION &&
      (loudness_reanalysed || (!rec.replaygain_db && !rec.true_peak_db)))
    rec.provenance.schema_version = FULL_RANGE_SCHEMA_VERSION;
}

}  // namespace

Result<TrackAnalysis> augment_analysis(const TrackAnalysis& record,
                                       std::span<const std::string> features,
                                       const std::optional<std::string>& audio_path,
                                       const AnalysisConfig& config) {
  // 1, 2. Names, then the targets once each in registry order.
  AnalysisConfig names;
  // A scratch config runs the same unknown-name check as a normal analysis, so an unknown name
  // fails with InvalidParameter "features" before anything else is read.
  names.requested.emplace(features.begin(), features.end());
  if (auto r = names.validate_features(); !r) return fail(std::move(r.error()));
  std::vector<std::string_view> targets;
  // For each registry row, any requested spelling that resolves to it adds the canonical name
  // once: {"Energy", "bpm", "energy"} gives the targets bpm, energy in registry order, which
  // recompute relies on.
  for (const FeatureSpec& spec : FEATURES)
    if (std::any_of(features.begin(), features.end(), [&](const std::string& f) {
          const FeatureSpec* s = find_feature(f);
          return s != nullptr && s->name == spec.name;
        }))
      targets.push_back(spec.name);

  // 3, 4. Models and the record must match this build's layouts.
  if (auto r = check_model_versions(config); !r) return fail(std::move(r.error()));
  // Checked after the model versions, so a mismatched model is reported ahead of a mismatched
  // record, in the error order the header documents.
  if (!augmentable_schema(record.provenance.schema_version))
    return fail(TavrenError::invalid_parameter(
        "cached",
        "record schema_version " + std::to_string(record.provenance.schema_version) +
            " does not match this build's ANALYSIS_SCHEMA_VERSION " +
            std::to_string(ANALYSIS_SCHEMA_VERSION) +
            "; augmenting would mix field eras \xE2\x80\x94 re-analyze the audio instead"));

  // 5, 6. Decode-free targets on a working copy, in order: each result is
  // evidence for the targets after it.
  TrackAnalysis work = record;
  // blocked keeps each target with its reason, for the audio fallback or for the error message;
  // decode_free remembers what was recomputed so it can be redone after the merge.
  std::vector<std::pair<std::string_view, AugmentBlocker>> blocked;
  std::vector<std::string_view> decode_free;
  for (std::string_view target : targets) {
    // The working copy is checked, not the input, so a target recomputed earlier in this loop
    // counts as evidence for later ones; with a vocalness model the vocal pair needs only
    // embedding evidence, which matches what recompute reads.
    std::optional<AugmentBlocker> blocker = config.vocalness_model && is_vocal_pair(target)
                                                ? embedding_evidence_blocker(work)
                                                : augment_blocker(work, target);
    // A stored embedding of another version aborts the call instead of sending the target to the
    // re-analysis.
    if (blocker && blocker->kind() == AugmentBlocker::Kind::EmbeddingVersion)
      return fail(TavrenError::invalid_parameter(
          "cached", embedding_version_reason(target, blocker->record_version())));
    if (blocker) {
      blocked.emplace_back(target, std::move(*blocker));
      continue;
    }
    if (auto r = recompute(target, work, config); !r) return fail(std::move(r.error()));
    decode_free.push_back(target);
  }

  // 7. Genre from the record when it can be embedded.
  bool genre_decode_free = false;
  bool genre_needs_audio = false;
  // genre_decode_free and genre_needs_audio are opposite results of one call, and both stay false
  // when no genre model is configured.
  if (config.genre_model) {
    auto done = genre_from_record(work, *config.genre_model);
    if (!done) return fail(std::move(done.error()));
    genre_decode_free = *done;
    genre_needs_audio = !*done;
  }

  // 8. Nothing needs the audio.
  if (blocked.empty() && !genre_needs_audio) {
    if (!targets.empty()) work.provenance.requested_features = merged_requested(work, targets);
    settle_schema_version(work, false);
    return work;
  }

  // 9. The audio is needed but was not given.
  if (!audio_path) {
    // Every blocked target and the genre are listed, joined by "; ", e.g. "bpm: FrameCurves-class
    // feature needs the decoded audio; genre model: missing embedding evidence".
    std::vector<std::string> reasons;
    for (const auto& [target, blocker] : blocked) reasons.push_back(blocker.list_form(target));
    if (genre_needs_audio) reasons.emplace_back("genre model: missing embedding evidence");
    std::string joined;
    for (const std::string& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
    return fail(TavrenError::invalid_parameter(
        "audio", "cannot recompute decode-free (" + joined +
                     "); pass the audio path to enable the re-analysis fallback"));
  }

  // 10. One analysis of the audio, restricted to what needs it.
  std::set<std::string> request;
  // The re-analysis is asked only for the blocked targets, widened to both vocal names because
  // they are computed and copied as one pair.
  for (const auto& entry : blocked) request.emplace(entry.first);
  const bool vocal = request.contains("vocalness") || request.contains("instrumentalness");
  if (vocal) request.insert({"vocalness", "instrumentalness"});
  AnalysisConfig fresh_config;
  fresh_config.requested = request;
  fresh_config.mode = config.mode;
  // The record's stored bpm bounds win over the caller's, so a re-analysed bpm is searched in the
  // same range as the stored values it joins.
  fresh_config.bpm_min = record.provenance.bpm_min ? record.provenance.bpm_min : config.bpm_min;
  fresh_config.bpm_max = record.provenance.bpm_max ? record.provenance.bpm_max : config.bpm_max;
  // Each model is passed only when its output is taken from the fresh record.
  if (genre_needs_audio) fresh_config.genre_model = config.genre_model;
  if (vocal) fresh_config.vocalness_model = config.vocalness_model;
  // Decoding at the record's sample rate keeps the fresh values at the rate the stored record was
  // analysed at.
  auto fresh = analyze_file(*audio_path, record.provenance.sample_rate, fresh_config);
  if (!fresh) return fail(std::move(fresh.error()));

  // Request names are canonical registry names, so each one matches a branch of
  // copy_feature_fields.
  for (const std::string& name : request) copy_feature_fields(name, *fresh, work);
  if (genre_needs_audio) {
    work.genre = fresh->genre;
    work.genre_confidence = fresh->genre_confidence;
    work.provenance.genre_model_id = fresh->provenance.genre_model_id;
  }
  if (vocal) work.provenance.vocalness_model_id = fresh->provenance.vocalness_model_id;
  // The file was decoded again: what that decode met replaces what the
  // stored record says (a file repaired since reads clean).
  work.decode_warnings = fresh->decode_warnings;

  // The decode-free results may have read values the re-analysis has just
  // replaced (danceability from an old bpm): compute them again from the
  // merged record.
  for (std::string_view target : decode_free) {
    const bool still_free = config.vocalness_model && is_vocal_pair(target)
                                ? !embedding_evidence_blocker(work)
                                : !augment_blocker(work, target);
    if (!still_free) continue;
    if (auto r = recompute(target, work, config); !r) return fail(std::move(r.error()));
  }
  // The genre is predicted again because re-analysed fields may be among its embedding evidence; a
  // missing-evidence result here leaves the first-pass genre in place.
  if (genre_decode_free) {
    auto done = genre_from_record(work, *config.genre_model);
    if (!done) return fail(std::move(done.error()));
  }

  if (!targets.empty()) work.provenance.requested_features = merged_requested(work, targets);
  // Only a re-analysed loudness feature counts as newer gain and peak here.
  settle_schema_version(work, request.contains("loudness"));
  return work;
}

}  // namespace tavren
