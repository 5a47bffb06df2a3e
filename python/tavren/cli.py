"""The tavren command line.

    tavren analyze PATH... [options]   analyse files and folders into JSON Lines
    tavren features [--json]           the feature registry as a table
    tavren info PATH... [--json]       duration, sample rate, channels and tags

``analyze`` hands the files to ``analyze_batch`` a chunk at a time and writes
each chunk's records as soon as the chunk is done, so a long run never loses
finished work: an interrupted run leaves a file of whole, valid lines that
``--skip-existing`` resumes. Exit status: 0 when every file was analysed, 1
when any failed, 2 for usage errors (argparse's own status), 128 + the signal
number after Ctrl-C (130) or SIGTERM. Only the standard library is used here.
"""

import argparse
import json
import math
import os
import queue
import shutil
import signal
import sys
import threading
import time

from . import _tavren
from .channels import header_channels, probe_channels

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_INTERRUPTED = 128 + signal.SIGINT  # the shell's convention: 130

MODES = ("compact", "playlist", "full")

# Extensions picked up when walking folders: containers and codecs that the
# FFmpeg decoder behind the module reads. A file named explicitly on the
# command line is analysed whatever its name; a bad one becomes an error record.
AUDIO_EXTENSIONS = frozenset(
    """
    wav wave bwf rf64 w64 aif aiff aifc caf au snd
    flac mp3 mp2 m4a m4b mp4 aac alac ogg oga opus spx
    mka mkv webm wma wv ape ac3 amr 3gp
    """.split()
)


def default_chunk_size():
    # Large enough to keep every core busy for most of a chunk (a chunk waits
    # for its slowest file), small enough that an interrupt loses little.
    return max(16, 2 * (os.cpu_count() or 1))


# ---------------------------------------------------------------------------
# Argument parsing


def _nonnegative_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected 0 or more, got {value}")
    return value


def _positive_int(text):
    value = _nonnegative_int(text)
    if value == 0:
        raise argparse.ArgumentTypeError("expected 1 or more, got 0")
    return value


def _finite_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {text!r}")
    return value


def _feature_list(text):
    # "a, b,c" -> ["a", "b", "c"]; "" -> [] (the base features only).
    return [name.strip() for name in text.split(",") if name.strip()]


def build_parser():
    parser = argparse.ArgumentParser(
        prog="tavren",
        description="Music audio analysis: tempo, beats, loudness, key, chords, mood and more.",
    )
    parser.add_argument("--version", action="version", version=f"tavren {_tavren.__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    an = sub.add_parser(
        "analyze",
        help="analyse audio files and folders into JSON Lines",
        description="Analyse audio files, and folders walked recursively for audio files, "
                    "writing one JSON record per file (error records included).",
    )
    an.add_argument("paths", nargs="+", metavar="PATH", help="audio files or folders")
    an.add_argument("--mode", type=str.lower, choices=MODES, default="compact",
                    help="which feature set to compute (default: compact)")
    an.add_argument("--features", type=_feature_list, metavar="A,B,...",
                    help="comma-separated feature names instead of the mode's set "
                         "(see `tavren features`); an empty list gives the base features only")
    an.add_argument("--sr", type=_nonnegative_int, default=22050, metavar="N",
                    help="analysis sample rate in Hz; 0 analyses at each file's own rate "
                         "(default: 22050)")
    an.add_argument("--bpm-min", type=_finite_float, metavar="X",
                    help="lowest tempo to report; give --bpm-max with it")
    an.add_argument("--bpm-max", type=_finite_float, metavar="Y",
                    help="highest tempo to report; at least twice --bpm-min")
    an.add_argument("--genre-model", metavar="FILE", help="genre model file")
    an.add_argument("--vocalness-model", metavar="FILE", help="vocalness model file")
    an.add_argument("-o", "--output", metavar="FILE",
                    help="write the records to FILE instead of standard output")
    an.add_argument("--skip-existing", action="store_true",
                    help="skip files already recorded in --output and append the rest "
                         "(resumes an interrupted run)")
    an.add_argument("--chunk-size", type=_positive_int, default=None, metavar="N",
                    help="files analysed per batch before their records are written "
                         f"(default: {default_chunk_size()})")
    an.add_argument("-q", "--quiet", action="store_true",
                    help="no progress bar and no closing summary")

    fe = sub.add_parser("features", help="list the features that analyze can compute",
                        description="The feature registry: every name accepted by --features.")
    fe.add_argument("--json", action="store_true", help="print the registry as JSON")

    info = sub.add_parser("info", help="show duration, sample rate, channels and tags",
                          description="Show the duration, sample rate, channel count and "
                                      "tags of audio files.")
    info.add_argument("paths", nargs="+", metavar="PATH", help="audio files")
    info.add_argument("--json", action="store_true", help="one JSON object per file")
    # Checks made after parsing (feature names, model files) report through
    # the subcommand's own parser, like argparse's errors.
    parser.subcommands = {"analyze": an, "features": fe, "info": info}
    return parser


