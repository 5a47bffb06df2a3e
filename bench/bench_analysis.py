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
- File analysis with the `loudness` feature against the same analysis
  without it (3-minute 44.1 kHz stereo MP3 and FLAC of a rendered piece,
  compact and playlist, and a batch of 6), on two cores and on one
  (`taskset -c 0`); with TAVREN_BENCH_REFERENCE naming folders (separated
  by the path separator, ':') where older builds of the module are installed
  (pip install --target), the same rows for each, timed in separate
  processes taking turns with this build.
"""

import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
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


# The features of each mode named one by one, so that `loudness` can be added
# to them (a features list replaces the mode's own set).
COMPACT_FEATURES = ["bpm", "beats", "onsets", "rms", "dynamic_range", "centroid", "zcr",
                    "onset_density"]
PLAYLIST_FEATURES = COMPACT_FEATURES + [
    "bandwidth", "rolloff", "flatness", "contrast", "mfcc", "chroma", "chords", "dissonance",
    "energy", "danceability", "key", "valence", "acousticness"]
LOUDNESS_ROUNDS = 4  # processes per build and core count, taking turns


def loudness_fixtures(tmp):
    """3-minute 44.1 kHz stereo pieces: one rendered piece (30 s, repeated)
    as MP3 and FLAC, and five more MP3s of it, each gained and shifted, for
    the batch of 6."""
    sys.path.insert(0, str(HERE))
    from eval_invariance import render

    piece = render(29, 30.0)
    y = np.tile(piece, (6, 1))
    paths = {}

    def store(name, z, codec):
        raw = tmp / f"{name}.f32"
        z.astype("<f4").tofile(raw)
        out = tmp / f"{name}.{'mp3' if codec == 'libmp3lame' else 'flac'}"
        args = ["-b:a", "192k"] if codec == "libmp3lame" else []
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "f32le", "-ar", "44100", "-ac", "2",
                        "-i", str(raw), "-c:a", codec, *args, str(out)], check=True)
        raw.unlink()
        return str(out)

    paths["mp3"] = store("piece", y, "libmp3lame")
    paths["flac"] = store("piece", y, "flac")
    paths["batch"] = [paths["mp3"]] + [
        store(f"piece{i}", np.roll(y, 44100 * i, axis=0) * (1.0 - 0.1 * i), "libmp3lame")
        for i in range(1, 6)]
    return paths


def loudness_tasks(paths):
    tasks = []
    for fmt in ("mp3", "flac"):
        for mode, names in (("compact", COMPACT_FEATURES), ("playlist", PLAYLIST_FEATURES)):
            for loud in (False, True):
                feats = names + ["loudness"] if loud else names
                tasks.append((f"{fmt} {mode}{' + loudness' if loud else ''}",
                              lambda p=paths[fmt], f=feats: tavren.analyze_file(p, features=f)))
    for loud in (False, True):
        feats = PLAYLIST_FEATURES + ["loudness"] if loud else PLAYLIST_FEATURES
        tasks.append((f"batch of 6 mp3 playlist{' + loudness' if loud else ''}",
                      lambda f=feats: tavren.analyze_batch(paths["batch"], features=f)))
    return tasks


def loudness_worker():
    """One process: every task once to warm up, then twice timed; prints the
    wall and the CPU seconds (all threads; on a shared machine the CPU time
    does not count the time the process waited for a core) as JSON."""
    paths = json.loads(os.environ["TAVREN_BENCH_PATHS"])
    out = {"wall": {}, "cpu": {}}
    tasks = loudness_tasks(paths)
    for _, fn in tasks:
        fn()
    for name, fn in tasks:
        for _ in range(2):
            t0, c0 = time.perf_counter(), time.process_time()
            fn()
            out["wall"].setdefault(name, []).append(time.perf_counter() - t0)
            out["cpu"].setdefault(name, []).append(time.process_time() - c0)
    print(json.dumps(out))


def loudness_rows():
    if shutil.which("ffmpeg") is None:
        print("the ffmpeg tool is not installed: no file analysis rows")
        return
    references = [p for p in os.environ.get("TAVREN_BENCH_REFERENCE", "").split(os.pathsep)
                  if p]
    builds = [("this build", str(HERE.parent / "python"))]
    builds += [(pathlib.Path(p).name, p) for p in references]
    with tempfile.TemporaryDirectory() as tmp:
        paths = loudness_fixtures(pathlib.Path(tmp))
        for label, prefix in (("2 cores", []), ("1 core", ["taskset", "-c", "0"])):
            times = {b: {} for b, _ in builds}
            cpu = {b: {} for b, _ in builds}
            load_before = os.getloadavg()[0]
            for _ in range(LOUDNESS_ROUNDS):
                for build, path in builds:
                    env = {**os.environ, "TAVREN_BENCH_PART": "loudness",
                           "TAVREN_BENCH_PATHS": json.dumps(paths), "PYTHONPATH": path}
                    out = subprocess.run(prefix + [sys.executable, __file__], capture_output=True,
                                         text=True, check=True, env=env)
                    got = json.loads(out.stdout)
                    for name, t in got["wall"].items():
                        times[build].setdefault(name, []).extend(t)
                    for name, t in got["cpu"].items():
                        cpu[build].setdefault(name, []).extend(t)
            load_after = os.getloadavg()[0]
            rows = []
            medians = {b: {n: statistics.median(t) for n, t in v.items()} for b, v in times.items()}
            cpu_medians = {b: {n: statistics.median(t) for n, t in v.items()}
                           for b, v in cpu.items()}
            for build, _ in builds:
                for name, sec in medians[build].items():
                    audio = 6 * 180 if name.startswith("batch") else 180
                    base = None
                    if name.endswith(" + loudness"):
                        base = medians[build][name[: -len(" + loudness")]]
                    elif build != "this build":
                        base = medians["this build"][name]
                    rows.append((name, f"{build}, {label}", sec, audio, base, None))
            print(f"{label}: load average {load_before:.1f} before, {load_after:.1f} after"
                  " (above 0.5 the machine was shared during the run)")
            print_table(rows)
            for kind, table in (("wall", medians), ("CPU", cpu_medians)):
                for name in table["this build"]:
                    if not name.endswith(" + loudness"):
                        continue
                    plain = name[: -len(" + loudness")]
                    own = table["this build"]
                    parts = [f"{own[name]:.4f} s, + loudness / without"
                             f" {own[name] / own[plain]:.3f}"]
                    for build, _ in builds[1:]:
                        ref = table[build]
                        parts.append(f"/ {build} {own[name] / ref[name]:.3f} (its own + loudness"
                                     f" / without {ref[name] / ref[plain]:.3f})")
                    print(f"{label}, {kind}: {name}: " + "; ".join(parts))
            print()


def main():
    part = os.environ.get("TAVREN_BENCH_PART")
    if part == "frames":
        n, t_ref, t_pl, t_co = frame_stage()
        print(n, t_ref, t_pl, t_co)
        return
    if part == "loudness":
        loudness_worker()
        return
    if part == "loudness_rows":  # only the file analysis rows
        loudness_rows()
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
    print()
    loudness_rows()


if __name__ == "__main__":
    main()
