"""File names as library files store them.

Every output of tavren (JSON Lines, CSV, a Parquet dataset) stores a file's
path as text that is valid UTF-8, so that every reader of these formats
takes it, and from which the original bytes of the name come back:

- a path whose bytes are valid UTF-8 is stored as its text;
- a path whose bytes are not (a Latin-1 ``café`` written with the byte 0xE9,
  which Python holds as the lone surrogate U+DCE9, see ``os.fsdecode``) is
  stored as a ``file://`` URI of its absolute path, every byte outside the
  unreserved characters of RFC 3986 and "/" percent-encoded:
  ``file:///music/caf%E9.wav``.

Stored paths are absolute, so a text that starts with ``file://`` can only be
such a URI. ``path_from_stored`` turns either form back into the str that
Python's own functions use, so that ``os.fsencode(path)`` gives the bytes on
disk; tavren's readers (``read_dataset(..., as_records=True)`` and every
command) do this themselves, a DataFrame or a CSV read by other tools holds
the stored text.
"""

import os
from urllib.parse import quote, unquote_to_bytes

__all__ = ["path_to_stored", "path_from_stored"]

_URI_PREFIX = "file://"


def path_to_stored(path):
    """The text under which a library file stores ``path`` (a str, bytes or
    path-like object): the path itself when its bytes are valid UTF-8, else
    the ``file://`` URI of its absolute path (made absolute as text, by
    ``os.path.abspath``; symlinks are not followed) with its bytes
    percent-encoded, e.g. ``file:///music/caf%E9.wav``.

    Raises ValueError for a str that no file name can be: one holding a
    surrogate that is not an undecodable byte (U+D800..U+DC7F, U+DD00..)."""
    if isinstance(path, str):
        if path.isascii():
            return path
        text = path
    else:
        text = os.fsdecode(os.fspath(path))
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        pass
    try:
        raw = os.fsencode(os.path.abspath(text))
    except UnicodeEncodeError:
        raise ValueError(f"{text!r} is not a file name (it holds a surrogate that is not "
                         "an undecodable byte)") from None
    return _URI_PREFIX + quote(raw, safe="/")


def path_from_stored(text):
    """The path that a stored text names, as a str for Python's file
    functions: a ``file://`` URI (``file:///...`` or ``file://localhost/...``)
    is decoded to its bytes and those to the str ``os.fsdecode`` gives (an
    undecodable byte as a lone surrogate), so ``os.fsencode`` of the result
    is the name on disk; any other text is returned as it is.

    Use it on the ``path`` column of a DataFrame or a CSV file, e.g.
    ``frame["path"].map(tavren.path_from_stored)``."""
    if not text.startswith(_URI_PREFIX):
        return text
    rest = text[len(_URI_PREFIX):]
    if rest.startswith("localhost/"):
        rest = rest[len("localhost"):]
    if not rest.startswith("/"):
        return text  # file://host/... names another machine: left as written
    return os.fsdecode(unquote_to_bytes(rest))
