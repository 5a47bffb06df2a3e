"""tavren plot: one picture of a track's analysis.

The input is an audio file, analysed here in full mode plus the beat grid,
structure and loudness features (its waveform is drawn too), or an analysis
record: a JSON Lines file written by `tavren analyze` (one of its lines,
chosen with --track when it holds several), a file holding one record, or
`-` for a record on standard input.

The picture has four panels on one time axis under a header (tempo, key and
Camelot code, loudness, meter, length):

1. the waveform and its RMS envelope (audio input), or the onsets (record
   input), with beats and downbeats;
2. the short-term loudness curve and the track's loudness;
3. the energy curve with the sections and the intro and outro marks;
4. the chords along time.

A record without some of these keys still gives a picture: what is there is
drawn, each missing part says so in its panel, and the missing keys are
listed on stderr with the features that record them.

Drawing needs matplotlib (`pip install 'tavren[plot]'`); it draws on a bare
Agg canvas, so no screen and no pyplot state are involved.
"""

import json
import math
import os
import sys
import tempfile

import numpy as np

from .. import _tavren
from .common import EXIT_FAILED, EXIT_OK, LIBRARY_ERRORS, clock_text, warn
from .features import mode_feature_names

EXIT_USAGE = 2
INSTALL_HINT = "pip install 'tavren[plot]'"

# Analysis of an audio input: full mode, plus the features that only a
# picture needs.
SAMPLE_RATE = 22050
PLOT_FEATURES = ("beatgrid", "structure", "loudness")

# Record keys the picture draws, with the feature that records each (None:
# every record has it), in the order they are reported when missing.
DRAWN_KEYS = (
    ("provenance", None),  # hop_length and sample_rate place the frame indices
    ("duration_sec", None),
    ("bpm", "bpm"),
    ("key", "key"),
    ("key_camelot", "key"),
    ("loudness_lufs", None),
    ("time_signature", "time_signature"),
    ("beats", "beats"),
    ("downbeats", "beatgrid"),
    ("onset_frames", "onsets"),
    ("loudness_curve", "loudness"),
    ("energy_curve", "structure"),
    ("segments", "structure"),
    ("intro_end_sec", "structure"),
    ("outro_start_sec", "structure"),
    ("chord_events", "chords"),
)
FEATURE_OF = dict(DRAWN_KEYS)

# The loudness curve holds 3 s windows that start one second apart; each
# value is drawn at the middle of its window.
LOUDNESS_WINDOW_SEC = 3.0
LOUDNESS_HOP_SEC = 1.0

RECORD_EXTENSIONS = (".jsonl", ".json", ".ndjson")

# Columns of the min/max waveform and the RMS envelope: about one per pixel
# of the panel's width.
WAVEFORM_COLUMNS = 1200

PITCH = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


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
                    help="an audio file, a JSON Lines file of `tavren analyze` (or a file "
                         "holding one record), or - for a record on standard input")
    pl.add_argument("--track", metavar="PATH",
                    help="the record of this path, when the records file holds several "
                         "(matched as written, by absolute path or as the same file)")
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
        return os.path.basename(path)
    return "standard input" if source == "-" else os.path.basename(source)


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
    """Records: `-`, a .jsonl/.json/.ndjson name, or a file starting with `{`."""
    if source == "-" or source.lower().endswith(RECORD_EXTENSIONS):
        return True
    try:
        with open(source, "rb") as f:
            head = f.read(256)
    except (OSError, ValueError):
        return False  # the audio reader reports it
    return head.lstrip(b"\xef\xbb\xbf \t\r\n").startswith(b"{")


def _read_record_objects(source):
    """[(line number, record dict)] of a JSON Lines text; a file holding a
    single (pretty-printed) JSON object gives that object as line 1. Lines
    that are not JSON objects are skipped with a warning."""
    try:
        if source == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(source, "rb") as f:
                data = f.read()
    except OSError as exc:
        raise PlotError(f"cannot read {source}: {exc.strerror or exc}") from None
    name = "standard input" if source == "-" else source
    found, bad = [], []
    for number, line in enumerate(data.splitlines(), 1):
        if not line.strip():
            continue
        try:
            value = json.loads(line)
        except ValueError:
            value = None
        if isinstance(value, dict):
            found.append((number, value))
        else:
            bad.append(number)
    if not found and bad:
        try:
            value = json.loads(data)
        except ValueError:
            value = None
        if isinstance(value, dict):
            return [(1, value)]
    for number in bad:
        warn(f"{name}: line {number} is not an analysis record; skipped")
    return found


