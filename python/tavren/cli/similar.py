"""tavren similar: the tracks of a library most similar to one track, by
their embeddings under a weight profile."""

import math
import os

from .. import _tavren
from ..paths import path_from_stored
from .common import EXIT_FAILED, EXIT_OK, LIBRARY_ERRORS, warn
from .library import finite_numbers, missing_field_message, read_records
from .output import emit_json, float_text, shown_path


def _embedding(record):
    """The record's embedding when it is one this build compares (finite
    numbers, of its version), else None."""
    if record.get("embedding_version") != _tavren.SIMILARITY_VERSION:
        return None
    return finite_numbers(record.get("embedding"), _tavren.EMBEDDING_DIM)


def _bpm_text(record):
    bpm = record.get("bpm")
    if isinstance(bpm, (int, float)) and not isinstance(bpm, bool) and math.isfinite(bpm):
        return float_text(round(float(bpm), 1)) or "-"
    return "-"


def _key_text(record):
    key = record.get("key")
    return key if isinstance(key, str) and key else "-"


def _target(parser, records, track, sr):
    """(path shown, embedding) of TRACK: its record, or its analysis."""
    record = records.find(track)
    track = path_from_stored(track)
    if record is not None:
        e = _embedding(record)
        if e is None:
            parser.error(f"{track} is recorded in {records.path} without a usable embedding; "
                         "analyse it again with `tavren analyze --add embedding`")
        return record["path"], e
    if not os.path.exists(track):
        parser.error(f"{track} is neither recorded in {records.path} nor a file")
    try:
        analysis = _tavren.analyze_file(track, sr=sr, features=["embedding"])
    except LIBRARY_ERRORS as exc:
        warn(f"cannot analyse {track}: {exc}")
        return None, None
    return os.path.abspath(track), analysis["embedding"]


def cmd_similar(parser, args):
    records = read_records(parser, args.records)
    analysed = records.analysed_numbered()
    library, unusable, absent = [], [], 0
    for number, record in analysed:
        e = _embedding(record)
        if e is not None:
            library.append((record, e))
        elif "embedding" in record and record.get("embedding_version") == \
                _tavren.SIMILARITY_VERSION:
            unusable.append(number)
        else:
            absent += 1
    for number in unusable:
        warn(f"{records.where(number)}: the embedding is not {_tavren.EMBEDDING_DIM} finite "
             "numbers; left out")
    if not library:
        warn(missing_field_message(records, "embedding", len(analysed)))
        return EXIT_FAILED
    if absent:
        warn(f"{absent} record(s) without an embedding of version "
             f"{_tavren.SIMILARITY_VERSION} are left out")

    shown, target = _target(parser, records, args.track, args.sr)
    if target is None:
        return EXIT_FAILED
    scored = []
    for record, e in library:
        if record["path"] == shown:  # both absolute: the track itself
            continue
        scored.append((_tavren.similarity(target, e, profile=args.profile), record))
    # Highest similarity first; equal scores keep the records' file order.
    scored.sort(key=lambda item: -item[0])
    top = scored[:args.top]

    if args.json:
        for score, record in top:
            emit_json({"path": record["path"], "similarity": score, "bpm": record.get("bpm"),
                       "key": record.get("key")})
        return EXIT_OK
    rows = [("similarity", "bpm", "key", "path")]
    for score, record in top:
        rows.append((f"{score:.3f}", _bpm_text(record), _key_text(record),
                     shown_path(record["path"])))
    widths = [max(len(row[i]) for row in rows) for i in range(3)]
    print(f"tracks most similar to {shown_path(shown)} (profile {args.profile}):")
    for row in rows:
        print("  ".join(cell.rjust(w) if i < 2 else cell.ljust(w)
                        for i, (cell, w) in enumerate(zip(row[:3], widths))) + "  " + row[3])
    return EXIT_OK
