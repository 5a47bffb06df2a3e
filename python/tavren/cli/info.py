"""tavren info: what the container says about each file, read without
decoding, as text or one JSON object per file, in input order. With
--check each file is also decoded in full, as an analysis reads it, and
what decoding tolerated (damaged packets, lost data, a stream that ends
before its declared length) is shown beside the header."""

import sys

from .. import _tavren
from .common import EXIT_FAILED, EXIT_OK, clock_text, collect_paths, default_jobs, warn
from .output import emit_json
from .workers import per_file

CLEAN_TEXT = "decoded cleanly"


def _seconds_text(seconds):
    return f"{seconds:.2f} s" if seconds < 60 else f"{clock_text(seconds)} ({seconds:.2f} s)"


def _print_info(info):
    bit_rate = info.get("bit_rate")
    rows = [("container", info["container"]), ("codec", info["codec"]),
            ("duration", _seconds_text(info["duration_sec"])),
            ("sample rate", f"{info['sample_rate']} Hz"),
            ("channels", info["channels"]),
            ("bit rate", f"{bit_rate / 1000:.0f} kb/s" if bit_rate else "unknown")]
    tags = info.get("tags") or {}
    rows += [(key.replace("_", " "), value) for key, value in tags.items()] or [("tags", "none")]
    if "decode_warnings" in info:
        rows.append(("decoded", _seconds_text(info["decoded_duration_sec"])))
        warnings = info["decode_warnings"]
        if not warnings:
            rows.append(("check", CLEAN_TEXT))
        rows += [("warnings" if i == 0 else "", text) for i, text in enumerate(warnings)]
    print(info["path"])
    for name, value in rows:
        print(f"  {name:<12} {value}")


def _with_check(path):
    """The header of `path` and what a full decode of it tolerated."""
    info = _tavren.file_info(path)
    check = _tavren.check_decode(path)
    info["decoded_duration_sec"] = check["duration_sec"]
    info["decode_warnings"] = check["decode_warnings"]
    return info


def cmd_info(parser, args):
    paths, unreadable = collect_paths(args.paths, warn)
    if not paths:
        # As analyze and loudness do: nothing to read is a failure.
        warn("no audio files found")
        return EXIT_FAILED
    status = EXIT_FAILED if unreadable else EXIT_OK
    measure = _with_check if getattr(args, "check", False) else _tavren.file_info
    shown = 0
    for path, info in per_file(paths, args.jobs or default_jobs(), measure):
        if "error_kind" in info:
            warn(info["error"])
            status = EXIT_FAILED
        if args.json:
            emit_json(info)
        elif "error_kind" not in info:
            if shown:
                print()
            _print_info(info)
            shown += 1
        sys.stdout.flush()
    return status
