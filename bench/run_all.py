"""Runs every benchmark in this folder, then prints one combined table.

Each bench_*.py runs in a process of its own, so one script's peak memory,
caches and thread pools do not carry into the next, and a failing script does
not stop the others. The scripts' own output (tables, goal checks) is shown as
it comes; their rows are gathered through common.print_table.

    python bench/run_all.py              all benchmarks
    python bench/run_all.py load beat    only bench_load.py and bench_beat.py
    python bench/run_all.py --markdown   the combined table also as Markdown
"""

import os

# NumPy baselines run single-threaded, and idle BLAS threads must not spin
# beside the code being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

from common import ROWS_FILE_VARIABLE, format_mb

HERE = pathlib.Path(__file__).parent

COLUMNS = ("bench", "task", "input", "median s", "x realtime", "vs baseline", "peak MB")


def cells(bench, row):
    task, inp, sec, audio_sec, base, peak = row
    return (bench, task, inp, f"{sec:.4f}", f"{audio_sec / sec:.1f}",
            f"{sec / base:.2f}x" if base else "-", format_mb(peak))


def print_combined(table):
    widths = [max(len(str(r[i])) for r in [COLUMNS] + table) for i in range(len(COLUMNS))]
    # Text columns left, numbers right.
    align = ["<", "<", "<", ">", ">", ">", ">"]

    def line(r):
        return " ".join(f"{c:{a}{w}}" for c, a, w in zip(r, align, widths)).rstrip()

    print(line(COLUMNS))
    print("-" * len(line(COLUMNS)))
    for r in table:
        print(line(r))


def print_markdown(table):
    print("| " + " | ".join(COLUMNS) + " |")
    print("|" + "|".join("---" if i < 3 else "---:" for i in range(len(COLUMNS))) + "|")
    for r in table:
        print("| " + " | ".join(str(c).replace("|", "\\|") for c in r) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("only", nargs="*", help="benchmark names, e.g. load (default: all)")
    parser.add_argument("--markdown", action="store_true",
                        help="also print the combined table as Markdown")
    args = parser.parse_args()

    scripts = sorted(HERE.glob("bench_*.py"))
    if args.only:
        wanted = {name.removeprefix("bench_").removesuffix(".py") for name in args.only}
        scripts = [s for s in scripts if s.stem.removeprefix("bench_") in wanted]

    table, failed = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for script in scripts:
            rows_file = pathlib.Path(tmp) / f"{script.stem}.jsonl"
            print(f"== {script.name}", flush=True)
            env = {**os.environ, ROWS_FILE_VARIABLE: str(rows_file)}
            code = subprocess.run([sys.executable, str(script)], env=env).returncode
            if code != 0:
                failed.append(f"{script.name} (exit status {code})")
            if rows_file.exists():
                bench = script.stem.removeprefix("bench_")
                for line in rows_file.read_text().splitlines():
                    table.append(cells(bench, json.loads(line)))
            print(flush=True)

    print("== all benchmarks")
    print_combined(table)
    print()
    print("median s: median wall time of one call; x realtime: audio seconds per wall second;")
    print("vs baseline: time / same-run baseline time (below 1.00x is faster);")
    print("peak MB: peak resident memory of the benchmark process while the row was timed")
    print("(tools run as subprocesses, such as ffmpeg, are not included).")
    if args.markdown:
        print()
        print_markdown(table)
    if failed:
        print()
        print("failed: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
