"""What `tavren plot` draws, read from an analysis record: times in
seconds, curves, sections and chords, with the keys a record lacks."""

import math

import numpy as np

from .features import mode_feature_names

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

# Columns of the min/max waveform and the RMS envelope: about one per pixel
# of the panel's width.
WAVEFORM_COLUMNS = 1200

PITCH = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}




class Track:
    """What the picture shows, in seconds; None (or an empty list) for what
    the record lacks. `missing` lists the record keys that could not be
    used, in DRAWN_KEYS order."""

    def __init__(self):
        self.duration = 0.0
        self.bpm = self.key = self.camelot = self.lufs = self.meter = None
        # The standard loudness (gated BS.1770 integrated, every channel of
        # the file, LUFS); None when the record does not give it. `silent`:
        # the record measured it and found nothing above the gate.
        self.standard_lufs = None
        self.silent = False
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
    """A list of numbers as floats, null or NaN (a non-finite value) as NaN; None
    when it is not such a list. An empty list (a track too short for one
    window) is an empty array: present, with nothing to draw."""
    if not isinstance(value, list):
        return None
    out = []
    for item in value:
        if item is None or (type(item) is float and math.isnan(item)):
            # null in JSON, NaN from a Parquet dataset: a gap in the curve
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


def _times(value):
    """A list of times in seconds (finite, non-negative numbers) as an array;
    None when it is not one."""
    if not isinstance(value, list):
        return None
    numbers = [_number(v) for v in value]
    if any(n is None or n < 0 for n in numbers):
        return None
    return np.asarray(numbers, dtype=float)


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


# The first record layout whose replaygain_db is ReplayGain 2.0 of the file
# (earlier records stored -18 minus the ungated mono loudness there).
STANDARD_GAIN_SCHEMA = 7
REPLAYGAIN_REFERENCE_LUFS = -18.0


def _standard_loudness(record):
    """(standard integrated loudness or None, silent) from the record's
    ReplayGain 2.0 gain, whose reference is -18 LUFS."""
    provenance = record.get("provenance")
    version = _number(provenance.get("schema_version")) if isinstance(provenance, dict) else None
    if version is None or version < STANDARD_GAIN_SCHEMA:
        return None, False
    gain = _number(record.get("replaygain_db"))
    if gain is not None:
        return REPLAYGAIN_REFERENCE_LUFS - gain, False
    # The loudness feature ran (its peak is there) and suggested no gain.
    return None, "true_peak_db" in record and record.get("replaygain_db") is None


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
    t.standard_lufs, t.silent = _standard_loudness(record)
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
    # Beats and bars at their attacks when the record has the refined times
    # (the frames lag the attacks by about a frame).
    for key, frames_key in (("beat_times_sec", "beats"), ("downbeat_times_sec", "downbeats")):
        times = _times(record.get(key))
        if times is not None:
            setattr(t, frames_key, times)
            missing.discard(frames_key)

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


