"""tavren analyze: checks of its options, the plan for an output to resume,
and the run itself.

Each file is analysed by one ``analyze_batch`` call on a pool of --jobs
threads (the module releases the interpreter lock while it works), and each
record is written the moment its file is done, in completion order, as one
write of a whole line: an interrupted run leaves only whole records, which
``--skip-existing`` resumes. An existing output is never replaced by accident:
without --skip-existing or --overwrite a non-empty --output is refused.
"""

import os
import signal
import stat
import sys
import time

from .. import _tavren
from .common import (EXIT_FAILED, EXIT_OK, LIBRARY_ERRORS, check_analysis_options, clock_text,
                     collect_paths, default_jobs, signal_flags, tempo_range_problem)
from .features import mode_feature_names
from .layout import CsvRecords, csv_columns, probe_record
from .output import LineWriter, record_line
from .resume import read_output, resume_differences, rewrite_without
from .dataset_cli import is_dataset_name, run_parquet_analyze
from .workers import Pool, ProgressBar, leave


def _check_analysis_options(parser, args, options):
    if args.features:
        known = {f["name"].lower() for f in _tavren.feature_dependencies()}
        unknown = sorted({name for name in args.features if name.lower() not in known})
        if unknown:
            parser.error(f"unknown feature(s): {', '.join(unknown)} "
                         "(`tavren features` lists the valid names)")
    problem = tempo_range_problem(args.bpm_min, args.bpm_max)
    if problem:
        parser.error(problem)
    for flag, given in (("--skip-existing", args.skip_existing), ("--overwrite", args.overwrite)):
        if given and not args.output:
            parser.error(f"{flag} needs --output")
    # An empty batch reads the mode and loads the model files exactly as the
    # real run will, before any file is touched: a bad model is a usage error,
    # not one error record per file.
    try:
        check_analysis_options(options)
    except (ValueError, OSError, NotImplementedError) as exc:
        parser.error(str(exc))


def checked_options(parser, args):
    """The analysis options of the command line, with --add merged into the
    feature list (the mode's set, or the --features given, plus the added
    names) and every option checked as the run will use it."""
    if args.add:
        base = args.features if args.features is not None else mode_feature_names(args.mode)
        have = {name.lower() for name in base}
        args.features = list(base) + [n for n in args.add if n.lower() not in have]
    options = _analysis_options(args)
    _check_analysis_options(parser, args, options)
    return options


def _existing_size(path):
    """Size of the regular file at path; 0 when there is none (or it is a
    device or a pipe, which are written to as they are). Raises OSError
    when it cannot be looked at."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return 0
    return st.st_size if stat.S_ISREG(st.st_mode) else 0


def _native_rate(path):
    try:
        return _tavren.get_samplerate(path)
    except LIBRARY_ERRORS:
        return None


class _Resume:
    """The plan for an output given with --skip-existing."""

    def __init__(self):
        self.skipped = 0
        self.retried = 0
        self.refreshed = 0


def _prepare_resume(parser, args, fmt, paths, expected, columns):
    """Reads the earlier output, refuses it when its records were made with
    other settings, drops the error lines of the files to retry. Returns (the
    paths left to analyse, _Resume). A CSV output keeps its own header: the
    run's rows are written in its columns (`columns` is set to them)."""
    out = args.output
    try:
        recorded = read_output(out, fmt)
    except (ValueError, OSError, UnicodeDecodeError) as exc:
        parser.error(f"cannot resume {out} with --skip-existing: {exc}")
    differences = resume_differences(recorded, expected, args.sr, _native_rate)
    if differences:
        parser.error(f"cannot resume {out} with --skip-existing: {'; '.join(differences)} "
                     "(give the same options, or --overwrite)")
    if recorded.header is not None and recorded.header != columns:
        # Records with more features than this run (an augmented library)
        # have more columns: this run's rows leave them empty. Columns this
        # run writes that the file lacks mean records made with fewer.
        missing = [c for c in columns if c not in recorded.header]
        if missing:
            parser.error(f"cannot resume {out} with --skip-existing: its columns lack this "
                         f"run's {', '.join(missing)} (its records were made with fewer "
                         "features; give the same options, or --overwrite)")
        columns[:] = recorded.header
    plan = _Resume()
    left = []
    for path in paths:
        key = os.path.abspath(path)
        if key in recorded.done:
            plan.skipped += 1
        else:
            left.append(path)
            if key in recorded.older:
                plan.refreshed += 1
            else:
                plan.retried += key in recorded.failed
    drop = recorded.drop({os.path.abspath(p) for p in left})
    if drop or recorded.tail:
        try:
            rewrite_without(recorded, drop)
        except OSError as exc:
            parser.error(f"cannot rewrite {out}: {exc.strerror or exc}")
    return left, plan


