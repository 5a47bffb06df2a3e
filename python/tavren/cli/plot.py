"""tavren plot: one picture of a track's analysis.

The input is an audio file, analysed here in full mode plus the beat grid,
structure and loudness features (its waveform is drawn too), or an analysis
record: a library written by `tavren analyze` (JSON Lines, CSV or a Parquet
dataset, recognised by content; one of its records, chosen with --track when
it holds several), a file holding one record, or `-` for a record on
standard input.

The picture has four panels on one time axis under a header (tempo, key and
Camelot code, the standard loudness of the file, meter, length):

1. the waveform and its RMS envelope (audio input), or the onsets (record
   input), with beats and downbeats (at their attacks, from beat_times_sec
   and downbeat_times_sec, when the record has them; else from the frames);
2. the short-term loudness curve and the whole track's loudness (both of the
   mono analysis signal, ungated);
3. the energy curve with the sections and the intro and outro marks;
4. the chords along time.

A record without some of these keys still gives a picture: what is there is
drawn, each missing part says so in its panel, and the missing keys are
listed on stderr with the features that record them.

Drawing needs matplotlib (`pip install 'tavren[plot]'`); it draws on a bare
Agg canvas, so no screen and no pyplot state are involved.
"""

import os
import sys
import tempfile


from .. import _tavren
from ..paths import path_from_stored
from .common import EXIT_FAILED, EXIT_OK, LIBRARY_ERRORS, warn
from .features import mode_feature_names
from .output import shown_path
from .libfile import JSONL, Library, LibraryError, format_of_head, parse_json_line, record_of
from .plot_draw import draw
from .plot_track import missing_message, not_requested, track_from_record

EXIT_USAGE = 2
INSTALL_HINT = "pip install 'tavren[plot]'"

# Analysis of an audio input: full mode, plus the features that only a
# picture needs.
SAMPLE_RATE = 22050
PLOT_FEATURES = ("beatgrid", "structure", "loudness")

RECORD_EXTENSIONS = (".jsonl", ".json", ".ndjson", ".csv", ".parquet")

class PlotError(Exception):
    """A failure to report with an exit status: 1 for an input that cannot be
    read or holds no analysis (a line on stderr), 2 for a usage error
    (through the subcommand's parser, as argparse reports its own)."""

    def __init__(self, message, status=EXIT_FAILED):
        super().__init__(message)
        self.status = status


# ---------------------------------------------------------------------------
# The command line


def add_plot_parser(sub):
    """Adds the `plot` subcommand to the subparsers `sub`; returns its parser."""
    pl = sub.add_parser(
        "plot", help="draw one picture of a track's analysis",
        description="Draw one picture of a track: waveform or onsets with beats and downbeats, "
                    "the loudness curve, the energy curve with sections and intro/outro, "
                    "the chords along time, and a header with tempo, key, loudness and meter. "
                    "An audio file is analysed first (full mode plus beatgrid, structure and "
                    "loudness); a record of `tavren analyze` is drawn as it is. Needs "
                    f"matplotlib ({INSTALL_HINT}).")
    pl.add_argument("source", metavar="AUDIO_OR_RECORD",
                    help="an audio file, a library of `tavren analyze` (JSON Lines, CSV or a "
                         "Parquet dataset; or a file "
                         "holding one record), or - for a record on standard input")
    pl.add_argument("--track", metavar="PATH",
                    help="the record of this path, when the records file holds several "
                         "(matched by absolute path, relative paths counting from the current "
                         "folder, or as the same file)")
    pl.add_argument("-o", "--output", metavar="FILE",
                    help="the picture to write, PNG unless the name ends in another format "
                         "matplotlib writes (.svg, .pdf ...); replaced if it exists (default: "
                         "the track's file name with .png, in the current folder)")
    return pl


