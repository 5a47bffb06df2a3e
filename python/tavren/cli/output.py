"""The text of values and the writers of whole lines: JSON with the shortest
float text, JSON Lines records, CSV cells and rows, and a writer that puts
each line into its file descriptor in one piece."""

import csv
import io
import json
import os
import sys

import numpy as np

from ..paths import path_to_stored

_F32 = np.float32
_F32_MAX = float(np.finfo(np.float32).max)
_json_string = json.encoder.encode_basestring  # keeps non-ASCII text as it is
_json_string_ascii = json.encoder.encode_basestring_ascii


def float_text(value):
    """The shortest text that reads back as the same 32-bit float ("162.78494",
    not "162.78494262695312"): the module computes in 32 bits and widens its
    results to Python floats, so the longer text only spells rounding noise.
    None for NaN and infinities. A value beyond the 32-bit range keeps its
    64-bit text rather than turning into an infinity."""
    if value - value != 0.0:  # NaN or an infinity
        return None
    if -_F32_MAX <= value <= _F32_MAX:
        return str(_F32(value))
    return repr(value)


def _encode(value, parts, string, nulls):
    """Appends the JSON text of value to parts. Types are dispatched exactly
    first: records are plain dicts, lists, str, int, float, bool and None."""
    kind = type(value)
    if kind is float:
        text = float_text(value)
        if text is None:
            nulls[0] += 1
            text = "null"
        parts.append(text)
    elif kind is str:
        parts.append(string(value))
    elif kind is int:
        parts.append(int.__repr__(value))
    elif kind is dict:
        parts.append("{")
        first = True
        for key, item in value.items():
            if not first:
                parts.append(", ")
            first = False
            parts.append(string(key if type(key) is str else str(key)))
            parts.append(": ")
            _encode(item, parts, string, nulls)
        parts.append("}")
    elif kind is list or kind is tuple:
        parts.append("[")
        first = True
        for item in value:
            if not first:
                parts.append(", ")
            first = False
            _encode(item, parts, string, nulls)
        parts.append("]")
    elif value is None:
        parts.append("null")
    elif value is True:
        parts.append("true")
    elif value is False:
        parts.append("false")
    # Subclasses and NumPy scalars, as a caller's own values may hold.
    elif isinstance(value, int | np.integer):
        parts.append(int.__repr__(int(value)))
    elif isinstance(value, float | np.floating):
        _encode(float(value), parts, string, nulls)
    elif isinstance(value, dict):
        _encode(dict(value), parts, string, nulls)
    elif isinstance(value, list | tuple):
        _encode(list(value), parts, string, nulls)
    else:
        raise TypeError(f"cannot write a {kind.__name__} as JSON")


def json_text(value, ascii_only=False):
    """(JSON text of value, number of non-finite floats written as null).
    JSON has no NaN, and a NaN token would make the line unreadable to strict
    parsers."""
    parts, nulls = [], [0]
    _encode(value, parts, _json_string_ascii if ascii_only else _json_string, nulls)
    return "".join(parts), nulls[0]


def with_stored_path(record):
    """The record with its path as library files store it (tavren.paths): a
    name whose bytes are not UTF-8 becomes a file:// URI. The record itself
    is not changed; one whose path needs nothing is returned as it is."""
    path = record.get("path")
    if type(path) is str and not path.isascii():
        try:
            stored = path_to_stored(path)
        except ValueError:
            return record  # no file name at all: written as it is, escaped
        if stored is not path:
            return {**record, "path": stored}
    return record


def shown_path(path):
    """A path as text for a terminal: an undecodable byte of its name (a
    lone surrogate) shown as a backslash escape ("caf\\xe9.wav") instead of
    failing the write."""
    if not isinstance(path, str) or path.isascii():
        return path
    try:
        path.encode("utf-8")
        return path
    except UnicodeEncodeError:
        pass
    try:
        return path.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    except UnicodeEncodeError:
        return path.encode("utf-8", "backslashreplace").decode("utf-8")


def record_line(record):
    """One JSON Lines line (UTF-8 bytes, newline included) and the number of
    non-finite floats written as null. The path is written as tavren.paths
    stores it, so the line is valid UTF-8 whatever the file's name."""
    text, nulls = json_text(with_stored_path(record))
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        # Other text that is not valid Unicode (lone surrogates in a value a
        # caller made): \u escapes keep the line ASCII and valid JSON.
        data = json_text(with_stored_path(record), ascii_only=True)[0].encode("ascii")
    return data + b"\n", nulls


def cell_text(value, nulls):
    """One CSV cell: numbers as in JSON, None and non-finite floats empty."""
    if value is None:
        return ""
    kind = type(value)
    if kind is float:
        text = float_text(value)
        if text is None:
            nulls[0] += 1
            return ""
        return text
    if kind is bool:
        return "true" if value else "false"
    return str(value)


class CsvRows:
    """CSV rows as bytes, one whole row per call, always valid UTF-8 (paths
    come as tavren.paths stores them; any other text that is not valid
    Unicode is written with backslash escapes)."""

    def __init__(self):
        self._buffer = io.StringIO()
        self._writer = csv.writer(self._buffer, lineterminator="\n")

    def row(self, cells):
        self._buffer.seek(0)
        self._buffer.truncate()
        self._writer.writerow(cells)
        text = self._buffer.getvalue()
        try:
            return text.encode("utf-8")
        except UnicodeEncodeError:
            return text.encode("utf-8", "backslashreplace")


class LineWriter:
    """Writes whole lines to a file descriptor, each in one write call, so
    that however the process ends the file holds only complete lines (a
    regular file takes a single write whole; a short write, possible on a
    pipe, is finished before anything else happens)."""

    def __init__(self, fd, close=False):
        self.fd = fd
        self._close = close

    def write(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.fd, view)
            view = view[n:]

    def close(self):
        if self._close:
            os.close(self.fd)


def emit_json(value):
    """Prints value as one JSON line of UTF-8 on stdout; returns the null
    count. Its "path" is written as library files store it (tavren.paths);
    other text that is not valid Unicode is written with \\u escapes, so the
    line stays valid UTF-8 whatever the terminal's encoding."""
    value = with_stored_path(value)
    text, nulls = json_text(value)
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        data = json_text(value, ascii_only=True)[0].encode("ascii")
    sys.stdout.flush()
    sys.stdout.buffer.write(data + b"\n")
    sys.stdout.buffer.flush()
    return nulls
