"""Time tavren.resample against scipy.signal.resample_poly.

Run inside the project venv after the extension is built:

    python bench/bench_resample.py [--seconds 180] [--runs 7]

Each task resamples the same float32 signal (white noise plus two sines) with
both libraries and reports the median wall time over the runs, the realtime
factor (seconds of audio per wall-clock second) and the time relative to the
scipy baseline (below 1 means tavren is faster).
"""

from __future__ import annotations

import argparse
import math
import statistics
import time

import numpy as np

import tavren

try:
    from scipy.signal import resample_poly
except ImportError:  # the baseline is optional; tavren is still timed
    resample_poly = None


def test_signal(seconds: float, sr: int) -> np.ndarray:
    rng = np.random.default_rng(0)
    n = int(round(seconds * sr))
    t = np.arange(n) / sr
    y = 0.1 * rng.standard_normal(n)
    y += 0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.2 * np.sin(2 * np.pi * 5000.0 * t)
    return y.astype(np.float32)


def median_time(fn, runs: int) -> tuple[float, object]:
    out = fn()  # warm-up: plans, filter design, page faults of first use
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=180.0, help="audio length")
    parser.add_argument("--runs", type=int, default=7, help="timed runs per task (>= 5)")
    args = parser.parse_args()
    runs = max(args.runs, 5)

    rows = []
    for orig, target in [(48000, 22050), (44100, 22050)]:
        y = test_signal(args.seconds, orig)
        g = math.gcd(orig, target)
        up, down = target // g, orig // g
        label = f"{orig} -> {target}"
        audio = f"{args.seconds:g} s @ {orig} Hz"

        ours, out = median_time(
            lambda: tavren.resample(y, orig_sr=orig, target_sr=target), runs
        )
        expected_len = math.ceil(len(y) * target / orig)
        if target * 2 == orig:
            expected_len = len(y) // 2
        if len(out) != expected_len:
            raise SystemExit(f"{label}: got {len(out)} samples, expected {expected_len}")

        if resample_poly is not None:
            base, _ = median_time(lambda: resample_poly(y, up, down), runs)
            rows.append((f"scipy resample_poly {label} ({up}/{down})", audio, base, 1.0))
            rows.append((f"tavren.resample {label}", audio, ours, ours / base))
        else:
            rows.append((f"tavren.resample {label}", audio, ours, float("nan")))

    header = ("task", "input", "median s", "realtime x", "vs scipy")
    widths = (max(len(header[0]), *(len(r[0]) for r in rows)),
              max(len(header[1]), *(len(r[1]) for r in rows)), 10, 12, 9)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
    print("  ".join("-" * w for w in widths))
    for task, audio, secs, ratio in rows:
        print(
            "  ".join(
                (
                    task.ljust(widths[0]),
                    audio.ljust(widths[1]),
                    f"{secs:.4f}".rjust(widths[2]),
                    f"{args.seconds / secs:.0f}".rjust(widths[3]),
                    f"{ratio:.2f}".rjust(widths[4]),
                )
            )
        )
    if resample_poly is None:
        print("scipy is not installed: no baseline")


if __name__ == "__main__":
    main()