def cmd_plot(parser, args):
    try:
        canvas = _load_matplotlib()
    except ImportError:
        warn(f"plot needs matplotlib, which is not installed: {INSTALL_HINT}")
        return EXIT_USAGE
    try:
        is_record = _is_record_input(args.source)
        if args.track is not None and not is_record:
            raise PlotError(f"--track needs a records file; {args.source} is read as audio",
                            EXIT_USAGE)
        fmt = None
        if args.output is not None:
            fmt = _output_format(args.output, canvas)
        if is_record:
            record = _select_record(args.source, args.track)
            waveform = None
            missing_where = "the record"
        else:
            record, waveform = _analyse_audio(args.source)
            missing_where = "this analysis"
        if "error" in record:
            kind = record.get("error_kind")
            raise PlotError(f"{_track_name(record, args.source)}: no analysis to draw: "
                            f"{record['error']}" + (f" ({kind})" if kind else ""))
        track = track_from_record(record, waveform)
        output = args.output or _default_output(record, args.source)
        fmt = fmt or _output_format(output, canvas)
        figure = draw(track, _track_name(record, args.source), canvas, missing_where)
        _save(figure, output, fmt)
    except PlotError as exc:
        if exc.status == EXIT_USAGE:
            parser.error(str(exc))  # exits with status 2 after the usage line
        warn(str(exc))
        return exc.status
    if track.missing:
        hint = not_requested(record) if is_record else ()
        warn(missing_message(track.missing, missing_where, hint))
    return EXIT_OK


def _load_matplotlib():
    # Imported on use: matplotlib is an optional extra, and the other
    # commands start faster without it.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    return FigureCanvasAgg


def _output_format(path, canvas):
    ext = os.path.splitext(path)[1][1:].lower()
    if not ext:
        return "png"
    if ext not in canvas.get_supported_filetypes():
        known = ", ".join(sorted(canvas.get_supported_filetypes()))
        raise PlotError(f"cannot write a .{ext} picture: {path} (formats: {known})", EXIT_USAGE)
    return ext


def _default_output(record, source):
    path = record.get("path")
    name = path if isinstance(path, str) and path else source
    stem = os.path.splitext(os.path.basename(name))[0] if name != "-" else ""
    return (stem or "analysis") + ".png"


def _track_name(record, source):
    path = record.get("path")
    if isinstance(path, str) and path:
        return shown_path(os.path.basename(path))
    return "standard input" if source == "-" else shown_path(os.path.basename(source))


