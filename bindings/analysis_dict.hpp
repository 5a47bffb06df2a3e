// Analysis records in their Python dict form, and analysis configurations
// built from Python arguments.
//
// The dict is the persisted form of a TrackAnalysis: callers store it (as
// JSON, in a database) and hand it back for augmentation, so keys, value
// types and optional parts must read back exactly as written, and older or
// partial dicts must still read.
//
// All three functions need the interpreter lock and throw instead of
// returning an error: PythonError with a Python exception already set, or
// LibraryError (bindings/errors.hpp) for a library error that the dispatcher
// maps to its Python exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analyze/config.hpp"
#include "analyze/record.hpp"
#include "bindings/py.hpp"

namespace tavren::py {

// The fingerprint text format this build writes and reads.
inline constexpr std::uint64_t kFingerprintVersion = 1;

// A new dict holding the record, keys in the fixed order of the dict form:
// provenance, the always-present values ("n_beats" derived from beats),
// then each optional value only when present. The aggression block is
// written exactly when aggression_confidence is present (absent members
// as None); a fingerprint is written as Base64 text followed by
// "fingerprint_version": 1; tags are written whenever present, even empty;
// "decode_warnings" (a list of texts) comes last, only when there are any.
// Fails (PythonError) only on exhausted memory.
PyObject* result_to_dict(const TrackAnalysis& record);

// The "tags" dict of a record: only the fields that are present.
PyObject* tags_dict(const TrackTags& tags);

// Reads a stored analysis dict (a dict or dict subclass, read as a plain
// mapping: overridden lookup methods are not consulted) back into a record.
// "provenance" and "provenance.schema_version" are required; every other key
// that is missing or None leaves its field absent (or at 0 / empty for
// always-present fields); unknown keys, "n_beats" among them, are ignored.
// An int is accepted where a float is expected, never a float where an int
// is; negative or too-wide ints are refused. The first bad key raises
// ValueError (PythonError):
//   "cached analysis is missing required field '{}'"
//   "cached analysis field '{}' is invalid: expected {}"
//   "cached analysis carries fingerprint_version {}, but this build reads
//    fingerprint format 1; drop the fingerprint field or re-analyze"
TrackAnalysis analysis_from_dict(PyObject* dict);

// The configuration of one analysis call, checked in this order:
// 1. `mode` by analysis_mode_from_str, else ValueError
//    "Invalid mode '{}'. Valid modes: 'compact', 'playlist', 'full'" (PythonError);
// 2. `features`, when given, becomes the requested set (kept even if empty;
//    names are validated later, by AnalysisConfig::validate_features);
// 3, 4. the genre model file, then the vocalness model file, each loaded
//    once (GenreModel::load, VocalnessModel::load; interpreter lock
//    released meanwhile) and shared read-only by every analysis of the
//    call; a failure is LibraryError ModelError (ValueError "Genre model
//    error: ...");
// 5. bpm_min and bpm_max are stored unchecked (beat tracking checks them).
// augment_analysis passes mode "compact" and no features.
AnalysisConfig parse_config(const std::string& mode, const std::vector<std::string>* features,
                            std::optional<float> bpm_min, std::optional<float> bpm_max,
                            const std::string* genre_model_path,
                            const std::string* vocalness_model_path);

}  // namespace tavren::py
