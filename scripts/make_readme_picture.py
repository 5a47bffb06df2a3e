"""Makes docs/images/analysis.png, the `tavren plot` picture in the README.

A 40 s demo track is synthesised with the instruments of scripts/demo.py:
a quiet intro of chords alone (8 s), kick, snare, hi-hat, bass and chords
in the middle (24 s), and a quiet outro of chords fading out (8 s), at
120 bpm in A minor. It is written as a WAV file in a temporary folder and
drawn with

    python -m tavren plot TRACK --output docs/images/analysis.png

exactly as a user would run `tavren plot`. The track is made from a fixed
seed and the picture carries no version or date, so running the script again
with the same tavren and matplotlib gives the same file.

    python scripts/make_readme_picture.py                write docs/images/analysis.png
    python scripts/make_readme_picture.py --output F     write F instead
    python scripts/make_readme_picture.py --keep DIR     also keep the track in DIR
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo  # noqa: E402  (the demo's instruments and WAV writer)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BPM = 120.0
CHORDS = ["Am", "Dm", "E", "Am"]  # one a bar; tonic, subdominant, dominant
INTRO_BARS, MIDDLE_BARS, OUTRO_BARS = 4, 12, 4  # 2 s bars: 8 + 24 + 8 s
SEED = 7


def pad_sound(name, seconds, gain):
    """A chord held for `seconds`: the triad with a few harmonics, soft attack."""
    notes = demo.chord_notes(name)
    n = int(seconds * demo.RATE)
    t = np.arange(n) / demo.RATE
    out = np.zeros(n)
    for note in notes:
        f = demo.midi_hz(note)
        for h, a in ((1, 1.0), (2, 0.4), (3, 0.2), (4, 0.1)):
            out += a * np.sin(2 * np.pi * f * h * t)
    return out * demo.envelope(n, 0.05, seconds * 1.5) * gain


def synthesise():
    rng = np.random.default_rng(SEED)
    beat = 60.0 / BPM
    bar = 4 * beat
    bars = INTRO_BARS + MIDDLE_BARS + OUTRO_BARS
    n = int(bars * bar * demo.RATE)
    track = np.zeros((n, 2))

    t = np.arange(int(0.3 * demo.RATE)) / demo.RATE
    kick = np.sin(2 * np.pi * np.cumsum(45.0 + 80.0 * np.exp(-t * 25.0)) / demo.RATE) * np.exp(
        -t * 9.0)
    snare = (rng.standard_normal(t.size) * 0.6 + np.sin(2 * np.pi * 185.0 * t)) * np.exp(
        -t * 22.0)
    hat_n = int(0.06 * demo.RATE)
    hat = np.diff(rng.standard_normal(hat_n + 1)) * demo.envelope(hat_n, 0, 0.012)

    for b in range(bars):
        name = CHORDS[b % len(CHORDS)]
        start = int(round(b * bar * demo.RATE))
        middle = INTRO_BARS <= b < INTRO_BARS + MIDDLE_BARS
        if b < INTRO_BARS:
            gain = 0.035  # quiet intro: chords alone
        elif middle:
            gain = 0.08
        else:
            # The outro fades out bar by bar.
            gain = 0.035 * (1.0 - (b - INTRO_BARS - MIDDLE_BARS) / OUTRO_BARS * 0.75)
        demo.add(track, start, pad_sound(name, bar, gain), (1.0, 0.8))
        if not middle:
            continue
        root = demo.midi_hz(demo.chord_notes(name)[0] - 24)
        for k in range(4):
            s = start + int(round(k * beat * demo.RATE))
            demo.add(track, s, 0.9 * kick)
            if k % 2 == 1:
                demo.add(track, s, 0.35 * snare)
            for half in (0, 1):
                demo.add(track, s + int(round(half * beat / 2 * demo.RATE)), 0.12 * hat,
                         (0.7, 1.0))
            m = int(beat * 0.9 * demo.RATE)
            tb = np.arange(m) / demo.RATE
            tone = sum(a * np.sin(2 * np.pi * root * h * tb)
                       for h, a in ((1, 1.0), (2, 0.5), (3, 0.25)))
            demo.add(track, s, 0.25 * tone * demo.envelope(m, 0.005, beat * 0.6))

    return (track / np.max(np.abs(track)) * 0.89).astype(np.float32)  # about -1 dBFS


def main():
    parser = argparse.ArgumentParser(description="Make the README's `tavren plot` picture.")
    parser.add_argument("--output", default=os.path.join(ROOT, "docs", "images", "analysis.png"),
                        help="the picture to write (default: docs/images/analysis.png)")
    parser.add_argument("--keep", metavar="DIR", help="also keep the demo track in DIR")
    args = parser.parse_args()

    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="tavren-picture-") as tmp:
        folder = args.keep or tmp
        os.makedirs(folder, exist_ok=True)
        track = os.path.join(folder, "demo_track.wav")
        demo.write_wav(synthesise(), track)
        print(f"$ tavren plot {track} --output {args.output}", flush=True)
        return subprocess.run([sys.executable, "-m", "tavren", "plot", track,
                               "--output", args.output]).returncode


if __name__ == "__main__":
    sys.exit(main())
