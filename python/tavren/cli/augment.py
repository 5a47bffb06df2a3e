"""tavren augment: features added to every record of a stored library.

Each record is augmented by ``augment_analysis``: from the values it already
holds where they suffice, otherwise from one analysis of its audio (the
record's "path"). Records are worked on a pool of --jobs threads (the module
releases the interpreter lock) and written in their original order to a
temporary file beside the output, which replaces the output only once every
line is written: an interrupted or failed run leaves the library as it was.

A line that is not a record (broken JSON, an error record, a record the
library cannot read) is kept as it is and reported by its line number; a
record whose augmentation fails (its audio is gone, say) keeps its old
content and is reported with the reason.
"""

import json
import os
import signal
import sys
import tempfile
import threading
import time

from .. import _tavren
from .common import EXIT_FAILED, EXIT_OK, LIBRARY_ERRORS, clock_text, default_jobs
from .output import record_line
from .workers import Pool, ProgressBar, leave


def add_augment_parser(sub, feature_list, finite_float, add_jobs):
    au = sub.add_parser(
        "augment",
        help="add features to the records of a stored library",
        description="Add features to every record of a JSON Lines library written by "
                    "`tavren analyze`: from the values a record already holds where they "
                    "suffice, otherwise from one analysis of its audio file (the record's "
                    "path). The library is replaced only when every record is done; lines "
                    "that cannot be augmented are kept as they were.")
    au.add_argument("records", metavar="RECORDS", help="JSON Lines file of `tavren analyze`")
    au.add_argument("--add", type=feature_list, required=True, metavar="A,B,...",
                    help="comma-separated feature names to add (see `tavren features`)")
    au.add_argument("-o", "--output", metavar="FILE",
                    help="write the augmented library to FILE (default: replace RECORDS)")
    au.add_argument("--bpm-min", type=finite_float, metavar="X",
                    help="lowest tempo for records re-analysed for bpm that recorded no "
                         "range; give --bpm-max with it")
    au.add_argument("--bpm-max", type=finite_float, metavar="Y",
                    help="highest tempo, as --bpm-min")
    au.add_argument("--genre-model", metavar="FILE", help="genre model file")
    au.add_argument("--vocalness-model", metavar="FILE", help="vocalness model file")
    add_jobs(au, "records augmented")
    au.add_argument("-q", "--quiet", action="store_true",
                    help="no progress bar and no closing summary")
    return au


def _check_options(parser, args):
    known = {f["name"].lower() for f in _tavren.feature_dependencies()}
    unknown = sorted({name for name in args.add if name.lower() not in known})
    if unknown:
        parser.error(f"unknown feature(s): {', '.join(unknown)} "
                     "(`tavren features` lists the valid names)")
    if not args.add:
        parser.error("--add needs at least one feature name")
    if (args.bpm_min is None) != (args.bpm_max is None):
        parser.error("--bpm-min and --bpm-max must be given together")
    if args.bpm_min is not None and not 0 < args.bpm_min < args.bpm_max:
        parser.error("expected 0 < --bpm-min < --bpm-max")
    # The model files are read once here, so that a bad one is a usage error
    # rather than one failure per record.
    models = {k: v for k, v in (("genre_model", args.genre_model),
                                ("vocalness_model", args.vocalness_model)) if v is not None}
    try:
        _tavren.analyze_batch([], **models)
    except (ValueError, OSError, NotImplementedError) as exc:
        parser.error(str(exc))
    if not os.path.isfile(args.records):
        parser.error(f"cannot read {args.records}: no such file")


def _options(args):
    options = {}
    for key in ("bpm_min", "bpm_max", "genre_model", "vocalness_model"):
        value = getattr(args, key)
        if value is not None:
            options[key] = value
    return options


def _augment_line(line, features, options):
    """(new line text, outcome, message). outcome: "augmented"; "failed" (the
    record is kept); "broken" (not a record: the line is kept as it is);
    "error_record" and "blank" (kept as they are, nothing to augment)."""
    text = line.rstrip("\r\n")
    if not text.strip():
        return line, "blank", None
    try:
        record = json.loads(text)
    except ValueError as exc:
        return line, "broken", f"not JSON ({exc.msg})"
    if not isinstance(record, dict):
        return line, "broken", "not a record"
    if "error" in record and "provenance" not in record:
        return line, "error_record", None
    path = record.get("path")
    try:
        new = _tavren.augment_analysis(
            record, features, audio_path=path if isinstance(path, str) else None, **options)
    except LIBRARY_ERRORS as exc:
        return line, "failed", str(exc)
    data, _ = record_line(new)
    return data.decode("utf-8"), "augmented", None


