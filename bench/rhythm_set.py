"""Rendered rhythm evaluation set: pieces with known beats, downbeats and metre.

Every piece is synthesised with NumPy from a seed (drums, bass, chords,
arpeggios; no downloads), so its truth is known by construction: a beat's
time is the start of the events placed on it (the attack), a downbeat is the
first beat of a bar. The set covers pop, rock and dance in 4/4 with and
without drums, waltzes (3/4), 6/8 ballads (compound: two dotted-quarter beats
per bar, six eighths), swing, a 5/4 and a 7/4 piece, beat tempi from 60 to
180 BPM, many pieces whose backbeat is louder than beat one, and pieces whose
first beat is not at time 0 (leading silence, a pickup of one or more beats
before the first bar).

Use:
    from rhythm_set import piece_specs, render_piece
    for spec in piece_specs(seed=30):
        y, sr, truth = render_piece(spec)

`truth` holds "meter" ("4/4", "3/4", "6/8", "5/4", "7/4"), "beats_per_bar"
(beats counted at the tactus: 2 for 6/8), "bpm" (tactus tempo), "beats" and
"downbeats" (float64 seconds) and the piece's description fields.

Run as a script to list the set: python bench/rhythm_set.py [--seed N]
"""

from __future__ import annotations

import argparse
from dataclasses import dataclass, field

import numpy as np

SR = 22050
SEED = 30


@dataclass(frozen=True)
class PieceSpec:
    name: str
    style: str  # pop, rock, dance, acoustic, waltz, ballad68, swing, odd5, odd7
    meter: str
    bpm: float  # tactus tempo (dotted quarter for 6/8)
    drums: bool
    backbeat_loud: bool
    lead_in_sec: float  # silence before the first event
    pickup_beats: int  # beats before the first downbeat
    seconds: float
    seed: int
    sr: int = SR
    extra: dict = field(default_factory=dict, compare=False)


# ---------------------------------------------------------------- instruments
# Every sound starts at its sample 0 with a short (<= 3 ms) rise, so the
# attack is the event's time.

def _t(n, sr):
    return np.arange(n) / sr


def kick(rng, sr):
    n = int(0.25 * sr); t = _t(n, sr)
    f = 48 + 110 * np.exp(-t * 35)
    ph = 2 * np.pi * np.cumsum(f) / sr
    click = 0.3 * rng.standard_normal(n) * np.exp(-t * 400)
    return (np.sin(ph) * np.exp(-t * 14) + click) * np.minimum(1, t * 1000)


def snare(rng, sr):
    n = int(0.2 * sr); t = _t(n, sr)
    body = 0.5 * np.sin(2 * np.pi * 185 * t) * np.exp(-t * 30)
    noise = 0.8 * rng.standard_normal(n) * np.exp(-t * 22)
    return (body + noise) * np.minimum(1, t * 1500)


def clap(rng, sr):
    n = int(0.15 * sr); t = _t(n, sr)
    env = np.exp(-t * 35) + 0.6 * np.exp(-np.maximum(t - 0.01, 0) * 60) * (t > 0.01)
    x = np.diff(rng.standard_normal(n + 1))
    return 0.6 * x * env * np.minimum(1, t * 1500)


def hat(rng, sr, open_=False):
    n = int((0.25 if open_ else 0.05) * sr); t = _t(n, sr)
    x = np.diff(np.diff(rng.standard_normal(n + 2)))
    return 0.35 * x * np.exp(-t * (12 if open_ else 90)) * np.minimum(1, t * 2000)


def ride(rng, sr):
    n = int(0.4 * sr); t = _t(n, sr)
    x = np.diff(rng.standard_normal(n + 1)) + 0.3 * np.sin(2 * np.pi * 3100 * t)
    return 0.3 * x * np.exp(-t * 9) * np.minimum(1, t * 2000)


