"""Speed of the beat grid with beat times refined to their attacks.

analyze_file on a rendered 3-minute 44.1 kHz WAV (a rock piece of the rhythm
evaluation set, bench/rhythm_set.py): mode "playlist", mode "full", and
mode "full" with the beat grid added (downbeats and the refined beat and
downbeat times). The ratio column is against playlist. Run it once with the
build to compare first on the path (PYTHONPATH=DIR) to see before/after, and
under `taskset -c 0` for one core.

Figures (medians of 7 runs; build before the beat times and the new metre
and downbeat detectors -> build with them; 3 alternating rounds):
    two cores: playlist 0.110-0.115 s -> 0.110-0.112 s; full 0.116-0.119 s
    -> 0.111-0.112 s; full +beatgrid 0.117-0.122 s -> 0.124-0.128 s.
    one core: playlist 0.198 s -> 0.199-0.202 s; full 0.211-0.212 s ->
    0.198-0.202 s; full +beatgrid 0.210-0.211 s -> 0.202-0.203 s.
The beat-time refinement itself takes 1.3 ms for the 431 beats of a
3-minute track (timed in C++); the rest of the beat grid's change is the
downbeat detector's.
"""

import dataclasses
import pathlib
import sys
import tempfile
import wave

import numpy as np

from common import median_seconds, print_table
from rhythm_set import piece_specs, render_piece

import tavren
from tavren import _tavren

SECONDS = 180.0


def main():
    spec = next(s for s in piece_specs() if s.style == "rock")
    spec = dataclasses.replace(spec, seconds=SECONDS, sr=44100)
    y, sr, _ = render_piece(spec)
    with tempfile.TemporaryDirectory() as tmp:
        path = str(pathlib.Path(tmp) / "track.wav")
        with wave.open(path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(sr)
            w.writeframes((np.clip(y, -1, 1) * 32767).astype("<i2").tobytes())
        full = [f["name"] for f in _tavren.feature_dependencies() if not f["opt_in_only"]]
        t_playlist = median_seconds(lambda: _tavren.analyze_file(path, mode="playlist"), runs=7)
        t_full = median_seconds(lambda: _tavren.analyze_file(path, mode="full"), runs=7)
        t_grid = median_seconds(
            lambda: _tavren.analyze_file(path, mode="full", features=full + ["beatgrid"]), runs=7)
        has_times = "beat_times_sec" in _tavren.analyze_file(path, features=["beatgrid"])
    label = "3 min 44.1k WAV"
    print(f"tavren {tavren.__version__} from {pathlib.Path(tavren.__file__).parent}; "
          f"beat_times_sec: {'yes' if has_times else 'no'}", file=sys.stderr)
    print_table([
        ("analyze_file playlist", label, t_playlist, SECONDS, None),
        ("analyze_file full", label, t_full, SECONDS, t_playlist),
        ("analyze_file full +beatgrid", label, t_grid, SECONDS, t_playlist),
    ])


if __name__ == "__main__":
    main()
