"""The record's metre and downbeats on rendered pieces with known bars."""

import numpy as np
import pytest

import tavren

SR = 22050
FEATURES = ["time_signature", "beatgrid"]


def _env(n, rate):
    return np.exp(-np.arange(n) / (rate * SR))


def kick(n=4000):
    t = np.arange(n) / SR
    return np.sin(2 * np.pi * np.cumsum(50 + 100 * np.exp(-t * 30)) / SR) * _env(n, 0.06)


def snare(rng, n=3300):
    t = np.arange(n) / SR
    return (0.7 * rng.standard_normal(n) + 0.5 * np.sin(2 * np.pi * 190 * t)) * _env(n, 0.04)


def tone(freqs, seconds):
    n = int(seconds * SR)
    t = np.arange(n) / SR
    x = sum(np.sin(2 * np.pi * f * t) for f in freqs) / len(freqs)
    return x * np.minimum(1, t * 200) * _env(n, 0.5)


ROOTS = [55.0, 73.4, 61.7, 82.4]  # A, D, B, E: a new chord every bar


def render(meter, bpm, seconds=24.0, lead=0.7, seed=0):
    """A piece in `meter` whose bars start at lead + k * bar; returns the
    signal and the true downbeat times.

    4/4: kick and a bass note on one, kick on three, a snare on two and four
    twice as loud as anything on one, a chord on every beat. 3/4: bass on
    one, louder chords on two and three (oom-pah-pah). 6/8 at the dotted
    quarter `bpm`: bass on each dotted quarter, an arpeggio on every eighth.
    """
    rng = np.random.default_rng(seed)
    y = np.zeros(int((seconds + 2) * SR))

    def put(x, t, gain):
        i = int(t * SR)
        seg = x[: len(y) - i]
        y[i:i + len(seg)] += gain * seg

    beat = 60.0 / bpm
    per_bar = {"4/4": 4, "3/4": 3, "6/8": 2}[meter]
    bar = per_bar * beat
    downbeats = []
    for b in range(int((seconds - lead) / bar)):
        t0 = lead + b * bar
        root = ROOTS[b % len(ROOTS)]
        chord = [root * 4, root * 5, root * 6]
        downbeats.append(t0)
        if meter == "4/4":
            put(kick(), t0, 0.5)
            put(kick(), t0 + 2 * beat, 0.5)
            put(tone([root, 2 * root], 1.8 * beat), t0, 0.5)
            for k in (1, 3):
                put(snare(rng), t0 + k * beat, 1.0)
            for k in range(4):
                put(tone(chord, 0.8 * beat), t0 + k * beat, 0.25)
            for k in range(8):
                put(snare(rng, 600), t0 + k * beat / 2, 0.12)  # hi-hat eighths
        elif meter == "3/4":
            put(tone([root, 2 * root], 0.9 * beat), t0, 0.6)
            for k in (1, 2):
                put(tone(chord, 0.7 * beat), t0 + k * beat, 0.5)
        else:
            for k in range(2):
                put(tone([root * (1.5 if k else 1.0), 2 * root], 0.95 * beat), t0 + k * beat,
                    0.6 if k == 0 else 0.35)
                for e in range(3):
                    note = chord[(e + k) % 3] * 2
                    put(tone([note], beat / 3), t0 + k * beat + e * beat / 3,
                        0.3 if e == 0 else 0.2)
    y += 0.003 * rng.standard_normal(len(y))
    y = y[: int(seconds * SR)]
    return (0.8 * y / np.max(np.abs(y))).astype(np.float32), np.array(downbeats)


def downbeat_f(ref, est, window=0.07):
    """F-measure of one-to-one matches within the window (greedy on sorted
    times, enough for grids far sparser than the window)."""
    est = list(est)
    hits = 0
    for t in ref:
        near = [e for e in est if abs(e - t) <= window]
        if near:
            est.remove(min(near, key=lambda e: abs(e - t)))
            hits += 1
    n_est = hits + len(est)
    if hits == 0:
        return 0.0
    p, r = hits / n_est, hits / len(ref)
    return 2 * p * r / (p + r)


@pytest.mark.parametrize("meter, bpm, label", [
    ("4/4", 110, "4/4"),  # the backbeat is the loudest onset
    ("4/4", 92, "4/4"),
    ("3/4", 132, "3/4"),
    ("3/4", 100, "3/4"),
    ("6/8", 66, "6/8"),   # dotted quarters split in three eighths
])
def test_metre_and_downbeats_on_beat_one(meter, bpm, label):
    y, truth = render(meter, bpm)
    r = tavren.analyze_signal(y, sr=SR, mode="full", features=FEATURES)
    assert r["time_signature"] == label
    assert 0.0 <= r["time_signature_confidence"] <= 1.0
    assert set(r["downbeats"]) <= set(r["beats"])
    # Downbeats where the bars start (frames are late by the envelope's lag:
    # about one frame).
    est = np.asarray(r["downbeats"]) * 512 / SR - 0.023
    assert downbeat_f(truth, est) >= 0.9


@pytest.mark.parametrize("meter, bpm", [("6/8", 66), ("3/4", 132), ("4/4", 110)])
def test_bars_hold_the_tracked_beats_of_one_bar(meter, bpm):
    # Whatever level the beats are tracked at (a 6/8 piece here at the
    # quarter: three tracked beats to its bar of two dotted quarters), the
    # downbeats are one bar apart; the grid finds the same bars when the
    # time signature is not asked for.
    y, truth = render(meter, bpm)
    r = tavren.analyze_signal(y, sr=SR, mode="full", features=FEATURES)
    bar_frames = np.median(np.diff(truth)) * SR / 512
    assert np.median(np.diff(r["downbeats"])) == pytest.approx(bar_frames, rel=0.05)
    alone = tavren.analyze_signal(y, sr=SR, mode="full", features=["beatgrid"])
    assert "time_signature" not in alone
    assert alone["downbeats"] == r["downbeats"]


@pytest.mark.parametrize("samples, expected", [
    (1, None),                    # one frame: no time signature at all
    (SR // 2, ("4/4", 0.0)),      # too few beats for any evidence
    (SR * 8, ("4/4", 0.0)),       # silence
])
def test_silence_and_short_signals_keep_defined_values(samples, expected):
    r = tavren.analyze_signal(np.zeros(samples, np.float32), sr=SR, mode="full",
                              features=FEATURES)
    if expected is None:
        assert "time_signature" not in r
    else:
        assert (r["time_signature"], r["time_signature_confidence"]) == expected
    assert r["downbeats"] == []
