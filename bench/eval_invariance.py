"""Invariance of the record to the rate and codec a recording is stored in.

Renders varied pieces at 44.1 kHz from a seed (drums with hi-hats and
cymbals reaching above 10 kHz, bass, clean and distorted chords, a lead),
stores each as FLAC at 44.1, 48, 88.2 and 96 kHz, as MP3, AAC (M4A), Opus
and Vorbis at common bitrates, in stereo and in mono, with the `ffmpeg`
tool, analyses every file (mode playlist plus the embedding, default rate
22050 Hz) and compares each record with the 44.1 kHz stereo FLAC's:

* per path and profile, the lowest embedding similarity over the pieces;
* per path, the largest bpm deviation (%) and whether the key agrees;
* per scalar feature, the largest absolute deviation over all paths, beside
  the tolerance the tests hold it to.

Usage: python bench/eval_invariance.py [--pieces N] [--seconds S] [--seed N]
"""

from __future__ import annotations

import argparse
import math
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

import tavren

SR = 44100
PROFILES = ("default", "timbre")

# A mono copy is the mean of the two channels, as the analysis itself makes
# mono (ffmpeg's own "-ac 1" keeps the power of a stereo layout, 3 dB more).
MONO = ["-af", "pan=mono|c0=0.5*c0+0.5*c1"]

# (name, ffmpeg output options, file suffix)
PATHS = [
    ("flac 44.1k", ["-ar", "44100", "-c:a", "flac"], "flac"),
    ("flac 48k", ["-ar", "48000", "-c:a", "flac"], "flac"),
    ("flac 88.2k", ["-ar", "88200", "-c:a", "flac"], "flac"),
    ("flac 96k", ["-ar", "96000", "-c:a", "flac"], "flac"),
    ("flac 48k mono", ["-ar", "48000", *MONO, "-c:a", "flac"], "flac"),
    ("mp3 128k", ["-ar", "44100", "-c:a", "libmp3lame", "-b:a", "128k"], "mp3"),
    ("mp3 320k", ["-ar", "44100", "-c:a", "libmp3lame", "-b:a", "320k"], "mp3"),
    ("mp3 192k 48k", ["-ar", "48000", "-c:a", "libmp3lame", "-b:a", "192k"], "mp3"),
    ("aac 128k", ["-ar", "44100", "-c:a", "aac", "-b:a", "128k"], "m4a"),
    ("aac 256k 48k", ["-ar", "48000", "-c:a", "aac", "-b:a", "256k"], "m4a"),
    ("opus 128k", ["-c:a", "libopus", "-b:a", "128k"], "opus"),
    ("opus 192k mono", [*MONO, "-c:a", "libopus", "-b:a", "192k"], "opus"),
    ("vorbis 160k", ["-ar", "44100", "-c:a", "libvorbis", "-b:a", "160k"], "ogg"),
    ("vorbis 256k 48k", ["-ar", "48000", "-c:a", "libvorbis", "-b:a", "256k"], "ogg"),
]

# Largest absolute deviation from the 44.1 kHz FLAC's value per scalar
# feature (bpm: percent), as the invariance test holds the record to it (one
# table, kept in the test); features without an entry are measured and
# printed only.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from test_invariance import TOLERANCES  # noqa: E402


# ---------------------------------------------------------------------------
# Rendering


def _env(n, attack, decay):
    t = np.arange(n) / SR
    return np.minimum(1.0, t / attack) * np.exp(-t * decay)


def _kick(rng):
    n = int(0.25 * SR)
    t = np.arange(n) / SR
    f = 45 + 110 * np.exp(-t * 35)
    return np.sin(2 * np.pi * np.cumsum(f) / SR) * _env(n, 0.001, 14)


def _snare(rng):
    n = int(0.2 * SR)
    t = np.arange(n) / SR
    body = 0.5 * np.sin(2 * np.pi * 185 * t) * np.exp(-t * 30)
    return body + 0.8 * rng.standard_normal(n) * _env(n, 0.0005, 22)


def _hat(rng, open_=False):
    """Hi-hat: high-passed noise, most of its energy between 6 and 16 kHz."""
    n = int((0.3 if open_ else 0.06) * SR)
    x = rng.standard_normal(n + 2)
    x = x[2:] - 2 * x[1:-1] + x[:-2]  # second difference: rises 12 dB/octave
    return 0.25 * x * _env(n, 0.0005, 9 if open_ else 60)


def _cymbal(rng):
    """Crash: metallic partials and noise reaching past 15 kHz, long decay."""
    n = int(1.6 * SR)
    t = np.arange(n) / SR
    partials = sum(np.sin(2 * np.pi * f * t + rng.uniform(0, 6.3))
                   for f in rng.uniform(3000, 15000, 24)) / 8
    noise = np.diff(rng.standard_normal(n + 1))
    return (0.5 * partials + 0.4 * noise) * _env(n, 0.002, 2.5)


