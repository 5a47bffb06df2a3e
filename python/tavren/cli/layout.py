"""What the records of an `analyze` run look like: the record of a generated
probe signal made with the run's options (its provenance and its keys), the
CSV columns that follow from it, and the CSV rows of records."""

import numpy as np

from .. import _tavren
from .output import CsvRows, cell_text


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

    def row(self, record, nulls):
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
