"""`tavren convert` of a large library between its three forms, in bounded
memory: a generated JSON Lines library of 60,000 playlist records with
embeddings (BENCH_RECORDS to change it; about 240 MB), converted into a
Parquet dataset, the dataset back into JSON Lines, and JSON Lines into CSV.

Each conversion runs as the command line does, in a process of its own,
whose peak resident memory is read from the kernel when it ends. The
baseline is what holding the library whole costs: a process that reads
every line into a list of dicts (what convert did before it streamed). The
ratio column compares times (one run each: the figures are whole seconds of
work); the peak column is each process's own.
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from common import print_table

from tavren import _tavren

RECORDS = int(os.environ.get("BENCH_RECORDS", "60000"))
HOLD_WHOLE = """
import json, sys
with open(sys.argv[1], "rb") as f:
    records = [json.loads(line) for line in f]
print(len(records))
"""


def library(path, count):
    """`count` records: three analyses of generated pieces, stored under
    `count` file names, one in fifty an error record."""
    from tavren.cli.features import mode_feature_names
    from tavren.cli.output import record_line

    # The playlist mode's features and the embedding: a library for `similar`.
    features = mode_feature_names("playlist") + ["embedding"]

    sr = 22050
    t = np.arange(30 * sr) / sr
    pieces = []
    for k, (f0, beat) in enumerate(((220.0, 0.5), (330.0, 0.4), (262.0, 0.6))):
        y = 0.2 * np.sin(2 * np.pi * f0 * t) + 0.1 * np.sin(2 * np.pi * 1.5 * f0 * t)
        y += 0.4 * np.exp(-(t % beat) * 30.0) * np.sin(2 * np.pi * 80.0 * t)
        pieces.append(_tavren.analyze_signal(y.astype(np.float32), sr=sr, mode="playlist",
                                             features=features))
    with open(path, "wb") as f:
        for i in range(count):
            name = f"/music/artist{i // 200:03d}/track{i:05d}.flac"
            if i % 50 == 49:
                record = {"path": name, "error": "cannot open", "error_kind": "io"}
            else:
                record = {**pieces[i % 3], "path": name}
            f.write(record_line(record)[0])


def run(args):
    """(seconds, peak resident bytes) of a child process."""
    start = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    err = proc.stderr.read().decode()
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(map(str, args))} failed:\n{err}")
    return seconds, usage.ru_maxrss * 1024


def main():
    tavren = [sys.executable, "-m", "tavren"]
    with tempfile.TemporaryDirectory() as tmp:
        jsonl = os.path.join(tmp, "library.jsonl")
        library(jsonl, RECORDS)
        size_mb = os.path.getsize(jsonl) / 1e6
        what = f"{RECORDS} records, {size_mb:.0f} MB JSON Lines"
        base, base_peak = run([sys.executable, "-c", HOLD_WHOLE, jsonl])
        rows = [("hold the library whole (baseline)", what, base, None, None, base_peak)]
        steps = (("convert JSON Lines -> Parquet", jsonl, os.path.join(tmp, "lib.parquet")),
                 ("convert Parquet -> JSON Lines", os.path.join(tmp, "lib.parquet"),
                  os.path.join(tmp, "back.jsonl")),
                 ("convert JSON Lines -> CSV", jsonl, os.path.join(tmp, "lib.csv")))
        for task, source, target in steps:
            seconds, peak = run(tavren + ["convert", source, target, "-q"])
            rows.append((task, what, seconds, 0.0, base, peak))
    # No audio is read: the "x realtime" column is records per second here.
    print_table([(task, inp, sec, RECORDS, b, peak) for task, inp, sec, _, b, peak in rows])


if __name__ == "__main__":
    main()
