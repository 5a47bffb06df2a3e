"""Parquet datasets on the command line: `tavren analyze ... --output
DIR.parquet [--scheduler ADDRESS]`, which analyses on a Dask cluster (a
local one by default) into a dataset folder."""

import os
import signal
import sys
import time

from .common import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, clock_text, warn


def is_dataset_name(name):
    return bool(name) and os.fspath(name).rstrip("/").lower().endswith(".parquet")


def add_analyze_options(parser):
    """The options of `analyze` that only a .parquet output takes."""
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="with an --output ending in .parquet: run on the Dask scheduler "
                             "at ADDRESS (e.g. tcp://host:8786) instead of a local cluster")
    parser.add_argument("--partition-size", type=int, default=None, metavar="N",
                        help="with an --output ending in .parquet: files per task and per "
                             "partition file (default: 64)")


def _clear_dataset(parser, folder):
    """Removes the files of a tavren dataset (--overwrite); refuses a folder
    that is not one, whose files are not ours to delete."""
    from .. import dataset as ds

    try:
        meta = ds.read_metadata(folder)
    except ValueError as exc:
        parser.error(str(exc))
    if meta is None or meta.get("format") != ds.DATASET_FORMAT:
        parser.error(f"{folder} is not a tavren dataset: --overwrite only replaces one")
    for name in ds.partition_files(folder) + [ds.METADATA_NAME]:
        os.unlink(os.path.join(folder, name))
    ds.remove_stale_temporaries(folder)


def run_parquet_analyze(parser, args):
    """`tavren analyze PATH... --output DIR.parquet`: the run on a Dask
    cluster (a local one, or --scheduler's). Exit status as for analyze."""
    from .. import dataset as ds
    from .analyze import checked_options
    from .common import collect_paths

    loud = not args.quiet
    if args.format == "csv":
        parser.error("a .parquet --output is a Parquet dataset: --format csv does not apply")
    if getattr(args, "partition_size", None) is not None and args.partition_size < 1:
        parser.error(f"--partition-size must be 1 or more, got {args.partition_size}")
    options = checked_options(parser, args)
    try:
        from .. import distributed as dist
        dist._dask()
        ds._pyarrow()
    except ImportError as exc:
        parser.error(str(exc))

    folder = args.output
    existing = os.path.isdir(folder) and any(
        not n.endswith(ds.TEMP_SUFFIX) for n in os.listdir(folder))
    if os.path.exists(folder) and not os.path.isdir(folder):
        parser.error(f"{folder} exists and is not a folder")
    if existing and not (args.skip_existing or args.overwrite):
        parser.error(f"{folder} exists and is not empty: give --skip-existing to resume it or "
                     "--overwrite to replace it")
    if existing and args.overwrite:
        _clear_dataset(parser, folder)

    paths, unreadable = collect_paths(args.paths, warn)
    client = None
    if getattr(args, "scheduler", None):
        try:
            from distributed import Client
            client = Client(args.scheduler, timeout="30s")
        except (OSError, TimeoutError, ValueError) as exc:
            warn(f"cannot reach the Dask scheduler at {args.scheduler}: {exc}")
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
    # With a local cluster --jobs is the number of worker processes.
    workers = args.jobs if client is None else None
    start = time.monotonic()
    interrupted = False
    old = None
    try:
        # SIGTERM ends the run as Ctrl-C does: finished partitions are kept.
        old = signal.signal(signal.SIGTERM, signal.default_int_handler)
    except ValueError:  # not the main thread
        pass
    try:
        run = dist.analyze_dataset(paths, folder, client=client, progress=progress,
                                   n_workers=workers,
                                   partition_size=args.partition_size
                                   or dist.DEFAULT_PARTITION_SIZE, **kwargs)
    except ds.DatasetError as exc:
        parser.error(str(exc))
    except KeyboardInterrupt:
        interrupted = True
        run = None
    finally:
        if old is not None:
            signal.signal(signal.SIGTERM, old)
        if shown[0]:
            stderr.write("\r" + " " * 30 + "\r")
        if client is not None:
            client.close()
    if interrupted:
        warn(f"interrupted: the partitions written so far are kept; resume with "
             f"--skip-existing --output {folder}")
        return EXIT_INTERRUPTED
    if loud:
        text = f"{run.analysed} analysed, {run.failed} failed"
        if run.failures:
            text += " (" + ", ".join(f"{k}: {v}" for k, v in sorted(run.failures.items())) + ")"
        if run.skipped:
            text += f", {run.skipped} skipped (already in {folder})"
        elapsed = time.monotonic() - start
        written = run.analysed + run.failed
        if written and elapsed > 0:
            took = f"{elapsed:.1f} s" if elapsed < 60 else clock_text(elapsed)
            text += f" in {took} ({written / elapsed:.1f} files/s)"
        if not paths:
            text = "no audio files found"
        warn(text)
    return EXIT_FAILED if run.failed or unreadable else EXIT_OK


__all__ = ["add_analyze_options", "is_dataset_name", "run_parquet_analyze", "_clear_dataset"]
