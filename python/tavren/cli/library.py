"""The records of a library for the commands that answer questions about it
(similar, duplicates, train-model), read by the one library reader in any of
its formats."""

import math
import os

from ..paths import path_from_stored
from .common import warn
from .libfile import CSV, LibraryError, open_library


class Records:
    """The records of a library (JSON Lines, CSV or a Parquet dataset), in
    library order, each with its line (row) number.

    A line that is not a usable record (broken JSON, a value of the wrong
    type, a record cut short by an interrupted run) is skipped with a warning
    naming its line number; everything else is kept. Error records are kept
    too, so the commands can say how many files had no analysis. Paths are
    absolute (tavren.cli.libfile)."""

    def __init__(self, library, warn):
        self.library = library
        self.path = library.path
        self.records = []  # (line number, record dict)
        for entry, record in library.records(warn):
            self.records.append((entry.number, record))
        self.skipped_lines = library.skipped
        # A file analysed more than once (libraries joined, a file analysed
        # again) counts once: its last analysis, as a later run of `analyze`
        # would have replaced the earlier one.
        last = {}
        for index, (_, record) in enumerate(self.records):
            if "error" not in record:
                last[record["path"]] = index
        self.repeated = sum(1 for _, r in self.records if "error" not in r) - len(last)
        self._latest = sorted(last.values())
        if self.repeated:
            warn(f"{self.path}: {self.repeated} record(s) of files recorded again later in "
                 "the library are left out (the last record of each file is used)")

    def where(self, number):
        noun = "row" if self.library.format == "parquet" else "line"
        return f"{self.path}: {noun} {number}"

    def analysed(self):
        """The records that hold an analysis (not an error), the last one of
        each file."""
        return [self.records[i][1] for i in self._latest]

    def analysed_numbered(self):
        """(line number, record) of the records that hold an analysis, the
        last one of each file."""
        return [self.records[i] for i in self._latest]

    def find(self, track):
        """The analysis record of the file `track` names (a path relative to
        the current folder, absolute, or as a library stores it): the same
        absolute path, or the same file on disk. None when absent."""
        analysed = self.analysed()
        track = path_from_stored(track)
        wanted = os.path.abspath(track)
        for r in analysed:
            if r["path"] == wanted:
                return r
        try:
            st = os.stat(track)
        except (OSError, ValueError):
            return None
        for r in analysed:
            try:
                other = os.stat(r["path"])
            except (OSError, ValueError):
                continue
            if (other.st_dev, other.st_ino) == (st.st_dev, st.st_ino):
                return r
        return None


def read_records(parser, path):
    """Records of the library at `path`; a library that cannot be read is a
    usage error."""
    library = open_library(path, parser)
    try:
        return Records(library, warn)
    except LibraryError as exc:
        parser.error(str(exc))


def finite_numbers(value, length=None):
    """The list as floats when it is a list of finite numbers (of `length`
    items when given), else None."""
    if not isinstance(value, list) or not value or (length is not None and len(value) != length):
        return None
    out = []
    for v in value:
        if type(v) not in (float, int):
            return None
        v = float(v)
        if not math.isfinite(v):
            return None
        out.append(v)
    return out


def missing_field_message(records, field, count):
    """The message for a library (Records) whose analyses lack `field`."""
    if records.library.format == CSV:
        # Lists never get CSV columns: analysing again into CSV cannot help.
        return (f"{records.path}: a CSV library holds no {field!r} (CSV keeps the single "
                f"values of records, not their lists); analyse the files with `tavren analyze "
                f"--add {field}` into JSON Lines or a Parquet dataset")
    return (f"{records.path}: {count} analysed record(s) and none has {field!r}; analyse the "
            f"files again with `tavren analyze --add {field}` (or list it in --features)")