def cmd_augment(parser, args):
    stderr = sys.stderr
    loud = not args.quiet

    def warn(message):
        stderr.write(f"tavren: {message}\n")
        stderr.flush()

    _check_options(parser, args)
    target = args.output or args.records
    try:
        with open(args.records, encoding="utf-8", newline="") as f:
            lines = f.readlines()
    except (OSError, UnicodeDecodeError) as exc:
        parser.error(f"cannot read {args.records}: {getattr(exc, 'strerror', None) or exc}")
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n"
    folder = os.path.dirname(os.path.abspath(target))
    try:
        fd, temp = tempfile.mkstemp(prefix=".tavren-augment-", suffix=".jsonl", dir=folder)
    except OSError as exc:
        parser.error(f"cannot write beside {target}: {exc.strerror}")

    features = list(args.add)
    options = _options(args)
    jobs = args.jobs or default_jobs()
    total = len(lines)
    bar = ProgressBar(stderr, total) if loud and stderr.isatty() and total else None

    stop_signal = []
    handlers = {}
    if threading.current_thread() is threading.main_thread():
        for sig in (signal.SIGINT, signal.SIGTERM):
            handlers[sig] = signal.signal(sig, lambda signum, frame: stop_signal.append(signum))

    counts = {"augmented": 0, "failed": 0, "broken": 0, "error_record": 0, "blank": 0}
    notes = []
    start = time.monotonic()
    pool = Pool(lambda line: _augment_line(line, features, options), lines, jobs) if lines else None
    complete = False
    fatal = None
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as out:
            done = 0
            if pool:
                for index, (text, outcome, message) in pool.in_order(total, stop_signal):
                    out.write(text)
                    counts[outcome] += 1
                    if message:
                        notes.append((index + 1, outcome, message))
                    done += 1
                    if bar:
                        bar.draw(done)
            complete = done == total and not stop_signal
            if complete:
                out.flush()
                os.fsync(out.fileno())
        if complete:
            if os.path.exists(target):
                os.chmod(temp, os.stat(target).st_mode & 0o7777)
            os.replace(temp, target)
    except OSError as exc:
        fatal = exc
    except BaseException:
        # Not a record's error (an interrupt raised in a worker, say): the
        # run ends, after the workers stop, with the library untouched.
        if pool:
            pool.stop()
            pool.close()
        raise
    finally:
        if bar:
            bar.clear()
        for sig, handler in handlers.items():
            signal.signal(sig, handler)
        if not complete or fatal is not None:
            try:
                os.remove(temp)
            except OSError:
                pass
    still_running = bool(pool) and pool.stop()
    elapsed = time.monotonic() - start

    if fatal is not None:
        warn(f"augmentation stopped, {target} left as it was: {fatal.strerror or fatal}")
    if loud:
        for number, outcome, message in notes:
            what = "kept unchanged" if outcome == "failed" else "kept as it is"
            warn(f"line {number}: {what}: {message}")
        text = f"{counts['augmented']} augmented, {counts['failed']} failed (kept unchanged)"
        if counts["broken"]:
            text += f", {counts['broken']} line(s) that are not records kept as they are"
        if counts["error_record"]:
            text += f", {counts['error_record']} error record(s) kept"
        if elapsed > 0 and total:
            took = f"{elapsed:.1f} s" if elapsed < 60 else clock_text(elapsed)
            text += f" in {took} ({(counts['augmented'] + counts['failed']) / elapsed:.1f} " \
                    "records/s)"
        if complete and fatal is None:
            text += f"; written to {target}"
        warn(text)
        if stop_signal:
            warn(f"interrupted: {target} left as it was")

    if stop_signal:
        code = 128 + stop_signal[0]
    elif fatal is not None or counts["failed"] or counts["broken"]:
        code = EXIT_FAILED
    else:
        code = EXIT_OK
    return leave(pool, still_running, code, stderr)
