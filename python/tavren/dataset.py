"""Analysis records as a Parquet dataset: the fixed table layout of a record,
records to rows and back, the folder's own description file, and reading a
dataset back as a pandas DataFrame, a pyarrow Table or record dicts.

A dataset is a folder of ``part-<id>.parquet`` files that all share one
schema (record_schema()), plus ``_tavren_dataset.json``, which says that the
folder is a tavren dataset and which layout it holds. One row per file: an
analysis (every record key a column, null where the record has no such key)
or an error (``path``, ``error`` and ``error_kind``, null elsewhere).

Values are stored with the types the module computes with: every number of a
record is a 32-bit float or an integer, so float32 columns hold them exactly
and a row reads back as the very dict that ``analyze_file`` returned.

The ``path`` column holds the text of tavren.paths: the path itself, or a
``file://`` URI for a name whose bytes are not UTF-8 (Parquet strings must
be UTF-8). Records read back (``as_records=True``) carry the path again as
Python's str of the name; a DataFrame or Table keeps the stored text, which
``tavren.path_from_stored`` turns into the path.

pyarrow is needed for everything here, pandas only for DataFrames; both are
imported when first used, so ``import tavren`` works without them.
"""

import math
import os

from .paths import path_from_stored, path_to_stored

__all__ = ["read_dataset", "record_schema", "records_to_table", "table_to_records",
           "record_from_json", "record_problem", "record_path", "within_layout",
           "DATASET_VERSION", "METADATA_NAME"]

# Version of the dataset layout (the columns below and the files' naming).
# A change of columns is a new version: partitions of two layouts cannot be
# read as one table. Version 2 added the column decode_warnings, version 3
# beat_times_sec and downbeat_times_sec: a folder of an older version is read
# with the columns it lacks null, and a run that writes into one first
# rewrites its partitions with the columns added (see check_layout). A
# folder of any other version is refused.
DATASET_VERSION = 3
DATASET_FORMAT = "tavren-dataset"
METADATA_NAME = "_tavren_dataset.json"
PART_PREFIX = "part-"
PART_SUFFIX = ".parquet"
TEMP_SUFFIX = ".tmp"

# The column types, as names (pyarrow itself is imported on first use).
_F, _I, _S = "float32", "int64", "string"
_LF, _LI, _LS = ("list", _F), ("list", _I), ("list", _S)

_PROVENANCE = (("schema_version", _I), ("sample_rate", _I), ("hop_length", _I),
               ("mode", _S), ("requested_features", _LS), ("bpm_min", _F), ("bpm_max", _F),
               ("genre_model_id", _S), ("vocalness_model_id", _S),
               ("aggression_model_id", _S))
_TAGS = (("title", _S), ("artist", _S), ("album", _S), ("genre", _S), ("year", _I),
         ("original_year", _I), ("track_no", _I))
_BPM_CANDIDATE = (("bpm", _F), ("score", _F))
_KEY_CANDIDATE = (("key", _S), ("camelot", _S), ("score", _F))
_CHORD_EVENT = (("label", _S), ("start_sec", _F), ("end_sec", _F))
_SEGMENT = (("start_sec", _F), ("end_sec", _F), ("energy", _F))