def _same_track(recorded, wanted):
    if recorded == wanted or os.path.abspath(recorded) == os.path.abspath(wanted):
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
    return record, (y, sr)


# ---------------------------------------------------------------------------
# From a record to what is drawn, in seconds


class Track:
    """What the picture shows, in seconds; None (or an empty list) for what
    the record lacks. `missing` lists the record keys that could not be
    used, in DRAWN_KEYS order."""

    def __init__(self):
        self.duration = 0.0
        self.bpm = self.key = self.camelot = self.lufs = self.meter = None
        self.beats = self.downbeats = self.onsets = None
        self.loudness = None            # (times, values), times at window middles
        self.energy = None              # (block starts with the end appended, values)
        self.segments = None            # [(start, end, energy)]
        self.intro_end = self.outro_start = None
        self.chords = None              # [(start, end, label)]
        self.waveform = None            # (times, low, high, rms)
        self.missing = []


def _number(value):
    if isinstance(value, bool) or not isinstance(value, int | float):
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def _text(value):
    return value if isinstance(value, str) and value else None


def _curve(value):
    """A list of numbers as floats, null (a non-finite value) as NaN; None
    when it is not such a list. An empty list (a track too short for one
    window) is an empty array: present, with nothing to draw."""
    if not isinstance(value, list):
        return None
    out = []
    for item in value:
        if item is None:
            out.append(math.nan)
            continue
        number = _number(item)
        if number is None:
            return None
        out.append(number)
    return np.asarray(out)


def _frames(value, seconds_per_frame):
    """Frame indices as seconds; None when they are not non-negative integers."""
    if seconds_per_frame is None or not isinstance(value, list):
        return None
    if not all(isinstance(f, int) and not isinstance(f, bool) and f >= 0 for f in value):
        return None
    return np.asarray(value, dtype=float) * seconds_per_frame


def _seconds_per_frame(record):
    prov = record.get("provenance")
    if not isinstance(prov, dict):
        return None
    hop, rate = prov.get("hop_length"), prov.get("sample_rate")
    if not all(isinstance(v, int) and not isinstance(v, bool) and v > 0 for v in (hop, rate)):
        return None
    return hop / rate


def _chord_events(value):
    if not isinstance(value, list):
        return None
    out = []
    for event in value:
        if not isinstance(event, dict):
            return None
        start, end = _number(event.get("start_sec")), _number(event.get("end_sec"))
        label = event.get("label")
        if start is None or end is None or not isinstance(label, str):
            return None
        out.append((start, end, label))
    return out


def chords_from_sequence(labels, beats, duration):
    """Chord spans of a per-beat chord sequence, as the analysis times its chord
    events: the segments run from 0 (unless the first beat is at 0) through
    the beats, plus one to the end of the frames when the sequence holds it;
    runs of one label merge and the last span ends at `duration`. None when
    the lengths do not fit."""
    if not isinstance(labels, list) or not all(isinstance(s, str) for s in labels):
        return None
    if beats is None or len(beats) == 0 or not labels:
        return None
    bounds = ([0.0] if beats[0] > 0 else []) + [float(b) for b in beats]
    if len(labels) == len(bounds):
        bounds.append(duration)
    elif len(labels) != len(bounds) - 1:
        return None
    spans = []
    for label, start, end in zip(labels, bounds[:-1], bounds[1:]):
        if spans and spans[-1][2] == label:
            spans[-1] = (spans[-1][0], end, label)
        else:
            spans.append((start, end, label))
    spans[-1] = (spans[-1][0], duration, spans[-1][2])
    return spans