# ---------------------------------------------------------------------------
# Finding the files


def collect_paths(arguments, warn):
    """The files to analyse, in command-line order, each folder's audio files
    sorted; duplicates (by absolute path) are kept once. Returns (paths,
    number of folders that could not be read)."""
    out, seen = [], set()
    unreadable = 0

    def on_walk_error(err):
        nonlocal unreadable
        unreadable += 1
        warn(f"cannot read folder {err.filename}: {err.strerror}")

    for arg in arguments:
        if os.path.isdir(arg):
            found = []
            for root, dirs, files in os.walk(arg, onerror=on_walk_error):
                # Hidden entries are skipped: "._song.mp3" files that macOS
                # leaves on shared drives carry audio names but no audio.
                dirs[:] = [d for d in dirs if not d.startswith(".")]
                for name in files:
                    ext = os.path.splitext(name)[1][1:].lower()
                    if not name.startswith(".") and ext in AUDIO_EXTENSIONS:
                        found.append(os.path.join(root, name))
            found.sort()
        else:
            found = [arg]
        for path in found:
            key = os.path.abspath(path)
            if key not in seen:
                seen.add(key)
                out.append(path)
    return out, unreadable


# ---------------------------------------------------------------------------
# Output: whole lines only


def _finite_or_none(value, counter):
    """value with every non-finite float replaced by None (counted)."""
    if isinstance(value, float):
        if math.isfinite(value):
            return value
        counter[0] += 1
        return None
    if isinstance(value, dict):
        return {k: _finite_or_none(v, counter) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite_or_none(v, counter) for v in value]
    return value


def record_line(record):
    """One JSON Lines line (bytes, newline included) and the number of
    non-finite floats that had to be written as null. JSON has no NaN, and a
    NaN token would make the line unreadable to strict parsers."""
    nulls = [0]
    try:
        text = json.dumps(record, ensure_ascii=False, allow_nan=False)
    except ValueError:
        text = json.dumps(_finite_or_none(record, nulls), ensure_ascii=False, allow_nan=False)
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        # A path that is not valid UTF-8 (undecodable bytes kept as lone
        # surrogates): \u escapes keep the line ASCII and valid.
        data = json.dumps(_finite_or_none(record, [0]), ensure_ascii=True,
                          allow_nan=False).encode("ascii")
    return data + b"\n", nulls[0]


class LineWriter:
    """Writes whole lines to a file descriptor, each in one write call, so
    that however the process ends the file holds only complete lines (a
    regular file takes a single write whole; a short write, possible on a
    pipe, is finished before anything else happens)."""

    def __init__(self, fd, close=False):
        self.fd = fd
        self._close = close

    def write(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.fd, view)
            view = view[n:]

    def close(self):
        if self._close:
            os.close(self.fd)


def read_recorded(path):
    """Absolute paths already recorded in an earlier output file, for
    --skip-existing (relative paths are taken from the current folder, so a
    run is resumed from where it was started). A last line without its newline is what an interrupted
    writer can leave behind: it is cut off the file (or completed with a
    newline when it is nevertheless a whole record). Raises ValueError for a
    complete line that is not a JSON object: that file was not written by
    this command, and it is not rewritten."""
    if not os.path.exists(path):
        return set()
    with open(path, "rb") as f:
        data = f.read()
    recorded = set()
    lines = data.split(b"\n")
    tail = lines.pop()  # after the last newline: empty unless the end was cut
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            record = json.loads(line)
        except ValueError:
            raise ValueError(f"{path}, line {number}: not a JSON record; "
                             "not a file written by `tavren analyze`") from None
        if isinstance(record, dict) and isinstance(record.get("path"), str):
            recorded.add(os.path.abspath(record["path"]))
    if tail:
        try:
            record = json.loads(tail)
            whole = isinstance(record, dict) and isinstance(record.get("path"), str)
        except ValueError:
            whole = False
        if whole:
            recorded.add(os.path.abspath(record["path"]))
            with open(path, "ab") as f:
                f.write(b"\n")
        else:
            os.truncate(path, len(data) - len(tail))
    return recorded


