"""Library files written: the output's name chooses its format (a name
ending in .parquet is a dataset folder, .csv a CSV file, anything else JSON
Lines). Everything is written beside the target under a hidden temporary
name, fsynced and renamed into place once complete, so a library is only
ever replaced whole; an interrupted or failed write leaves the old one as
it was, and what a killed writer left behind is removed by the next one."""

import os
import secrets
import shutil
import stat

from .. import dataset as ds
from .layout import CSV_LEAD, CsvRecords
from .libfile import CSV, TEMP_SUFFIX
from .output import record_line


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # another user's process: alive
    return True


def temp_name(name):
    """A hidden temporary name beside `name` that says which process made
    it, so that a later run can remove what a killed one left."""
    return f".{name}.{os.getpid()}.{secrets.token_hex(4)}{TEMP_SUFFIX}"


def remove_stale_temporaries(folder, name):
    """Removes the temporary files and folders that a killed writer of
    `name` left in `folder` (those of another process still running are
    left; one named with this process's id is from a killed process whose
    id came round again, as in a container, since a writer cleans up before
    it makes its own)."""
    prefix = f".{name}."
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for entry in names:
        if not (entry.startswith(prefix) and entry.endswith(TEMP_SUFFIX)):
            continue
        pid = entry[len(prefix):-len(TEMP_SUFFIX)].split(".")[0]
        if not pid.isdigit() or (int(pid) != os.getpid() and _pid_alive(int(pid))):
            continue
        path = os.path.join(folder, entry)
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        except OSError:
            pass


def _fsync_folder(folder):
    # The rename itself reaches the disk with the folder's entry.
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def write_error(target, exc):
    """The one line for an output that cannot be written."""
    reason = getattr(exc, "strerror", None) or exc
    kept = "; it is left as it was" if os.path.lexists(target) else ""
    return f"cannot write {target}: {reason}{kept}"


