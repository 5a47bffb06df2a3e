"""Genre and vocalness model speed.

- Loading a 1 MB model file (48 -> hidden relu -> 10 softmax, six-digit
  weights): time and peak memory of the load, measured as an analysis of a
  one-second signal with the model against the same analysis without it.
  Goal: under 50 ms and under 20 MB (the peak is measured in a fresh
  interpreter, against the same analysis without the model). Baseline: Python's json.load of the
  same file (parsing only, no checks).
- Inference inside analyze_file in playlist mode on a 3-minute WAV, with a
  small genre model and a vocalness model against the same call without
  them (loading included, as every call loads its models). Goal: under +1%.
  The two calls alternate, so load from elsewhere on the machine falls on
  both alike; as that difference is within the machine's noise, the
  models' own cost is also measured on a one-second signal.
"""

import json
import pathlib
import subprocess
import sys
import tempfile
import wave

import numpy as np

from common import alternating_medians, median_seconds, noise_and_tones, print_table

from tavren import _tavren

SECONDS = 180
RUNS = 7
DIM = 48


def network(rng, sizes, labels, **members):
    layers = []
    for i, (n_in, n_out) in enumerate(zip(sizes, sizes[1:])):
        w = np.round(rng.uniform(-0.5, 0.5, (n_out, n_in)), 6)
        layers.append({"weights": w.tolist(), "bias": [0.0] * n_out,
                       "activation": "softmax" if i == len(sizes) - 2 else "relu"})
    return {"format_version": 1, "embedding_version": 2, "labels": labels, "layers": layers,
            **members}


def write_model(folder, name, doc):
    path = folder / name
    path.write_text(json.dumps(doc))
    return str(path)


def write_wav(folder):
    y = noise_and_tones(SECONDS, 22050, 3000.0)
    path = folder / "track.wav"
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(22050)
        w.writeframes((np.clip(y, -1, 1) * 32767).astype("<i2").tobytes())
    return str(path)


# Run in a fresh interpreter, so that heap pages freed by earlier work
# cannot hide the load's own peak: the high-water mark the call adds above
# the resident size before it.
PEAK_SCRIPT = """
import sys
import numpy as np
from tavren import _tavren

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

y = np.zeros(2048, np.float32)
model = sys.argv[1] or None
before = status("VmRSS")
_tavren.analyze_signal(y, genre_model=model)
print(status("VmHWM") - before)
"""


def added_peak_bytes(model_path):
    """Peak resident bytes a small analysis adds, with or without a model."""
    try:
        out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, model_path or ""],
                             check=True, capture_output=True, text=True)
        return int(out.stdout.strip())
    except (OSError, subprocess.CalledProcessError, ValueError):
        return None


def main():
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        big = write_model(folder, "big.json",
                          network(rng, [DIM, 1900, 10], [f"g{i}" for i in range(10)]))
        size = pathlib.Path(big).stat().st_size
        genre = write_model(folder, "genre.json",
                            network(rng, [DIM, 32, 8], [f"g{i}" for i in range(8)], id="g"))
        vocal = write_model(folder, "vocal.json",
                            network(rng, [DIM, 16, 2], ["instrumental", "vocal"], id="v"))
        track = write_wav(folder)

        y = noise_and_tones(1.0, 22050, 3000.0)
        t_plain = median_seconds(lambda: _tavren.analyze_signal(y, mode="playlist"))
        t_model = median_seconds(
            lambda: _tavren.analyze_signal(y, mode="playlist", genre_model=big))
        peak = added_peak_bytes(big)
        peak_plain = added_peak_bytes(None)

        def json_load():
            with open(big) as f:
                json.load(f)

        # The models' own cost, away from the noise of a 3-minute analysis.
        t_small = median_seconds(lambda: _tavren.analyze_signal(
            y, mode="playlist", genre_model=genre, vocalness_model=vocal), runs=15)
        t_json = median_seconds(json_load)
        t_load = max(t_model - t_plain, 0.0)

        t_without, t_with = alternating_medians(
            lambda: _tavren.analyze_file(track, mode="playlist"),
            lambda: _tavren.analyze_file(track, mode="playlist", genre_model=genre,
                                         vocalness_model=vocal), runs=RUNS)

    label = f"{size / 1e6:.2f} MB model"
    load_peak = peak - peak_plain if peak is not None and peak_plain is not None else None
    print_table([
        ("json.load (Python)", label, t_json, 0.0, None),
        ("model load (analysis difference)", label, t_load, 0.0, t_json, load_peak),
        ("analyze_file playlist", "3 min 22.05k WAV", t_without, SECONDS, None),
        ("analyze_file playlist +2 models", "3 min 22.05k WAV", t_with, SECONDS, t_without),
    ])
    print(f"model load: {t_load * 1e3:.1f} ms (goal < 50 ms), peak "
          f"{'-' if load_peak is None else f'{load_peak / 1e6:.1f} MB'} (goal < 20 MB)")
    print(f"genre + vocalness models inside analyze_file: {100 * (t_with / t_without - 1):+.2f}% "
          "(goal < +1%); their own cost on a 1 s signal: "
          f"{(t_small - t_plain) * 1e3:.2f} ms = {100 * (t_small - t_plain) / t_without:+.3f}% "
          "of the 3-minute analysis")


if __name__ == "__main__":
    sys.exit(main())
