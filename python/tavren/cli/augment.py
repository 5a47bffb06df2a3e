"""tavren augment: features added to every record of a stored library.

Each record is augmented by ``augment_analysis``: from the values it already
holds where they suffice, otherwise from one analysis of its audio (the
record's "path"). Records are worked on a pool of --jobs threads (the module
releases the interpreter lock) and their results kept, in library order, in
a hidden file beside the output. Once every record is done, the augmented
library is written from them through a temporary file (or, for a dataset,
temporary partitions) that replaces the output whole: an interrupted or
failed run leaves the library as it was.

The library may be JSON Lines, CSV or a Parquet dataset (recognised by
content); the output has the library's format, or the one --output's name
asks for. A line that is not a record (broken JSON, a value of the wrong
type, an error record) is kept as it is and reported by its line number; a
record whose augmentation fails (its audio is gone, say) keeps its old
content and is reported with the reason.

An interrupted run keeps the results it finished (the hidden file records
which library, in which state, and which features and options they belong
to): the same command run again continues where it stopped. A run with
another library state or other options starts over.
"""

import os
import sys
import time

from .. import _tavren
from .. import dataset as ds
from .augment_partial import OUTCOMES, Partial, run_state
from .common import (EXIT_FAILED, EXIT_OK, LIBRARY_ERRORS, check_analysis_options, clock_text,
                     default_jobs, deferred_signals, tempo_range_problem)
from .features import mode_feature_names
from .layout import TAG_KEYS, build_provenance
from .libfile import CSV, JSONL, PARQUET, LibraryError, open_library, output_format
from .libwrite import (DatasetWriter, FileWriter, csv_columns_of, remove_stale_temporaries,
                       write_error)
from .workers import Pool, ProgressBar, leave

# Errors of one record: the module's, and the TypeError it raises for a
# value of the wrong type that the reader let through.
RECORD_ERRORS = LIBRARY_ERRORS + (TypeError, OverflowError)


def add_augment_parser(sub, feature_list, finite_float, add_jobs):
    au = sub.add_parser(
        "augment",
        help="add features to the records of a stored library",
        description="Add features to every record of a library written by `tavren analyze` "
                    "(JSON Lines, CSV or a Parquet dataset): from the values a record already "
                    "holds where they suffice, otherwise from one analysis of its audio file "
                    "(the record's path). The library is replaced only when every record is "
                    "done; lines that cannot be augmented are kept as they were. An "
                    "interrupted run continues where it stopped when run again.")
    au.add_argument("records", metavar="RECORDS",
                    help="the library: a JSON Lines or CSV file, or a DIR.parquet dataset")
    au.add_argument("--add", type=feature_list, required=True, metavar="A,B,...",
                    help="comma-separated feature names to add (see `tavren features`)")
    au.add_argument("-o", "--output", metavar="FILE",
                    help="write the augmented library to FILE, in the format its name asks "
                         "for (.parquet, .csv, else JSON Lines; default: replace RECORDS)")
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
    problem = tempo_range_problem(args.bpm_min, args.bpm_max)
    if problem:
        parser.error(problem)
    # The model files are read once here, so that a bad one is a usage error
    # rather than one failure per record.
    models = {k: v for k, v in (("genre_model", args.genre_model),
                                ("vocalness_model", args.vocalness_model)) if v is not None}
    try:
        check_analysis_options(models)
    except (ValueError, OSError, NotImplementedError) as exc:
        parser.error(str(exc))


def _options(args):
    options = {}
    for key in ("bpm_min", "bpm_max", "genre_model", "vocalness_model"):
        value = getattr(args, key)
        if value is not None:
            options[key] = value
    return options


# ---------------------------------------------------------------------------
# Augmenting


# The last record layout whose replaygain_db and true_peak_db were the mono,
# ungated measure of the analysis signal.
_UNGATED_GAIN_LAYOUT = 6


def _csv_defaults():
    """The provenance a CSV row does not keep (its schema version and hop
    length): a CSV library is taken to hold records of this tavren's
    layout, which `augment_analysis` checks."""
    return dict(build_provenance())


