"""Analysis of a whole library on a Dask cluster into a Parquet dataset.

    from tavren.distributed import analyze_dataset
    analyze_dataset("~/Music", "library.parquet", mode="playlist")      # local cluster
    analyze_dataset(paths, "library.parquet", client=Client("tcp://scheduler:8786"))

The paths are split into partitions of ``partition_size`` files. Each
partition is one Dask task that analyses its files with one
``analyze_batch`` call, so a worker spreads the files of its partition over
its machine's cores through the module's pool. Without a client the work
runs on a local cluster of threads in this process: the module releases the
interpreter lock for all of its work, so threads analyse as fast as worker
processes would, start at once and need no ``if __name__ == "__main__":``
guard in the calling script. The records come back to this process, which
writes each finished partition as one Parquet file of the dataset (see
tavren.dataset), under a name made from the paths it holds, through a
temporary name and a rename. So:

- a worker that dies has its task run again by Dask, and the partition is
  written once, whole: no row is lost or doubled;
- an interrupted run leaves whole partitions only, and the next run with the
  same folder skips the partitions and the paths already written;
- each row's path is the file's absolute path (made absolute as text, as
  os.path.abspath does: symbolic links are not followed), so it names the
  same file from any folder;
- the output folder is only on this machine: the workers need to read the
  audio files (and model files) under the same names, nothing else.

Needs dask[distributed] and pyarrow (pip install 'tavren[dask]').
"""

import glob
import hashlib
import os
import time
import warnings
from dataclasses import dataclass, field

from . import _tavren
from . import dataset as _ds

__all__ = ["analyze_dataset", "DatasetRun", "DEFAULT_PARTITION_SIZE"]

# Files per task. Large enough that a worker's pool has files to overlap and
# that the dataset has few files (a million tracks make ~16,000 partitions);
# small enough that a dead worker loses little work and the last tasks of a
# run end together.
DEFAULT_PARTITION_SIZE = 64

# How often a file may take its worker down before it is given up as an
# error row (Dask's own limit for a task is distributed.scheduler.allowed-failures).
KILLED_MESSAGE = ("the worker process analysing this file died (killed or crashed) each time "
                  "it was tried")


@dataclass
class DatasetRun:
    """What a run of analyze_dataset did."""

    output: str
    analysed: int = 0  # files written with an analysis
    failed: int = 0  # files written as error rows
    skipped: int = 0  # files already in the dataset
    partitions: int = 0  # partition files written
    decode_warnings: int = 0  # analysed files whose record has decode_warnings
    failures: dict = field(default_factory=dict)  # error_kind -> count
    seconds: float = 0.0


def _dask():
    try:
        import distributed
    except ImportError:
        raise ImportError("analyze_dataset needs Dask: pip install 'tavren[dask]' (or pip "
                          "install 'dask[distributed]' pyarrow)") from None
    return distributed


def expand_paths(paths_or_glob):
    """The files to analyse, in order, each once (by absolute path): a string
    is a folder (walked for audio files as `tavren analyze` does), a glob
    pattern (``**`` included) or one file; a list holds such strings."""
    from .cli.common import collect_paths  # noqa: PLC0415 - the CLI's own walk

    if isinstance(paths_or_glob, (str, bytes, os.PathLike)):
        items = [paths_or_glob]
    else:
        items = list(paths_or_glob)
    arguments = []
    for item in items:
        item = os.path.expanduser(os.fsdecode(item))
        if glob.has_magic(item) and not os.path.exists(item):
            arguments += sorted(glob.glob(item, recursive=True))
        else:
            arguments.append(item)

    return collect_paths(arguments, lambda message: warnings.warn(message, stacklevel=3),
                         absolute=True)[0]


def _partition_id(absolute_paths):
    digest = hashlib.sha256("\0".join(absolute_paths).encode("utf-8", "surrogateescape"))
    return digest.hexdigest()[:24]


def _analyse_partition(paths, options):
    """Runs on a worker: the records of one partition's files (absolute
    paths, as a worker's current folder need not be the caller's)."""
    return _tavren.analyze_batch(paths, **options)


def _settings(options):
    """What every record of a run has in common: the analysis options as the
    module records them (names canonical, model ids instead of files)."""
    from .cli.layout import _probe_signal  # noqa: PLC0415

    # Only the provenance is wanted, which any signal gives: a short one.
    rate = options["sr"] or 22050
    provenance = _tavren.analyze_signal(_probe_signal(rate, 3.0),
                                        **{**options, "sr": rate})["provenance"]
    keep = ("mode", "requested_features", "bpm_min", "bpm_max", "genre_model_id",
            "vocalness_model_id")
    settings = {key: provenance.get(key) for key in keep}
    settings["sr"] = options["sr"]
    # Records of another layout hold values of another meaning: a dataset
    # an older tavren made is not resumed by this one.
    settings["schema_version"] = provenance.get("schema_version")
    return settings


