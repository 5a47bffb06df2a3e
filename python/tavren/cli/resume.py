"""What an earlier output of `analyze` holds, for --skip-existing: reading
its JSON Lines or CSV records (recognised by content), comparing the
settings they were made with to this run's, and rewriting it atomically
without the records to redo.

Records that hold more features than this run asks for (a library that
`tavren augment` extended) are compatible: the run adds records of its own
features. Records lacking features this run asks for, or made with another
mode, rate or tempo range, are refused. Records an older tavren made (an
older record layout or aggression model) are analysed again and replaced,
so a resumed library never mixes values of two meanings."""

import csv
import os
import stat
import tempfile

import numpy as np

from .. import _tavren
from .. import dataset as ds
from ..paths import path_to_stored
from .features import mode_feature_names
from .layout import CSV_LEAD, build_provenance
from .libfile import CSV, FORMAT_NAMES, JSONL, detect_format, parse_json_line
from .output import CsvRows, float_text

_F32 = np.float32


def _f32_or_none(value):
    return float(_F32(value)) if isinstance(value, (int, float)) else None


def _older_build(provenance):
    """Whether a record comes from an older tavren whose stored values mean
    something else: an older record layout, or aggression values of another
    model. (A CSV row keeps neither, so it never counts.)"""
    layout = provenance.get("schema_version")
    current = build_provenance()["schema_version"]
    if isinstance(layout, int) and not isinstance(layout, bool) and layout < current:
        return True
    model = provenance.get("aggression_model_id")
    return isinstance(model, str) and model != _tavren.AGGRESSION_MODEL_ID


class Recorded:
    """What an earlier output file holds: the files analysed, the failed ones
    (with their line or row numbers), the settings the records were made
    with, and whether its last line was cut off."""

    def __init__(self, path):
        self.path = path
        # Relative paths of an older output count from its folder.
        self.base = os.path.dirname(os.path.abspath(path))
        self.done = set()     # absolute paths with an analysis record
        self.failed = {}      # absolute path -> numbers of its error lines or rows
        self.older = set()    # absolute paths whose records an older tavren made
        self.settings = {}    # (mode, rate, features, bpm_min, bpm_max) -> first path
        self.examples = []    # (path, rate) of the first analysis records
        self.tail = None      # None, "cut" (dropped) or "unterminated" (a whole last line)
        self.header = None    # CSV only

    def add(self, number, path, error, provenance):
        key = path = ds.record_path(path, self.base)
        if error:
            self.failed.setdefault(key, []).append(number)
            return
        if _older_build(provenance):
            # Analysed again and replaced, as an error line is.
            self.failed.setdefault(key, []).append(number)
            self.older.add(key)
            return
        self.done.add(key)
        features = provenance.get("requested_features")
        settings = (provenance.get("mode"), provenance.get("sample_rate"),
                    tuple(features) if isinstance(features, list) else None,
                    _f32_or_none(provenance.get("bpm_min")),
                    _f32_or_none(provenance.get("bpm_max")))
        self.settings.setdefault(settings, path)
        if len(self.examples) < 20:
            self.examples.append((path, settings[1]))

    def drop(self, retried):
        """Numbers of the error lines to remove: those of files analysed
        again by this run, and those of files that also have a record."""
        return {n for key, numbers in self.failed.items()
                if key in retried or key in self.done for n in numbers}


def read_output(path, fmt):
    """Recorded of the output `path` of a run writing `fmt` (jsonl or csv).
    The file's format is found from its content; ValueError (one line) when
    it is not a library of that format."""
    found = detect_format(path)  # LibraryError, a ValueError, for no library
    if found != fmt:
        if found == CSV or found == JSONL:
            raise ValueError(f"it holds {FORMAT_NAMES[found]} records and this run writes "
                             f"{FORMAT_NAMES[fmt]}: give --format {found}")
        raise ValueError("it is a Parquet file; a Parquet dataset is resumed by its folder "
                         "(an --output ending in .parquet)")
    return read_csv_output(path) if fmt == CSV else read_jsonl_output(path)


def _provenance_problem(provenance):
    if not isinstance(provenance, dict):
        return "no provenance"
    for key, kinds in (("mode", str), ("sample_rate", int), ("requested_features", list),
                       ("bpm_min", (int, float)), ("bpm_max", (int, float))):
        value = provenance.get(key)
        if value is not None and (not isinstance(value, kinds) or isinstance(value, bool)):
            return f"its provenance's {key} is not what `tavren analyze` writes"
    features = provenance.get("requested_features")
    if features is not None and not all(isinstance(f, str) for f in features):
        return "its provenance's requested_features are not names"
    return None


