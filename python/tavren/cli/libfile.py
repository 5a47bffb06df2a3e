"""Library files: the records of `tavren analyze` as JSON Lines, CSV or a
Parquet dataset, read by one streaming reader.

Reading. A library is recognised by what it holds, not by its name: a folder
holding the dataset description (or named *.parquet) is a Parquet dataset, a
file starting with "PAR1" a single Parquet file of the record layout, a file
whose first non-blank byte is "{" JSON Lines, a file whose first line is the
CSV header of `analyze` CSV. Entries come one at a time, so a library of any
size reads in bounded memory. A line that is not a usable record (broken
JSON, JSON nested too deeply, an integer of thousands of digits, NaN, a
value of the wrong type for its key, a path that is not text) is an entry
with a problem: the commands skip it with a warning naming its line, or keep
it as it is. Paths come back as the str of the file name (tavren.paths),
absolute: a relative path of an older library counts from the folder that
holds the library file. Writing is libwrite.py's.
"""

import csv
import json
import os

from .. import dataset as ds
from .layout import CSV_LEAD, record_from_row

JSONL, CSV, PARQUET = "jsonl", "csv", "parquet"
FORMAT_NAMES = {JSONL: "JSON Lines", CSV: "CSV", PARQUET: "Parquet"}
TEMP_SUFFIX = ".tmp"

_BOM = b"\xef\xbb\xbf"
_CSV_HEAD = ",".join(CSV_LEAD[:3]).encode()
# Rows of a Parquet file converted to dicts at a time.
_PARQUET_BATCH = 256


class LibraryError(Exception):
    """A library that cannot be read or written: the one line to show."""


# ---------------------------------------------------------------------------
# Formats


def is_dataset_name(name):
    return bool(name) and os.fspath(name).rstrip("/").lower().endswith(".parquet")


def output_format(name):
    """The format an output's name asks for."""
    if is_dataset_name(name):
        return PARQUET
    if os.fspath(name).lower().endswith(".csv"):
        return CSV
    return JSONL


def format_of_head(head, name):
    """The format of a library file from its first bytes; LibraryError when
    they are none of the three."""
    if head.startswith(b"PAR1"):
        return PARQUET
    text = head[len(_BOM):] if head.startswith(_BOM) else head
    stripped = text.lstrip(b" \t\r\n")
    if not stripped or stripped.startswith(b"{"):
        return JSONL  # an empty file is a library with no records
    if text.startswith(_CSV_HEAD):
        return CSV
    raise LibraryError(f"{name} is not a library of `tavren analyze`: neither JSON Lines (a "
                       "record per line), the CSV it writes, nor a Parquet dataset")


def detect_format(path):
    """The format of an existing library, by its content."""
    if os.path.isdir(path):
        if os.path.exists(os.path.join(path, ds.METADATA_NAME)) or is_dataset_name(path):
            return PARQUET
        raise LibraryError(f"{path} is a folder, not a library (a tavren Parquet dataset "
                           f"holds {ds.METADATA_NAME})")
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError as exc:
        raise LibraryError(f"cannot read {path}: {exc.strerror or exc}") from None
    return format_of_head(head, path)


# ---------------------------------------------------------------------------
# Entries


class Entry:
    """One line (JSON Lines, CSV) or row (Parquet) of a library. `record` is
    the record (None for a blank or unusable line, `problem` then saying
    why); `raw` the line's bytes as read (JSON Lines), or the cells of a CSV
    row that is not a record; `part` the partition file it came from
    (datasets only)."""

    __slots__ = ("number", "record", "problem", "raw", "part")

    def __init__(self, number, record=None, problem=None, raw=None, part=None):
        self.number = number
        self.record = record
        self.problem = problem
        self.raw = raw
        self.part = part

    @property
    def blank(self):
        return self.record is None and self.problem is None


def _refuse_constant(token):
    raise ValueError(f"{token} is not a JSON value")


def parse_json_line(line):
    """(object, None) of one JSON Lines line, or (None, why it is not JSON).
    NaN and Infinity are refused as strict JSON readers refuse them."""
    try:
        return json.loads(line, parse_constant=_refuse_constant), None
    except RecursionError:
        return None, "not JSON that can be read (nested too deeply)"
    except ValueError as exc:
        # A JSONDecodeError has .msg; others (an integer of thousands of
        # digits, invalid UTF-8) have only their text.
        return None, f"not JSON ({getattr(exc, 'msg', None) or exc})"


def record_of(obj, base, *, need_path=True, check_values=True):
    """(record, None) of a parsed JSON object: the record as the module's
    dict (tavren.dataset.record_from_json) with its path as the file's str,
    absolute against `base`; or (None, why it is not a usable record).
    Without `check_values` the values are not checked against the record
    layout (for a reader that checks each value it uses itself)."""
    if not isinstance(obj, dict):
        return None, "not a record (not a JSON object)"
    if not need_path and "path" not in obj:
        obj = {**obj, "path": "-"}
        path = None
    else:
        path = obj.get("path")
    if check_values:
        problem = ds.record_problem(obj)
    else:
        problem = ds.record_problem({"path": obj.get("path"), "error": ""})
    if problem:
        return None, problem
    record = ds.record_from_json(obj)
    if path is None:
        del record["path"]
    else:
        record["path"] = ds.record_path(path, base)
    return record, None