def _augment_entry(entry, features, options, defaults):
    """(outcome, message, new record or None) of one entry. outcome:
    "augmented"; "failed" (the record is kept); "broken" (not a record: the
    line is kept as it is); "error_record" and "blank" (kept as they are,
    nothing to augment)."""
    if entry.record is None:
        return ("blank", None, None) if entry.problem is None else ("broken", entry.problem, None)
    record = entry.record
    if "error" in record:
        return "error_record", None, None
    if defaults:
        provenance = {**defaults, **record.get("provenance", {})}
        if "replaygain_db" in record or "true_peak_db" in record:
            # A CSV row does not say which layout made its gain and peak: an
            # older one stored the mono, ungated measure. Taken as that
            # layout, they are measured again when loudness is re-analysed
            # and never carried on under the newer layout's meaning.
            provenance["schema_version"] = _UNGATED_GAIN_LAYOUT
        record = {**record, "provenance": provenance}
    try:
        if _outdated(record, features):
            new = _analysed_again(record, features, options)
        else:
            new = _tavren.augment_analysis(record, features, audio_path=record["path"],
                                           **options)
    except RECORD_ERRORS as exc:
        return "failed", str(exc) or type(exc).__name__, None
    return "augmented", None, new


def _outdated(record, features):
    """Whether adding `features` asks to refresh values this build computes
    differently: an embedding of another embedding_version, aggression values
    of another model. Such values rest on the record's other descriptors too,
    so they are refreshed by analysing the file again."""
    wanted = {name.lower() for name in features}
    provenance = record.get("provenance") or {}
    if "embedding" in wanted and "embedding_version" in record and \
            record["embedding_version"] != _tavren.SIMILARITY_VERSION:
        return True
    stored_model = provenance.get("aggression_model_id")
    return ("aggression" in wanted and stored_model is not None
            and stored_model != _tavren.AGGRESSION_MODEL_ID)


def _analysed_again(record, features, options):
    """The record analysed afresh from its audio with the settings it was
    made with (its provenance) and `features` added: every value it held is
    computed by this build, so nothing old is mixed with anything new."""
    provenance = record.get("provenance") or {}
    mode = provenance.get("mode", "compact")
    requested = provenance.get("requested_features")
    # As `analyze --add` does: the features added beside the mode's set (or
    # beside the features the record was made with).
    base = list(requested) if requested is not None else mode_feature_names(mode)
    have = {name.lower() for name in base}
    settings = {"sr": provenance.get("sample_rate", 22050), "mode": mode,
                "features": base + [n for n in features if n.lower() not in have]}
    for key in ("bpm_min", "bpm_max"):
        value = provenance.get(key, options.get(key))
        if value is not None:
            settings[key] = value
    for key in ("genre_model", "vocalness_model"):
        if provenance.get(f"{key}_id") is not None and key not in options:
            flag = "--" + key.replace("_", "-")
            raise ValueError(f"analysing it again needs the {key.replace('_', ' ')} it was "
                             f"made with ({provenance[f'{key}_id']}): give {flag}")
        if key in options:
            settings[key] = options[key]
    new = _tavren.analyze_file(record["path"], **settings)
    new["path"] = record["path"]
    return new


def _count(library):
    """The number of entries, for the progress bar."""
    if library.format == JSONL:
        with open(library.path, "rb") as f:
            data = f.read(1 << 20)
            n, last = 0, b"\n"
            while data:
                n += data.count(b"\n")
                last = data[-1:]
                data = f.read(1 << 20)
        return n + (last != b"\n")
    return sum(1 for _ in library.entries())


# ---------------------------------------------------------------------------
# Writing the augmented library