def _tone(freq, dur, kind, drive):
    n = int(dur * SR)
    t = np.arange(n) / SR
    if kind == "saw":
        # Band-limited sawtooth (partials below 20 kHz).
        k = np.arange(1, max(2, int(20000 / freq)))
        x = (np.sin(2 * np.pi * np.outer(t, freq * k)) / k).sum(axis=1) * 0.6
    elif kind == "square":
        k = np.arange(1, max(2, int(20000 / freq)), 2)
        x = (np.sin(2 * np.pi * np.outer(t, freq * k)) / k).sum(axis=1) * 0.8
    else:  # clean: a few soft partials
        x = np.sin(2 * np.pi * freq * t) + 0.3 * np.sin(4 * np.pi * freq * t) \
            + 0.1 * np.sin(6 * np.pi * freq * t)
    if drive > 0:
        x = np.tanh(drive * x)
    return x * _env(n, 0.004, 2.0 / max(dur, 0.05))


def _reverb(y, rng, seconds, wet):
    """Wet signal of a decaying-noise room response (RT60 `seconds`), per
    channel, with more high-frequency damping late in the tail."""
    n = int(seconds * SR)
    t = np.arange(n) / SR
    out = np.empty_like(y)
    size = 1 << int(np.ceil(np.log2(y.shape[0] + n)))
    for ch in range(y.shape[1]):
        ir = rng.standard_normal(n) * np.exp(-6.9 * t / seconds)
        ir = ir + np.concatenate(([0.0], ir[:-1]))  # a gentle high-frequency roll-off
        ir *= wet / np.sqrt(np.sum(ir ** 2))
        full = np.fft.irfft(np.fft.rfft(y[:, ch], size) * np.fft.rfft(ir, size), size)
        out[:, ch] = full[: y.shape[0]]
    return out


SCALES = {"major": (0, 2, 4, 5, 7, 9, 11), "minor": (0, 2, 3, 5, 7, 8, 10)}


def render(seed: int, seconds: float, stereo: bool = True) -> np.ndarray:
    """One piece: float32 of shape (frames, 2) at 44.1 kHz, peak 0.9."""
    rng = np.random.default_rng(seed)
    bpm = float(rng.uniform(80, 170))
    tonic = int(rng.integers(0, 12))
    mode = ("major", "minor")[int(rng.integers(0, 2))]
    scale = SCALES[mode]
    kind = ("clean", "saw", "square")[int(rng.integers(0, 3))]
    drive = float(rng.choice([0.0, 0.0, 2.0, 6.0]))
    drums = rng.random() < 0.85
    beat = 60.0 / bpm
    n = int(seconds * SR)
    left = np.zeros(n + SR * 2)
    right = np.zeros_like(left)

    def put(x, t, gain, pan=0.0):
        i = int(t * SR)
        if i >= n:
            return
        x = x[: left.size - i] * gain
        left[i:i + x.size] += x * (1 - pan)
        right[i:i + x.size] += x * (1 + pan)

    progression = [(0, 4, 5, 3), (0, 5, 3, 4), (0, 3, 4, 4)][int(rng.integers(0, 3))]
    bars = int(seconds / (4 * beat)) + 1
    for bar in range(bars):
        t0 = bar * 4 * beat
        degree = progression[bar % 4]
        root = 55.0 * 2 ** ((tonic + scale[degree]) / 12)
        triad = [scale[(degree + i) % 7] + 12 * ((degree + i) // 7) for i in (0, 2, 4)]
        chord = [110.0 * 2 ** ((tonic + s) / 12) * 2 for s in triad]
        for b in range(4):
            put(_tone(root, beat * 0.9, "clean", 0.0), t0 + b * beat, 0.5)
        for half in range(2):
            tc = t0 + half * 2 * beat
            for f in chord:
                put(_tone(f, 2 * beat * 0.95, kind, drive), tc, 0.12, rng.uniform(-0.4, 0.4))
        for e in range(8):  # lead on eighth notes, in the scale
            if rng.random() < 0.5:
                s = scale[int(rng.integers(0, 7))]
                put(_tone(440.0 * 2 ** ((tonic + s) / 12), beat * 0.45, "clean", 0.0),
                    t0 + e * beat / 2, 0.08, 0.3)
        if drums:
            for b in range(4):
                put(_kick(rng), t0 + b * beat, 0.9 if b % 2 == 0 else 0.5)
                if b % 2 == 1:
                    put(_snare(rng), t0 + b * beat, 0.5)
            for e in range(8):
                put(_hat(rng, open_=(e == 7)), t0 + e * beat / 2, 0.5, rng.uniform(-0.5, 0.5))
            if bar % 4 == 0:
                put(_cymbal(rng), t0, 0.35, 0.4)
    y = np.stack([left[:n], right[:n] if stereo else left[:n]], axis=1)
    # A room: every real mix has reverberation, which fills the valleys
    # between partials that a dry additive render would leave at -100 dB.
    y = y + _reverb(y, rng, float(rng.uniform(0.6, 1.8)), float(rng.uniform(0.15, 0.35)))
    y += 3e-4 * rng.standard_normal(y.shape)
    return (y * (0.9 / np.max(np.abs(y)))).astype(np.float32)


# ---------------------------------------------------------------------------
# Storing and analysing


def write_wav(path: Path, y: np.ndarray) -> None:
    """24-bit WAV of a (frames, channels) float array at 44.1 kHz."""
    import wave
    q = np.clip(np.round(y * 8388607.0), -8388608, 8388607).astype("<i4")
    raw = q.astype("<i4").view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    with wave.open(str(path), "wb") as w:
        w.setnchannels(y.shape[1])
        w.setsampwidth(3)
        w.setframerate(SR)
        w.writeframes(raw)


def store(src: Path, out: Path, options: list[str]) -> None:
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(src), *options, str(out)],
                   check=True)


