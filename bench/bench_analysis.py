"""Track analysis speed.

- The frame stage of analyze_signal with the extended (playlist) descriptors
  on a 3-minute 22050 Hz signal: frames per second on one core and on all
  cores, against a NumPy computation of only mel + centroid + RMS
  (goal: the whole extended frame set in at most 1.0x that time).
- analyze_batch of 8 files against analyze_file on them one by one
  (goal: at least 1.7x the throughput on two cores).
- analyze_file on the same 8 files from two Python threads against the loop:
  the module releases the interpreter lock while it works, so two threads
  analyse at once.
"""

import os
import pathlib
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from numpy.lib.stride_tricks import as_strided

from common import median_seconds, print_table

import tavren

SR = 22050
HERE = pathlib.Path(__file__).parent


def numpy_mel_centroid_rms(y, mel_fb, freqs, window):
    p = np.pad(y, 1024)
    n = 1 + (len(p) - 2048) // 512
    frames = as_strided(p, shape=(n, 2048), strides=(512 * 4, 4))
    rms = np.sqrt((frames.astype(np.float32) ** 2).mean(axis=1))
    spec = np.fft.rfft(frames * window, axis=1)
    power = (spec.real ** 2 + spec.imag ** 2).astype(np.float32)
    mag = np.sqrt(power)
    mel = power @ mel_fb.T
    centroid = (mag @ freqs) / np.maximum(mag.sum(axis=1), 1e-30)
    return mel, centroid, rms


def frame_stage():
    rng = np.random.default_rng(0)
    y = (rng.standard_normal(180 * SR) * 0.1).astype(np.float32)
    n_frames = len(y) // 512 + 1
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(2048) / 2048)).astype(np.float32)
    mel_fb = tavren.mel(sr=SR, n_fft=2048)
    freqs = tavren.fft_frequencies(sr=SR, n_fft=2048)
    t_ref = median_seconds(lambda: numpy_mel_centroid_rms(y, mel_fb, freqs, window), runs=3)
    t_pl = median_seconds(lambda: tavren.analyze_signal(y, mode="playlist"), runs=3)
    t_co = median_seconds(lambda: tavren.analyze_signal(y, mode="compact"), runs=3)
    return n_frames, t_ref, t_pl, t_co


def batch(tmp):
    paths = []
    for i in range(8):
        p = tmp / f"track{i}.mp3"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"sine=frequency={220 + 40 * i}:sample_rate=44100:duration=30",
                        "-ac", "2", "-c:a", "libmp3lame", str(p)], check=True)
        paths.append(str(p))
    out = {}
    for mode in ("compact", "playlist"):
        t_loop = median_seconds(lambda: [tavren.analyze_file(p, mode=mode) for p in paths], runs=3)
        t_batch = median_seconds(lambda: tavren.analyze_batch(paths, mode=mode), runs=3)
        with ThreadPoolExecutor(2) as pool:
            t_threads = median_seconds(
                lambda: list(pool.map(lambda p: tavren.analyze_file(p, mode=mode), paths)), runs=3)
        out[mode] = (t_loop, t_batch, t_threads)
    return out


def main():
    if os.environ.get("TAVREN_BENCH_PART") == "frames":
        n, t_ref, t_pl, t_co = frame_stage()
        print(n, t_ref, t_pl, t_co)
        return
    rows = []
    for label, prefix in (("2 cores", []), ("1 core", ["taskset", "-c", "0"])):
        out = subprocess.run(prefix + [sys.executable, __file__], capture_output=True, text=True,
                             check=True, env={**os.environ, "TAVREN_BENCH_PART": "frames"})
        n, t_ref, t_pl, t_co = out.stdout.split()
        n, t_ref, t_pl, t_co = int(n), float(t_ref), float(t_pl), float(t_co)
        rows.append((f"numpy mel+centroid+rms ({label})", "3 min 22050 Hz", t_ref, 180, None))
        rows.append((f"analyze_signal compact ({label})", f"{n} frames", t_co, 180, t_ref))
        rows.append((f"analyze_signal playlist ({label})", f"{n} frames", t_pl, 180, t_ref))
        print(f"{label}: playlist frames per second {n / t_pl:,.0f}, compact {n / t_co:,.0f}")
    print_table(rows)
    print()
    with tempfile.TemporaryDirectory() as tmp:
        results = batch(pathlib.Path(tmp))
    rows = []
    for mode, (t_loop, t_batch, t_threads) in results.items():
        rows.append((f"analyze_file x 8 in a loop, {mode}", "8 x 30 s 44.1k MP3", t_loop, 240, None))
        rows.append((f"analyze_batch of 8, {mode}", "8 x 30 s 44.1k MP3", t_batch, 240, t_loop))
        rows.append((f"analyze_file x 8 from 2 threads, {mode}", "8 x 30 s 44.1k MP3", t_threads,
                     240, t_loop))
    print_table(rows)
    for mode, (t_loop, t_batch, t_threads) in results.items():
        print(f"batch throughput ({mode}): {t_loop / t_batch:.2f}x the loop (goal >= 1.7x); "
              f"two threads: {t_loop / t_threads:.2f}x the loop")


if __name__ == "__main__":
    main()