def _outputs(library, partial, fmt):
    """(entry, what to write) for every entry: ("record", record) or ("raw",
    its line or cells, kept as they are); ("drop", why) for a line the
    output format cannot hold."""
    results = partial.results()
    for entry in library.entries():
        result = next(results, None)
        if result is None:
            raise LibraryError(f"{library.path} changed while it was augmented: "
                               "run the command again")
        if result[1] == "augmented":
            yield entry, ("record", result[3])
        elif entry.raw is not None and (fmt == library.format and fmt != PARQUET):
            yield entry, ("raw", entry.raw)
        elif entry.record is not None:
            yield entry, ("record", entry.record)
        elif entry.problem is not None:
            yield entry, ("drop", entry.problem)


def _csv_columns(library, partial, fmt):
    records = (what[1] for _, what in _outputs(library, partial, fmt) if what[0] == "record")
    if library.format != CSV:
        return csv_columns_of(records)
    # The library's own columns, then the scalar columns that augmentation
    # added, before the tags.
    header = list(library.csv_header())
    added = [c for c in csv_columns_of(records) if c not in header]
    tags = [c for c in added if c.startswith("tag_") and c[4:] in TAG_KEYS]
    scalars = [c for c in added if c not in tags]
    at = next((i for i, c in enumerate(header) if c.startswith("tag_")), len(header))
    header[at:at] = scalars
    return header + [c for c in tags if c not in header]


def _write_output(library, partial, target, fmt, warn):
    """Writes the augmented library into place; OSError when it cannot."""
    dropped = []
    if fmt == PARQUET:
        from ..distributed import DEFAULT_PARTITION_SIZE

        settings = None
        if library.format == PARQUET and os.path.isdir(library.path):
            settings = (ds.read_metadata(library.path) or {}).get("settings")
        writer = DatasetWriter(target, partition_size=DEFAULT_PARTITION_SIZE, settings=settings,
                               skip=lambda number, why: dropped.append((number, why)))
    else:
        columns = _csv_columns(library, partial, fmt) if fmt == CSV else None
        writer = FileWriter(target, fmt, columns)
    try:
        for entry, (what, value) in _outputs(library, partial, fmt):
            if what == "record":
                if fmt == PARQUET:
                    writer.add(value, entry.number, part=entry.part)
                else:
                    writer.write(value)
            elif what == "raw":
                writer.write_raw(value)
            else:
                dropped.append((entry.number, value))
        writer.commit()
    except BaseException:
        writer.discard()
        raise
    noun = "row" if library.format == PARQUET else "line"
    for number, why in dropped:
        warn(f"{noun} {number}: left out of {target}, which cannot hold it: {why}")
    if getattr(writer, "left_out", None):
        warn("not in the dataset layout of this tavren, so left out: "
             + ", ".join(sorted(writer.left_out)))
    return dropped


# ---------------------------------------------------------------------------
# The command


