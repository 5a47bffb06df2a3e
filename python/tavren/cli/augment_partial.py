"""What `tavren augment` keeps between runs: the results of the records done
so far, in a hidden file beside the output, named with the library's state
and the options, so that an interrupted run continues where it stopped and
a run on a changed library or with other options starts over."""

import hashlib
import os

from .libfile import parse_json_line, record_of
from .output import json_text, with_stored_path

PARTIAL_SUFFIX = ".tavren-augment"
PARTIAL_VERSION = 1
# What became of one entry of the library.
OUTCOMES = ("augmented", "failed", "broken", "error_record", "blank")


def _file_state(path, head=False):
    st = os.stat(path)
    state = [st.st_size, st.st_mtime_ns]
    if head:
        with open(path, "rb") as f:
            state.append(hashlib.sha256(f.read(1 << 20)).hexdigest())
    return state


def _library_state(path):
    """What identifies the library's content as it is now: size, time of
    last change and a hash of the head of a file; the same of every file of
    a dataset folder."""
    if os.path.isdir(path):
        return {name: _file_state(os.path.join(path, name))
                for name in sorted(os.listdir(path)) if not name.startswith(".")}
    return _file_state(path, head=True)


def run_state(library, target, fmt, features, options):
    models = {key: [os.path.abspath(value)] + _file_state(value)
              for key, value in options.items() if key.endswith("_model")}
    return {"library": os.path.abspath(library.path), "state": _library_state(library.path),
            "target": os.path.abspath(target), "format": fmt,
            "add": sorted({name.lower() for name in features}),
            "options": {**options, **models}}


class Partial:
    """The results of the records done so far, one JSON line each in library
    order after a first line naming the run they belong to, in a hidden file
    beside the output. Results of another run (another library state or
    other options) are removed; a line cut off by a killed run is dropped."""

    def __init__(self, target, state, base):
        folder, name = os.path.split(os.path.abspath(target).rstrip("/"))
        self.path = os.path.join(folder, f".{name}{PARTIAL_SUFFIX}")
        self.state = state
        self.base = base
        self.done = 0         # results reusable from an earlier run
        self.file = None

    def load(self):
        """Counts the reusable results (removing the file when it belongs to
        another run) and opens the file for the results to come."""
        header = json_text({"tavren_augment": PARTIAL_VERSION, "run": self.state})[0]
        header = header.encode("utf-8", "backslashreplace") + b"\n"
        keep = 0
        try:
            with open(self.path, "rb") as f:
                if f.readline() == header:
                    keep = len(header)
                    for line in f:
                        result = self._parse(line)
                        if result is None or result[0] != self.done:
                            break
                        self.done += 1
                        keep += len(line)
        except FileNotFoundError:
            pass
        if keep:
            self.file = open(self.path, "r+b")
            self.file.truncate(keep)
            self.file.seek(keep)
        else:
            self.done = 0
            self.file = open(self.path, "wb")
            self.file.write(header)
            self.file.flush()

    def _parse(self, line):
        """(index, outcome, message, record or None) of a result line, or
        None when it is not a whole one."""
        if not line.endswith(b"\n"):
            return None
        obj, problem = parse_json_line(line)
        if problem is not None or not isinstance(obj, dict):
            return None
        index, outcome, message = obj.get("n"), obj.get("o"), obj.get("m")
        if not isinstance(index, int) or outcome not in OUTCOMES:
            return None
        record = None
        if outcome == "augmented":
            record, problem = record_of(obj.get("r"), self.base)
            if record is None:
                return None
        return index, outcome, message, record

    def add(self, index, outcome, message, record):
        result = {"n": index, "o": outcome, "m": message}
        if record is not None:
            result["r"] = with_stored_path(record)
        text = json_text(result)[0]
        self.file.write(text.encode("utf-8", "backslashreplace") + b"\n")
        self.file.flush()  # a killed run keeps every whole line

    def results(self):
        """Every result, in order."""
        with open(self.path, "rb") as f:
            f.readline()
            for line in f:
                result = self._parse(line)
                if result is None:
                    return
                yield result

    def close(self):
        if self.file is not None:
            self.file.close()
            self.file = None

    def remove(self):
        self.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


__all__ = ["OUTCOMES", "PARTIAL_SUFFIX", "Partial", "run_state"]
