"""Reading the records that `tavren analyze` wrote, for the commands that
answer questions about a whole library (similar, duplicates)."""

import json
import os

from .common import warn


class Records:
    """The analysis records of a JSON Lines file, in file order.

    A line that is not a JSON object (a record cut short by an interrupted
    run, an edit gone wrong) is skipped with a warning naming its line
    number; everything else is kept. Error records are kept too, so the
    commands can say how many files had no analysis."""

    def __init__(self, path, warn):
        self.path = path
        self.records = []  # (line number, record dict)
        self.skipped_lines = 0
        with open(path, "rb") as f:
            for number, line in enumerate(f, 1):
                if not line.strip():
                    continue
                try:
                    record = json.loads(line)
                except ValueError:
                    record = None
                if not (isinstance(record, dict) and isinstance(record.get("path"), str)):
                    warn(f"{path}: line {number} is not an analysis record; skipped")
                    self.skipped_lines += 1
                    continue
                self.records.append((number, record))

    def analysed(self):
        """The records that hold an analysis (not an error)."""
        return [r for _, r in self.records if "error" not in r]

    def find(self, track):
        """The analysis record of the file `track` names: the same path text,
        the same absolute path, or the same file on disk. None when absent."""
        analysed = self.analysed()
        for r in analysed:
            if r["path"] == track:
                return r
        wanted = os.path.abspath(track)
        for r in analysed:
            if os.path.abspath(r["path"]) == wanted:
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
    """Records of `path`; a file that cannot be read is a usage error."""
    try:
        return Records(path, warn)
    except OSError as exc:
        parser.error(f"cannot read {path}: {exc.strerror or exc}")


def missing_field_message(records_path, field, count):
    """The message for a records file whose analyses lack `field`."""
    return (f"{records_path}: {count} analysed record(s) and none has {field!r}; analyse the "
            f"files again with `tavren analyze --add {field}` (or list it in --features)")
