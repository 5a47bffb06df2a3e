// The analysis dict: writing a record (reading a stored one back is in
// analysis_dict_read.cpp).
#include "bindings/analysis_dict.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bindings/errors.hpp"
#include "bindings/result.hpp"
#include "fingerprint/base64.hpp"

namespace tavren::py {
namespace {

// ---- writing ----

template <class T>
void put_list_if(DictBuilder& d, const char* key, const std::optional<std::vector<T>>& v) {
  if (v) d.set(key, list(*v));
}

// A list whose item i is make(items[i]) (a new reference).
template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F make) {
  // The Ref owns the new list until release, so if make returns null, check throws and the partly
  // filled list, whose unfilled slots are still NULL, is freed rather than leaked.
  Ref l(check(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i)
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), check(make(items[i])));  // steals
  return l.release();
}

// The four leading keys are written for every record; the optional ones follow only when present,
// and analysis_from_dict reads them back under the same "provenance." names.
PyObject* provenance_dict(const AnalysisProvenance& p) {
  DictBuilder d;
  d.put("schema_version", p.schema_version)
      .put("sample_rate", p.sample_rate)
      .put("hop_length", static_cast<std::uint64_t>(p.hop_length))
      .put("mode", analysis_mode_text(p.mode));
  // Written only when a feature set was requested; an empty requested set still appears as [],
  // which reads back as a present, empty set.
  put_list_if(d, "requested_features", p.requested_features);
  d.put_if("bpm_min", p.bpm_min)
      .put_if("bpm_max", p.bpm_max)
      .put_if("genre_model_id", p.genre_model_id)
      .put_if("vocalness_model_id", p.vocalness_model_id)
      .put_if("aggression_model_id", p.aggression_model_id);
  return d.build();
}

}  // namespace

// A record whose tags are all absent gives {}, and read_tags turns that back into present, empty
// tags rather than no tags.
PyObject* tags_dict(const TrackTags& t) {
  DictBuilder d;
  d.put_if("title", t.title)
      .put_if("artist", t.artist)
      .put_if("album", t.album)
      .put_if("genre", t.genre)
      .put_if("year", t.year)
      .put_if("original_year", t.original_year)
      .put_if("track_no", t.track_no);
  return d.build();
}

