"""Aggression analysis speed.

- analyze_aggression_file on a 3-minute 44.1 kHz stereo file (WAV, and MP3,
  AAC and FLAC when the ffmpeg tool is there) against load() of the same file
  at 22050 Hz: the decoding and resampling the analysis starts with. Goal: at
  most 1.5x load. A lone analysis computes its frames while the file
  decodes, so the goal is within reach where decoding costs about as much as
  the analysis (MP3, AAC, FLAC here); a WAV file decodes faster than its
  frames can be analysed.
- analyze_file(mode="playlist") at 22050 Hz with "aggression" added to the
  features against the same call without it: the evidence reuses the
  analysis' own frames, and both calls analyse the file while it decodes.
  Goal: at most +10%. The two calls alternate, so load from elsewhere on the
  machine falls on both alike.
- analyze_aggression_batch of 4 files against 4 analyze_aggression_file
  calls in a row (parallel over files; each file's frames then run
  sequentially).
"""

import pathlib
import shutil
import subprocess
import tempfile
import wave

import numpy as np

from common import alternating_medians, median_seconds, noise_and_tones, print_table

from tavren import _tavren

SECONDS = 180
RATE = 44100


def music_like(seconds, sr):
    """Tones and noise with an onset every quarter second, so the beat and
    onset stages have work like real music gives them."""
    y = noise_and_tones(seconds, sr, 3000.0)
    t = np.arange(y.size)
    y *= 0.6 + 0.4 * ((t % (sr // 4)) < sr // 16)
    return y


def write_wav(path, y, sr):
    stereo = np.stack([y, 0.8 * y], axis=1)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(sr)
        w.writeframes((np.clip(stereo, -1, 1) * 32767).astype("<i2").tobytes())
    return str(path)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        wav = write_wav(folder / "track.wav", music_like(SECONDS, RATE), RATE)
        files = [("WAV", wav)]
        if shutil.which("ffmpeg"):
            for kind, name, args in (("MP3", "track.mp3", ["-b:a", "192k"]),
                                     ("AAC", "track.m4a", ["-c:a", "aac", "-b:a", "192k"]),
                                     ("FLAC", "track.flac", [])):
                out = str(folder / name)
                subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", wav, *args, out], check=True)
                files.append((kind, out))

        rows, ratios = [], []
        for kind, path in files:
            label = f"3 min 44.1k stereo {kind}"
            t_load, t_aggr = alternating_medians(
                lambda: _tavren.load(path, sr=22050),
                lambda: _tavren.analyze_aggression_file(path), runs=5)
            rows.append(("load sr=22050", label, t_load, SECONDS, None))
            rows.append(("analyze_aggression_file", label, t_aggr, SECONDS, t_load))
            ratios.append((kind, t_aggr / t_load))

        wav22 = write_wav(folder / "track22.wav", music_like(SECONDS, 22050), 22050)
        label = "3 min 22.05k WAV"
        # The playlist mode's own features, then the same with aggression.
        playlist = [f["name"] for f in _tavren.feature_dependencies()
                    if not f["opt_in_only"] and not f["full_only"]]
        t_plain, t_with = alternating_medians(
            lambda: _tavren.analyze_file(wav22, mode="playlist", features=playlist),
            lambda: _tavren.analyze_file(wav22, mode="playlist",
                                         features=playlist + ["aggression"]), runs=5)
        rows.append(("analyze_file playlist", label, t_plain, SECONDS, None))
        rows.append(("analyze_file playlist +aggression", label, t_with, SECONDS, t_plain))

        paths = [wav22] * 4
        t_serial = median_seconds(lambda: [_tavren.analyze_aggression_file(p) for p in paths],
                                  runs=3)
        t_batch = median_seconds(lambda: _tavren.analyze_aggression_batch(paths), runs=3)
        rows.append(("4 x analyze_aggression_file", "4 x " + label, t_serial, 4 * SECONDS, None))
        rows.append(("analyze_aggression_batch", "4 x " + label, t_batch, 4 * SECONDS, t_serial))

    print_table(rows)
    for kind, r in ratios:
        print(f"analyze_aggression_file / load ({kind}): {r:.2f}x (goal <= 1.5x)")
    print(f"playlist analysis with aggression: {100 * (t_with / t_plain - 1):+.1f}% "
          "(goal <= +10%)")


if __name__ == "__main__":
    main()
