"""Parquet datasets on the command line: `tavren analyze ... --output
DIR.parquet [--scheduler ADDRESS]`, which analyses on a Dask cluster (a
local one by default) into a dataset folder."""

import os
import signal
import sys
import threading
import time

from .common import EXIT_FAILED, EXIT_OK, clock_text, signal_flags, warn
from .libfile import is_dataset_name


def add_analyze_options(parser, positive_int):
    """The options of `analyze` that only a .parquet output takes."""
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="with an --output ending in .parquet: run on the Dask scheduler "
                             "at ADDRESS (e.g. tcp://host:8786) instead of a local cluster")
    parser.add_argument("--partition-size", type=positive_int, default=None, metavar="N",
                        help="with an --output ending in .parquet: files per task and per "
                             "partition file (default: 64)")


def require_replaceable_dataset(parser, folder):
    """Refuses (a usage error) a folder that --overwrite would empty but
    that is not a tavren dataset: its files are not ours to delete."""
    from .. import dataset as ds

    try:
        meta = ds.read_metadata(folder)
    except ValueError as exc:
        parser.error(str(exc))
    if meta is None or meta.get("format") != ds.DATASET_FORMAT:
        parser.error(f"{folder} is not a tavren dataset: --overwrite only replaces one")


def _clear_dataset(parser, folder):
    """Removes the files of a tavren dataset (--overwrite); refuses a folder
    that is not one."""
    from .. import dataset as ds

    require_replaceable_dataset(parser, folder)
    for name in ds.partition_files(folder) + [ds.METADATA_NAME]:
        os.unlink(os.path.join(folder, name))
    ds.remove_stale_temporaries(folder)


def _leave_now(code):
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(code)


def run_parquet_analyze(parser, args):
    """`tavren analyze PATH... --output DIR.parquet`: the run on a Dask
    cluster (a local one, or --scheduler's). Exit status as for analyze."""
    from .. import dataset as ds
    from .analyze import checked_options
    from .common import collect_paths

    loud = not args.quiet
    if args.format == "csv":
        parser.error("a .parquet --output is a Parquet dataset: --format csv does not apply")
    options = checked_options(parser, args)
    try:
        from .. import distributed as dist
        dist._dask()
        ds._pyarrow()
    except ImportError as exc:
        parser.error(str(exc))

    folder = args.output
    if os.path.exists(folder) and not os.path.isdir(folder):
        parser.error(f"{folder} exists and is not a folder")
    try:
        existing = os.path.isdir(folder) and any(
            not n.endswith(ds.TEMP_SUFFIX) for n in os.listdir(folder))
    except OSError as exc:
        warn(f"cannot read {folder}: {exc.strerror or exc}")
        return EXIT_FAILED
    if existing and not (args.skip_existing or args.overwrite):
        parser.error(f"{folder} exists and is not empty: give --skip-existing to resume it or "
                     "--overwrite to replace it")
    # The files are found before anything is written: no dataset is made, or
    # replaced, for a folder without audio files.
    paths, unreadable = collect_paths(args.paths, warn, absolute=True)
    if not paths:
        warn("no audio files found")
        return EXIT_FAILED
    if existing and args.overwrite:
        try:
            _clear_dataset(parser, folder)
        except OSError as exc:
            warn(f"cannot replace {folder}: {exc.strerror or exc}")
            return EXIT_FAILED

    stderr = sys.stderr
    shown = [False]

    def progress(done, total):
        if loud and stderr.isatty():
            stderr.write(f"\r{done}/{total} files")
            stderr.flush()
            shown[0] = True

    kwargs = {key: options[key] for key in options if key != "features"}
    kwargs["features"] = options.get("features")
    # With a local cluster --jobs is the number of partitions analysed at once.
    workers = args.jobs if not args.scheduler else None
    start = time.monotonic()
    # The run goes on a thread of its own while this one waits for it or for
    # a signal. An exception raised into Dask's waits by a signal handler can
    # be swallowed (or logged with a traceback) by its callbacks; a flag
    # looked at between short waits cannot.
    outcome = {}

    def work():
        client = None
        try:
            if args.scheduler:
                from distributed import Client
                try:
                    client = Client(args.scheduler, timeout="30s")
                except (OSError, TimeoutError, ValueError) as exc:
                    outcome["unreachable"] = exc
                    return
            outcome["run"] = dist.analyze_dataset(
                paths, folder, client=client, progress=progress, n_workers=workers,
                partition_size=args.partition_size or dist.DEFAULT_PARTITION_SIZE, **kwargs)
        except BaseException as exc:  # noqa: BLE001 - handed to the waiting thread
            outcome["error"] = exc
        finally:
            if client is not None:
                client.close()

    received, restore = signal_flags()
    runner = threading.Thread(target=work, name="tavren-dataset-run", daemon=True)
    try:
        runner.start()
        while runner.is_alive() and not received:
            runner.join(0.1)
    except KeyboardInterrupt:  # no handler of ours (not the main thread)
        received.append(signal.SIGINT)
    finally:
        restore()
        if shown[0]:
            stderr.write("\r" + " " * 30 + "\r")
    if received:
        # Written partitions are whole (each was renamed into place); the
        # ones still being analysed run in native code that cannot be
        # stopped, and waiting for them would keep the user waiting for
        # nothing. No partition is started from here on, and one being
        # written loses its temporary file (it is written again on resume).
        try:
            ds.abandon_writes(folder)
        except OSError:
            pass
        warn(f"interrupted: the partitions written so far are kept; resume with "
             f"--skip-existing --output {folder}")
        _leave_now(128 + received[0])
    if "unreachable" in outcome:
        warn(f"cannot reach the Dask scheduler at {args.scheduler}: {outcome['unreachable']}")
        return EXIT_FAILED
    error = outcome.get("error")
    write_error = None
    if isinstance(error, ds.DatasetError):
        parser.error(str(error))
    elif isinstance(error, OSError):
        # The dataset folder cannot be made or written (no permission, a
        # full disk): the partitions written before stay whole.
        write_error = error
    elif isinstance(error, ValueError):
        # Not a file's error (those are error rows): the run cannot go on.
        warn(f"analysis stopped: {type(error).__name__}: {error}")
        return EXIT_FAILED
    elif error is not None:
        raise error
    run = outcome.get("run")
    if write_error is not None:
        # Named by the dataset folder: the file being written was a
        # temporary one, already removed.
        try:
            kept = ds.partition_files(folder)
        except OSError:
            kept = []
        warn(f"cannot write {folder}: {write_error.strerror or write_error}"
             + ("; the partitions written so far are kept: resume with --skip-existing"
                if kept else ""))
        return EXIT_FAILED
    if loud:
        text = f"{run.analysed} analysed, {run.failed} failed"
        if run.failures:
            text += " (" + ", ".join(f"{k}: {v}" for k, v in sorted(run.failures.items())) + ")"
        if run.decode_warnings:
            text += f", {run.decode_warnings} with decode warnings (see their decode_warnings)"
        if run.skipped:
            text += f", {run.skipped} skipped (already in {folder})"
        elapsed = time.monotonic() - start
        written = run.analysed + run.failed
        if written and elapsed > 0:
            took = f"{elapsed:.1f} s" if elapsed < 60 else clock_text(elapsed)
            text += f" in {took} ({written / elapsed:.1f} files/s)"
        warn(text)
    return EXIT_FAILED if run.failed or unreadable else EXIT_OK


__all__ = ["add_analyze_options", "is_dataset_name", "run_parquet_analyze", "_clear_dataset"]
