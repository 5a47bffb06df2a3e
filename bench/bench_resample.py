"""Resampling speed against scipy.signal.resample_poly.

- resample() of 3 minutes of 48000 Hz audio (noise plus two tones) to 22050 Hz,
  against resample_poly(y, 147, 320) on the same float32 data (goal: <= 1.0x).
- the same for 44100 -> 22050 (the decimate-by-two path) against
  resample_poly(y, 1, 2).
Each time is the median of 7 runs after a warm-up call.
"""

import math

import numpy as np

from common import median_seconds, print_table

import tavren

try:
    from scipy.signal import resample_poly
except ImportError:  # the baseline is optional; tavren is still timed
    resample_poly = None

SECONDS = 180
RUNS = 7


def test_signal(sr):
    rng = np.random.default_rng(0)
    t = np.arange(SECONDS * sr) / sr
    y = 0.1 * rng.standard_normal(t.size)
    y += 0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.2 * np.sin(2 * np.pi * 5000.0 * t)
    return y.astype(np.float32)


def main():
    rows = []
    for orig, target in [(48000, 22050), (44100, 22050)]:
        y = test_signal(orig)
        g = math.gcd(orig, target)
        up, down = target // g, orig // g
        inp = f"3 min {orig} Hz float32"

        out = tavren.resample(y, orig_sr=orig, target_sr=target)
        want = y.size // 2 if orig == 2 * target else math.ceil(y.size * target / orig)
        if out.size != want:
            raise SystemExit(f"{orig} -> {target}: {out.size} samples, expected {want}")

        ours = median_seconds(lambda: tavren.resample(y, orig_sr=orig, target_sr=target),
                              runs=RUNS)
        base = None
        if resample_poly is not None:
            base = median_seconds(lambda: resample_poly(y, up, down), runs=RUNS)
            rows.append((f"scipy resample_poly({up}, {down})", inp, base, SECONDS, base))
        rows.append((f"resample({orig} -> {target})", inp, ours, SECONDS, base))
    print_table(rows)
    if resample_poly is None:
        print("scipy is not installed: no baseline")


if __name__ == "__main__":
    main()