def _save(figure, path, fmt):
    """Writes the picture through a temporary file in the same folder, so an
    existing picture is only ever replaced by a whole one."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, tmp = tempfile.mkstemp(prefix=".tavren-plot-", dir=folder)
    except OSError as exc:
        raise PlotError(f"cannot write {path}: {exc.strerror or exc}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            # No "Software" entry: the same analysis gives the same bytes
            # whichever matplotlib version drew it (PNG only).
            metadata = {"Software": None} if fmt == "png" else None
            figure.savefig(f, format=fmt, metadata=metadata)
        os.chmod(tmp, 0o666 & ~_umask())
        os.replace(tmp, path)
    except BaseException as exc:  # Ctrl-C included: no temporary file is left behind
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(exc, OSError):
            raise PlotError(f"cannot write {path}: {exc.strerror or exc}") from None
        raise


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# ---------------------------------------------------------------------------
# Inputs


def _is_record_input(source):
    """Records: `-`, a library by its content (JSON Lines, the CSV of
    `analyze`, a Parquet dataset or file), or a name of a records file."""
    if source == "-" or os.path.isdir(source):
        return True
    try:
        with open(source, "rb") as f:
            head = f.read(4096)
    except (OSError, ValueError):
        # The reader of its kind reports it.
        return source.lower().endswith(RECORD_EXTENSIONS)
    try:
        format_of_head(head, source)
    except LibraryError:
        return False
    return True


def _stdin_library():
    """Standard input as a Library: its bytes kept in a temporary file,
    relative paths counting from the current folder."""
    data = sys.stdin.buffer.read()
    spill = tempfile.NamedTemporaryFile(prefix=".tavren-plot-", suffix=".stdin")
    spill.write(data)
    spill.flush()
    try:
        fmt = format_of_head(data[:4096], "standard input")
    except LibraryError as exc:
        raise PlotError(str(exc)) from None
    library = Library(spill.name, fmt, name="standard input")
    library.base = os.getcwd()
    library.spill = spill  # kept open (and so on disk) while it is read
    return library, data


def _read_record_objects(source):
    """[(line number, record dict)] of a library (JSON Lines, CSV, Parquet);
    a file holding a single (pretty-printed) JSON object gives that object
    as line 1. Lines that are not records are skipped with a warning."""
    try:
        if source == "-":
            library, data = _stdin_library()
        else:
            library, data = Library(source), None
        found, bad = [], []
        # Values of the wrong type are checked (and left out) key by key
        # when the picture is drawn.
        for entry in library.entries(need_path=False, check_values=False):
            if entry.record is not None:
                found.append((entry.number, entry.record))
            elif entry.problem is not None:
                bad.append(entry)
    except FileNotFoundError:
        raise PlotError(f"cannot read {source}: no such file") from None
    except OSError as exc:
        raise PlotError(f"cannot read {source}: {exc.strerror or exc}") from None
    except LibraryError as exc:
        raise PlotError(str(exc)) from None
    if not found and bad and library.format == JSONL:
        if data is None:
            with open(source, "rb") as f:
                data = f.read()
        obj, problem = parse_json_line(data)
        if problem is None and isinstance(obj, dict):
            record, _ = record_of(obj, library.base, need_path=False, check_values=False)
            if record is not None:
                return [(1, record)]
    for entry in bad:
        warn(f"{library.where(entry)} is not an analysis record ({entry.problem}); skipped")
    return found


def _same_track(recorded, wanted):
    """Whether a record's path (absolute) names the file `wanted` names (a
    path, or one as a library stores it)."""
    wanted = path_from_stored(wanted)
    if recorded == os.path.abspath(wanted):
        return True
    try:
        return os.path.samefile(recorded, wanted)
    except (OSError, ValueError):
        return False


def _select_record(source, track):
    name = "standard input" if source == "-" else source
    found = _read_record_objects(source)
    if not found:
        raise PlotError(f"{name}: no analysis record")
    if track is None:
        if len(found) > 1:
            raise PlotError(f"{name} holds {len(found)} records: choose one with --track PATH",
                            EXIT_USAGE)
        return found[0][1]
    matches = [r for _, r in found if isinstance(r.get("path"), str)
               and _same_track(r["path"], track)]
    if not matches:
        raise PlotError(f"{name}: no record of {track}", EXIT_USAGE)
    # An analysis wins over an error record of the same file (a failed run
    # retried later leaves both only when the output was appended by hand).
    return next((r for r in matches if "error" not in r), matches[0])


def _analyse_audio(path):
    features = mode_feature_names("full")
    have = {name.lower() for name in features}
    features += [name for name in PLOT_FEATURES if name not in have]
    try:
        y, sr = _tavren.load(path, sr=SAMPLE_RATE)
        record = _tavren.analyze_signal(y, sr=sr, mode="full", features=features)
    except LIBRARY_ERRORS as exc:
        raise PlotError(f"cannot analyse {path}: {exc}") from None
    # The gain and peak of the file, every channel at its own rate, as a file
    # analysis records them (the signal above is the mono mix at 22050 Hz).
    record.pop("replaygain_db", None)
    try:
        standard = _tavren.loudness_r128(path)
    except LIBRARY_ERRORS:
        return record, (y, sr)  # more channels or a lower rate than it measures
    record["true_peak_db"] = standard["true_peak_dbtp"]
    if standard["replaygain_db"] is not None:
        record["replaygain_db"] = standard["replaygain_db"]
    return record, (y, sr)