def read_jsonl_output(path):
    """Recorded of a JSON Lines output. Raises ValueError for a whole line
    that is not a record of `tavren analyze`: such a file is not rewritten."""
    recorded = Recorded(path)
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            whole = line.endswith(b"\n")
            if not line.strip():
                continue
            record, problem = parse_json_line(line)
            if problem is not None:
                if not whole:  # what an interrupted writer can leave behind
                    recorded.tail = "cut"
                    break
                hint = " (a CSV file? give --format csv)" if number == 1 and b"," in line else ""
                raise ValueError(f"line {number} is not a JSON record ({problem}); not a file "
                                 f"written by `tavren analyze`{hint}")
            if not whole:
                recorded.tail = "unterminated"
            if isinstance(record, dict) and "error" not in record and problem is None:
                problem = _provenance_problem(record.get("provenance"))
            path_problem = ds.record_problem({"path": record.get("path"), "error": ""}) \
                if isinstance(record, dict) else "not a JSON object"
            if path_problem or problem:
                raise ValueError(f"line {number} is not an analysis or error record "
                                 f"({path_problem or problem}); not a file written by "
                                 "`tavren analyze`")
            recorded.add(number, record["path"], "error" in record, record.get("provenance"))
    return recorded


def _csv_settings(cells, number):
    """The provenance values of one CSV row."""
    features = cells["requested_features"]
    try:
        rate = int(cells["sample_rate"])
        bpm = [float(cells[k]) if cells[k] else None for k in ("bpm_min", "bpm_max")]
    except ValueError:
        raise ValueError(f"row {number}: sample_rate, bpm_min or bpm_max is not a number; "
                         "not a file written by `tavren analyze`") from None
    return {"mode": cells["mode"], "sample_rate": rate,
            "requested_features": features.split(",") if features else None,
            "bpm_min": bpm[0], "bpm_max": bpm[1]}


def _csv_reader(f):
    return csv.reader(f, strict=False)


def _open_csv(path, mode="r"):
    return open(path, mode, newline="", encoding="utf-8", errors="surrogateescape")


def read_csv_output(path):
    """Recorded of a CSV output (rows numbered from 1 after the header).
    A last row without its newline is always dropped and done again: a cut
    inside its last cell would leave a row that still looks whole."""
    recorded = Recorded(path)
    with open(path, "rb") as f:
        f.seek(-1, os.SEEK_END)
        ends_whole = f.read(1) == b"\n"
    with _open_csv(path) as f:
        rows = _csv_reader(f)
        header = next(rows, None)
        if header is None or tuple(header[:len(CSV_LEAD)]) != CSV_LEAD:
            hint = " (a JSON Lines file? give --format jsonl)" if header and \
                header[0].startswith("{") else ""
            raise ValueError("its first line is not the header of a CSV file written by "
                             f"`tavren analyze`{hint}")
        recorded.header = header
        previous, number = None, 0
        for number, row in enumerate(rows, 0):
            if previous is not None:
                _add_csv_row(recorded, number, previous)
            previous = row
        # A cut can also fall just after a line break inside a quoted cell,
        # leaving a last row that ends its line but lacks cells.
        if previous is not None:
            if ends_whole and len(previous) == len(header):
                _add_csv_row(recorded, number + 1, previous)
            else:
                recorded.tail = "cut"
    return recorded


def _add_csv_row(recorded, number, row):
    if len(row) != len(recorded.header):
        raise ValueError(f"row {number} has {len(row)} cells, the header {len(recorded.header)}; "
                         "not a file written by `tavren analyze`")
    cells = dict(zip(recorded.header, row))
    if not cells["path"]:
        raise ValueError(f"row {number} has no path; not a file written by `tavren analyze`")
    error = bool(cells["error"])
    recorded.add(number, cells["path"], error, None if error else _csv_settings(cells, number))


def _effective_features(mode, features):
    """The feature names (lower case) that records made with `mode` and
    requested_features `features` hold: the base features, which every
    analysis computes (compact mode's set), and the features requested, or
    without a list the mode's."""
    if features is None:
        features = mode_feature_names(mode) if mode in ("compact", "playlist", "full") else ()
    return {name.lower() for name in [*mode_feature_names("compact"), *features]}


def _describe_features(features):
    if features is None:
        return "the mode's features (no --features)"
    return "--features " + (",".join(features) if features else "''")


def _describe_tempo(bpm):
    if bpm == (None, None):
        return "no tempo range"
    return f"--bpm-min {float_text(bpm[0])} --bpm-max {float_text(bpm[1])}"


