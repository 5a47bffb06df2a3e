"""The folder of a tavren Parquet dataset: its description file and layout
version, its partition files written atomically, and reading it back as a
pandas DataFrame, a pyarrow Table or record dicts. The table layout of a
record and the conversions between records and rows are tavren.dataset's,
which is the public face of both (import from there)."""

import json
import os
import secrets
import threading

from .dataset import (COLUMNS, DATASET_FORMAT, DATASET_VERSION, METADATA_NAME, PART_PREFIX,
                      PART_SUFFIX, TEMP_SUFFIX, _pyarrow, record_schema, schema_description,
                      table_to_records)


class DatasetError(ValueError):
    """A folder that cannot be used as, or read as, a tavren dataset."""


def partition_files(folder):
    """Names of the partition files of a dataset folder, sorted."""
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return []
    return sorted(n for n in names if n.startswith(PART_PREFIX) and n.endswith(PART_SUFFIX))


def read_metadata(folder):
    """The folder's description (a dict), or None when it has none."""
    path = os.path.join(folder, METADATA_NAME)
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return None
    try:
        meta = json.loads(text)
    except ValueError:
        meta = None
    if not isinstance(meta, dict):
        raise DatasetError(f"{path} is not a tavren dataset description (not a JSON object)")
    return meta


def _layout_version(meta):
    """The layout version whose columns the description lists, or None when
    it is not one that this tavren reads."""
    version = meta.get("version")
    if (isinstance(version, int) and not isinstance(version, bool)
            and 1 <= version <= DATASET_VERSION
            and meta.get("columns") == schema_description(version)):
        return version
    return None


def check_layout(folder, meta, *, upgrade=True):
    """Refuses (DatasetError) a dataset description of another format, or of
    a version or set of columns that this tavren does not read. A folder of
    an older layout is read as it is; with `upgrade` (for a run about to
    write into it) its partitions are first rewritten in this tavren's
    layout, the added columns null, so that every partition of a folder has
    one schema."""
    if meta.get("format") != DATASET_FORMAT:
        raise DatasetError(f"{folder} is not a tavren dataset: {METADATA_NAME} says format "
                           f"{meta.get('format')!r}, not {DATASET_FORMAT!r}")
    version = _layout_version(meta)
    if version is None:
        ours = {name: kind for name, kind in schema_description()}
        theirs = {c[0]: c[1] for c in meta.get("columns") or () if isinstance(c, list) and c}
        diff = [n for n in ours if theirs.get(n) != ours[n]] + [n for n in theirs if n not in ours]
        detail = f" (columns that differ: {', '.join(diff[:5])})" if diff else ""
        raise DatasetError(f"{folder} holds a tavren dataset of another layout (version "
                           f"{meta.get('version')}; this tavren writes version "
                           f"{DATASET_VERSION}){detail}: write to a new folder, or convert "
                           "it with the tavren that wrote it (tavren convert DIR OUT.jsonl)")
    if version < DATASET_VERSION and upgrade:
        _upgrade(folder, meta)


def _upgrade(folder, meta):
    """Rewrites each partition of an older layout in this one (each file
    replaced atomically; one already rewritten by an interrupted upgrade is
    left as it is), then the description: a run killed half-way leaves a
    folder that reads whole and is upgraded again by the next run."""
    pq = _pyarrow().parquet
    for name in partition_files(folder):
        path = os.path.join(folder, name)
        table = _read_partition(path)
        if not pq.read_schema(path).equals(record_schema()):
            _write_atomic(folder, name, lambda f, t=table: pq.write_table(t, f, compression="zstd"))
    write_metadata(folder, meta.get("settings"))


def write_metadata(folder, settings=None):
    meta = {"format": DATASET_FORMAT, "version": DATASET_VERSION, "settings": settings,
            "columns": schema_description()}
    data = (json.dumps(meta, indent=1) + "\n").encode("utf-8")
    _write_atomic(folder, METADATA_NAME, lambda f: f.write(data))
    return meta


# Folders whose run was abandoned (an interrupted command): no temporary
# file is started in them any more, so the cleanup that follows leaves none
# behind however the writing threads are scheduled.
_abandon_lock = threading.Lock()
_abandoned = set()


def _write_atomic(folder, name, write):
    """Writes a file through a hidden temporary name in the same folder and
    renames it into place: a reader (or a run killed half-way) sees the old
    file or the whole new one, never a part."""
    temp = os.path.join(folder, f".{name}.{os.getpid()}.{secrets.token_hex(4)}{TEMP_SUFFIX}")
    with _abandon_lock:
        if os.path.abspath(folder) in _abandoned:
            raise InterruptedError(f"the run writing {folder} was interrupted")
        out = open(temp, "wb")
    try:
        with out as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, os.path.join(folder, name))
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def write_partition(folder, part_id, table):
    """Writes one partition file, atomically; returns its name. Writing the
    same id again replaces the file, so a partition written twice (a task
    run again) never doubles its rows."""
    pq = _pyarrow().parquet
    name = f"{PART_PREFIX}{part_id}{PART_SUFFIX}"
    _write_atomic(folder, name, lambda f: pq.write_table(table, f, compression="zstd"))
    return name