class FileWriter:
    """A JSON Lines or CSV library written through a temporary file beside
    the target, renamed into place by commit(). A target that is a symlink
    has the file it points to replaced. OSError on any failure."""

    def __init__(self, target, fmt, columns=None):
        self.target = target
        self.format = fmt
        real = os.path.realpath(target)
        self.folder, self.name = os.path.split(real)
        self.real = real
        remove_stale_temporaries(self.folder, self.name)
        self.temp = os.path.join(self.folder, temp_name(self.name))
        fd = os.open(self.temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        self.file = os.fdopen(fd, "wb")
        self.nulls = [0]
        self.count = 0
        self.csv = None
        if fmt == CSV:
            self.csv = CsvRecords(columns)
            self.file.write(self.csv.header())

    def write(self, record):
        if self.csv is not None:
            self.file.write(self.csv.row(record, self.nulls))
        else:
            data, nulls = record_line(record)
            self.nulls[0] += nulls
            self.file.write(data)
        self.count += 1

    def write_raw(self, raw):
        """A line kept as it is: the bytes of a JSON Lines line (its newline
        added if missing), or the cells of a CSV row."""
        if self.csv is not None:
            self.file.write(self.csv.cells(raw))
        else:
            self.file.write(raw if raw.endswith(b"\n") else raw + b"\n")

    def commit(self):
        self.file.flush()
        os.fsync(self.file.fileno())
        self.file.close()
        try:
            os.chmod(self.temp, stat.S_IMODE(os.stat(self.real).st_mode))
        except FileNotFoundError:
            pass
        os.replace(self.temp, self.real)
        _fsync_folder(self.folder)

    def discard(self):
        try:
            self.file.close()
        except OSError:
            pass
        try:
            os.unlink(self.temp)
        except OSError:
            pass


class DatasetWriter:
    """A Parquet dataset written partition by partition as records come
    (memory bounded by one partition), committed whole at the end.

    A new folder is built under a hidden name beside the target and renamed
    into place. An existing dataset (`tavren augment` in place, `convert
    --overwrite`) gets its new partitions written under hidden names inside
    it, renamed over the old ones at commit; old partitions that are not
    replaced are removed then.

    Partitions hold `partition_size` records each, unless records come with
    the name of the partition they belong to (add(..., part=NAME)): then
    each such partition keeps its name. With `unique`, a later record of a
    file replaces an earlier one (a retry appended to the library), so that
    the dataset holds one row per file. `skip(number, why)` is called for a
    record that the layout cannot store (it is left out); keys that the
    layout has no column for (a newer tavren's) are left out of the rows and
    named in `left_out`."""

    def __init__(self, target, *, partition_size, unique=False, settings=None, skip=None):
        from ..distributed import _partition_id

        self._partition_id = _partition_id
        self.target = os.path.abspath(target).rstrip("/") or "/"
        self.size = partition_size
        self.unique = unique
        self.settings = settings
        self.skip = skip or (lambda number, why: None)
        parent, name = os.path.split(self.target)
        remove_stale_temporaries(parent, name)
        self.existing = os.path.isdir(self.target) and bool(os.listdir(self.target))
        if self.existing:
            self.folder = self.target
            ds.remove_stale_temporaries(self.folder)
        else:
            self.folder = os.path.join(parent, temp_name(name))
            os.mkdir(self.folder)
        self.parts = []        # (temp file name, final name or None, keys)
        self.buffer = []       # (number, record)
        self.buffer_part = None
        self.where = {}        # key -> (index into self.parts or None for the buffer, row)
        self.dropped = {}      # index into self.parts -> rows to leave out
        self._error_rows = []  # per part: {row: 1} of its error records
        self.count = 0         # records stored
        self.errors = 0        # error records among them
        self.left_out = set()  # keys the layout has no column for
        self.replaced = 0

    def add(self, record, number=0, part=None):
        record, unknown = ds.within_layout(record)
        self.left_out.update(unknown)
        if part is not None and part != self.buffer_part and self.buffer:
            self._flush()
        self.buffer_part = part
        key = record.get("path")
        if self.unique:
            earlier = self.where.get(key)
            if earlier is not None:
                self.replaced += 1
                index, row = earlier
                if index is None:
                    self.buffer[row] = None
                else:
                    self.dropped.setdefault(index, set()).add(row)
                    self.count -= 1
                    self.errors -= self._error_rows[index].get(row, 0)
            self.where[key] = (None, len(self.buffer))
        self.buffer.append((number, record, key))
        if part is None and len(self.buffer) >= self.size:
            self._flush()

    def _table(self, items):
        """The Table of (number, record, key) items; a record the layout
        cannot store is reported and left out. Returns (table, the indexes
        of the items it holds)."""
        records = [item[1] for item in items]
        try:
            return ds.records_to_table(records), list(range(len(items)))
        except ValueError:
            pass
        kept = []
        for i, (number, record, _) in enumerate(items):
            try:
                ds.records_to_table([record])
                kept.append(i)
            except ValueError as exc:
                self.skip(number, str(exc))
        return ds.records_to_table([records[i] for i in kept]), kept

    def _flush(self):
        live = [item for item in self.buffer if item is not None]
        table, kept = self._table(live)
        index = len(self.parts)
        if self.unique:
            # Where each file's row now is, for a later record of it.
            stored = set(kept)
            for i, (_, _, key) in enumerate(live):
                if i not in stored:
                    self.where.pop(key, None)
            for table_row, i in enumerate(kept):
                self.where[live[i][2]] = (index, table_row)
        keys = [live[i][2] for i in kept]
        errors = {row: 1 for row, i in enumerate(kept) if "error" in live[i][1]}
        self._error_rows.append(errors)
        self.errors += len(errors)
        temp = temp_name(f"part-{index}")
        pq = ds._pyarrow().parquet
        with open(os.path.join(self.folder, temp), "wb") as f:
            pq.write_table(table, f, compression="zstd")
            f.flush()
            os.fsync(f.fileno())
        self.parts.append((temp, self.buffer_part, keys))
        self.count += len(kept)
        self.buffer = []

    def commit(self):
        if self.buffer:
            self._flush()
        pq = ds._pyarrow().parquet
        final = []
        for index, (temp, name, keys) in enumerate(self.parts):
            drop = self.dropped.get(index)
            path = os.path.join(self.folder, temp)
            if drop:
                # Rows replaced by later records of the same files.
                table = pq.read_table(path)
                keep = [i for i in range(table.num_rows) if i not in drop]
                table = table.take(keep)
                keys = [keys[i] for i in keep]
                os.unlink(path)
                if not keep:
                    continue
                temp = temp_name(f"part-{index}")
                path = os.path.join(self.folder, temp)
                with open(path, "wb") as f:
                    pq.write_table(table, f, compression="zstd")
                    f.flush()
                    os.fsync(f.fileno())
            if name is None:
                name = f"{ds.PART_PREFIX}{self._partition_id(keys)}{ds.PART_SUFFIX}"
            final.append((temp, name))
        old = set(ds.partition_files(self.folder)) if self.existing else set()
        ds.write_metadata(self.folder, self.settings)
        for temp, name in final:
            os.replace(os.path.join(self.folder, temp), os.path.join(self.folder, name))
        for name in old - {name for _, name in final}:
            os.unlink(os.path.join(self.folder, name))
        _fsync_folder(self.folder)
        if not self.existing:
            if os.path.isdir(self.target):
                os.rmdir(self.target)  # an empty folder given as the target
            os.rename(self.folder, self.target)
            _fsync_folder(os.path.dirname(self.target))

    def discard(self):
        if not self.existing:
            shutil.rmtree(self.folder, ignore_errors=True)
            return
        for temp, _, _ in self.parts:
            try:
                os.unlink(os.path.join(self.folder, temp))
            except OSError:
                pass


def csv_columns_of(records):
    """The CSV columns for records of any provenance: the columns `analyze`
    leads with, every scalar record key that any record has (in record
    order, keys this tavren does not know after them), then the tags when a
    record has tags."""
    from .layout import RECORD_COLUMNS_WITHOUT_CELLS, TAG_KEYS

    known = [key for key, _ in ds.RECORD_FIELDS]
    seen, extra = set(), []
    tags = False
    for record in records:
        if "error" in record:
            continue
        for key, value in record.items():
            if key in seen or key in ("path", "provenance", "tags"):
                tags = tags or key == "tags"
                continue
            if isinstance(value, (list, tuple, dict)) or key in RECORD_COLUMNS_WITHOUT_CELLS:
                continue
            seen.add(key)
            if key not in ds._TYPE_OF:
                extra.append(key)
    scalars = [key for key in known if key in seen] + extra
    return list(CSV_LEAD) + scalars + ([f"tag_{k}" for k in TAG_KEYS] if tags else [])



__all__ = ["DatasetWriter", "FileWriter", "csv_columns_of",
           "remove_stale_temporaries", "temp_name", "write_error"]