def _analysis_options(args):
    options = {"sr": args.sr, "mode": args.mode}
    for key in ("features", "bpm_min", "bpm_max", "genre_model", "vocalness_model"):
        value = getattr(args, key)
        if value is not None:
            options[key] = value
    return options


def cmd_analyze(parser, args):
    if is_dataset_name(args.output):
        return run_parquet_analyze(parser, args)
    if args.scheduler or args.partition_size is not None:
        parser.error("--scheduler and --partition-size need an --output ending in .parquet")
    stderr = sys.stderr
    loud = not args.quiet

    def warn(message):
        stderr.write(f"tavren: {message}\n")
        stderr.flush()

    options = checked_options(parser, args)
    fmt = args.format or ("csv" if (args.output or "").lower().endswith(".csv") else "jsonl")
    try:
        size = _existing_size(args.output) if args.output else 0
    except OSError as exc:
        warn(f"cannot write {args.output}: {exc.strerror or exc}")
        return EXIT_FAILED
    if size and not (args.skip_existing or args.overwrite):
        parser.error(f"{args.output} exists and is not empty: give --skip-existing to resume "
                     "it or --overwrite to replace it")
    resuming = bool(size and args.skip_existing)

    paths, unreadable_folders = collect_paths(args.paths, warn, absolute=True)
    if not paths:
        # Nothing to do is a mistake worth a status (a mistyped folder), and
        # no output is created or changed for it.
        warn("no audio files found")
        return EXIT_FAILED
    columns = expected = None
    if fmt == "csv" or resuming:
        try:
            probe = probe_record(options)
        except LIBRARY_ERRORS as exc:
            warn(f"cannot prepare the output: {exc}")
            return EXIT_FAILED
        expected = probe["provenance"]
        if fmt == "csv":
            wants_tags = any(name.lower() == "tags" for name in args.features or ())
            columns = csv_columns(probe, wants_tags)
    plan = _Resume()
    if resuming:
        paths, plan = _prepare_resume(parser, args, fmt, paths, expected, columns)

    if args.output:
        flags = os.O_WRONLY | os.O_CREAT | (os.O_APPEND if resuming else os.O_TRUNC)
        try:
            out = LineWriter(os.open(args.output, flags, 0o666), close=True)
        except OSError as exc:
            warn(f"cannot write {args.output}: {exc.strerror or exc}")
            return EXIT_FAILED
        out_is_tty = False
    else:
        sys.stdout.flush()
        out = LineWriter(sys.stdout.fileno())
        out_is_tty = sys.stdout.isatty()
    csv_records = CsvRecords(columns) if fmt == "csv" else None
    write_header = csv_records is not None and not resuming

    jobs = args.jobs or default_jobs()
    bar = ProgressBar(stderr, len(paths)) if loud and stderr.isatty() and paths else None

    # Ctrl-C and SIGTERM only raise a flag: the main loop looks at it between
    # records, so no record is ever cut in half.
    stop_signal, restore_signals = signal_flags()

    written = failed = damaged = 0
    nulls = [0]
    failures = {}
    fatal = write_error = None
    pool = None
    start = time.monotonic()

    def write_record(record):
        nonlocal written, failed, damaged
        if bar and out_is_tty:
            bar.clear()  # records and bar share the terminal
        if csv_records is not None:
            data = csv_records.row(record, nulls)
        else:
            data, n = record_line(record)
            nulls[0] += n
        out.write(data)
        written += 1
        if "error_kind" in record:
            failed += 1
            failures[record["error_kind"]] = failures.get(record["error_kind"], 0) + 1
        elif record.get("decode_warnings"):
            damaged += 1

    def analyse(path):
        # One path per call: the record (or error record) exactly as a batch
        # gives it, as soon as that file is done.
        return _tavren.analyze_batch([path], **options)[0]

    try:
        if write_header:
            out.write(csv_records.header())
        if paths:
            pool = Pool(analyse, paths, jobs)
        last_drawn = None
        while pool and not pool.exhausted and not stop_signal:
            try:
                got = pool.get(timeout=0.1)
            except BaseException as exc:  # noqa: BLE001 - not a file's error: the run ends
                fatal = exc
                break
            if got is not None:
                write_record(got[1])
            if bar:
                now = int(time.monotonic())  # the ETA moves even when no file ends
                if (written, now) != last_drawn:
                    bar.draw(written)
                    last_drawn = (written, now)
        if stop_signal and pool:
            # Files that already finished are written: that is instant and
            # keeps their work; the running ones are abandoned.
            pool.stop()
            for _, record in pool.drain():
                write_record(record)
    except BrokenPipeError:
        # The reader went away (`tavren analyze ... | head`): nothing more
        # can be written, and that is not a failure of the analysis.
        stop_signal.append(signal.SIGPIPE)
    except OSError as exc:
        # The output cannot take more (a full disk): whatever was written
        # before stays usable, a cut last line included (--skip-existing
        # removes it).
        write_error = exc
    finally:
        if bar:
            bar.clear()
        try:
            out.close()
        except OSError as exc:  # a file system that reports a full disk only now
            write_error = write_error or exc
        restore_signals()

    still_running = bool(pool) and pool.stop()
    elapsed = time.monotonic() - start
    if write_error is not None:
        where = args.output or "the standard output"
        warn(f"cannot write {where}: {write_error.strerror or write_error}; the analysis "
             "stopped")
    if fatal is not None:
        warn(f"analysis stopped: {type(fatal).__name__}: {fatal}")
    if loud and not (stop_signal and stop_signal[0] == signal.SIGPIPE):
        analysed = written - failed
        text = f"{analysed} analysed, {failed} failed"
        if failures:
            text += " (" + ", ".join(f"{k}: {v}" for k, v in sorted(failures.items())) + ")"
        if damaged:
            text += f", {damaged} with decode warnings (see their decode_warnings)"
        if plan.skipped:
            text += f", {plan.skipped} skipped (already in {args.output})"
        if plan.retried:
            text += f", {plan.retried} earlier failure(s) retried"
        if plan.refreshed:
            text += f", {plan.refreshed} record(s) of an older tavren analysed again"
        if elapsed > 0 and written:
            took = f"{elapsed:.1f} s" if elapsed < 60 else clock_text(elapsed)
            text += f" in {took} ({written / elapsed:.1f} files/s)"
        warn(text)
        if nulls[0]:
            empty = "left empty" if csv_records is not None else "written as null"
            warn(f"{nulls[0]} non-finite value(s) {empty}")
        if csv_records is not None and csv_records.left_out:
            warn("not in the CSV columns, so left out: " + ", ".join(sorted(csv_records.left_out)))
        if stop_signal:
            left = len(paths) - written
            resume = f"; resume with --skip-existing --output {args.output}" if args.output else ""
            warn(f"interrupted: {left} file(s) not analysed{resume}")

    if stop_signal:
        code = EXIT_FAILED if stop_signal[0] == signal.SIGPIPE else 128 + stop_signal[0]
    elif fatal is not None or write_error is not None or failed or unreadable_folders:
        code = EXIT_FAILED
    else:
        code = EXIT_OK
    return leave(pool, still_running, code, stderr)
