"""tavren convert: moves a library between JSON Lines and a Parquet dataset
in either direction."""

import json
import os

from .common import EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, warn
from .dataset_cli import _clear_dataset, is_dataset_name
from .output import record_line

def add_convert_parser(sub):
    co = sub.add_parser(
        "convert", help="convert a library between JSON Lines and a Parquet dataset",
        description="Convert the records of `tavren analyze`: a JSON Lines file into a "
                    "Parquet dataset folder (a name ending in .parquet), or a dataset back "
                    "into JSON Lines. Needs pyarrow (pip install 'tavren[dask]').")
    co.add_argument("source", metavar="SOURCE", help="RECORDS.jsonl or DIR.parquet")
    co.add_argument("target", metavar="TARGET", help="OUT.parquet or OUT.jsonl")
    co.add_argument("--overwrite", action="store_true",
                    help="replace an existing TARGET (refused otherwise)")
    co.add_argument("--partition-size", type=int, default=None, metavar="N",
                    help="records per partition file of a dataset (default: 64)")
    co.add_argument("-q", "--quiet", action="store_true", help="no closing summary")
    return co


def _jsonl_to_dataset(parser, args):
    from .. import dataset as ds
    from ..distributed import DEFAULT_PARTITION_SIZE, _partition_id

    size = args.partition_size or DEFAULT_PARTITION_SIZE
    records, order = {}, []
    skipped = replaced = 0
    try:
        f = open(args.source, "rb")
    except OSError as exc:
        parser.error(f"cannot read {args.source}: {exc.strerror}")
    with f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                obj = json.loads(line)
            except ValueError:
                obj = None
            if not (isinstance(obj, dict) and isinstance(obj.get("path"), str)):
                warn(f"{args.source}: line {number} is not an analysis record; skipped")
                skipped += 1
                continue
            # One row per file: a later record of the same file (a retry)
            # replaces an earlier one.
            key = os.path.abspath(obj["path"])
            if key in records:
                replaced += 1
            else:
                order.append(key)
            records[key] = ds.record_from_json(obj)

    folder = args.target
    if os.path.exists(folder):
        if not os.path.isdir(folder):
            parser.error(f"{folder} exists and is not a folder")
        if os.listdir(folder):
            if not args.overwrite:
                parser.error(f"{folder} exists and is not empty: give --overwrite to replace it")
            _clear_dataset(parser, folder)
    os.makedirs(folder, exist_ok=True)
    tables = []
    try:
        for start in range(0, len(order), size):
            keys = order[start:start + size]
            tables.append((_partition_id(keys), ds.records_to_table([records[k] for k in keys])))
    except ValueError as exc:
        warn(f"cannot convert {args.source}: {exc}")
        return EXIT_FAILED
    ds.write_metadata(folder, None)
    for part_id, table in tables:
        ds.write_partition(folder, part_id, table)
    if not args.quiet:
        failed = sum(1 for r in records.values() if "error" in r)
        text = f"{len(records)} records ({failed} errors) written to {folder}"
        if replaced:
            text += f"; {replaced} earlier record(s) of the same files replaced"
        warn(text)
    return EXIT_FAILED if skipped else EXIT_OK


def _dataset_to_jsonl(parser, args):
    from .. import dataset as ds

    if os.path.exists(args.target) and os.path.getsize(args.target) and not args.overwrite:
        parser.error(f"{args.target} exists and is not empty: give --overwrite to replace it")
    try:
        records = ds.read_dataset(args.source, as_records=True)
    except ValueError as exc:
        parser.error(str(exc))
    nulls = 0

    def write(f):
        nonlocal nulls
        for record in records:
            data, n = record_line(record)
            nulls += n
            f.write(data)

    # Through a temporary file and a rename: an interrupted conversion
    # leaves no half-written library.
    target = os.path.abspath(args.target)
    try:
        ds._write_atomic(os.path.dirname(target), os.path.basename(target), write)
    except OSError as exc:
        parser.error(f"cannot write {args.target}: {exc.strerror or exc}")
    if not args.quiet:
        failed = sum(1 for r in records if "error" in r)
        warn(f"{len(records)} records ({failed} errors) written to {args.target}")
        if nulls:
            warn(f"{nulls} non-finite value(s) written as null")
    return EXIT_OK


def cmd_convert(parser, args):
    if args.partition_size is not None and args.partition_size < 1:
        parser.error(f"--partition-size must be 1 or more, got {args.partition_size}")
    try:
        from .. import dataset as ds
        ds._pyarrow()
    except ImportError as exc:
        parser.error(str(exc))
    source_is_dataset = os.path.isdir(args.source) or is_dataset_name(args.source)
    if source_is_dataset == is_dataset_name(args.target):
        parser.error("convert goes from RECORDS.jsonl to OUT.parquet or from DIR.parquet to "
                     "OUT.jsonl: one of the two must be a .parquet dataset")
    try:
        if source_is_dataset:
            return _dataset_to_jsonl(parser, args)
        return _jsonl_to_dataset(parser, args)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


__all__ = ["add_convert_parser", "cmd_convert"]