def track_from_record(record, waveform=None):
    """The Track of an analysis record; waveform is (mono samples, rate) of the
    audio it was made from, or None."""
    t = Track()
    missing = set()

    def take(key, value):
        if value is None:
            missing.add(key)
        return value

    t.bpm = take("bpm", _number(record.get("bpm")))
    t.key = take("key", _text(record.get("key")))
    t.camelot = take("key_camelot", _text(record.get("key_camelot")))
    t.lufs = take("loudness_lufs", _number(record.get("loudness_lufs")))
    t.meter = take("time_signature", _text(record.get("time_signature")))

    per_frame = _seconds_per_frame(record)
    frame_keys = ("beats", "downbeats", "onset_frames")
    if per_frame is None:
        # Frame indices cannot be placed in time: name the provenance, and
        # the frame keys only where they are absent too.
        missing.add("provenance")
        missing.update(k for k in frame_keys if not isinstance(record.get(k), list))
    else:
        t.beats, t.downbeats, t.onsets = (take(k, _frames(record.get(k), per_frame))
                                          for k in frame_keys)

    curve = take("loudness_curve", _curve(record.get("loudness_curve")))
    if curve is not None:
        times = np.arange(len(curve)) * LOUDNESS_HOP_SEC + LOUDNESS_WINDOW_SEC / 2
        t.loudness = (times, curve)

    energy = _curve(record.get("energy_curve"))
    hop = _number(record.get("energy_curve_hop_sec"))
    if energy is not None and hop is not None and hop > 0:
        t.energy = (np.arange(len(energy) + 1) * hop, energy)
    else:
        missing.add("energy_curve")

    segments = record.get("segments")
    if isinstance(segments, list):
        t.segments = []
        for seg in segments:
            seg = seg if isinstance(seg, dict) else {}
            values = [_number(seg.get(k)) for k in ("start_sec", "end_sec", "energy")]
            if values[0] is None or values[1] is None:
                t.segments = None
                break
            t.segments.append(tuple(values))
    take("segments", t.segments)
    t.intro_end = take("intro_end_sec", _number(record.get("intro_end_sec")))
    t.outro_start = take("outro_start_sec", _number(record.get("outro_start_sec")))

    duration = _number(record.get("duration_sec"))
    if duration is None or duration <= 0:
        missing.add("duration_sec")
        duration = _latest_time(t, waveform)
    t.duration = duration

    t.chords = _chord_events(record.get("chord_events"))
    if t.chords is None:
        t.chords = chords_from_sequence(record.get("chord_sequence"), t.beats, duration)
    take("chord_events", t.chords)

    if waveform is not None:
        t.waveform = waveform_columns(*waveform)
    t.missing = [key for key, _ in DRAWN_KEYS if key in missing]
    return t


def _latest_time(t, waveform):
    """A length for a record without duration_sec: the last time it mentions."""
    ends = [1.0]
    if waveform is not None:
        ends.append(len(waveform[0]) / waveform[1])
    for times in (t.beats, t.downbeats, t.onsets):
        if times is not None and len(times):
            ends.append(float(times[-1]))
    if t.loudness is not None and len(t.loudness[0]):
        ends.append(float(t.loudness[0][-1]) + LOUDNESS_WINDOW_SEC / 2)
    if t.energy is not None:
        ends.append(float(t.energy[0][-1]))
    for spans in (t.segments, t.chords):
        if spans:
            ends.append(max(s[1] for s in spans))
    return max(ends)


def waveform_columns(y, sr, columns=WAVEFORM_COLUMNS):
    """(times, low, high, rms) of about `columns` equal stretches of y."""
    y = np.asarray(y, dtype=np.float32)
    n = len(y)
    if n == 0:
        return None
    size = max(1, math.ceil(n / columns))
    count = math.ceil(n / size)
    padded = np.zeros(count * size, dtype=np.float32)
    padded[:n] = y
    blocks = padded.reshape(count, size)
    lengths = np.full(count, size)
    lengths[-1] = n - (count - 1) * size
    low, high = blocks.min(axis=1), blocks.max(axis=1)
    rms = np.sqrt((blocks.astype(np.float64) ** 2).sum(axis=1) / lengths)
    times = (np.arange(count) * size + lengths / 2) / sr
    return times, low, high, rms