# ---------------------------------------------------------------------------
# Progress bar


def _clock(seconds):
    seconds = int(round(seconds))
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m}:{s:02d}"


class ProgressBar:
    """done/total, files per second and time left on one terminal line of
    stderr, redrawn in place. Drawn by the main thread only."""

    def __init__(self, stream, total):
        self.stream = stream
        self.total = total
        self.start = time.monotonic()
        self.shown = False

    def _width(self):
        # stderr's own size first: stdout may be redirected to a file. A
        # terminal that reports no size (a bare pseudo-terminal) gets 80.
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError):
            columns = 0
        return columns if columns > 0 else shutil.get_terminal_size((80, 24)).columns or 80

    def draw(self, done):
        elapsed = time.monotonic() - self.start
        rate = done / elapsed if done and elapsed > 0 else 0.0
        left = _clock((self.total - done) / rate) if rate else "--:--"
        tail = f" {done}/{self.total}  {rate:.1f} files/s  ETA {left}"
        width = self._width() - 1  # the last column would wrap on some terminals
        bar_width = min(40, width - len(tail) - 2)
        if bar_width >= 10:
            filled = bar_width * done // max(self.total, 1)
            line = "[" + "#" * filled + "." * (bar_width - filled) + "]" + tail
        else:
            line = tail.strip()[:width]
        self.stream.write("\r" + line.ljust(width) + "\r")
        self.stream.flush()
        self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r" + " " * (self._width() - 1) + "\r")
            self.stream.flush()
            self.shown = False


# ---------------------------------------------------------------------------
# tavren analyze


class _BatchThread(threading.Thread):
    """Runs analyze_batch chunk by chunk and hands each chunk's records to the
    main thread, which writes them and watches for Ctrl-C. The batch runs off
    the main thread so that an interrupt is seen at once: a running batch
    cannot be cancelled, so the main thread stops writing and the process
    exits without waiting for it (which is why this thread is a daemon)."""

    def __init__(self, chunks, options):
        super().__init__(daemon=True, name="tavren-batch")
        self.chunks = chunks
        self.options = options
        self.results = queue.Queue(maxsize=2)
        self.finished_files = 0  # files whose analysis ended, all chunks
        self._lock = threading.Lock()
        self.stop = False

    def _progress(self, done, total):
        # Called on a pool thread once per finished file. A progress callable
        # also makes analyze_batch release the interpreter lock while it
        # works, which the main thread needs in order to keep running.
        with self._lock:
            self.finished_files += 1

    def run(self):
        try:
            for chunk in self.chunks:
                if self.stop:
                    return
                records = _tavren.analyze_batch(chunk, progress=self._progress, **self.options)
                self.results.put(("records", records))
            self.results.put(("done", None))
        except BaseException as exc:  # noqa: BLE001 - handed to the main thread as is
            self.results.put(("error", exc))


def _check_analysis_options(parser, args, options):
    if args.features:
        known = {f["name"].lower() for f in _tavren.feature_dependencies()}
        unknown = sorted({name for name in args.features if name.lower() not in known})
        if unknown:
            parser.error(f"unknown feature(s): {', '.join(unknown)} "
                         "(`tavren features` lists the valid names)")
    if (args.bpm_min is None) != (args.bpm_max is None):
        parser.error("--bpm-min and --bpm-max must be given together")
    if args.bpm_min is not None:
        if not 0 < args.bpm_min < args.bpm_max:
            parser.error("expected 0 < --bpm-min < --bpm-max")
        if args.bpm_max < 2 * args.bpm_min:
            parser.error("--bpm-max must be at least twice --bpm-min (tempos are folded "
                         "by octaves into the range)")
    if args.skip_existing and not args.output:
        parser.error("--skip-existing needs --output")
    # An empty batch reads the mode and loads the model files exactly as the
    # real run will, before any file is touched: a bad model is a usage error,
    # not one error record per file.
    try:
        _tavren.analyze_batch([], **options)
    except (ValueError, OSError, NotImplementedError) as exc:
        parser.error(str(exc))


