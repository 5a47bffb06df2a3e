"""tavren similar: the tracks of a library most similar to one track, by
their embeddings under a weight profile."""

import os

from .. import _tavren
from .common import EXIT_FAILED, EXIT_OK, LIBRARY_ERRORS, warn
from .library import missing_field_message, read_records
from .output import emit_json, float_text


def _embedding(record):
    """The record's embedding when it is one this build compares, else None."""
    e = record.get("embedding")
    if not isinstance(e, list) or not e:
        return None
    if record.get("embedding_version") != _tavren.SIMILARITY_VERSION:
        return None
    return e


def _target(parser, records, track, sr):
    """(path shown, embedding) of TRACK: its record, or its analysis."""
    record = records.find(track)
    if record is not None:
        e = _embedding(record)
        if e is None:
            parser.error(f"{track} is recorded in {records.path} without an embedding; analyse "
                         "it again with `tavren analyze --add embedding`")
        return record["path"], e
    if not os.path.exists(track):
        parser.error(f"{track} is neither recorded in {records.path} nor a file")
    try:
        analysis = _tavren.analyze_file(track, sr=sr, features=["embedding"])
    except LIBRARY_ERRORS as exc:
        warn(f"cannot analyse {track}: {exc}")
        return None, None
    return track, analysis["embedding"]


def cmd_similar(parser, args):
    records = read_records(parser, args.records)
    analysed = records.analysed()
    library = [(r, _embedding(r)) for r in analysed]
    library = [(r, e) for r, e in library if e is not None]
    if not library:
        warn(missing_field_message(args.records, "embedding", len(analysed)))
        return EXIT_FAILED
    if len(library) < len(analysed):
        warn(f"{len(analysed) - len(library)} record(s) without an embedding of version "
             f"{_tavren.SIMILARITY_VERSION} are left out")

    shown, target = _target(parser, records, args.track, args.sr)
    if target is None:
        return EXIT_FAILED
    same = os.path.abspath(shown)
    scored = []
    for record, e in library:
        if os.path.abspath(record["path"]) == same:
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
        bpm = record.get("bpm")
        rows.append((f"{score:.3f}",
                     float_text(round(bpm, 1)) if isinstance(bpm, (int, float)) else "-",
                     record.get("key") or "-", record["path"]))
    widths = [max(len(row[i]) for row in rows) for i in range(3)]
    print(f"tracks most similar to {shown} (profile {args.profile}):")
    for row in rows:
        print("  ".join(cell.rjust(w) if i < 2 else cell.ljust(w)
                        for i, (cell, w) in enumerate(zip(row[:3], widths))) + "  " + row[3])
    return EXIT_OK