def resume_differences(recorded, expected, sr, native_rate):
    """What differs between the records of an earlier output and the ones
    this run writes: a list of one-line texts, empty when they match.
    `expected` is this run's provenance; `native_rate(path)` gives a file's
    own rate (or None), for --sr 0."""
    out = recorded.path
    settings = list(recorded.settings)
    found = []

    def compare(name, index, want, describe, normalise=lambda v: v):
        others = []
        for s in settings:
            if normalise(s[index]) != normalise(want) and s[index] not in others:
                others.append(s[index])
        if others:
            found.append(f"different {name}: the records in {out} were made with "
                         f"{' / '.join(describe(v) for v in others)}, this run uses "
                         f"{describe(want)}")

    compare("mode", 0, expected.get("mode"), lambda m: f"--mode {m}")
    # Features: records holding more than this run asks for are fine (an
    # augmented library); records lacking some are not. Names compare
    # without case; a record without a list holds its mode's features.
    wanted = expected.get("requested_features")
    wanted = None if wanted is None else tuple(wanted)
    need = _effective_features(expected.get("mode"), wanted)
    lacking = {}
    for s in settings:
        if s[0] != expected.get("mode"):
            continue  # refused for its mode already
        missing = need - _effective_features(s[0], s[2])
        # In CSV an empty feature list and none at all read the same (an
        # empty cell); the header check of the columns tells them apart.
        if missing and not (recorded.header is not None and not s[2]):
            lacking.setdefault(s[2], sorted(missing))
    if lacking:
        theirs = " / ".join(_describe_features(v) for v in lacking)
        names = sorted({name for names in lacking.values() for name in names})
        found.append(f"different features: the records in {out} were made with {theirs}, "
                     f"this run uses {_describe_features(wanted)}; they lack "
                     f"{', '.join(names)} (add them first with `tavren augment {out} --add "
                     f"{','.join(names)}`)")

    rates = sorted({s[1] for s in settings}, key=str)
    listed = " and ".join(f"{r} Hz" for r in rates)
    if sr:
        if any(r != sr for r in rates):
            own = " (each file's own rate, --sr 0)" if len(rates) > 1 else ""
            found.append(f"different sample rate: the records in {out} were analysed at "
                         f"{listed}{own}, this run uses --sr {sr}")
    elif len(rates) == 1:
        # With --sr 0 every record holds its file's own rate. One rate for
        # all records may be a fixed --sr, or files that all have that rate
        # (and then the records are the same either way): the files decide.
        for path, rate in recorded.examples:
            native = native_rate(path)
            if native is not None and native != rate:
                found.append(f"different sample rate: the records in {out} were analysed at "
                             f"{rate} Hz (--sr {rate}), this run uses each file's own rate "
                             f"(--sr 0; {path} is {native} Hz)")
                break

    want_bpm = (_f32_or_none(expected.get("bpm_min")), _f32_or_none(expected.get("bpm_max")))
    others = []
    for s in settings:
        bpm = tuple(_f32_or_none(v) for v in s[3:5])
        if bpm != want_bpm and bpm not in others:
            others.append(bpm)
    if others:
        found.append(f"different tempo range: the records in {out} were made with "
                     f"{' / '.join(_describe_tempo(b) for b in others)}, this run uses "
                     f"{_describe_tempo(want_bpm)}")
    return found


def replace_file(path, write):
    """Rewrites a file atomically: write(f) fills a new file beside it, which
    is then renamed into place, so at every moment the path holds either the
    old file or the complete new one."""
    target = os.path.realpath(path)
    folder, name = os.path.split(target)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, stat.S_IMODE(os.stat(target).st_mode))
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _stored_row(recorded, row):
    """A row to write again: a path that an older tavren wrote as raw bytes
    that are not UTF-8 becomes the file:// text of tavren.paths, so the
    rewritten file is valid UTF-8 and still names the same file."""
    if row and not row[0].isascii():
        try:
            row[0].encode("utf-8")
        except UnicodeEncodeError:
            row = [path_to_stored(ds.record_path(row[0], recorded.base))] + row[1:]
    return row


def rewrite_without(recorded, drop):
    """Rewrites the output without the lines (rows) numbered in `drop` and
    without a cut-off last line; a whole last line gets its newline."""
    if recorded.header is None:
        def write(f):
            with open(recorded.path, "rb") as src:
                for number, line in enumerate(src, 1):
                    if number in drop:
                        continue
                    if not line.endswith(b"\n"):
                        if recorded.tail == "cut":
                            break
                        line += b"\n"
                    f.write(line)
    else:
        def write(f):
            rows = CsvRows()
            with _open_csv(recorded.path) as src:
                reader = _csv_reader(src)
                f.write(rows.row(next(reader)))
                pending = None
                for number, row in enumerate(reader, 1):
                    if pending is not None:
                        f.write(pending)
                    pending = None if number in drop else rows.row(_stored_row(recorded, row))
                if pending is not None and recorded.tail != "cut":
                    f.write(pending)
    replace_file(recorded.path, write)
