"""Meter, beat grid and structure speed.

- analyze_file(mode="full") with "beatgrid" and "structure" added, against
  mode="playlist", on the same 3-minute WAV (alternating runs). Goal: at
  most 1.3x.
- Structure of a 2-hour signal: the analysis with features ["structure"]
  against the same with ["bandwidth"] (which computes the same extended
  frames), each in a fresh process; the difference in time and in peak
  resident memory is the structure step's (its similarity band grows
  linearly with the length).
"""

import pathlib
import subprocess
import sys
import tempfile
import wave

import numpy as np

from common import alternating_medians, noise_and_tones, print_table

from tavren import _tavren

SECONDS = 180
LONG_SECONDS = 2 * 3600

LONG_SCRIPT = """
import sys, time
import numpy as np
from tavren import _tavren

def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

seconds, feature = float(sys.argv[1]), sys.argv[2]
sr = 22050
rng = np.random.default_rng(0)
n = int(seconds * sr)
y = np.empty(n, np.float32)
block = sr * 30
for i in range(0, n, block):
    m = min(block, n - i)
    # 30-second sections of changing noise colour and level, so that the
    # boundaries have something to find.
    level = 0.05 + 0.2 * ((i // block) % 3)
    y[i:i + m] = level * rng.standard_normal(m).astype(np.float32)
t0 = time.perf_counter()
_tavren.analyze_signal(y, sr=sr, mode="playlist", features=[feature])
print(time.perf_counter() - t0, peak())
"""


def music_like(seconds, sr):
    y = noise_and_tones(seconds, sr, 3000.0)
    t = np.arange(y.size)
    y *= 0.6 + 0.4 * ((t % (sr // 2)) < sr // 16)
    return y


def long_run(feature):
    out = subprocess.run([sys.executable, "-c", LONG_SCRIPT, str(LONG_SECONDS), feature],
                         check=True, capture_output=True, text=True)
    seconds, peak = out.stdout.split()
    return float(seconds), int(peak)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = str(pathlib.Path(tmp) / "track.wav")
        y = music_like(SECONDS, 22050)
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(22050)
            w.writeframes((np.clip(y, -1, 1) * 32767).astype("<i2").tobytes())
        full = [f["name"] for f in _tavren.feature_dependencies() if not f["opt_in_only"]]
        t_playlist, t_full = alternating_medians(
            lambda: _tavren.analyze_file(path, mode="playlist"),
            lambda: _tavren.analyze_file(path, mode="full",
                                         features=full + ["beatgrid", "structure"]), runs=5)

    t_rms, peak_rms = long_run("bandwidth")
    t_structure, peak_structure = long_run("structure")
    print_table([
        ("analyze_file playlist", "3 min 22.05k WAV", t_playlist, SECONDS, None),
        ("analyze_file full +beatgrid +structure", "3 min 22.05k WAV", t_full, SECONDS,
         t_playlist),
        ("analyze_signal [bandwidth]", "2 h noise sections", t_rms, LONG_SECONDS, None, peak_rms),
        ("analyze_signal [structure]", "2 h noise sections", t_structure, LONG_SECONDS, t_rms,
         peak_structure),
    ])
    print(f"full + beatgrid + structure / playlist: {t_full / t_playlist:.2f}x (goal <= 1.3x)")
    print(f"structure on 2 h: +{t_structure - t_rms:.2f} s, peak "
          f"{(peak_structure - peak_rms) / 1e6:+.0f} MB against the same analysis without it")


if __name__ == "__main__":
    main()