def analyse(path: Path) -> dict:
    return tavren.analyze_file(str(path), mode="playlist", features=["embedding"])


def scalar_features(record: dict) -> dict[str, float]:
    return {k: float(v) for k, v in record.items()
            if isinstance(v, (int, float)) and not isinstance(v, bool)}


def deviation(name: str, value: float, reference: float) -> float:
    if name == "bpm":
        return 100.0 * abs(value - reference) / reference
    return abs(value - reference)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pieces", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--seed", type=int, default=29)
    args = ap.parse_args()
    if shutil.which("ffmpeg") is None:
        print("the ffmpeg tool is not installed", file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory(prefix="tavren-invariance-") as tmp:
        root = Path(tmp)
        jobs = []
        for p in range(args.pieces):
            y = render(args.seed * 1000 + p, args.seconds)
            src = root / f"piece{p}.wav"
            write_wav(src, y)
            for name, options, suffix in PATHS:
                out = root / f"piece{p}-{name.replace(' ', '_')}.{suffix}"
                jobs.append((p, name, src, out, options))
        with ThreadPoolExecutor(max_workers=2) as pool:
            list(pool.map(lambda j: store(j[2], j[3], j[4]), jobs))
        records = {}
        for p, name, _, out, _ in jobs:
            records[(p, name)] = analyse(out)

    reference = "flac 44.1k"
    print(f"{args.pieces} pieces of {args.seconds:g} s, seed {args.seed}; "
          f"compared with the {reference} record of the same piece\n")
    head = f"{'path':<18} " + " ".join(f"{'sim ' + pr:>12}" for pr in PROFILES) \
        + f" {'bpm dev %':>10} {'key same':>9}"
    print(head)
    print("-" * len(head))
    worst: dict[str, list[float]] = {}  # feature -> [lossless paths, lossy paths]
    for name, _, suffix in PATHS:
        group = 0 if suffix == "flac" else 1
        sims = {pr: 1.0 for pr in PROFILES}
        bpm_dev = 0.0
        keys = 0
        for p in range(args.pieces):
            ref, rec = records[(p, reference)], records[(p, name)]
            for pr in PROFILES:
                sims[pr] = min(sims[pr], tavren.similarity(ref["embedding"], rec["embedding"],
                                                           profile=pr))
            keys += (ref.get("key"), ref.get("mode")) == (rec.get("key"), rec.get("mode"))
            a, b = scalar_features(ref), scalar_features(rec)
            for k in a.keys() & b.keys():
                d = deviation(k, b[k], a[k])
                if k == "bpm":
                    bpm_dev = max(bpm_dev, d)
                if not math.isnan(d):
                    w = worst.setdefault(k, [0.0, 0.0])
                    w[group] = max(w[group], d)
        print(f"{name:<18} " + " ".join(f"{sims[pr]:>12.4f}" for pr in PROFILES)
              + f" {bpm_dev:>10.4f} {keys:>5}/{args.pieces}")

    print(f"\n{'feature':<26} {'max dev FLAC':>13} {'max dev lossy':>14} {'tolerance':>10}")
    for k in sorted(worst):
        tol = TOLERANCES.get(k)
        flag = "" if tol is None or max(worst[k]) <= tol else "  EXCEEDS"
        print(f"{k:<26} {worst[k][0]:>13.4f} {worst[k][1]:>14.4f} "
              f"{'' if tol is None else format(tol, 'g'):>10}{flag}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