# Every key of an analysis record, in the order the module writes them.
RECORD_FIELDS = (
    ("provenance", ("struct", _PROVENANCE)),
    ("duration_sec", _F), ("bpm", _F), ("bpm_raw", _F), ("bpm_confidence", _F),
    ("bpm_candidates", ("list", ("struct", _BPM_CANDIDATE))),
    ("n_beats", _I), ("beats", _LI), ("onset_frames", _LI),
    ("rms_mean", _F), ("rms_max", _F), ("loudness_lufs", _F), ("dynamic_range_db", _F),
    ("true_peak_db", _F), ("replaygain_db", _F), ("loudness_curve", _LF),
    ("loudness_momentary_max_db", _F), ("loudness_range_lu", _F),
    ("spectral_centroid_mean", _F), ("zero_crossing_rate", _F), ("onset_density", _F),
    ("spectral_bandwidth_mean", _F), ("spectral_rolloff_mean", _F),
    ("spectral_flatness_mean", _F), ("spectral_contrast_mean", _LF), ("mfcc_mean", _LF),
    ("chroma_mean", _LF), ("tempo_curve", _LF), ("tempo_variability", _F),
    ("time_signature", _S), ("time_signature_confidence", _F), ("chord_sequence", _LS),
    ("chord_events", ("list", ("struct", _CHORD_EVENT))), ("chord_change_rate", _F),
    ("predominant_chord", _S), ("dissonance", _F), ("energy", _F), ("danceability", _F),
    ("key", _S), ("key_confidence", _F), ("key_camelot", _S), ("valence", _F),
    ("acousticness", _F), ("embedding", _LF), ("embedding_version", _I),
    ("aggression_score", _F), ("aggression_confidence", _F),
    ("aggression_forcefulness", _F), ("aggression_harshness", _F),
    ("aggression_tension", _F), ("aggression_rhythm", _F),
    ("mood_happy", _F), ("mood_aggressive", _F), ("mood_relaxed", _F), ("mood_sad", _F),
    ("instrumentalness", _F), ("genre", _S), ("genre_confidence", _F),
    ("grid_offset_sec", _F), ("downbeats", _LI), ("beat_times_sec", _LF),
    ("downbeat_times_sec", _LF), ("grid_stability", _F),
    ("energy_curve", _LF), ("energy_curve_hop_sec", _F),
    ("segments", ("list", ("struct", _SEGMENT))), ("intro_end_sec", _F),
    ("outro_start_sec", _F), ("energy_level", _I), ("leading_silence_sec", _F),
    ("trailing_silence_sec", _F),
    ("key_candidates", ("list", ("struct", _KEY_CANDIDATE))), ("vocalness", _F),
    ("fingerprint", _S), ("fingerprint_version", _I),
    ("tags", ("struct", _TAGS)),
    ("decode_warnings", _LS),
)
# Columns that later layouts added, by the version that added them: a
# partition of an older version lacks them, and they read as null there.
_ADDED_IN = {"decode_warnings": 2, "beat_times_sec": 3, "downbeat_times_sec": 3}
RECORD_KEYS = tuple(key for key, _ in RECORD_FIELDS)
# The columns of a row: who and whether it failed first, then the record.
ERROR_COLUMNS = ("path", "error", "error_kind")
COLUMNS = ERROR_COLUMNS + RECORD_KEYS

# The aggression values travel as one block, present exactly when the
# confidence is; the other members are None when the model made no value.
_AGGRESSION_BLOCK = ("aggression_score", "aggression_confidence", "aggression_forcefulness",
                     "aggression_harshness", "aggression_tension", "aggression_rhythm")
_AGGRESSION_NULLABLE = frozenset(_AGGRESSION_BLOCK) - {"aggression_confidence"}
# Lists of pairs or triples that the module gives as tuples.
_TUPLE_LISTS = {"bpm_candidates": _BPM_CANDIDATE, "key_candidates": _KEY_CANDIDATE}
_STRUCT_FIELDS = {"provenance": _PROVENANCE, "tags": _TAGS}
_TYPE_OF = dict(RECORD_FIELDS)

_pa = None


def _pyarrow():
    global _pa
    if _pa is None:
        try:
            import pyarrow
            import pyarrow.parquet  # noqa: F401
        except ImportError:
            raise ImportError("tavren datasets need pyarrow: pip install 'tavren[dask]' "
                              "(or pip install pyarrow)") from None
        _pa = pyarrow
    return _pa


def _arrow_type(column_type):
    pa = _pyarrow()
    if isinstance(column_type, str):
        return {"float32": pa.float32(), "int64": pa.int64(), "string": pa.string()}[column_type]
    kind, inner = column_type
    if kind == "list":
        return pa.list_(_arrow_type(inner))
    return pa.struct([(name, _arrow_type(t)) for name, t in inner])


_schemas = {}


def _fields_of(version):
    """(name, column type) of the record columns of a layout version."""
    return [(key, t) for key, t in RECORD_FIELDS if _ADDED_IN.get(key, 1) <= version]


def record_schema(version=DATASET_VERSION):
    """The pyarrow schema that every partition of a dataset has (of the
    layout this tavren writes, or of an older version it reads)."""
    schema = _schemas.get(version)
    if schema is None:
        pa = _pyarrow()
        fields = [pa.field(name, pa.string()) for name in ERROR_COLUMNS]
        fields += [pa.field(key, _arrow_type(t)) for key, t in _fields_of(version)]
        schema = _schemas[version] = pa.schema(fields)
    return schema


def schema_description(version=DATASET_VERSION):
    """The columns and their types as text, as the folder's description file
    keeps them: [[name, type], ...]."""
    return [[field.name, str(field.type)] for field in record_schema(version)]