class Library:
    """A library file or dataset folder, for reading. `format` is found from
    its content unless given; LibraryError when it is none of the three."""

    def __init__(self, path, fmt=None, name=None):
        self.path = os.fspath(path)
        self.name = name or self.path  # in messages
        self.format = fmt or detect_format(self.path)
        # Relative paths of older libraries count from the folder holding
        # the library (for a dataset, the folder that holds its folder).
        self.base = os.path.dirname(os.path.abspath(self.path))
        self.header = None  # CSV only, once read
        if self.format == PARQUET:
            try:
                ds._pyarrow()
                if os.path.isdir(self.path):
                    ds.open_for_reading(self.path)
            except (ImportError, ds.DatasetError) as exc:
                raise LibraryError(str(exc)) from None

    def csv_header(self):
        """The header of a CSV library (read from its first line)."""
        if self.header is None:
            with open(self.path, newline="", encoding="utf-8", errors="surrogateescape") as f:
                self.header = next(csv.reader(f, strict=False), None)
        return self.header

    def where(self, entry):
        """The place of an entry, for a message: "LIB: line 12"."""
        if self.format == PARQUET:
            part = f" ({entry.part})" if entry.part else ""
            return f"{self.name}: row {entry.number}{part}"
        return f"{self.name}: line {entry.number}"

    def entries(self, *, need_path=True, check_values=True):
        """Every entry in library order. `need_path` and `check_values` as
        for record_of (JSON Lines only)."""
        try:
            if self.format == JSONL:
                yield from self._jsonl(need_path, check_values)
            elif self.format == CSV:
                yield from self._csv()
            else:
                yield from self._parquet()
        except OSError as exc:
            raise LibraryError(f"cannot read {self.name}: {exc.strerror or exc}") from None
        except ds.DatasetError as exc:
            raise LibraryError(str(exc)) from None

    def records(self, warn, *, need_path=True):
        """(entry, record) of every usable record; an unusable line is
        skipped with a warning naming it. Counts them in self.skipped."""
        self.skipped = 0
        for entry in self.entries(need_path=need_path):
            if entry.record is not None:
                yield entry, entry.record
            elif entry.problem is not None:
                self.skipped += 1
                warn(f"{self.where(entry)} is not an analysis record ({entry.problem}); "
                     "skipped")

    def _jsonl(self, need_path, check_values):
        with open(self.path, "rb") as f:
            for number, line in enumerate(f, 1):
                if not line.strip():
                    yield Entry(number, raw=line)
                    continue
                obj, problem = parse_json_line(line)
                record = None
                if problem is None:
                    record, problem = record_of(obj, self.base, need_path=need_path,
                                                check_values=check_values)
                yield Entry(number, record, problem, raw=line)

    def _csv(self):
        # Text is UTF-8; an older library's raw bytes of a name that is not
        # UTF-8 are kept as lone surrogates, as Python holds such names.
        with open(self.path, newline="", encoding="utf-8", errors="surrogateescape") as f:
            rows = csv.reader(f, strict=False)
            try:
                header = next(rows, None)
            except csv.Error as exc:
                raise LibraryError(f"cannot read {self.name}: {exc}") from None
            if header and header[0].startswith("\ufeff"):
                header[0] = header[0][1:]
            if header is None or tuple(header[:len(CSV_LEAD)]) != CSV_LEAD:
                raise LibraryError(f"{self.name}: its first line is not the header of a CSV "
                                   "file written by `tavren analyze`")
            self.header = header
            while True:
                try:
                    row = next(rows)
                except StopIteration:
                    return
                except csv.Error as exc:
                    yield Entry(rows.line_num, problem=f"not a CSV row ({exc})")
                    continue
                number = rows.line_num
                if not any(row):
                    yield Entry(number)
                    continue
                record, problem = record_from_row(header, row)
                if record is not None:
                    problem = ds.record_problem(record)
                    if problem is None:
                        record["path"] = ds.record_path(record["path"], self.base)
                    else:
                        record = None
                yield Entry(number, record, problem, raw=None if record else row)

    def _parquet(self):
        if os.path.isdir(self.path):
            ds.open_for_reading(self.path)
            files = [(name, os.path.join(self.path, name))
                     for name in ds.partition_files(self.path)]
        else:
            files = [(None, self.path)]
        number = 0
        for name, path in files:
            for table in ds._read_partition(path, batch_size=_PARQUET_BATCH):
                for row in table.to_pylist():
                    number += 1
                    stored = row["path"]
                    if not isinstance(stored, str) or not stored:
                        yield Entry(number, problem="no path", part=name)
                        continue
                    record = ds._row_to_record(row, self.base)
                    # The columns' types are the layout's: only the path
                    # can be unusable.
                    problem = ds.record_problem({"path": record["path"], "error": ""})
                    yield Entry(number, None if problem else record, problem, part=name)


def open_library(path, parser=None):
    """Library(path); a library that cannot be read is a usage error of
    `parser` (exit status 2) when one is given, else LibraryError."""
    try:
        return Library(path)
    except LibraryError as exc:
        if parser is None:
            raise
        parser.error(str(exc))
    except FileNotFoundError:
        message = f"cannot read {path}: no such file"
        if parser is None:
            raise LibraryError(message) from None
        parser.error(message)


__all__ = ["CSV", "FORMAT_NAMES", "JSONL", "PARQUET", "Entry", "Library", "LibraryError",
           "detect_format", "format_of_head", "is_dataset_name", "open_library",
           "output_format", "parse_json_line", "record_of"]