def _describe(key, value):
    if key == "schema_version":
        return ("records of an older tavren" if value is None
                else f"records of record layout {value}")
    if key == "sr":
        return "each file's own rate (sr=0)" if value == 0 else f"sr={value}"
    return f"{key}={value!r}"


def _open_output(folder, settings):
    """Creates the dataset folder or checks the one there: refuses a folder
    that holds something else, another layout or records made with other
    settings. Returns the folder's description."""
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise _ds.DatasetError(f"{folder} exists and is not a folder")
    os.makedirs(folder, exist_ok=True)
    meta = _ds.read_metadata(folder)
    if meta is None:
        others = [n for n in os.listdir(folder) if not n.endswith(_ds.TEMP_SUFFIX)]
        if others:
            raise _ds.DatasetError(f"{folder} is not empty and not a tavren dataset (it has "
                                   f"no {_ds.METADATA_NAME}): give a new or empty folder")
        return _ds.write_metadata(folder, settings)
    _ds.check_layout(folder, meta)
    theirs = meta.get("settings")
    if theirs is None:
        # A converted library: its rows say how they were made.
        return meta
    different = [key for key in settings if theirs.get(key) != settings[key]]
    if different:
        text = "; ".join(f"{_describe(k, theirs.get(k))} there, {_describe(k, settings[k])} "
                         "now" for k in different)
        raise _ds.DatasetError(f"{folder} holds records made with other settings ({text}): "
                               "give the same options, or a new folder")
    return meta


def _plan(paths, folder, partition_size):
    """(partitions to run as (id, [absolute path, ...]), files skipped).
    The paths are cut into partitions in order; a partition whose file
    exists is skipped whole, and paths already written elsewhere (a run with
    other paths or another partition size) are left out of the rest. A
    relative path that an older run stored counts from the folder holding
    the dataset."""
    existing = set(_ds.partition_files(folder))
    written = set()
    if existing:
        base = os.path.dirname(folder)
        for stored in _ds._read_table(folder, ["path"]).column("path").to_pylist():
            if isinstance(stored, str) and stored:
                written.add(_ds.record_path(stored, base))
    todo, skipped = [], 0
    for start in range(0, len(paths), partition_size):
        chunk = paths[start:start + partition_size]
        part_id = _partition_id(chunk)
        if f"{_ds.PART_PREFIX}{part_id}{_ds.PART_SUFFIX}" in existing:
            skipped += len(chunk)
            continue
        left = [path for path in chunk if path not in written]
        skipped += len(chunk) - len(left)
        if left:
            todo.append((_partition_id(left), left))
    return todo, skipped


def _local_client(n_workers, processes, dashboard_address):
    distributed = _dask()
    import dask

    workers = n_workers or os.cpu_count() or 1
    # A Dask scheduler serves its HTTP routes (health, metrics) even without
    # a dashboard, on the dashboard's port 8787 unless told otherwise, and
    # warns when another cluster holds that port: without a dashboard they
    # go to a free port of the loopback interface.
    scheduler = ({} if dashboard_address is not None
                 else {"dashboard": False, "dashboard_address": "127.0.0.1:0"})
    if not processes:
        # One worker in this process whose threads each analyse a partition;
        # all of them share the module's pool of the machine's cores.
        cluster = distributed.LocalCluster(
            n_workers=1, threads_per_worker=workers, processes=False,
            dashboard_address=dashboard_address, scheduler_kwargs=scheduler)
        return distributed.Client(cluster), cluster
    # Dask starts its worker processes with MALLOC_TRIM_THRESHOLD_=65536, so
    # that glibc hands freed memory back at once; the analysis allocates and
    # frees large buffers per file, and that setting costs it 10-20 % of its
    # speed. The nanny reads the setting when it is made, restarts included.
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
        cluster = distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True,
            dashboard_address=dashboard_address, scheduler_kwargs=scheduler)
    return distributed.Client(cluster), cluster


