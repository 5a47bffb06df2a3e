"""Analysis against decoding, and how busy the cores are.

For one 3-minute 44.1 kHz stereo file each as MP3, Ogg Vorbis and FLAC:
load() with a serial decode (timed in a process pinned to one core, where
the decoder does not split the file), load() as it runs here (these codecs
decode in segments on every core), then analyze_file in each mode, each
one's ratio to the serial load, and the CPU utilisation of each (process
CPU time / wall time / cores). Goals on the MP3: playlist <= 1.3x the
serial load, compact <= 1.1x.

Then a batch of 20 files of 3 to 4 minutes (mixed formats) through
analyze_batch in playlist mode: files per second and CPU utilisation (goal
>= 90 %).

Times are medians of alternating runs; run it also under `taskset -c 0` for
one core's figures.
"""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

from tavren import _tavren

SECONDS = 180
CORES = len(os.sched_getaffinity(0))


def make_file(path, seconds, codec_args, seed=0):
    # Two tones, pink noise and a pulse: work for the encoder and the analysis.
    f1, f2 = 220 + 17 * seed, 331 + 11 * seed
    src = (f"sine=frequency={f1}:sample_rate=44100:duration={seconds}[a];"
           f"sine=frequency={f2}:sample_rate=44100:duration={seconds}[b];"
           f"anoisesrc=color=pink:sample_rate=44100:duration={seconds}:amplitude=0.1:"
           f"seed={seed + 1}[c];"
           "[a][b]amerge=inputs=2[ab];[c]pan=stereo|c0=c0|c1=c0[cs];[ab][cs]amix=inputs=2,"
           "volume='0.6+0.4*gt(mod(t,0.5),0.4)':eval=frame")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-filter_complex", src, *codec_args, str(path)],
                   check=True)


def timed(fn):
    """(wall seconds, CPU utilisation of the cores this process may use)."""
    c0, t0 = time.process_time(), time.perf_counter()
    fn()
    wall = time.perf_counter() - t0
    return wall, (time.process_time() - c0) / wall / CORES


SERIAL_LOAD = """
import sys, time
from tavren import _tavren
times = []
for _ in range(int(sys.argv[2])):
    t0 = time.perf_counter()
    _tavren.load(sys.argv[1])
    times.append(time.perf_counter() - t0)
times.sort()
print(times[len(times) // 2])
"""


def serial_load_seconds(path, runs=5):
    """Median load() time with the decoder on one core (no segments)."""
    cores = sorted(os.sched_getaffinity(0))
    out = subprocess.run(["taskset", "-c", str(cores[0]), sys.executable, "-c", SERIAL_LOAD,
                          path, str(runs)], check=True, capture_output=True, text=True)
    return float(out.stdout)


def medians(fns, runs=5):
    """Alternating runs of every function; the median wall time of each and the
    utilisation of that run."""
    results = [[] for _ in fns]
    for _ in range(runs):
        for i, fn in enumerate(fns):
            results[i].append(timed(fn))
    out = []
    for r in results:
        r.sort()
        out.append(r[len(r) // 2])
    return out


CODECS = {
    "mp3": ["-c:a", "libmp3lame", "-b:a", "192k"],
    "ogg": ["-c:a", "libvorbis", "-q:a", "5"],
    "flac": ["-c:a", "flac"],
}


def main():
    print(f"cores available: {CORES}")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        print(f"{'file':<6} {'task':<22} {'median s':>9} {'x serial load':>14} {'CPU use':>8}")
        for ext, args in CODECS.items():
            path = str(tmp / f"three_minutes.{ext}")
            make_file(path, SECONDS, args)
            tasks = [("load", lambda: _tavren.load(path))]
            for mode in ("compact", "playlist", "full"):
                tasks.append((f"analyze_file {mode}",
                              lambda m=mode: _tavren.analyze_file(path, mode=m)))
            base = serial_load_seconds(path)
            print(f"{ext:<6} {'load, serial decode':<22} {base:>9.3f} {1.0:>13.2f}x {'':>8}")
            figures = medians([fn for _, fn in tasks])
            for (name, _), (wall, use) in zip(tasks, figures):
                print(f"{ext:<6} {name:<22} {wall:>9.3f} {wall / base:>13.2f}x {use:>7.0%}")

        batch = []
        for i in range(20):
            ext = list(CODECS)[i % 3]
            path = tmp / f"batch{i:02d}.{ext}"
            make_file(path, 180 + 3 * i, CODECS[ext], seed=i)
            batch.append(str(path))
        wall, use = timed(lambda: _tavren.analyze_batch(batch, mode="playlist"))
        print(f"batch of 20 files (3-4 min, mp3/ogg/flac), playlist: {wall:.2f} s, "
              f"{len(batch) / wall:.2f} files/s, CPU use {use:.0%} (goal >= 90 %)")


if __name__ == "__main__":
    main()