def missing_message(missing, where, hint_features=()):
    """One line naming the missing keys, grouped by the feature recording them;
    it ends with an --add hint for those of hint_features that record them."""
    groups = {}
    for key in missing:
        groups.setdefault(FEATURE_OF.get(key), []).append(key)
    parts = []
    for feature, keys in groups.items():
        parts.append(", ".join(keys) + (f" (feature {feature})" if feature else ""))
    text = f"not in {where}, so not drawn: " + "; ".join(parts)
    features = sorted(f for f in groups if f in hint_features)
    if features:
        text += f"; analyse with --add {','.join(features)} to draw them"
    return text


def not_requested(record):
    """The features that record drawn keys and that the record's analysis did
    not ask for (by its --features list, or else its mode). A feature that was
    asked for and still left its keys out needs no --add hint."""
    prov = record.get("provenance")
    prov = prov if isinstance(prov, dict) else {}
    asked = prov.get("requested_features")
    if not isinstance(asked, list):
        mode = prov.get("mode")
        if mode not in ("compact", "playlist", "full"):
            asked = []
        else:
            asked = mode_feature_names(mode)
    asked = {name.lower() for name in asked if isinstance(name, str)}
    return {f for _, f in DRAWN_KEYS if f and f not in asked}


# ---------------------------------------------------------------------------
# Drawing

COLOURS = {
    "wave": "#c3d3e6", "rms": "#3f6e9e", "beat": "#8a8a8a", "downbeat": "#b3312c",
    "onset": "#3f6e9e", "loudness": "#d9822b", "level": "#7a7a7a", "energy": "#6aa35a",
    "segment": "#2d5d27", "section": ("#eef4e9", "#f8fbf5"), "edge": "#c9c9c9",
    "none": "#e4e4e4", "note": "#8a8a8a",
}


def _chord_colour(label):
    """A colour per chord root (12 hues in pitch order, so the roots of a
    I-IV-V progression, 5 and 7 semitones apart, get well-separated hues);
    minor chords darker. None for "N" or an unknown label."""
    from matplotlib.colors import hsv_to_rgb

    if not label or label[0] not in PITCH:
        return None
    root = PITCH[label[0]]
    rest = label[1:]
    if rest.startswith("#"):
        root, rest = root + 1, rest[1:]
    elif rest.startswith("b"):
        root, rest = root - 1, rest[1:]
    minor = rest.startswith("m") and not rest.startswith("maj")
    return tuple(hsv_to_rgb(((root % 12) / 12.0, 0.45 if minor else 0.28,
                             0.80 if minor else 0.97)))


def _header(t):
    parts = []
    if t.bpm is not None:
        parts.append(f"{t.bpm:.1f} BPM")
    if t.key is not None:
        parts.append(t.key + (f" ({t.camelot})" if t.camelot else ""))
    elif t.camelot is not None:
        parts.append(t.camelot)
    if t.lufs is not None:
        parts.append(f"{t.lufs:.1f} LUFS")
    if t.meter is not None:
        parts.append(t.meter)
    parts.append(clock_text(t.duration))
    return "   \u00b7   ".join(parts)


def _note(ax, text):
    ax.text(0.5, 0.5, text, transform=ax.transAxes, ha="center", va="center",
            color=COLOURS["note"], fontsize=10, style="italic")


def _time_lines(ax, times, colour, width, alpha, label=None, zorder=1, bottom=0.0):
    if times is not None and len(times):
        ax.vlines(times, bottom, 1, transform=ax.get_xaxis_transform(), colors=colour,
                  linewidth=width, alpha=alpha, label=label, zorder=zorder)


def _dense(times, seconds_per_pixel, pixels):
    """True when lines at `times` would stand less than `pixels` apart on
    average: full-height lines would then cover the waveform."""
    if times is None or len(times) < 2:
        return False
    return (times[-1] - times[0]) / (len(times) - 1) < pixels * seconds_per_pixel


