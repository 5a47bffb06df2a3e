"""tavren info: what the container says about each file, read without
decoding, as text or one JSON object per file, in input order."""

import sys

from .. import _tavren
from .common import EXIT_FAILED, EXIT_OK, clock_text, collect_paths, default_jobs, warn
from .output import emit_json
from .workers import per_file


def _print_info(info):
    seconds = info["duration_sec"]
    duration = f"{seconds:.2f} s" if seconds < 60 else f"{clock_text(seconds)} ({seconds:.2f} s)"
    bit_rate = info.get("bit_rate")
    rows = [("container", info["container"]), ("codec", info["codec"]),
            ("duration", duration), ("sample rate", f"{info['sample_rate']} Hz"),
            ("channels", info["channels"]),
            ("bit rate", f"{bit_rate / 1000:.0f} kb/s" if bit_rate else "unknown")]
    tags = info.get("tags") or {}
    rows += [(key.replace("_", " "), value) for key, value in tags.items()] or [("tags", "none")]
    print(info["path"])
    for name, value in rows:
        print(f"  {name:<12} {value}")


def cmd_info(parser, args):
    paths, unreadable = collect_paths(args.paths, warn)
    if not paths:
        warn("no audio files found")
    status = EXIT_FAILED if unreadable else EXIT_OK
    shown = 0
    for path, info in per_file(paths, args.jobs or default_jobs(), _tavren.file_info):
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