# ---------------------------------------------------------------------------
# Records to rows and back


def _check_keys(record):
    if "error" in record:
        unknown = [k for k in record if k not in ERROR_COLUMNS]
    else:
        unknown = [k for k in record if k not in _TYPE_OF and k != "path"]
        for key, fields in _STRUCT_FIELDS.items():
            value = record.get(key)
            if isinstance(value, dict):
                names = {name for name, _ in fields}
                unknown += [f"{key}.{k}" for k in value if k not in names]
    if unknown:
        raise ValueError(f"record of {record.get('path')!r} has key(s) the dataset layout "
                         f"has no column for: {', '.join(map(str, unknown))}")


def _stored_path(path):
    # A path that is not text is left to pyarrow, which names the column.
    return path_to_stored(path) if isinstance(path, str) else path


def within_layout(record):
    """(the record without the keys the layout has no column for, the names
    of those keys): what a dataset can store of a record written by a
    tavren that knows more keys. The record itself is not changed."""
    if "error" in record:
        unknown = [k for k in record if k not in ERROR_COLUMNS]
        if not unknown:
            return record, []
        return {k: v for k, v in record.items() if k in ERROR_COLUMNS}, unknown
    unknown = [k for k in record if k not in _TYPE_OF and k != "path"]
    nested = {}
    for key, fields in _STRUCT_FIELDS.items():
        value = record.get(key)
        if isinstance(value, dict):
            names = {name for name, _ in fields}
            extra = [k for k in value if k not in names]
            if extra:
                nested[key] = {k: v for k, v in value.items() if k in names}
                unknown += [f"{key}.{k}" for k in extra]
    if not unknown:
        return record, []
    kept = {k: nested.get(k, v) for k, v in record.items() if k in _TYPE_OF or k == "path"}
    return kept, unknown


def records_to_table(records):
    """A pyarrow Table of record_schema() with one row per record (analysis
    or error record, each with its "path"). Paths are stored as
    tavren.paths.path_to_stored gives them, so that every file name fits a
    Parquet string."""
    pa = _pyarrow()
    schema = record_schema()
    for record in records:
        _check_keys(record)
    columns = []
    for field in schema:
        name = field.name
        try:
            if name == "path":
                values = [_stored_path(r.get("path")) for r in records]
            elif name in ERROR_COLUMNS:
                values = [r.get(name) for r in records]
            else:
                # An error record's analysis columns are all null.
                values = [None if "error" in r else r.get(name) for r in records]
            columns.append(pa.array(values, type=field.type))
        except (pa.ArrowInvalid, pa.ArrowTypeError, TypeError, ValueError) as exc:
            raise ValueError(f"cannot store the values of {name!r}: {exc}") from None
    return pa.Table.from_arrays(columns, schema=schema)


def record_path(stored, base=None):
    """The path a stored text names (tavren.paths.path_from_stored). With
    `base`, the folder of the library that holds it, the path is made
    absolute: a relative one (written by an older tavren) counts from there.
    Made absolute as text (os.path.abspath); symlinks are not followed."""
    path = path_from_stored(stored)
    if base is None:
        return path
    return os.path.abspath(os.path.join(base, path))


def _row_to_record(row, base):
    path = row["path"]
    if isinstance(path, str) and path:
        path = record_path(path, base)
    if row["error"] is not None:
        return {"path": path, "error": row["error"], "error_kind": row["error_kind"]}
    record = {}
    aggression = row["aggression_confidence"] is not None
    for key in RECORD_KEYS:
        value = row[key]
        if key in _AGGRESSION_NULLABLE:
            if aggression:
                record[key] = value
            continue
        if value is None:
            continue
        if key in _STRUCT_FIELDS:
            value = {k: v for k, v in value.items() if v is not None}
        elif key in _TUPLE_LISTS:
            value = [tuple(item.values()) for item in value]
        record[key] = value
    record["path"] = path
    return record


def table_to_records(table, base=None):
    """The record dicts of a Table of record_schema(): each exactly the dict
    that analyze_batch gave for its file (an error record as {"path",
    "error", "error_kind"}), its path as Python's str of the file name, made
    absolute (a relative one counts from `base`; see record_path)."""
    return [_row_to_record(row, base) for row in table.to_pylist()]


_INT64 = 1 << 63
_F32_LIMIT = 3.5e38  # above the largest float32: such a value is no record's


