"""tavren convert: a library from one format into another (JSON Lines, CSV,
a Parquet dataset), streamed record by record.

The source's format is found from its content, the target's from its name.
Records go through as they are read: a dataset gets each partition written
as it fills, so a library of any size converts in bounded memory. A dataset
holds one row per file: a later record of a file (a retry appended to the
library) replaces the earlier one. A CSV holds the scalar values of records
only; a CSV converted to JSON Lines or Parquet gives records of those values
and of the provenance the CSV keeps.
"""

import os

from .. import dataset as ds
from .common import EXIT_FAILED, EXIT_OK, deferred_signals, integer_option, same_file, warn
from .dataset_cli import require_replaceable_dataset
from .libfile import CSV, FORMAT_NAMES, PARQUET, LibraryError, open_library, output_format
from .libwrite import DatasetWriter, FileWriter, csv_columns_of, write_error


def add_convert_parser(sub):
    co = sub.add_parser(
        "convert", help="convert a library between JSON Lines, CSV and a Parquet dataset",
        description="Convert a library of `tavren analyze` (JSON Lines, CSV or a Parquet "
                    "dataset, recognised by content) into the format TARGET's name asks "
                    "for: a name ending in .parquet is a dataset folder, .csv a CSV file, "
                    "anything else JSON Lines. A CSV holds only the scalar values of "
                    "records. Parquet needs pyarrow (pip install 'tavren[dask]').")
    co.add_argument("source", metavar="SOURCE", help="the library: FILE or DIR.parquet")
    co.add_argument("target", metavar="TARGET", help="OUT.parquet, OUT.csv or OUT.jsonl")
    co.add_argument("--overwrite", action="store_true",
                    help="replace an existing TARGET (refused otherwise)")
    co.add_argument("--partition-size", type=integer_option(1), default=None, metavar="N",
                    help="records per partition file of a dataset (default: 64)")
    co.add_argument("-q", "--quiet", action="store_true", help="no closing summary")
    return co


def _check_target(parser, args, fmt):
    target = args.target
    if same_file(args.source, target):
        parser.error(f"{target} is the source itself: convert into another name")
    if fmt == PARQUET:
        if os.path.exists(target) and not os.path.isdir(target):
            parser.error(f"{target} exists and is not a folder")
        if os.path.isdir(target) and any(not n.startswith(".") for n in os.listdir(target)):
            if not args.overwrite:
                parser.error(f"{target} exists and is not empty: give --overwrite to replace it")
            require_replaceable_dataset(parser, target)
        return
    if os.path.isdir(target):
        parser.error(f"{target} is a folder: a {FORMAT_NAMES[fmt]} library is a file")
    if os.path.exists(target) and os.path.getsize(target) and not args.overwrite:
        parser.error(f"{target} exists and is not empty: give --overwrite to replace it")


def _csv_columns(library):
    """The CSV columns for the records of `library`: its own header when it
    is a CSV, else every scalar key its records hold (one pass over them)."""
    if library.format == CSV:
        return library.csv_header()
    return csv_columns_of(record for _, record in library.records(lambda message: None))


def cmd_convert(parser, args):
    if args.partition_size is not None and args.partition_size < 1:
        parser.error(f"--partition-size must be 1 or more, got {args.partition_size}")
    library = open_library(args.source, parser)
    fmt = output_format(args.target)
    if PARQUET in (fmt, library.format):
        try:
            ds._pyarrow()
        except ImportError as exc:
            parser.error(str(exc))
    _check_target(parser, args, fmt)

    from ..distributed import DEFAULT_PARTITION_SIZE

    skipped = []

    def skip(number, why):
        skipped.append(number)
        noun = "row" if library.format == PARQUET else "line"
        warn(f"{library.name}: {noun} {number} cannot be stored in {args.target} ({why}); "
             "skipped")

    writer = None
    with deferred_signals() as stop:
        try:
            columns = _csv_columns(library) if fmt == CSV else None
            if fmt == PARQUET:
                writer = DatasetWriter(args.target, unique=True, skip=skip,
                                       partition_size=args.partition_size
                                       or DEFAULT_PARTITION_SIZE)
            else:
                writer = FileWriter(args.target, fmt, columns)
            errors = 0
            for entry, record in library.records(warn):
                if stop:
                    break
                if fmt == PARQUET:
                    writer.add(record, entry.number)
                else:
                    errors += "error" in record
                    writer.write(record)
            if not stop:
                writer.commit()
        except LibraryError as exc:
            if writer is not None:
                writer.discard()
            warn(str(exc))
            return EXIT_FAILED
        except OSError as exc:
            if writer is not None:
                writer.discard()
            warn(write_error(args.target, exc))
            return EXIT_FAILED
        except BaseException:
            if writer is not None:
                writer.discard()
            raise
        if stop:
            writer.discard()
            warn(f"interrupted: nothing written to {args.target}")
            return 128 + stop[0]

    written = writer.count
    left_out = getattr(writer, "left_out", None)
    if left_out:
        warn("not in the dataset layout of this tavren, so left out: "
             + ", ".join(sorted(left_out)))
    if not args.quiet:
        errors = writer.errors if fmt == PARQUET else errors
        text = f"{written} records ({errors} errors) written to {args.target}"
        replaced = getattr(writer, "replaced", 0)
        if replaced:
            text += f"; {replaced} earlier record(s) of the same files replaced"
        warn(text)
        if fmt == CSV and library.format != CSV:
            warn("a CSV holds the scalar values of records: their lists (beats, embedding "
                 "...) are not in it")
        nulls = getattr(writer, "nulls", [0])[0]
        if nulls:
            empty = "left empty" if fmt == CSV else "written as null"
            warn(f"{nulls} non-finite value(s) {empty}")
    return EXIT_FAILED if library.skipped or skipped else EXIT_OK


__all__ = ["add_convert_parser", "cmd_convert"]
