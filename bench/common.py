"""Small helpers shared by the benchmarks: timing and the result table."""

import statistics
import time


def median_seconds(fn, runs=5, warmup=1):
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def print_table(rows):
    """rows: (task, input, seconds, audio_seconds, baseline_seconds or None)."""
    header = f"{'task':<34} {'input':<30} {'median s':>9} {'x realtime':>11} {'vs baseline':>11}"
    print(header)
    print("-" * len(header))
    for task, inp, sec, audio_sec, base in rows:
        ratio = f"{sec / base:.2f}x" if base else "-"
        print(f"{task:<34} {inp:<30} {sec:>9.4f} {audio_sec / sec:>11.1f} {ratio:>11}")