def _value_problem(value, column_type):
    """What is wrong with a value of a column type, as the predicate of a
    sentence ("is not a number"), or None. Null items are allowed in lists
    of floats only (a non-finite value written as null)."""
    kind = type(value)
    if column_type == _F:
        if kind is float:
            return None
        if kind is int:
            return None if -_F32_LIMIT < value < _F32_LIMIT else "is out of range"
        return "is not a number"
    if column_type == _I:
        if kind is int:
            return None if -_INT64 <= value < _INT64 else "is out of range"
        return "is not an integer"
    if column_type == _S:
        return None if kind is str else "is not a text"
    kind, inner = column_type
    if kind == "struct":
        if not isinstance(value, dict):
            return "is not an object"
        for name, t in inner:
            item = value.get(name)
            problem = None if item is None else _value_problem(item, t)
            if problem:
                return f"has a {name!r} that {problem}"
        return None
    if not isinstance(value, (list, tuple)):
        return "is not a list"
    # The common cases in one pass each.
    if inner == _I and all(type(v) is int for v in value):
        if value and not (-_INT64 <= min(value) and max(value) < _INT64):
            return "holds an item that is out of range"
        return None
    if inner == _F and all(type(v) is float or v is None for v in value):
        return None
    if inner == _S and all(type(v) is str for v in value):
        return None
    pairs = isinstance(inner, tuple) and inner[0] == "struct"
    for item in value:
        if item is None:
            if inner == _F:
                continue
            return "holds a null item"
        if pairs and isinstance(item, (list, tuple)):
            # A candidate pair or triple, as JSON writes the module's tuples.
            fields = inner[1]
            if len(item) != len(fields):
                return f"holds an item of {len(item)} values, not {len(fields)}"
            item = dict(zip((name for name, _ in fields), item))
        problem = _value_problem(item, inner)
        if problem:
            return f"holds an item that {problem}"
    return None


def record_problem(record):
    """What makes a record unusable, as a short text, or None: a record that
    is not an object, has no path (or one that is not a file name), an error
    record whose message is not text, or a value of a layout key whose type
    is not the layout's (a text for a number, a list holding something else,
    a number beyond every record's range). Keys outside the layout are not
    looked at; null stands for a missing value anywhere."""
    if not isinstance(record, dict):
        return "not a record (not a JSON object)"
    path = record.get("path")
    if not isinstance(path, str) or not path:
        return "no path" if path is None or path == "" else "its path is not a text"
    if "\0" in path:
        return "its path holds a NUL character"
    if "error" in record:
        if not isinstance(record["error"], str):
            return "its error is not a text"
        kind = record.get("error_kind")
        if kind is not None and not isinstance(kind, str):
            return "its error_kind is not a text"
        return None
    for key, value in record.items():
        column_type = _TYPE_OF.get(key)
        if column_type is None or value is None:
            continue
        problem = _value_problem(value, column_type)
        if problem:
            return f"{key!r} {problem}"
    return None


def record_from_json(obj):
    """A record read from a JSON Lines line as the module's dict: lists of
    pairs and triples as tuples, and null numbers as NaN (the JSON writer
    writes a non-finite number as null) except for the aggression members,
    whose null is the module's None."""
    if "error" in obj:
        return obj
    out = {}
    for key, value in obj.items():
        column_type = _TYPE_OF.get(key)
        if value is None and column_type == _F and key not in _AGGRESSION_NULLABLE:
            value = math.nan
        elif isinstance(value, list) and column_type == _LF:
            value = [math.nan if v is None else v for v in value]
        elif isinstance(value, list) and key in _TUPLE_LISTS:
            fields = _TUPLE_LISTS[key]
            value = [tuple(math.nan if v is None and t == _F else v
                           for v, (_, t) in zip(item, fields))
                     if isinstance(item, list) else item for item in value]
        elif isinstance(value, list) and key in ("chord_events", "segments"):
            value = [{k: math.nan if v is None and k != "label" else v
                      for k, v in item.items()} if isinstance(item, dict) else item
                     for item in value]
        out[key] = value
    return out


# ---------------------------------------------------------------------------
# The folder, written and read (in a module of its own; named here too)

from ._dataset_folder import (  # noqa: E402, F401 (the public names of tavren.dataset)
    DatasetError, _read_partition, _read_table, _write_atomic, abandon_writes, check_layout,
    open_for_reading, partition_files, read_dataset, read_metadata, remove_stale_temporaries,
    write_metadata, write_partition)
