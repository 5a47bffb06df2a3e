"""Loudness speed against the ffmpeg tool's ebur128 filter.

- loudness_metrics + true_peak_db on 3 minutes of 44100 Hz audio (noise plus
  two tones, float32), against `ffmpeg -af ebur128=peak=true` reading the same
  samples as raw float32 (goal: <= 1.0x). ffmpeg's time includes starting the
  process and reading the file; a pass-through run shows that share.
- The library functions are timed by bench/loudness_timing.cpp, built here with
  g++ against build/py/libtavren_lib.a (when it is newer than the loudness
  sources and links), among them standard loudness (r128_measure_interleaved)
  of the signal as stereo with the wide (AVX2) and the baseline kernels.
- Through Python there is no call of its own for the loudness functions, so
  the stage is timed as analyze_signal(features=["loudness"]) minus
  analyze_signal() (compact), once the stage is part of the analysis.
Each time is the median of 5 runs after a warm-up call.
"""

import pathlib
import shutil
import subprocess
import tempfile

import numpy as np

from common import median_seconds, noise_and_tones, print_table

from tavren import _tavren

SECONDS = 180
SR = 44100
RUNS = 5
ROOT = pathlib.Path(__file__).resolve().parent.parent


def build_timing_program(out_dir):
    """Compiles loudness_timing.cpp with the project's release flags; returns
    the binary's path, or None without a compiler or a current archive."""
    gxx = shutil.which("g++")
    if gxx is None:
        return None
    exe = out_dir / "loudness_timing"
    base = [gxx, "-std=c++23", "-O3", "-DNDEBUG", f"-I{ROOT / 'src'}",
            str(ROOT / "bench" / "loudness_timing.cpp"), "-o", str(exe)]
    libs = ["-ltbb", "-pthread"]
    # Standard loudness reaches the file readers, so the archive links the
    # decoding libraries too.
    pkg = subprocess.run(["pkg-config", "--libs", "libavformat", "libavcodec", "libavutil",
                          "libswresample", "sndfile", "fftw3f"], capture_output=True, text=True)
    archive_libs = pkg.stdout.split() + ["-lcrypto"] if pkg.returncode == 0 else []
    archive = ROOT / "build" / "py" / "libtavren_lib.a"
    sources = [ROOT / "src" / "loudness_ext" / f for f in
               ("loudness.cpp", "r128.cpp", "r128_meter.cpp", "r128_filter.cpp")]
    attempts = []
    # The archive only counts when it was built after the last source edit.
    if archive.exists() and all(archive.stat().st_mtime >= s.stat().st_mtime for s in sources):
        attempts.append(("build/py/libtavren_lib.a", [str(archive)] + archive_libs))
    for label, inputs in attempts:
        if subprocess.run(base + inputs + libs, capture_output=True).returncode == 0:
            print(f"loudness_timing built against {label}")
            return exe
    return None


def main():
    y = noise_and_tones(SECONDS, SR, high_hz=5000.0)
    inp = f"3 min {SR} Hz float32"
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        raw = tmp / "signal.f32"
        y.astype("<f4").tofile(raw)

        base = None
        ffmpeg = shutil.which("ffmpeg")
        if ffmpeg is not None:
            def ffmpeg_run(af):
                subprocess.run([ffmpeg, "-nostats", "-hide_banner", "-f", "f32le", "-ar", str(SR),
                                "-ac", "1", "-i", str(raw), "-af", af, "-f", "null", "-"],
                               check=True, capture_output=True)

            base = median_seconds(lambda: ffmpeg_run("ebur128=peak=true"), runs=RUNS)
            rows.append(("ffmpeg ebur128=peak=true", inp, base, SECONDS, base))
            read_only = median_seconds(lambda: ffmpeg_run("anull"), runs=RUNS)
            rows.append(("ffmpeg anull (start + read)", inp, read_only, SECONDS, base))

        exe = build_timing_program(tmp)
        if exe is not None:
            out = subprocess.run([str(exe), str(raw), str(SR), str(RUNS)], check=True,
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                name, sec = line.split()
                rows.append((f"C++ {name}", inp, float(sec), SECONDS, base))

        probe = _tavren.analyze_signal(np.zeros(22050, np.float32), features=["loudness"])
        if "true_peak_db" in probe:
            with_stage = median_seconds(
                lambda: _tavren.analyze_signal(y, sr=SR, features=["loudness"]), runs=RUNS)
            compact = median_seconds(lambda: _tavren.analyze_signal(y, sr=SR), runs=RUNS)
            rows.append(("analyze_signal compact", inp, compact, SECONDS, None))
            rows.append(("analyze_signal loudness - compact", inp,
                         max(with_stage - compact, 1e-9), SECONDS, base))

    print_table(rows)
    if ffmpeg is None:
        print("the ffmpeg tool is not installed: no baseline")
    if exe is None:
        print("no g++, or build/py/libtavren_lib.a is missing or older than the loudness"
              " sources: the library functions were not timed directly")
    if "true_peak_db" not in probe:
        print("the loudness stage is not part of the analysis yet: no Python-level timing")


if __name__ == "__main__":
    main()
