// The analysis dict: reading a stored record back, key by key, with the
// first invalid key named.
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bindings/analysis_dict.hpp"
#include "bindings/args.hpp"
#include "bindings/errors.hpp"
#include "bindings/result.hpp"
#include "fingerprint/base64.hpp"

namespace tavren::py {
namespace {

// Clears a conversion failure so that it can be reported as an invalid
// field; exhausted memory and non-Exception errors (KeyboardInterrupt)
// propagate unchanged.
void discard_conversion_error() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
    throw PythonError{};
  PyErr_Clear();
}

[[noreturn]] void value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  throw PythonError{};
}

[[noreturn]] void missing_field(const std::string& key) {
  value_error("cached analysis is missing required field '" + key + "'");
}

// Python's float(): floats, ints (bools too) and objects with __float__ or
// __index__. A str is refused.
std::optional<float> as_f32(PyObject* o) {
  if (PyUnicode_Check(o)) return std::nullopt;
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    discard_conversion_error();
    return std::nullopt;
  }
  return static_cast<float>(d);
}

// An int (anything with __index__, never a float) in [0, max].
std::optional<std::uint64_t> as_uint(PyObject* o, std::uint64_t max) {
  Ref idx(PyNumber_Index(o));
  if (!idx) {
    discard_conversion_error();
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    discard_conversion_error();  // negative or wider than 64 bits
    return std::nullopt;
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<std::string> as_str(PyObject* o) {
  if (!PyUnicode_Check(o)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) {
    discard_conversion_error();  // lone surrogates have no UTF-8 form
    return std::nullopt;
  }
  return std::string(s, static_cast<std::size_t>(n));
}

// Items of a sequence that is not text (a stored list, or a tuple before
// JSON turned it into one), converted by `item`; nothing when the value is
// not such a sequence, any item fails, or the items read are not as many as
// the sequence's own length says. The content bounds the reading
// (for_each_item): a list past kMaxSequenceItems throws SequenceTooLong.
template <class F, class T = typename std::invoke_result_t<F, PyObject*>::value_type>
std::optional<std::vector<T>> as_seq(PyObject* o, F item) {
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
    return std::nullopt;
  struct InvalidItem {};
  std::vector<T> out;
  try {
    for_each_item(o, [&](PyObject* value, std::size_t) {
      std::optional<T> v = item(value);
      if (!v) throw InvalidItem{};  // the first invalid item ends the reading
      out.push_back(std::move(*v));
    });
  } catch (InvalidItem&) {
    return std::nullopt;
  } catch (PythonError&) {
    discard_conversion_error();
    return std::nullopt;
  }
  // A list subclass whose __len__ disagrees with its items is not a stored list.
  const Py_ssize_t claimed = PySequence_Size(o);
  if (claimed < 0) {
    discard_conversion_error();
    return std::nullopt;
  }
  if (static_cast<std::size_t>(claimed) != out.size()) return std::nullopt;
  return out;
}

std::optional<std::size_t> as_size(PyObject* o) {
  return as_uint(o, std::numeric_limits<std::size_t>::max());
}

// item[key] by the item's own lookup (stored events may be any mapping).
Ref subscript(PyObject* item, const char* key) {
  Ref k(check(PyUnicode_FromString(key)));
  Ref v(PyObject_GetItem(item, k.get()));
  if (!v) discard_conversion_error();
  return v;
}

std::optional<ChordEvent> as_chord_event(PyObject* o) {
  Ref label = subscript(o, "label");
  if (!label) return std::nullopt;
  Ref start = subscript(o, "start_sec");
  if (!start) return std::nullopt;
  Ref end = subscript(o, "end_sec");
  if (!end) return std::nullopt;
  auto l = as_str(label.get());
  auto s = as_f32(start.get());
  auto e = as_f32(end.get());
  if (!l || !s || !e) return std::nullopt;
  return ChordEvent{std::move(*l), *s, *e};
}

std::optional<SegmentEvent> as_segment(PyObject* o) {
  Ref start = subscript(o, "start_sec");
  if (!start) return std::nullopt;
  Ref end = subscript(o, "end_sec");
  if (!end) return std::nullopt;
  Ref energy = subscript(o, "energy");
  if (!energy) return std::nullopt;
  auto s = as_f32(start.get());
  auto e = as_f32(end.get());
  auto g = as_f32(energy.get());
  if (!s || !e || !g) return std::nullopt;
  return SegmentEvent{*s, *e, *g};
}

// The items of a fixed-length tuple (or list) `o`, or nothing.
std::optional<std::vector<Ref>> as_tuple(PyObject* o, Py_ssize_t n) {
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return std::nullopt;
  const Py_ssize_t size = PySequence_Size(o);
  if (size < 0) discard_conversion_error();
  if (size != n) return std::nullopt;
  std::vector<Ref> items;
  for (Py_ssize_t i = 0; i < n; ++i) {
    items.emplace_back(PySequence_GetItem(o, i));
    if (!items.back()) {
      discard_conversion_error();
      return std::nullopt;
    }
  }
  return items;
}

std::optional<std::pair<float, float>> as_bpm_candidate(PyObject* o) {
  auto items = as_tuple(o, 2);
  if (!items) return std::nullopt;
  auto bpm = as_f32((*items)[0].get());
  auto score = as_f32((*items)[1].get());
  if (!bpm || !score) return std::nullopt;
  return std::pair{*bpm, *score};
}

std::optional<KeyCandidateEntry> as_key_candidate(PyObject* o) {
  auto items = as_tuple(o, 3);
  if (!items) return std::nullopt;
  auto key = as_str((*items)[0].get());
  auto camelot = as_str((*items)[1].get());
  auto score = as_f32((*items)[2].get());
  if (!key || !camelot || !score) return std::nullopt;
  return KeyCandidateEntry{std::move(*key), std::move(*camelot), *score};
}

// The stored type of a field, optional or not.
template <class T>
struct ValueOf {
  using type = T;
};
template <class T>
struct ValueOf<std::optional<T>> {
  using type = T;
};

// Reads the keys of one dict level ("" for the record, "provenance." and
// "tags." for the nested ones, which prefix the keys in messages).
class Reader {
 public:
  Reader(PyObject* dict, const char* prefix) : dict_(dict), prefix_(prefix) {}

  // The stored value (None included), or empty when the key is missing. A
  // strong reference: reading an item may run Python code that changes the
  // dict.
  Ref lookup(const char* key) const {
    Ref k(check(PyUnicode_FromString(key)));
    PyObject* v = PyDict_GetItemWithError(dict_, k.get());  // borrowed
    if (!v && PyErr_Occurred()) throw PythonError{};
    return Ref::borrow(v);
  }

  // The stored value, or empty when missing or None.
  Ref get(const char* key) const {
    Ref v = lookup(key);
    return v && v.get() != Py_None ? std::move(v) : Ref{};
  }

  [[noreturn]] void invalid(const char* key, const char* expected) const {
    value_error("cached analysis field '" + prefix_ + key + "' is invalid: expected " + expected);
  }

  // Reads `key` into `out` by the general rule: a missing or None value
  // leaves `out` as it is; otherwise `convert` must succeed, else the key
  // is reported with `expected`.
  template <class Out, class F>
  void read(const char* key, Out& out, F convert, const char* expected) const {
    Ref v = get(key);
    if (!v) return;
    std::invoke_result_t<F, PyObject*> converted;
    try {
      converted = convert(v.get());
    } catch (SequenceTooLong&) {
      const std::string limited = std::string(expected) + " of at most " +
                                  std::to_string(kMaxSequenceItems) + " items";
      invalid(key, limited.c_str());
    }
    if (!converted) invalid(key, expected);
    out = std::move(*converted);
  }

  void f32(const char* key, float& out) const { read(key, out, as_f32, "a float"); }
  void f32(const char* key, std::optional<float>& out, const char* expected = "a float") const {
    read(key, out, as_f32, expected);
  }
  void str(const char* key, std::optional<std::string>& out) const {
    read(key, out, as_str, "a string");
  }
  // An unsigned field of the width of `out` (u8, u32 or size).
  template <class Out>
  void uint(const char* key, Out& out) const {
    using T = typename ValueOf<Out>::type;
    read(
        key, out,
        [](PyObject* o) -> std::optional<T> {
          const auto v = as_uint(o, std::numeric_limits<T>::max());
          return v ? std::optional<T>(static_cast<T>(*v)) : std::nullopt;
        },
        "an int");
  }
  template <class Out>
  void floats(const char* key, Out& out) const {
    read(key, out, [](PyObject* o) { return as_seq(o, as_f32); }, "a list of floats");
  }
  template <class Out>
  void sizes(const char* key, Out& out) const {
    read(key, out, [](PyObject* o) { return as_seq(o, as_size); }, "a list of ints");
  }
  void strs(const char* key, std::optional<std::vector<std::string>>& out) const {
    read(key, out, [](PyObject* o) { return as_seq(o, as_str); }, "a list of strings");
  }

 private:
  PyObject* dict_;
  std::string prefix_;
};

void read_provenance(const Reader& top, AnalysisProvenance& p) {
  Ref dict = top.lookup("provenance");
  if (!dict) missing_field("provenance");
  if (!PyDict_Check(dict.get())) top.invalid("provenance", "a dict");
  const Reader r(dict.get(), "provenance.");

  Ref schema = r.get("schema_version");
  if (!schema) missing_field("provenance.schema_version");
  r.uint("schema_version", p.schema_version);

  if (Ref mode = r.get("mode")) {
    const std::optional<std::string> text = as_str(mode.get());
    if (!text) r.invalid("mode", "a string");
    const std::optional<AnalysisMode> parsed = analysis_mode_from_str(*text);
    if (!parsed) r.invalid("mode", "one of 'compact', 'playlist', 'full'");
    p.mode = *parsed;
  }
  r.uint("sample_rate", p.sample_rate);
  r.uint("hop_length", p.hop_length);
  r.strs("requested_features", p.requested_features);
  r.f32("bpm_min", p.bpm_min);
  r.f32("bpm_max", p.bpm_max);
  r.str("genre_model_id", p.genre_model_id);
  r.str("vocalness_model_id", p.vocalness_model_id);
  r.str("aggression_model_id", p.aggression_model_id);
}

void read_tags(const Reader& top, std::optional<TrackTags>& out) {
  Ref dict = top.get("tags");
  if (!dict) return;
  if (!PyDict_Check(dict.get())) top.invalid("tags", "a dict");
  const Reader r(dict.get(), "tags.");
  TrackTags t;
  r.str("title", t.title);
  r.str("artist", t.artist);
  r.str("album", t.album);
  r.str("genre", t.genre);
  r.uint("year", t.year);
  r.uint("original_year", t.original_year);
  r.uint("track_no", t.track_no);
  out = std::move(t);
}

void read_fingerprint(const Reader& r, TrackAnalysis& a) {
  Ref text = r.get("fingerprint");
  if (!text) return;
  const std::optional<std::string> s = as_str(text.get());
  if (!s) r.invalid("fingerprint", "a base64 string");
  a.fingerprint = decode_base64(*s);
  if (!a.fingerprint) r.invalid("fingerprint", "a valid base64-encoded fingerprint string");

  Ref version = r.get("fingerprint_version");
  if (!version) return;
  const std::optional<std::uint64_t> v = as_uint(version.get(), 0xFFFFFFFFu);
  if (!v) r.invalid("fingerprint_version", "an int");
  if (*v != kFingerprintVersion)
    value_error("cached analysis carries fingerprint_version " + std::to_string(*v) +
                ", but this build reads fingerprint format " + std::to_string(kFingerprintVersion) +
                "; drop the fingerprint field or re-analyze");
}

}  // namespace

TrackAnalysis analysis_from_dict(PyObject* dict) {
  TrackAnalysis a;
  const Reader r(dict, "");
  // Keys are checked in a fixed order (provenance, the structured values,
  // then the plain ones) so that the reported key does not depend on the
  // stored dict's key order.
  read_provenance(r, a.provenance);

  r.read(
      "chord_events", a.chord_events, [](PyObject* o) { return as_seq(o, as_chord_event); },
      "a list of {label, start_sec, end_sec} dicts");
  r.read(
      "segments", a.segments, [](PyObject* o) { return as_seq(o, as_segment); },
      "a list of {start_sec, end_sec, energy} dicts");
  read_tags(r, a.tags);
  r.read(
      "key_candidates", a.key_candidates, [](PyObject* o) { return as_seq(o, as_key_candidate); },
      "a list of (key, camelot, score) triples");
  r.read(
      "bpm_candidates", a.bpm_candidates, [](PyObject* o) { return as_seq(o, as_bpm_candidate); },
      "a list of (bpm, score) pairs");
  read_fingerprint(r, a);

  r.f32("aggression_score", a.aggression_score, "a float or None");
  r.f32("aggression_confidence", a.aggression_confidence);
  r.f32("aggression_forcefulness", a.aggression_forcefulness);
  r.f32("aggression_harshness", a.aggression_harshness);
  r.f32("aggression_tension", a.aggression_tension);
  r.f32("aggression_rhythm", a.aggression_rhythm);

  r.f32("duration_sec", a.duration_sec);
  r.f32("bpm", a.bpm);
  r.f32("bpm_raw", a.bpm_raw);
  r.f32("bpm_confidence", a.bpm_confidence);
  r.sizes("beats", a.beats);
  r.sizes("onset_frames", a.onset_frames);
  r.f32("rms_mean", a.rms_mean);
  r.f32("rms_max", a.rms_max);
  r.f32("loudness_lufs", a.loudness_lufs);
  r.f32("dynamic_range_db", a.dynamic_range_db);
  r.f32("true_peak_db", a.true_peak_db);
  r.f32("replaygain_db", a.replaygain_db);
  r.floats("loudness_curve", a.loudness_curve);
  r.f32("loudness_momentary_max_db", a.loudness_momentary_max_db);
  r.f32("loudness_range_lu", a.loudness_range_lu);
  r.f32("spectral_centroid_mean", a.spectral_centroid_mean);
  r.f32("zero_crossing_rate", a.zero_crossing_rate);
  r.f32("onset_density", a.onset_density);
  r.f32("spectral_bandwidth_mean", a.spectral_bandwidth_mean);
  r.f32("spectral_rolloff_mean", a.spectral_rolloff_mean);
  r.f32("spectral_flatness_mean", a.spectral_flatness_mean);
  r.floats("spectral_contrast_mean", a.spectral_contrast_mean);
  r.floats("mfcc_mean", a.mfcc_mean);
  r.floats("chroma_mean", a.chroma_mean);
  r.floats("tempo_curve", a.tempo_curve);
  r.f32("tempo_variability", a.tempo_variability);
  r.str("time_signature", a.time_signature);
  r.f32("time_signature_confidence", a.time_signature_confidence);
  r.strs("chord_sequence", a.chord_sequence);
  r.f32("chord_change_rate", a.chord_change_rate);
  r.str("predominant_chord", a.predominant_chord);
  r.f32("dissonance", a.dissonance);
  r.f32("energy", a.energy);
  r.f32("danceability", a.danceability);
  r.str("key", a.key);
  r.f32("key_confidence", a.key_confidence);
  r.str("key_camelot", a.key_camelot);
  r.f32("valence", a.valence);
  r.f32("acousticness", a.acousticness);
  r.floats("embedding", a.embedding);
  r.uint("embedding_version", a.embedding_version);
  r.f32("mood_happy", a.mood_happy);
  r.f32("mood_aggressive", a.mood_aggressive);
  r.f32("mood_relaxed", a.mood_relaxed);
  r.f32("mood_sad", a.mood_sad);
  r.f32("instrumentalness", a.instrumentalness);
  r.str("genre", a.genre);
  r.f32("genre_confidence", a.genre_confidence);
  r.f32("grid_offset_sec", a.grid_offset_sec);
  r.sizes("downbeats", a.downbeats);
  r.floats("beat_times_sec", a.beat_times_sec);
  r.floats("downbeat_times_sec", a.downbeat_times_sec);
  r.f32("grid_stability", a.grid_stability);
  r.floats("energy_curve", a.energy_curve);
  r.f32("energy_curve_hop_sec", a.energy_curve_hop_sec);
  r.f32("intro_end_sec", a.intro_end_sec);
  r.f32("outro_start_sec", a.outro_start_sec);
  r.uint("energy_level", a.energy_level);
  r.f32("leading_silence_sec", a.leading_silence_sec);
  r.f32("trailing_silence_sec", a.trailing_silence_sec);
  r.f32("vocalness", a.vocalness);
  r.strs("decode_warnings", a.decode_warnings);
  if (a.decode_warnings && a.decode_warnings->empty()) a.decode_warnings.reset();

  // A default standing in for a missing value must not pass as evidence.
  for (const char* key :
       {"bpm", "beats", "rms_mean", "duration_sec", "onset_frames", "onset_density",
        "loudness_lufs", "dynamic_range_db", "spectral_centroid_mean"})
    if (!r.get(key)) a.unstored_fields.emplace_back(key);
  return a;
}

AnalysisConfig parse_config(const std::string& mode, const std::vector<std::string>* features,
                            std::optional<float> bpm_min, std::optional<float> bpm_max,
                            const std::string* genre_model_path,
                            const std::string* vocalness_model_path) {
  AnalysisConfig config;
  const std::optional<AnalysisMode> parsed = analysis_mode_from_str(mode);
  if (!parsed) {
    // The caller's text is repeated as passed; decode leniently so that the
    // message itself can never fail.
    const std::string text =
        "Invalid mode '" + mode + "'. Valid modes: 'compact', 'playlist', 'full'";
    Ref msg(
        check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")));
    PyErr_SetObject(PyExc_ValueError, msg.get());
    throw PythonError{};
  }
  config.mode = *parsed;
  if (features) config.requested.emplace(features->begin(), features->end());
  // Loaded once here, then shared read-only by every analysis of the call.
  if (genre_model_path)
    config.genre_model = std::make_shared<const GenreModel>(
        take(unlocked([&] { return GenreModel::load(*genre_model_path); })));
  if (vocalness_model_path)
    config.vocalness_model = std::make_shared<const VocalnessModel>(
        take(unlocked([&] { return VocalnessModel::load(*vocalness_model_path); })));
  config.bpm_min = bpm_min;
  config.bpm_max = bpm_max;
  return config;
}

}  // namespace tavren::py