def cmd_augment(parser, args):
    stderr = sys.stderr
    loud = not args.quiet

    def warn(message):
        stderr.write(f"tavren: {message}\n")
        stderr.flush()

    _check_options(parser, args)
    library = open_library(args.records, parser)
    target = args.output or args.records
    fmt = output_format(args.output) if args.output else library.format
    if library.format == PARQUET and not os.path.isdir(library.path) and not args.output:
        parser.error(f"{args.records} is a single Parquet file: give --output OUT.parquet to "
                     "write the augmented library as a dataset")
    if PARQUET in (fmt, library.format):
        try:
            ds._pyarrow()
        except ImportError as exc:
            parser.error(str(exc))

    features = list(args.add)
    options = _options(args)
    jobs = args.jobs or default_jobs()
    folder = os.path.dirname(os.path.abspath(target).rstrip("/"))
    name = os.path.basename(os.path.abspath(target).rstrip("/"))
    # What a killed run left: temporary outputs (and those of older
    # versions, named .tavren-augment-*.jsonl).
    remove_stale_temporaries(folder, name)
    _remove_old_temporaries(folder)
    if fmt == PARQUET and os.path.isdir(target):
        ds.remove_stale_temporaries(target)  # partitions of a killed rewrite
    try:
        defaults = _csv_defaults() if library.format == CSV else None
        state = run_state(library, target, fmt, features, options)
        partial = Partial(target, state, library.base)
        partial.load()
    except OSError as exc:
        warn(write_error(target, exc))
        return EXIT_FAILED

    counts = dict.fromkeys(OUTCOMES, 0)
    notes = []  # (entry number, outcome, message), in library order
    reused = partial.done
    reused_notes = {}  # result index -> (outcome, message) of the earlier run
    for index, outcome, message, _ in partial.results():
        counts[outcome] += 1
        if message:
            reused_notes[index] = (outcome, message)

    total = _count(library) if loud and stderr.isatty() else 0
    bar = ProgressBar(stderr, total) if total else None
    start = time.monotonic()
    pool = None
    complete = False
    fatal = None
    dropped = []
    fresh = 0  # records worked on by this run
    with deferred_signals() as stop_signal:
        try:
            entries = enumerate(library.entries())
            for _ in range(reused):
                index, entry = next(entries, (None, None))
                if index in reused_notes:
                    notes.append((entry.number, *reused_notes[index]))
            pending = {}  # result index -> entry number, while it is worked on

            def work(item):
                index, entry = item
                return _augment_entry(entry, features, options, defaults)

            def items():
                for index, entry in entries:
                    pending[index] = entry.number
                    yield index, entry

            pool = Pool(work, items(), jobs)
            done = reused
            for offset, (outcome, message, record) in pool.in_order(stop_signal):
                index = reused + offset
                partial.add(index, outcome, message, record)
                counts[outcome] += 1
                fresh += outcome in ("augmented", "failed")
                number = pending.pop(index)
                if message:
                    notes.append((number, outcome, message))
                done += 1
                if bar:
                    bar.draw(done)
            complete = not stop_signal
            if bar:
                bar.clear()
            if complete:
                partial.close()
                dropped = _write_output(library, partial, target, fmt, warn)
                partial.remove()
        except (OSError, LibraryError) as exc:
            fatal = exc
        except BaseException:
            # Not a record's error (an interrupt raised in a worker, say): the
            # run ends, after the workers stop, with the library untouched and
            # the results so far kept for the next run.
            if pool:
                pool.stop()
                pool.close()
            partial.close()
            raise
        finally:
            if bar:
                bar.clear()
            partial.close()
    still_running = bool(pool) and pool.stop()
    elapsed = time.monotonic() - start

    if fatal is not None:
        text = str(fatal) if isinstance(fatal, LibraryError) else write_error(target, fatal)
        warn(f"augmentation stopped: {text}")
    noun = "row" if library.format == PARQUET else "line"
    if loud:
        for number, outcome, message in notes:
            what = "kept unchanged" if outcome == "failed" else "kept as it is"
            warn(f"{noun} {number}: {what}: {message}")
        text = f"{counts['augmented']} augmented, {counts['failed']} failed (kept unchanged)"
        if counts["broken"]:
            text += f", {counts['broken']} line(s) that are not records kept as they are"
        if counts["error_record"]:
            text += f", {counts['error_record']} error record(s) kept"
        if reused:
            text += f" ({reused} line(s) done by an earlier, interrupted run)"
        if elapsed > 0 and fresh:
            took = f"{elapsed:.1f} s" if elapsed < 60 else clock_text(elapsed)
            text += f" in {took} ({fresh / elapsed:.1f} records/s)"
        if complete and fatal is None:
            text += f"; written to {target}"
        warn(text)
        if stop_signal:
            warn(f"interrupted: {target} left as it was; the same command continues where "
                 "this run stopped")

    if stop_signal:
        code = 128 + stop_signal[0]
    elif fatal is not None or counts["failed"] or counts["broken"] or dropped:
        code = EXIT_FAILED
    else:
        code = EXIT_OK
    return leave(pool, still_running, code, stderr)


def _remove_old_temporaries(folder):
    """Temporary outputs that earlier versions of this command named
    .tavren-augment-XXXX.jsonl and a killed run left behind."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        if name.startswith(".tavren-augment-") and name.endswith(".jsonl"):
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass


__all__ = ["add_augment_parser", "cmd_augment"]