def bass(freq, dur, sr):
    n = max(1, int(dur * sr)); t = _t(n, sr)
    x = np.sin(2 * np.pi * freq * t) + 0.35 * np.sin(4 * np.pi * freq * t) \
        + 0.15 * np.sin(6 * np.pi * freq * t)
    return x * np.exp(-t * 2.5) * np.minimum(1, t * 400) * np.minimum(1, (dur - t) * 40 + 0.02)


def piano(freqs, dur, sr, bright=1.0):
    n = max(1, int(dur * sr)); t = _t(n, sr)
    x = np.zeros(n)
    for f in freqs:
        for h in range(1, 6):
            if f * h < sr / 2.2:
                x += (bright ** (h - 1)) / h * np.sin(2 * np.pi * f * h * t) * np.exp(-t * (2 + 1.5 * h))
    x /= max(1, len(freqs))
    return x * np.minimum(1, t * 500) * np.minimum(1, (dur - t) * 60 + 0.01)


def pluck(freq, dur, sr):
    n = max(1, int(dur * sr)); t = _t(n, sr)
    x = sum(np.sin(2 * np.pi * freq * h * t) / h ** 1.3 * np.exp(-t * (4 + 3 * h)) for h in range(1, 7))
    return x * np.minimum(1, t * 800)


def midi_hz(m):
    return 440.0 * 2 ** ((m - 69) / 12)


# Chord progressions as (root offset in semitones, minor?) per chord.
PROGRESSIONS = [
    [(0, False), (7, False), (9, True), (5, False)],
    [(0, False), (5, False), (7, False), (5, False)],
    [(9, True), (5, False), (0, False), (7, False)],
    [(0, True), (8, False), (3, False), (10, False)],
    [(2, True), (7, False), (0, False), (0, False)],
]


def chord_notes(key_midi, root, minor, octave=0):
    r = key_midi + root + 12 * octave
    return [r, r + (3 if minor else 4), r + 7]


# ---------------------------------------------------------------- the set

def piece_specs(seed: int = SEED) -> list[PieceSpec]:
    """The evaluation set drawn from `seed`: 32 pieces of 24-34 s."""
    rng = np.random.default_rng(seed)
    plan = [
        # style, meter, bpm range, drums, backbeat loud, count
        ("pop", "4/4", (90, 130), True, True, 3),
        ("pop", "4/4", (70, 110), True, False, 1),
        ("rock", "4/4", (110, 170), True, True, 3),
        ("dance", "4/4", (118, 132), True, True, 3),
        ("acoustic", "4/4", (60, 120), False, True, 2),
        ("acoustic", "4/4", (70, 140), False, False, 2),
        ("waltz", "3/4", (90, 180), False, True, 3),
        ("waltz", "3/4", (100, 170), True, True, 2),
        ("waltz", "3/4", (80, 150), True, False, 1),
        ("ballad68", "6/8", (60, 72), False, False, 2),
        ("ballad68", "6/8", (60, 80), True, True, 2),
        ("swing", "4/4", (100, 180), True, True, 3),
        ("swing", "4/4", (60, 90), True, True, 1),
        ("odd5", "5/4", (100, 150), True, True, 1),
        ("odd7", "7/4", (110, 160), True, True, 1),
        ("pop", "4/4", (160, 180), True, True, 1),
        ("acoustic", "4/4", (60, 66), False, True, 1),
    ]
    specs = []
    i = 0
    for style, meter, (lo, hi), drums, loud, count in plan:
        for _ in range(count):
            bpm = float(np.round(rng.uniform(lo, hi), 1))
            # A third start at time 0 on beat one, a third after leading
            # silence, a third with a pickup (often after silence as well).
            kind = i % 3
            lead = 0.0 if kind == 0 else float(np.round(rng.uniform(0.3, 3.0), 3))
            pickup = 0 if kind != 2 else int(rng.integers(1, 3))
            if kind == 2 and rng.random() < 0.4:
                lead = float(np.round(rng.uniform(0.02, 0.2), 3))
            seconds = float(np.round(rng.uniform(24, 34), 1))
            specs.append(PieceSpec(
                name=f"{i:02d}-{style}-{meter.replace('/', '')}-{'drums' if drums else 'nodrums'}",
                style=style, meter=meter, bpm=bpm, drums=drums, backbeat_loud=loud,
                lead_in_sec=lead, pickup_beats=pickup, seconds=seconds,
                seed=int(rng.integers(0, 2**31 - 1))))
            i += 1
    return specs