def cmd_analyze(parser, args):
    stderr = sys.stderr
    loud = not args.quiet

    def warn(message):
        stderr.write(f"tavren: {message}\n")
        stderr.flush()

    options = {"sr": args.sr, "mode": args.mode}
    for key in ("features", "bpm_min", "bpm_max", "genre_model", "vocalness_model"):
        value = getattr(args, key)
        if value is not None:
            options[key] = value
    _check_analysis_options(parser, args, options)

    paths, unreadable_folders = collect_paths(args.paths, warn)
    skipped = 0
    if args.skip_existing:
        try:
            recorded = read_recorded(args.output)
        except (ValueError, OSError) as exc:
            parser.error(f"--skip-existing: {exc}")
        kept = [p for p in paths if os.path.abspath(p) not in recorded]
        skipped = len(paths) - len(kept)
        paths = kept

    if args.output:
        flags = os.O_WRONLY | os.O_CREAT | (os.O_APPEND if args.skip_existing else os.O_TRUNC)
        try:
            out = LineWriter(os.open(args.output, flags, 0o666), close=True)
        except OSError as exc:
            parser.error(f"cannot write {args.output}: {exc.strerror}")
        out_is_tty = False
    else:
        sys.stdout.flush()
        out = LineWriter(sys.stdout.fileno())
        out_is_tty = sys.stdout.isatty()

    chunk = args.chunk_size or default_chunk_size()
    worker = _BatchThread([paths[i:i + chunk] for i in range(0, len(paths), chunk)], options)
    bar = ProgressBar(stderr, len(paths)) if loud and stderr.isatty() and paths else None

    # Ctrl-C and SIGTERM only raise a flag: the main loop looks at it between
    # lines, so no line is ever cut in half.
    # (Handlers can only be set on the main thread; elsewhere, as when main()
    # is called from a worker thread, Ctrl-C keeps Python's default.)
    stop_signal = []
    handlers = {}
    if threading.current_thread() is threading.main_thread():
        for sig in (signal.SIGINT, signal.SIGTERM):
            handlers[sig] = signal.signal(sig, lambda signum, frame: stop_signal.append(signum))

    written = failed = nulls = 0
    failures = {}
    fatal = None
    start = time.monotonic()

    def write_records(records):
        nonlocal written, failed, nulls
        if bar and out_is_tty:
            bar.clear()  # records and bar share the terminal
        for record in records:
            line, n = record_line(record)
            out.write(line)
            written += 1
            nulls += n
            if "error_kind" in record:
                failed += 1
                failures[record["error_kind"]] = failures.get(record["error_kind"], 0) + 1

    try:
        if paths:
            worker.start()
        last_drawn = None
        while paths and not stop_signal:
            try:
                kind, payload = worker.results.get(timeout=0.1)
            except queue.Empty:
                kind = None
            if kind == "records":
                write_records(payload)
            elif kind == "error":
                fatal = payload
                break
            elif kind == "done":
                break
            if bar:
                done = worker.finished_files
                now = int(time.monotonic())  # the ETA moves even when no file ends
                if (done, now) != last_drawn:
                    bar.draw(done)
                    last_drawn = (done, now)
        if stop_signal:
            worker.stop = True
            # Chunks that already finished are written: that is instant and
            # keeps their work; the running chunk is abandoned.
            while True:
                try:
                    kind, payload = worker.results.get_nowait()
                except queue.Empty:
                    break
                if kind == "records":
                    write_records(payload)
    except BrokenPipeError:
        # The reader went away (`tavren analyze ... | head`): nothing more
        # can be written, and that is not a failure of the analysis.
        stop_signal.append(signal.SIGPIPE)
    except OSError as exc:
        # The output cannot take more (a full disk): whatever was written
        # before stays usable, a cut last line included (--skip-existing
        # removes it).
        fatal = exc
    finally:
        if bar:
            bar.clear()
        out.close()
        for sig, handler in handlers.items():
            signal.signal(sig, handler)

    elapsed = time.monotonic() - start
    if fatal is not None:
        warn(f"analysis stopped: {type(fatal).__name__}: {fatal}")
    if loud and not (stop_signal and stop_signal[0] == signal.SIGPIPE):
        analysed = written - failed
        text = f"{analysed} analysed, {failed} failed"
        if failures:
            text += " (" + ", ".join(f"{k}: {v}" for k, v in sorted(failures.items())) + ")"
        if skipped:
            text += f", {skipped} skipped (already in {args.output})"
        if elapsed > 0 and written:
            took = f"{elapsed:.1f} s" if elapsed < 60 else _clock(elapsed)
            text += f" in {took} ({written / elapsed:.1f} files/s)"
        if not paths and not skipped:
            text = "no audio files found"
        warn(text)
        if nulls:
            warn(f"{nulls} non-finite value(s) written as null")
        if stop_signal:
            left = len(paths) - written
            resume = f"; resume with --skip-existing --output {args.output}" if args.output else ""
            warn(f"interrupted: {left} file(s) not analysed{resume}")

    if stop_signal:
        code = EXIT_FAILED if stop_signal[0] == signal.SIGPIPE else 128 + stop_signal[0]
    elif fatal is not None or failed or unreadable_folders:
        code = EXIT_FAILED
    else:
        code = EXIT_OK
    if worker.is_alive():
        # An abandoned chunk is still running in native code; interpreter
        # shutdown would wait on it or tear it down mid-call. Everything has
        # been written and the output closed, so leave at once.
        stderr.flush()
        os._exit(code)
    return code


