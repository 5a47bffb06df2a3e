"""A library analysed on a local Dask cluster into a Parquet dataset, against
one analyze_batch call over the same files, in the same run.

- 40 MP3 files of 3 minutes (BENCH_SECONDS to change it): `analyze_dataset` on
  the local clusters it starts, of threads (its default) and of processes
  (processes=True), with two workers (partitions of 8 files) and one,
  against `analyze_batch` on all cores (goal: the cluster's throughput at
  least 0.9x the batch's; threads as fast as processes). The cluster is
  started before the timing: a long-lived cluster pays for it once.
- The per-task overhead: 40 partitions of one 0.5 s file each, the time per
  task minus the time `analyze_batch` needs per file in one process.
Each time is the median of 3 runs after a warm-up run; every run writes a
new dataset folder.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from common import print_table

from tavren import _tavren
from tavren.distributed import _local_client, analyze_dataset

RUNS = 3
FILES = 40
SECONDS = int(os.environ.get("BENCH_SECONDS", "180"))


def make_library(folder, count, seconds):
    src = f"anoisesrc=color=pink:sample_rate=44100:duration={seconds}:amplitude=0.2"
    first = os.path.join(folder, "src.mp3")
    drums = (f"sine=frequency=110:sample_rate=44100:duration={seconds},"
             "volume='0.5+0.5*gt(mod(t,0.5),0.45)':eval=frame")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", src, "-f", "lavfi",
                    "-i", drums, "-filter_complex", "amix=inputs=2", "-ac", "2", "-b:a", "160k",
                    first], check=True)
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"track{i:03d}.mp3")
        shutil.copyfile(first, path)
        paths.append(path)
    os.unlink(first)
    return paths


def timed(fn):
    fn()
    times = []
    for _ in range(RUNS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    root = tempfile.mkdtemp(prefix="tavren-bench-dist-")
    try:
        paths = make_library(root, FILES, SECONDS)
        tiny = make_library(tempfile.mkdtemp(dir=root), FILES, 0.5)
        runs = [0]

        def dataset(files, client, size):
            def go():
                runs[0] += 1
                out = os.path.join(root, f"out{runs[0]}.parquet")
                analyze_dataset(files, out, client=client, partition_size=size)
                shutil.rmtree(out)
            return go

        batch = timed(lambda: _tavren.analyze_batch(paths))
        batch_tiny = timed(lambda: _tavren.analyze_batch(tiny))
        rows = [("analyze_batch (all cores)", f"{FILES} x {SECONDS} s MP3", batch,
                 FILES * SECONDS, None)]
        figures = {}
        for kind in ("threads", "processes"):
            for workers in (1, 2):
                # The local cluster analyze_dataset starts itself (for
                # processes, its workers' allocator settings), kept for all runs.
                client, cluster = _local_client(workers, processes=kind == "processes",
                                                dashboard_address=None)
                try:
                    t = timed(dataset(paths, client, 8))
                    per_task = timed(dataset(tiny, client, 1)) / FILES
                finally:
                    client.close()
                    cluster.close()
                figures[kind, workers] = (t, per_task)
                rows.append((f"analyze_dataset, {workers} worker {kind}",
                             f"{FILES} x {SECONDS} s MP3", t, FILES * SECONDS, batch))
        print_table(rows)
        print()
        for kind in ("threads", "processes"):
            two, one = figures[kind, 2][0], figures[kind, 1][0]
            print(f"throughput, 2 worker {kind} against analyze_batch: {batch / two:.2f}x "
                  "(goal >= 0.9x)")
            print(f"scaling from 1 to 2 worker {kind}: {one / two:.2f}x ({os.cpu_count()} cores)")
        print(f"threads against processes, 2 workers: "
              f"{figures['processes', 2][0] / figures['threads', 2][0]:.2f}x")
        for (kind, workers), (_, per_task) in figures.items():
            overhead = per_task - batch_tiny / FILES
            print(f"per-task overhead, {workers} worker {kind}: {per_task * 1000:.1f} ms a task "
                  f"of one 0.5 s file, {overhead * 1000:.1f} ms more than the file's share of "
                  "one analyze_batch call")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
