"""What the records of an `analyze` run look like: the record of a generated
probe signal made with the run's options (its provenance and its keys), the
CSV columns that follow from it, and the CSV rows of records."""

import functools
import math

import numpy as np

from .. import _tavren
from ..dataset import RECORD_FIELDS, _AGGRESSION_NULLABLE
from .output import CsvRows, cell_text, with_stored_path


# CSV of `analyze`: these columns first, then the record's scalar values in
# record order, then the tags. The provenance values make every row say how
# it was made, which is also what --skip-existing checks.
CSV_LEAD = ("path", "error", "error_kind", "mode", "sample_rate", "requested_features",
            "bpm_min", "bpm_max")
PROVENANCE_COLUMNS = frozenset(CSV_LEAD[3:])
TAG_KEYS = ("title", "artist", "album", "genre", "year", "original_year", "track_no")


def _probe_signal(sr, seconds=20.0):
    """A short generated piece: a C major chord with accented clicks on every
    beat at 120 beats/min. Its analysis fills every value that the stages of
    the requested features write, so its record shows this run's layout."""
    t = np.arange(int(seconds * sr)) / sr
    y = 0.08 * sum(np.sin(2 * np.pi * f * t) for f in (261.63, 329.63, 392.0))
    beats = t * 2.0
    accent = np.where(np.floor(beats) % 4 == 0, 0.9, 0.5)
    y += accent * np.exp(-(beats % 1.0) * 40.0) * np.sin(2 * np.pi * 1000.0 * t)
    return y.astype(np.float32)


@functools.cache
def build_provenance():
    """The provenance this build gives every record, for the values no
    option changes (record layout `schema_version`, `hop_length`)."""
    probe = _tavren.analyze_signal(_probe_signal(22050, 1.0), sr=22050, features=[])
    return {key: probe["provenance"][key] for key in ("schema_version", "hop_length")}


def probe_record(options):
    """The record this run's options give for a generated signal: its
    provenance is exactly what every record of the run will carry (the
    sample rate aside when --sr is 0), its keys the run's layout."""
    sr = options["sr"] or 22050
    return _tavren.analyze_signal(_probe_signal(sr), **{**options, "sr": sr})


def csv_columns(probe, wants_tags):
    """The CSV columns of a run: CSV_LEAD, the probe record's scalar values in
    record order, then the tags when they are requested."""
    scalars = [key for key, value in probe.items()
               if key not in ("provenance", "tags", "path") and key not in CSV_LEAD
               and not isinstance(value, (list, tuple, dict))]
    tags = [f"tag_{key}" for key in TAG_KEYS] if wants_tags else []
    return list(CSV_LEAD) + scalars + tags


class CsvRecords:
    """Turns analysis and error records into CSV rows of fixed columns."""

    def __init__(self, columns):
        self.columns = columns
        self._known = set(columns) | {"provenance", "tags"}
        self._rows = CsvRows()
        self.left_out = set()  # scalar keys that had no column

    def header(self):
        return self._rows.row(self.columns)

    def cells(self, cells):
        """A row of cells written as they are (a row kept from a CSV)."""
        return self._rows.row(cells)

    def row(self, record, nulls):
        record = with_stored_path(record)
        provenance = record.get("provenance") or {}
        tags = record.get("tags") or {}
        cells = []
        for column in self.columns:
            if column in PROVENANCE_COLUMNS:
                value = provenance.get(column)
                if column == "requested_features" and value is not None:
                    value = ",".join(value)
            elif column.startswith("tag_"):
                value = tags.get(column[4:])
            else:
                value = record.get(column)
            cells.append(cell_text(value, nulls))
        for key, value in record.items():
            if key not in self._known and not isinstance(value, (list, tuple, dict)):
                self.left_out.add(key)
        return self._rows.row(cells)


# ---------------------------------------------------------------------------
# CSV rows back to records

_SCALAR_TYPES = {key: t for key, t in RECORD_FIELDS if isinstance(t, str)}
_TAG_TYPES = dict(next(t for key, t in RECORD_FIELDS if key == "tags")[1])
_INT_TEXT = frozenset("0123456789-+")


def _cell_value(text, column_type):
    """The value of a cell of a known column type; ValueError when the text
    is not one."""
    if column_type == "float32":
        return float(text)
    if column_type == "int64":
        if len(text) > 20 or not set(text) <= _INT_TEXT:
            raise ValueError
        return int(text)
    return text


def _guessed_value(text):
    """A cell of a column this tavren does not know: a number when it reads
    as one, else the text."""
    if len(text) <= 20 and set(text) <= _INT_TEXT:
        try:
            return int(text)
        except ValueError:
            pass
    try:
        value = float(text)
    except ValueError:
        return text
    return value if math.isfinite(value) else text


def record_from_row(header, row):
    """(record, None) of a CSV row of `tavren analyze`, or (None, problem).
    The record holds what the row holds: its path as stored, the error, or
    the provenance the row records (mode, sample_rate, requested_features,
    bpm_min, bpm_max), the scalar values typed as the record layout types
    them and the tags. An empty cell is a value the record does not have
    (the aggression members, which the module leaves None, read as None
    when the confidence is there)."""
    if len(row) != len(header):
        return None, f"has {len(row)} cells, the header {len(header)}"
    cells = dict(zip(header, row))
    path = cells.get("path", "")
    if not path:
        return None, "has no path"
    if cells.get("error"):
        record = {"path": path, "error": cells["error"]}
        if cells.get("error_kind"):
            record["error_kind"] = cells["error_kind"]
        return record, None
    provenance = {}
    record = {"provenance": provenance}
    tags = {}
    try:
        for column, text in cells.items():
            if column in ("path", "error", "error_kind") or not text:
                continue
            if column in PROVENANCE_COLUMNS:
                if column == "requested_features":
                    provenance[column] = text.split(",")
                elif column == "mode":
                    provenance[column] = text
                else:
                    provenance[column] = _cell_value(
                        text, "int64" if column == "sample_rate" else "float32")
            elif column.startswith("tag_") and column[4:] in _TAG_TYPES:
                tags[column[4:]] = _cell_value(text, _TAG_TYPES[column[4:]])
            elif column in _SCALAR_TYPES:
                record[column] = _cell_value(text, _SCALAR_TYPES[column])
            elif column not in RECORD_COLUMNS_WITHOUT_CELLS:
                record[column] = _guessed_value(text)
    except ValueError:
        return None, f"its {column!r} cell is not a number: {text[:40]!r}"
    if "aggression_confidence" in record:
        for key in _AGGRESSION_NULLABLE:
            record.setdefault(key, None)
    if tags:
        record["tags"] = tags
    # The record's keys in the module's order, the path last as it writes it.
    ordered = {key: record[key] for key in _RECORD_ORDER if key in record}
    ordered.update((k, v) for k, v in record.items() if k not in ordered)
    ordered["path"] = path
    return ordered, None


_RECORD_ORDER = tuple(key for key, _ in RECORD_FIELDS)
# Record keys that a CSV row never holds a cell of (lists and objects).
RECORD_COLUMNS_WITHOUT_CELLS = frozenset(key for key, t in RECORD_FIELDS if not isinstance(t, str))