def abandon_writes(folder):
    """Stops this process from starting files in `folder` and removes the
    temporaries there: a writer still busy finds its file gone and fails
    instead of renaming it into place (its partition is written again on
    resumption)."""
    with _abandon_lock:
        _abandoned.add(os.path.abspath(folder))
    remove_stale_temporaries(folder)


def remove_stale_temporaries(folder):
    """Removes the temporary files that an interrupted writer left behind."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if name.startswith(".") and name.endswith(TEMP_SUFFIX):
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass


def _padded(table, columns):
    """A partition's table in the columns asked for, the columns its older
    layout lacks added as nulls."""
    pa = _pyarrow()
    schema = record_schema()
    names = schema.names if columns is None else columns
    arrays = []
    for name in names:
        if name in table.column_names:
            arrays.append(table.column(name))
        else:
            arrays.append(pa.nulls(table.num_rows, type=schema.field(name).type))
    return pa.Table.from_arrays(arrays, schema=pa.schema([schema.field(n) for n in names]))


def _file_version(file_schema):
    for version in range(DATASET_VERSION, 0, -1):
        if file_schema.equals(record_schema(version)):
            return version
    return None


def _read_partition(path, columns=None, *, batch_size=None):
    """One Parquet file of the record layout (this tavren's or an older
    one) as a Table in this layout, or with `batch_size` an iterator of
    such Tables of at most that many rows."""
    pa = _pyarrow()
    pq = pa.parquet
    try:
        source = pq.ParquetFile(path)
        version = _file_version(source.schema_arrow)
    except (OSError, pa.ArrowException) as exc:
        raise DatasetError(f"cannot read {path}: {exc}") from None
    if version is None:
        raise DatasetError(f"{path} has other columns than this tavren's dataset layout")
    present = record_schema(version).names
    wanted = record_schema().names if columns is None else list(columns)
    read = [c for c in wanted if c in present]

    def batches():
        try:
            for batch in source.iter_batches(batch_size=batch_size, columns=read):
                yield _padded(pa.Table.from_batches([batch], schema=batch.schema), wanted)
        except (OSError, pa.ArrowException) as exc:
            raise DatasetError(f"cannot read {path}: {exc}") from None
        finally:
            source.close()

    if batch_size is not None:
        return batches()
    try:
        table = source.read(columns=read)
    except (OSError, pa.ArrowException) as exc:
        raise DatasetError(f"cannot read {path}: {exc}") from None
    finally:
        source.close()
    return _padded(table, wanted)


def _read_table(folder, columns=None):
    pa = _pyarrow()
    tables = [_read_partition(os.path.join(folder, name), columns)
              for name in partition_files(folder)]
    if not tables:
        schema = record_schema()
        if columns is not None:
            schema = pa.schema([schema.field(c) for c in columns])
        return schema.empty_table()
    return pa.concat_tables(tables)


def open_for_reading(folder):
    folder = os.fspath(folder)
    if not os.path.isdir(folder):
        raise DatasetError(f"{folder} is not a folder")
    meta = read_metadata(folder)
    if meta is None:
        raise DatasetError(f"{folder} is not a tavren dataset (it has no {METADATA_NAME})")
    check_layout(folder, meta, upgrade=False)
    return folder


def read_dataset(path, *, as_records=False, table=False, columns=None):
    """A tavren Parquet dataset (a folder written by ``analyze_dataset``,
    ``tavren analyze --output DIR.parquet`` or ``tavren convert``).

    Returns a pandas DataFrame with one row per file (the columns ``path``,
    ``error``, ``error_kind`` and one per record key, null where a record has
    no such key); with ``table=True`` a pyarrow Table instead (no pandas
    needed); with ``as_records=True`` a list of record dicts, each exactly
    the dict that ``analyze_batch`` gave for its file, which
    ``augment_analysis`` accepts. ``columns`` reads only those columns (not
    with ``as_records``). Rows come partition by partition. A dataset of an
    older layout reads with the columns it lacks null.

    The ``path`` column of a DataFrame or Table holds each path as stored:
    the path itself, or for a name whose bytes are not UTF-8 a ``file://``
    URI (``file:///music/caf%E9.wav``); ``tavren.path_from_stored`` gives
    the path back, e.g. ``frame["path"].map(tavren.path_from_stored)``. The
    records of ``as_records=True`` carry the path itself, absolute (a
    relative path of an older dataset counts from the folder that holds the
    dataset folder), so that ``os.fsencode(record["path"])`` is the name on
    disk."""
    if as_records and (table or columns is not None):
        raise ValueError("as_records gives whole records: it takes neither table nor columns")
    folder = open_for_reading(path)
    if columns is not None:
        unknown = [c for c in columns if c not in COLUMNS]
        if unknown:
            raise ValueError(f"no such column(s): {', '.join(map(str, unknown))}")
        columns = list(columns)
    data = _read_table(folder, columns)
    if as_records:
        return table_to_records(data, os.path.dirname(os.path.abspath(folder)))
    if table:
        return data
    try:
        import pandas  # noqa: F401
    except ImportError:
        raise ImportError("read_dataset needs pandas for a DataFrame: pip install pandas, or "
                          "pass table=True for a pyarrow Table") from None
    return data.to_pandas()