def analyze_dataset(paths_or_glob, output_dir, *, mode="compact", features=None, sr=22050,
                    bpm_min=None, bpm_max=None, genre_model=None, vocalness_model=None,
                    client=None, partition_size=DEFAULT_PARTITION_SIZE, n_workers=None,
                    processes=False, dashboard_address=None, progress=None):
    """Analyses files on a Dask cluster into the Parquet dataset output_dir.

    paths_or_glob: a folder (walked for audio files), a glob pattern, a file,
    or a list of them; each file is analysed once and stored under its
    absolute path. The analysis options are those of ``analyze_file``.

    ``client`` is a ``distributed.Client`` of the cluster to use. Without
    one, a local cluster is started for the call and closed at the end:
    ``n_workers`` partitions are analysed at once (default: one per core),
    each spreading its files over all cores through the module's pool.
    By default the workers are threads of this process: the module releases
    the interpreter lock for all of its work, so threads are as fast as
    processes, and the call works as it is in any script or notebook.

    ``processes=True`` runs each worker in a process of its own instead (one
    task at a time each), e.g. to keep a crash in one file from ending the
    run. Dask starts those processes by importing the calling script again,
    so a script that asks for processes must make the call under
    ``if __name__ == "__main__":``, or each process would start the run
    anew. ``dashboard_address`` (e.g. ":8787") serves the local cluster's
    dashboard there; by default it has none.

    A rerun with the same folder skips the partitions and files it already
    holds (error rows included); a folder with another layout, other
    analysis settings or other content is refused (tavren.dataset.
    DatasetError, a ValueError). ``progress(done, total)`` is called after
    each partition is written. Returns a DatasetRun with the counts."""
    started = time.monotonic()
    if not isinstance(partition_size, int) or partition_size < 1:
        raise ValueError(f"partition_size must be a positive integer, got {partition_size!r}")
    options = {"sr": sr, "mode": mode}
    for key, value in (("features", features), ("bpm_min", bpm_min), ("bpm_max", bpm_max),
                       ("genre_model", genre_model), ("vocalness_model", vocalness_model)):
        if value is not None:
            options[key] = list(value) if key == "features" else value
    for key in ("genre_model", "vocalness_model"):
        if key in options:
            options[key] = os.path.abspath(os.fsdecode(options[key]))
    # Bad options (an unknown feature, an unreadable model or one of another
    # embedding layout) fail here, once, not as an error row for every file.
    from .cli.common import check_analysis_options  # noqa: PLC0415
    check_analysis_options(options)
    _ds._pyarrow()
    folder = os.path.abspath(os.fsdecode(os.path.expanduser(output_dir)))
    _open_output(folder, _settings(options))
    _ds.remove_stale_temporaries(folder)

    paths = expand_paths(paths_or_glob)
    todo, skipped = _plan(paths, folder, partition_size)
    run = DatasetRun(output=folder, skipped=skipped)
    if todo:
        distributed = _dask()
        cluster = None
        if client is None:
            client, cluster = _local_client(n_workers, processes, dashboard_address)
        try:
            _run(distributed, client, todo, options, folder, run, progress)
        finally:
            if cluster is not None:
                client.close()
                cluster.close()
    run.seconds = time.monotonic() - started
    return run


def _run(distributed, client, todo, options, folder, run, progress):
    total = sum(len(items) for _, items in todo)
    done = 0
    futures = {}

    def submit(part_id, items):
        # pure=False: a partition run again after a failure is a new task.
        future = client.submit(_analyse_partition, items, options, pure=False,
                               key=f"tavren-partition-{part_id}-{os.urandom(4).hex()}")
        futures[future] = (part_id, items)
        return future

    pending = distributed.as_completed([submit(p, items) for p, items in todo])
    try:
        for future in pending:
            part_id, items = futures.pop(future)
            try:
                records = future.result()
            except distributed.KilledWorker:
                records = None
            # Released here rather than by the future's __del__: Python
            # swallows an exception raised inside __del__, so a Ctrl-C that
            # came while the last reference went away would be lost.
            future.release()
            if records is None:
                if len(items) > 1:
                    # One of the files takes its worker down (or the workers
                    # were killed): try each file alone, so only the culprit
                    # becomes an error row.
                    for item in items:
                        pending.add(submit(_partition_id([item]), [item]))
                    continue
                records = [{"path": items[0], "error": KILLED_MESSAGE,
                            "error_kind": "compute"}]
            _ds.write_partition(folder, part_id, _ds.records_to_table(records))
            run.partitions += 1
            for record in records:
                if "error" in record:
                    run.failed += 1
                    kind = record["error_kind"]
                    run.failures[kind] = run.failures.get(kind, 0) + 1
                else:
                    run.analysed += 1
                    run.decode_warnings += bool(record.get("decode_warnings"))
            done += len(items)
            if progress is not None:
                progress(done, total)
    finally:
        # An exception or Ctrl-C: what is written stays; the rest is dropped.
        if futures:
            client.cancel(list(futures))
        _ds.remove_stale_temporaries(folder)