BEATS_PER_BAR = {"4/4": 4, "3/4": 3, "6/8": 2, "5/4": 5, "7/4": 7}


class _Mix:
    def __init__(self, n, sr, rng):
        self.y = np.zeros(n)
        self.sr = sr
        self.rng = rng
        self.open_hats = False

    def put(self, x, t, gain, jitter=0.0):
        if jitter:
            t = t + float(np.clip(self.rng.normal(0, jitter), -2 * jitter, 2 * jitter))
        i = int(round(t * self.sr))
        if i < 0 or i >= len(self.y):
            return
        seg = x[: len(self.y) - i]
        self.y[i: i + len(seg)] += seg * gain * (1 + 0.1 * self.rng.standard_normal())


def render_piece(spec: PieceSpec):
    """Render one piece: returns (float32 signal, sample rate, truth dict)."""
    rng = np.random.default_rng(spec.seed)
    sr = spec.sr
    bpb = BEATS_PER_BAR[spec.meter]
    beat = 60.0 / spec.bpm
    bar = bpb * beat
    n = int(spec.seconds * sr)
    mix = _Mix(n, sr, rng)
    key = int(rng.integers(40, 52))  # E2 .. D#3 as the bass register
    prog = PROGRESSIONS[int(rng.integers(len(PROGRESSIONS)))]
    bars_per_chord = int(rng.choice([1, 1, 2]))
    # Off-beat open hi-hats in some dance pieces (a classic off-beat trap).
    mix.open_hats = rng.random() < 0.4
    # Beat one's weight against the backbeat: with a loud backbeat the
    # snare / off-beat chords are clearly louder than the downbeat's events.
    one = 0.45 if spec.backbeat_loud else 1.0
    back = 1.0 if spec.backbeat_loud else 0.55
    humanise = 0.004

    first_bar = spec.lead_in_sec + spec.pickup_beats * beat
    beats, downbeats = [], []
    # Beat times: pickup beats, then bars until the piece ends (the last
    # beat at least half a beat before the end so its attack is heard).
    b_index = -spec.pickup_beats
    while True:
        t_nominal = first_bar + b_index * beat
        if t_nominal > spec.seconds - 0.5 * beat:
            break
        beats.append((b_index, t_nominal))
        b_index += 1
    # Humanise each beat as a whole: every event on it moves together, and
    # the truth is the moved time.
    shift = np.clip(rng.normal(0, humanise, len(beats)), -2 * humanise, 2 * humanise)
    if spec.lead_in_sec == 0 and spec.pickup_beats == 0:
        shift[0] = 0.0  # the first beat is exactly at time 0
    times = [max(0.0, t + s) for (_, t), s in zip(beats, shift)]

    swing = spec.style == "swing"
    for (bi, _), t in zip(beats, times):
        pos = bi % bpb
        bar_no = bi // bpb
        if bi < 0:
            bar_no = -1
        chord_i = (max(bar_no, 0) // bars_per_chord) % len(prog)
        root, minor = prog[chord_i]
        notes = chord_notes(key, root, minor, octave=1)
        bass_hz = midi_hz(key + root)
        if pos == 0 and bi >= 0:
            downbeats.append(t)
        _events(spec, mix, rng, t, pos, bi, bpb, beat, one, back, notes, bass_hz, swing)

    y = mix.y
    y += 0.002 * rng.standard_normal(n)
    if spec.lead_in_sec > 0:
        # True digital silence before the music (never past the first attack).
        y[: int(min(spec.lead_in_sec, times[0]) * sr)] = 0.0
    peak = np.max(np.abs(y))
    y = (y / peak * 0.8) if peak > 0 else y
    truth = {
        "name": spec.name, "style": spec.style, "meter": spec.meter,
        "beats_per_bar": bpb, "bpm": spec.bpm, "drums": spec.drums,
        "backbeat_loud": spec.backbeat_loud, "lead_in_sec": spec.lead_in_sec,
        "pickup_beats": spec.pickup_beats,
        "beats": np.asarray(times, dtype=np.float64),
        "downbeats": np.asarray(downbeats, dtype=np.float64),
    }
    return y.astype(np.float32), sr, truth


def _events(spec, mix, rng, t, pos, bi, bpb, beat, one, back, notes, bass_hz, swing):
    """Place the events of one beat at time t (position pos in its bar)."""
    sr = mix.sr
    style = spec.style
    first = pos == 0
    pickup = bi < 0
    if pickup:
        # A fill leading into bar one: toms or a piano run on each pickup beat.
        if spec.drums:
            mix.put(snare(rng, sr), t, 0.5)
            mix.put(snare(rng, sr), t + beat / 2, 0.35, 0.003)
        else:
            mix.put(piano([midi_hz(notes[2] + 12)], beat, sr), t, 0.5)
        return
    if style in ("pop", "rock", "dance", "swing", "odd5", "odd7") or (
            style in ("waltz", "ballad68") and spec.drums):
        _drums(spec, mix, rng, t, pos, bpb, beat, one, back, swing)
    if style == "ballad68":
        # Two dotted-quarter beats per bar, an eighth-note arpeggio (three per beat).
        if first:
            mix.put(bass(bass_hz, 2 * beat * 0.95, sr), t, 0.7)
        else:
            mix.put(bass(bass_hz * 1.5, beat * 0.9, sr), t, 0.35)
        arp = [notes[0] + 12, notes[1] + 12, notes[2] + 12]
        for k in range(3):
            g = (0.3 if k == 0 else 0.22) * (1.0 if spec.backbeat_loud or not first else 1.2)
            mix.put(pluck(midi_hz(arp[(k + pos) % 3]), beat, sr), t + k * beat / 3, g,
                    0 if k == 0 else 0.003)
        if first:
            mix.put(piano([midi_hz(m + 12) for m in notes], 2 * beat, sr, 0.5), t,
                    0.15 if spec.backbeat_loud else 0.3)
        return
    if style == "waltz":
        # Oom-pah-pah: bass on one, chords on two and three.
        if first:
            mix.put(bass(bass_hz, beat * 0.95, sr), t, 0.9 * one)
        else:
            mix.put(piano([midi_hz(m + 12) for m in notes], beat * 0.7, sr, 0.7), t, 0.6 * back)
        return
    if style == "acoustic":
        # Bass on one (and three in 4/4), piano chord stabs on every beat,
        # stronger on two and four with a loud backbeat.
        if first or pos == 2:
            mix.put(bass(bass_hz * (1.0 if first else 1.5), 2 * beat * 0.95, sr), t,
                    (0.8 if first else 0.5) * max(one, 0.6))
        g = back if pos % 2 == 1 else (one if first else 0.7 * one + 0.1)
        mix.put(piano([midi_hz(m + 12) for m in notes], beat * 0.9, sr, 0.8), t, 0.55 * g)
        mix.put(pluck(midi_hz(notes[pos % 3] + 24), beat / 2, sr), t + beat / 2, 0.15, 0.003)
        return
    # Bass and chords over the drum styles.
    if style == "dance":
        mix.put(bass(bass_hz, beat * 0.45, sr), t + beat / 2, 0.4, 0.002)
        if first:
            mix.put(piano([midi_hz(m + 12) for m in notes], bar_len(bpb, beat) * 0.9, sr, 0.4), t, 0.3)
    elif style == "swing":
        # Walking bass on every beat, comping on two and four.
        step = [0, 4, 7, 9, 12, 9, 7][pos % 7]
        mix.put(bass(bass_hz * 2 ** (step / 12), beat * 0.9, sr), t, 0.55)
        if pos % 2 == 1:
            mix.put(piano([midi_hz(m + 12) for m in notes], beat * 0.5, sr, 0.7), t, 0.35 * back)
    else:
        if first:
            mix.put(bass(bass_hz, beat * 1.9, sr), t, 0.75)
            mix.put(piano([midi_hz(m + 12) for m in notes], bar_len(bpb, beat) * 0.95, sr, 0.6), t, 0.35)
        elif style == "rock" or pos == 2 or (style in ("odd5", "odd7") and pos in (3, 4)):
            mix.put(bass(bass_hz * (1.5 if pos == 2 else 1.0), beat * 0.9, sr), t, 0.45)
        if style == "rock" and pos > 0:
            mix.put(piano([midi_hz(m + 12) for m in notes[:2]] + [midi_hz(notes[0] + 24)],
                          beat * 0.8, sr, 0.9), t, 0.25)


def bar_len(bpb, beat):
    return bpb * beat


# Per metre, the drum pattern: position -> gain keyword ("one" for beat-one
# weight, "back" for backbeat weight, or a number).
DRUM_PATTERNS = {
    4: dict(kick={0: "one", 2: 0.7}, snare={1: "back", 3: "back"}),
    3: dict(kick={0: "one"}, snare={1: "back", 2: "back"}),
    2: dict(kick={0: "one"}, snare={1: "back"}),  # 6/8 at the dotted quarter
    5: dict(kick={0: "one", 3: 0.7}, snare={2: "back", 4: "back"}),
    7: dict(kick={0: "one", 2: 0.6, 4: 0.7}, snare={1: "back", 3: "back", 5: "back", 6: 0.6}),
}


def _drums(spec, mix, rng, t, pos, bpb, beat, one, back, swing):
    sr = mix.sr
    pat = DRUM_PATTERNS[bpb]
    weight = {"one": one, "back": back}
    if spec.style == "dance":
        mix.put(kick(rng, sr), t, 0.9 * (one if pos == 0 else 0.85))
        if pos % 2 == 1:
            mix.put(clap(rng, sr), t, 1.1 * back)
        if mix.open_hats:
            mix.put(hat(rng, sr, open_=True), t + beat / 2, 0.2, 0.002)
        else:
            mix.put(hat(rng, sr), t + beat / 2, 0.15, 0.002)
        mix.put(hat(rng, sr), t, 0.25)
        return
    if pos in pat["kick"]:
        g = pat["kick"][pos]
        mix.put(kick(rng, sr), t, 0.9 * weight.get(g, g) if isinstance(g, str) else 0.9 * g)
    if pos in pat["snare"]:
        g = pat["snare"][pos]
        mix.put(snare(rng, sr), t, 0.8 * (weight[g] if isinstance(g, str) else g))
    if swing:
        mix.put(ride(rng, sr), t, 0.45)
        if pos % 2 == 1:
            mix.put(ride(rng, sr), t + beat * 2 / 3, 0.3, 0.004)
            mix.put(hat(rng, sr), t, 0.35)
        return
    if bpb == 2:  # compound: three eighths per beat
        for k in range(3):
            mix.put(hat(rng, sr), t + k * beat / 3, 0.3 if k == 0 else 0.2, 0 if k == 0 else 0.003)
        return
    sub = 2 if spec.bpm < 140 else 1
    for k in range(sub):
        mix.put(hat(rng, sr), t + k * beat / sub, 0.3 if k == 0 else 0.22, 0 if k == 0 else 0.003)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=SEED)
    args = ap.parse_args()
    for spec in piece_specs(args.seed):
        y, sr, truth = render_piece(spec)
        print(f"{spec.name:28s} {spec.meter:4s} {spec.bpm:6.1f} BPM  lead {spec.lead_in_sec:5.2f} s  "
              f"pickup {spec.pickup_beats}  {len(truth['beats']):3d} beats  "
              f"{len(truth['downbeats']):3d} bars  first beat {truth['beats'][0]:.3f} s")


if __name__ == "__main__":
    main()
