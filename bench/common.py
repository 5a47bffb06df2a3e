"""Small helpers shared by the benchmarks: timing, peak memory and the result table.

Every table printed with print_table is also kept in ROWS (and, when
bench/run_all.py runs the script, appended to the file it names in the
TAVREN_BENCH_ROWS environment variable), so that run_all can print one
combined table at the end while each script still runs on its own.
"""

import json
import os
import statistics
import time

# (task, input, seconds, audio_seconds, baseline_seconds or None, peak bytes or None)
ROWS = []

ROWS_FILE_VARIABLE = "TAVREN_BENCH_ROWS"

# Peak resident bytes seen while each median_seconds result was measured,
# keyed by the result itself: print_table finds a row's peak by its time, so
# the scripts pass nothing extra.
_PEAKS = {}


def alternating_medians(fa, fb, runs=5):
    """Median seconds of fa and of fb, timed in turns after one warm-up each,
    so that a drift in the machine's speed reaches both alike."""
    fa()
    fb()
    ta, tb = [], []
    for _ in range(runs):
        for fn, times in ((fa, ta), (fb, tb)):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
    return statistics.median(ta), statistics.median(tb)


def median_seconds(fn, runs=5, warmup=1):
    reset_peak_rss()
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    result = statistics.median(times)
    _PEAKS[result] = peak_rss_bytes()
    return result


def peak_rss_bytes():
    """High-water mark of this process's resident memory (VmHWM), or None
    where /proc is not available."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def reset_peak_rss():
    """Lowers the high-water mark to the current resident size, so the next
    reading covers only what runs from now on. Linux only; elsewhere the mark
    keeps counting from the start of the process."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def format_mb(n):
    return f"{n / 1e6:.0f}" if n is not None else "-"


def format_row(task, inp, sec, audio_sec, base, peak):
    ratio = f"{sec / base:.2f}x" if base else "-"
    return (f"{task:<34} {inp:<30} {sec:>9.4f} {audio_sec / sec:>11.1f} {ratio:>11} "
            f"{format_mb(peak):>8}")


TABLE_HEADER = (f"{'task':<34} {'input':<30} {'median s':>9} {'x realtime':>11} "
                f"{'vs baseline':>11} {'peak MB':>8}")


def print_table(rows):
    """rows: (task, input, seconds, audio_seconds, baseline_seconds or None
    [, peak_bytes]). The peak of a row is, in this order of preference: the
    sixth value when a script measured it itself; the process's peak resident
    memory while median_seconds timed the row; the peak since the last
    measurement or table (a time derived from a median, such as a per-call
    share, is not found by value)."""
    fallback = peak_rss_bytes()
    full = [tuple(r) if len(r) == 6 else tuple(r) + (_PEAKS.get(r[2], fallback),)
            for r in rows]
    print(TABLE_HEADER)
    print("-" * len(TABLE_HEADER))
    for row in full:
        print(format_row(*row))
    ROWS.extend(full)
    path = os.environ.get(ROWS_FILE_VARIABLE)
    if path:
        with open(path, "a") as f:
            for row in full:
                f.write(json.dumps(row, default=float) + "\n")
    reset_peak_rss()


def noise_and_tones(seconds, sr, high_hz):
    """A fixed test signal: white noise with a 440 Hz tone and a high tone."""
    import numpy as np

    rng = np.random.default_rng(0)
    t = np.arange(int(seconds * sr)) / sr
    y = 0.1 * rng.standard_normal(t.size)
    y += 0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.2 * np.sin(2 * np.pi * high_hz * t)
    return y.astype(np.float32)