def _draw_signal(ax, t, seconds_per_pixel):
    if t.waveform is not None:
        times, low, high, rms = t.waveform
        ax.fill_between(times, low, high, color=COLOURS["wave"], linewidth=0, zorder=2,
                        label="waveform")
        ax.fill_between(times, -rms, rms, color=COLOURS["rms"], linewidth=0, zorder=3,
                        label="RMS")
        peak = float(max(np.max(np.abs(low)), np.max(np.abs(high)), 1e-6))
        ax.set_ylim(-1.08 * peak, 1.08 * peak)
        ax.set_ylabel("amplitude")
    else:
        ax.set_ylim(0, 1)
        ax.set_yticks([])
        ax.set_ylabel("onsets")
        if t.onsets is not None and len(t.onsets):
            ax.vlines(t.onsets, 0.0, 0.22, colors=COLOURS["onset"], linewidth=0.8, zorder=3,
                      label="onsets")
        ax.text(0.005, 0.96, "no audio in a record: onsets, beats and downbeats",
                transform=ax.transAxes, ha="left", va="top", color=COLOURS["note"], fontsize=8.5,
                style="italic")
    # Beats of a long track are ticks along the top edge, so the waveform
    # stays visible; downbeats likewise when even they are that close.
    _time_lines(ax, t.beats, COLOURS["beat"], 0.6, 0.55, "beats", zorder=4,
                bottom=0.93 if _dense(t.beats, seconds_per_pixel, 8) else 0.0)
    _time_lines(ax, t.downbeats, COLOURS["downbeat"], 1.3, 0.85, "downbeats", zorder=5,
                bottom=0.86 if _dense(t.downbeats, seconds_per_pixel, 20) else 0.0)
    handles, labels = ax.get_legend_handles_labels()
    if handles:
        # Above the panel, beside the header: nothing of the track is covered.
        ax.legend(handles, labels, loc="lower right", bbox_to_anchor=(1.0, 1.0), fontsize=8.5,
                  ncol=len(handles), frameon=False, borderaxespad=0.2)


def _draw_loudness(ax, t):
    ax.set_ylabel("loudness (LUFS)")
    if t.loudness is None or len(t.loudness[1]) == 0:
        _note(ax, "no loudness curve (feature loudness)" if t.loudness is None
              else "no short-term loudness: the track is shorter than one 3 s window")
        ax.set_yticks([])
        return
    times, values = t.loudness
    ax.plot(times, values, color=COLOURS["loudness"], linewidth=1.8,
            label="short-term (3 s windows)")
    finite = values[np.isfinite(values)]
    top = float(finite.max()) if finite.size else 0.0
    bottom = float(finite.min()) if finite.size else -70.0
    if t.lufs is not None:
        ax.axhline(t.lufs, color=COLOURS["level"], linestyle="--", linewidth=1.0,
                   label=f"whole track {t.lufs:.1f} LUFS")
        top, bottom = max(top, t.lufs), min(bottom, t.lufs)
    # Silence reads as the -70 LUFS floor; a few LU below the music is enough
    # to show a fade without flattening the rest of the curve.
    bottom = max(bottom, top - 36.0)
    ax.set_ylim(bottom - 2.0, top + 2.0)
    ax.legend(loc="best", fontsize=8, ncol=2, framealpha=0.85)


def _draw_energy(ax, t, seconds_per_pixel):
    ax.set_ylabel("energy")
    # Room above 1 for the legend and the intro/outro names.
    ax.set_ylim(0, 1.3)
    ax.set_yticks([0.0, 0.25, 0.5, 0.75, 1.0])
    drawn = False
    if t.segments:
        for i, (start, end, level) in enumerate(t.segments):
            ax.axvspan(start, end, color=COLOURS["section"][i % 2], zorder=0, linewidth=0)
            if level is not None:
                ax.hlines(level, start, end, colors=COLOURS["segment"], linewidth=2.2, zorder=4,
                          label="section energy" if i == 0 else None)
        bounds = sorted({s[0] for s in t.segments[1:]})
        _time_lines(ax, bounds, COLOURS["segment"], 0.8, 0.5, zorder=1)
        drawn = True
    if t.energy is not None and len(t.energy[1]):
        edges, values = t.energy
        ax.stairs(values, edges, fill=True, color=COLOURS["energy"], alpha=0.55, zorder=2,
                  label="energy curve")
        drawn = True
    for when, name in ((t.intro_end, "intro"), (t.outro_start, "outro")):
        if when is None:
            continue
        if name == "intro":
            ax.axvspan(0, when, color="#000000", alpha=0.07, zorder=1, linewidth=0)
        else:
            ax.axvspan(when, t.duration, color="#000000", alpha=0.07, zorder=1, linewidth=0)
        ax.axvline(when, color="#333333", linestyle="--", linewidth=1.1, zorder=5)
        # The name sits inside its part (left of the intro's end, right of the
        # outro's start), or outside it when the part is too narrow for it.
        inside_px = (when if name == "intro" else t.duration - when) / seconds_per_pixel
        left_of_line = (name == "intro") == (inside_px > 40)
        gap = 4 * seconds_per_pixel
        ax.text(when - gap if left_of_line else when + gap, 0.95, name,
                transform=ax.get_xaxis_transform(), ha="right" if left_of_line else "left",
                va="top", fontsize=9, color="#333333", zorder=6)
        drawn = True
    if not drawn:
        _note(ax, "no energy curve, sections or intro/outro (feature structure)")
        ax.set_yticks([])
        return
    handles, labels = ax.get_legend_handles_labels()
    if handles:
        ax.legend(handles, labels, loc="upper center", fontsize=8, ncol=len(handles),
                  framealpha=0.85)