PyObject* result_to_dict(const TrackAnalysis& r) {
  DictBuilder d;
  d.set("provenance", provenance_dict(r.provenance))
      .put("duration_sec", r.duration_sec)
      .put("bpm", r.bpm)
      .put("bpm_raw", r.bpm_raw)
      .put("bpm_confidence", r.bpm_confidence);
  // Each candidate becomes a (bpm, score) 2-tuple; once stored as JSON it comes back as a list,
  // which as_tuple accepts as long as it has exactly two items.
  d.set("bpm_candidates", list_of(r.bpm_candidates, [](const std::pair<float, float>& c) {
          return tuple({to_py(c.first), to_py(c.second)});
        }));
  // n_beats is derived here only for callers; reading ignores it, so a stored n_beats that
  // disagrees with beats has no effect.
  d.put("n_beats", static_cast<std::uint64_t>(r.beats.size()))
      .set("beats", list(r.beats))
      .set("onset_frames", list(r.onset_frames))
      .put("rms_mean", r.rms_mean)
      .put("rms_max", r.rms_max)
      .put("loudness_lufs", r.loudness_lufs)
      .put("dynamic_range_db", r.dynamic_range_db)
      .put_if("true_peak_db", r.true_peak_db)
      .put_if("replaygain_db", r.replaygain_db);
  put_list_if(d, "loudness_curve", r.loudness_curve);
  d.put_if("loudness_momentary_max_db", r.loudness_momentary_max_db)
      .put_if("loudness_range_lu", r.loudness_range_lu)
      .put("spectral_centroid_mean", r.spectral_centroid_mean)
      .put("zero_crossing_rate", r.zero_crossing_rate)
      .put("onset_density", r.onset_density)
      .put_if("spectral_bandwidth_mean", r.spectral_bandwidth_mean)
      .put_if("spectral_rolloff_mean", r.spectral_rolloff_mean)
      .put_if("spectral_flatness_mean", r.spectral_flatness_mean);
  put_list_if(d, "spectral_contrast_mean", r.spectral_contrast_mean);
  put_list_if(d, "mfcc_mean", r.mfcc_mean);
  put_list_if(d, "chroma_mean", r.chroma_mean);
  put_list_if(d, "tempo_curve", r.tempo_curve);
  d.put_if("tempo_variability", r.tempo_variability)
      .put_if("time_signature", r.time_signature)
      .put_if("time_signature_confidence", r.time_signature_confidence);
  put_list_if(d, "chord_sequence", r.chord_sequence);
  // Events are written as plain dicts, and as_chord_event reads them back through any mapping's
  // own lookup, so each needs all three keys.
  if (r.chord_events)
    d.set("chord_events", list_of(*r.chord_events, [](const ChordEvent& e) {
            return DictBuilder()
                .put("label", e.label)
                .put("start_sec", e.start_sec)
                .put("end_sec", e.end_sec)
                .build();
          }));
  d.put_if("chord_change_rate", r.chord_change_rate)
      .put_if("predominant_chord", r.predominant_chord)
      .put_if("dissonance", r.dissonance)
      .put_if("energy", r.energy)
      .put_if("danceability", r.danceability)
      .put_if("key", r.key)
      .put_if("key_confidence", r.key_confidence)
      .put_if("key_camelot", r.key_camelot)
      .put_if("valence", r.valence)
      .put_if("acousticness", r.acousticness);
  put_list_if(d, "embedding", r.embedding);
  d.put_if("embedding_version", r.embedding_version);
  // The aggression members travel as one block keyed on the confidence;
  // members the model did not produce are written as None.
  if (r.aggression_confidence)
    d.put("aggression_score", r.aggression_score)
        .put("aggression_confidence", *r.aggression_confidence)
        .put("aggression_forcefulness", r.aggression_forcefulness)
        .put("aggression_harshness", r.aggression_harshness)
        .put("aggression_tension", r.aggression_tension)
        .put("aggression_rhythm", r.aggression_rhythm);
  // Each put_if writes its key only when the value is present; a missing key and None read back
  // the same way, as absent.
  d.put_if("mood_happy", r.mood_happy)
      .put_if("mood_aggressive", r.mood_aggressive)
      .put_if("mood_relaxed", r.mood_relaxed)
      .put_if("mood_sad", r.mood_sad)
      .put_if("instrumentalness", r.instrumentalness)
      .put_if("genre", r.genre)
      .put_if("genre_confidence", r.genre_confidence)
      .put_if("grid_offset_sec", r.grid_offset_sec);
  put_list_if(d, "downbeats", r.downbeats);
  put_list_if(d, "beat_times_sec", r.beat_times_sec);
  put_list_if(d, "downbeat_times_sec", r.downbeat_times_sec);
  d.put_if("grid_stability", r.grid_stability);
  put_list_if(d, "energy_curve", r.energy_curve);
  d.put_if("energy_curve_hop_sec", r.energy_curve_hop_sec);
  // Segments use the same event-dict shape as chords, and as_segment requires start_sec, end_sec
  // and energy on each one.
  if (r.segments)
    d.set("segments", list_of(*r.segments, [](const SegmentEvent& s) {
            return DictBuilder()
                .put("start_sec", s.start_sec)
                .put("end_sec", s.end_sec)
                .put("energy", s.energy)
                .build();
          }));
  d.put_if("intro_end_sec", r.intro_end_sec).put_if("outro_start_sec", r.outro_start_sec);
  // Written as a plain int; on reading, r.uint refuses a value wider than the field's own type.
  if (r.energy_level) d.put("energy_level", static_cast<std::uint32_t>(*r.energy_level));
  d.put_if("leading_silence_sec", r.leading_silence_sec)
      .put_if("trailing_silence_sec", r.trailing_silence_sec);
  // Each candidate becomes a (key, camelot, score) 3-tuple, and as_key_candidate refuses one of
  // any other length.
  if (r.key_candidates)
    d.set("key_candidates", list_of(*r.key_candidates, [](const KeyCandidateEntry& k) {
            return tuple({to_py(k.key), to_py(k.camelot), to_py(k.score)});
          }));
  d.put_if("vocalness", r.vocalness);
  // The version always accompanies the Base64 text; read_fingerprint accepts a dict without a
  // version but raises on any version other than kFingerprintVersion.
  if (r.fingerprint)
    d.put("fingerprint", encode_base64(*r.fingerprint))
        .put("fingerprint_version", kFingerprintVersion);
  if (r.tags) d.set("tags", tags_dict(*r.tags));
  // An empty warning list is omitted, and reading resets an empty stored list to absent, so both
  // forms yield the same record.
  if (r.decode_warnings && !r.decode_warnings->empty())
    d.set("decode_warnings", list(*r.decode_warnings));
  return d.build();
}

}  // namespace tavren::py