# ---------------------------------------------------------------------------
# tavren features


def _included_by(row):
    if row["opt_in_only"]:
        return "--features only"
    if row["full_only"]:
        return "full"
    if not row["needs_extended"]:
        return "every mode"
    return "playlist, full"


CLASS_TEXT = {
    "audio": "the audio",
    "frame_curves": "frame curves",
    "scalars": "record values",
    "embedding": "record values",
}


def cmd_features(args):
    rows = _tavren.feature_dependencies()
    if args.json:
        print(json.dumps(rows, indent=2))
        return EXIT_OK
    header = ("feature", "in mode", "computed from", "stored values it can be updated from")
    table = [(r["name"], _included_by(r), CLASS_TEXT.get(r["class"], r["class"]),
              ", ".join(r["required_evidence"]) or "-") for r in rows]
    widths = [max(len(row[i]) for row in table + [header]) for i in range(3)]
    indent = sum(widths) + 2 * 3
    room = max(20, shutil.get_terminal_size().columns - 1 - indent)

    def wrap(text):
        # Long evidence lists wrap at ", " under their own column.
        lines, line = [], ""
        for part in text.split(", "):
            candidate = f"{line}, {part}" if line else part
            if line and len(candidate) > room:
                lines.append(line + ",")
                line = part
            else:
                line = candidate
        return lines + [line]

    for i, row in enumerate([header] + table):
        first, *rest = wrap(row[3])
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + first)
        for more in rest:
            print(" " * indent + more)
        if i == 0:
            print("  ".join("-" * w for w in widths) + "  " + "-" * min(room, len(header[3])))
    print()
    print("Base features (every mode) are always in the record. --features a,b replaces the "
          "mode's additions with exactly those names (case does not matter).")
    return EXIT_OK


# ---------------------------------------------------------------------------
# tavren info


def file_info(path):
    """Duration, rate, channels (None when unknown) and tags of one file.
    The module's errors (OSError, NotImplementedError, ValueError) pass on."""
    duration = _tavren.get_duration(path)
    rate = _tavren.get_samplerate(path)
    # Tags come with an analysis; with only "tags" requested it is the
    # cheapest one. WAV files carry none.
    tags = _tavren.analyze_file(path, features=["tags"], mode="compact").get("tags", {})
    channels = header_channels(path) or probe_channels(path)
    return {"path": path, "duration_sec": duration, "sample_rate": rate,
            "channels": channels, "tags": tags}


def cmd_info(args):
    status = EXIT_OK
    for i, path in enumerate(args.paths):
        try:
            info = file_info(path)
        except (OSError, NotImplementedError, ValueError, RuntimeError) as exc:
            sys.stdout.flush()
            sys.stderr.write(f"tavren: {exc}\n")
            sys.stderr.flush()
            if args.json:
                print(json.dumps({"path": path, "error": str(exc)}), flush=True)
            status = EXIT_FAILED
            continue
        if args.json:
            print(json.dumps(info, ensure_ascii=False), flush=True)
            continue
        if i:
            print()
        seconds = info["duration_sec"]
        duration = f"{seconds:.2f} s" if seconds < 60 else f"{_clock(seconds)} ({seconds:.2f} s)"
        print(path)
        print(f"  {'duration':<12} {duration}")
        print(f"  {'sample rate':<12} {info['sample_rate']} Hz")
        print(f"  {'channels':<12} {info['channels'] if info['channels'] else '?'}")
        if info["tags"]:
            for key, value in info["tags"].items():
                print(f"  {key.replace('_', ' '):<12} {value}")
        else:
            print(f"  {'tags':<12} none")
        sys.stdout.flush()
    return status


# ---------------------------------------------------------------------------


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.command == "analyze":
            return cmd_analyze(parser.subcommands["analyze"], args)
        if args.command == "features":
            return cmd_features(args)
        return cmd_info(args)
    except KeyboardInterrupt:
        # features and info hold no partial output worth a message.
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # Quietly stop when the reader of our output goes away; point stdout
        # at nothing so the interpreter's final flush does not complain.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