def _draw_chords(ax, t, seconds_per_pixel):
    from matplotlib.patches import Rectangle

    ax.set_ylim(0, 1)
    ax.set_yticks([])
    ax.set_ylabel("chords")
    if t.chords is None:
        _note(ax, "no chords (feature chords)")
        return
    for start, end, label in t.chords:
        colour = _chord_colour(label)
        ax.add_patch(Rectangle((start, 0.1), end - start, 0.8, edgecolor="white", linewidth=0.8,
                               facecolor=COLOURS["none"] if colour is None else colour))
        # A name only where it fits: about 7 pixels a character.
        if colour is not None and (end - start) / seconds_per_pixel > 7 * len(label) + 6:
            ax.text((start + end) / 2, 0.5, label, ha="center", va="center", fontsize=9,
                    clip_on=True)


def draw(track, title, canvas_class, source="the record"):
    """The matplotlib Figure of a Track, on a canvas of canvas_class (Agg);
    `source` names where the track came from in the note on missing keys."""
    from matplotlib.figure import Figure
    from matplotlib.ticker import FuncFormatter, MaxNLocator

    width_in, dpi = 12.0, 100
    fig = Figure(figsize=(width_in, 8.4), dpi=dpi)
    canvas_class(fig)
    left, right = 0.075, 0.985
    grid = fig.add_gridspec(4, 1, height_ratios=(3.0, 1.7, 1.7, 0.75), left=left, right=right,
                            top=0.865, bottom=0.085, hspace=0.1)
    axes = [fig.add_subplot(grid[0])]
    axes += [fig.add_subplot(grid[i], sharex=axes[0]) for i in (1, 2, 3)]
    duration = max(track.duration, 1e-3)
    for ax in axes:
        ax.set_xlim(0, duration)
        ax.tick_params(labelsize=8.5)
        ax.yaxis.label.set_size(9.5)
        ax.grid(axis="x", color="#eeeeee", linewidth=0.6, zorder=0)
        ax.set_axisbelow(True)
        for side in ("top", "right"):
            ax.spines[side].set_visible(False)
    for ax in axes[:-1]:
        ax.tick_params(labelbottom=False)
    fig.align_ylabels(axes)

    seconds_per_pixel = duration / ((right - left) * width_in * dpi)
    _draw_signal(axes[0], track, seconds_per_pixel)
    _draw_loudness(axes[1], track)
    _draw_energy(axes[2], track, seconds_per_pixel)
    _draw_chords(axes[3], track, seconds_per_pixel)

    bottom = axes[-1]
    bottom.xaxis.set_major_locator(MaxNLocator(nbins=16, steps=[1, 2, 3, 5, 6, 10], integer=True))
    bottom.xaxis.set_major_formatter(FuncFormatter(lambda x, _: clock_text(x) if x >= 0 else ""))
    bottom.set_xlabel("time", fontsize=9.5)

    fig.text(left, 0.955, title, fontsize=15, fontweight="bold", ha="left", va="center")
    fig.text(left, 0.912, _header(track), fontsize=11.5, ha="left", va="center",
             color="#333333")
    if track.missing:
        fig.text(left, 0.018, f"not in {source}: " + ", ".join(track.missing), fontsize=8,
                 ha="left", va="bottom", color=COLOURS["note"])
    return fig
