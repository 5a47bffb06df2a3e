"""Augmenting stored analyses.

- Decode-free: 1,000 stored records (JSON round trips of full analyses of
  generated tracks) augmented with embedding, danceability and energy, one
  augment_analysis call each, and the same through `tavren augment` on a
  JSON Lines file. Goal: at least 1,000 records per second.
- Re-analysing: a compact record of a 3-minute WAV augmented with features
  that need the audio (bandwidth, chords, loudness), against analyze_file of
  the same features on the same file (alternating runs). Goal: at most
  1.0x (plus noise).
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

from common import alternating_medians, noise_and_tones, print_table

from tavren import _tavren

SR = 22050
SECONDS = 180
RECORDS = 1000
DECODE_FREE = ["embedding", "danceability", "energy"]
NEEDS_AUDIO = ["bandwidth", "chords", "loudness"]


def write_wav(path, y):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes((np.clip(y, -1, 1) * 32767).astype("<i2").tobytes())


def stored_records():
    """1,000 stored full-mode records from 20 short tracks, each without the
    three features (their evidence stays)."""
    base = []
    for i in range(20):
        y = noise_and_tones(8.0, SR, 2000.0 + 200 * i).astype(np.float32)
        d = _tavren.analyze_signal(y, mode="full")
        for key in ("embedding", "embedding_version", "danceability", "energy"):
            d.pop(key, None)
        d["provenance"]["requested_features"] = ["bpm", "key"]
        base.append(json.loads(json.dumps(d)))
    return [base[i % len(base)] for i in range(RECORDS)]


def main():
    # Danceability and energy are evidence of the embedding: drop them, and
    # the embedding computed afterwards reads the recomputed values.
    records = stored_records()
    start = time.perf_counter()
    for r in records:
        _tavren.augment_analysis(r, DECODE_FREE)
    t_calls = time.perf_counter() - start

    with tempfile.TemporaryDirectory() as tmp:
        lines = pathlib.Path(tmp) / "library.jsonl"
        lines.write_text("".join(json.dumps(r) + "\n" for r in records))
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "tavren", "augment", str(lines), "--add",
                        ",".join(DECODE_FREE), "-q"], check=True)
        t_cli = time.perf_counter() - start

        path = pathlib.Path(tmp) / "track.wav"
        write_wav(path, noise_and_tones(SECONDS, SR, 3000.0))
        compact = json.loads(json.dumps(_tavren.analyze_file(str(path))))
        t_fresh, t_augment = alternating_medians(
            lambda: _tavren.analyze_file(str(path), features=NEEDS_AUDIO),
            lambda: _tavren.augment_analysis(compact, NEEDS_AUDIO, audio_path=str(path)),
            runs=5)

    print_table([
        ("augment_analysis decode-free x1000", "stored records of 8 s", t_calls, 8.0 * RECORDS, None),
        ("tavren augment decode-free x1000", "JSON Lines, 8 s each", t_cli, 8.0 * RECORDS, None),
        ("analyze_file " + ",".join(NEEDS_AUDIO), "3 min 22.05k WAV", t_fresh, SECONDS, None),
        ("augment_analysis " + ",".join(NEEDS_AUDIO), "3 min 22.05k WAV", t_augment, SECONDS,
         t_fresh),
    ])
    print(f"decode-free: {RECORDS / t_calls:,.0f} records/s through augment_analysis, "
          f"{RECORDS / t_cli:,.0f} records/s through `tavren augment` (process start "
          f"included) (goal >= 1,000/s)")
    print(f"re-analysing augmentation / fresh analysis: {t_augment / t_fresh:.2f}x "
          f"(goal <= 1.0x plus noise); cores: {os.cpu_count()}")


if __name__ == "__main__":
    main()
