"""Fingerprint speed.

- analyze_file(features=["fingerprint"]) on a 3-minute 44100 Hz MP3 against
  the same call without the feature (features=[], the core analysis that
  every request runs): the fingerprint may add at most 10%. The two calls
  alternate, so load from elsewhere on the machine falls on both alike.
- fingerprint_match of two 3-minute fingerprints (about 1,440 words each,
  text in, score out), in microseconds per call, against NumPy doing the
  same: Base64 decoding and the bit error rate at the 49 offsets.
"""

import base64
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
MATCH_CALLS = 200


def write_mp3(folder):
    wav = folder / "track.wav"
    y = noise_and_tones(SECONDS, 44100, 3000.0)
    with wave.open(str(wav), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes((np.clip(y, -1, 1) * 32767).astype("<i2").tobytes())
    mp3 = folder / "track.mp3"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(wav), "-c:a", "libmp3lame",
                    "-b:a", "192k", str(mp3)], check=True)
    return str(mp3)


def numpy_match(a_text, b_text):
    a = np.frombuffer(base64.b64decode(a_text), dtype="<u4")
    b = np.frombuffer(base64.b64decode(b_text), dtype="<u4")
    p, q = a.size, b.size
    if p == 0 or q == 0:
        return 0.0
    need = max(min(p, q) // 2, 4)
    best = None
    for d in range(-24, 25):
        k0, k1 = max(0, -d), min(p, q - d)
        n = k1 - k0
        if n < need:
            continue
        rate = np.float32(np.bitwise_count(a[k0:k1] ^ b[k0 + d:k1 + d]).sum()) / np.float32(32 * n)
        if best is None or rate < best:
            best = rate
    return 0.0 if best is None else max(1.0 - 2.0 * float(best), 0.0)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = write_mp3(pathlib.Path(tmp))
        t_without, t_with = alternating_medians(
            lambda: _tavren.analyze_file(path, features=[]),
            lambda: _tavren.analyze_file(path, features=["fingerprint"]), runs=RUNS)
        a = _tavren.analyze_file(path, features=["fingerprint"])["fingerprint"]

    y = noise_and_tones(SECONDS, 22050, 5000.0)
    b = _tavren.analyze_signal(y, features=["fingerprint"])["fingerprint"]
    assert abs(numpy_match(a, b) - _tavren.fingerprint_match(a, b)) < 1e-6
    t_np = median_seconds(lambda: [numpy_match(a, b) for _ in range(MATCH_CALLS)]) / MATCH_CALLS
    t_match = median_seconds(
        lambda: [_tavren.fingerprint_match(a, b) for _ in range(MATCH_CALLS)]) / MATCH_CALLS

    n_words = len(base64.b64decode(a)) // 4
    print_table([
        ("analyze_file, features=[]", "3 min 44.1k MP3", t_without, SECONDS, None),
        ("analyze_file +fingerprint", "3 min 44.1k MP3", t_with, SECONDS, t_without),
        ("numpy fingerprint match", f"2 x {n_words} words", t_np, SECONDS, None),
        ("fingerprint_match", f"2 x {n_words} words", t_match, SECONDS, t_np),
    ])
    print(f"fingerprint inside analyze_file: {100 * (t_with / t_without - 1):+.1f}% "
          "(goal <= +10%)")
    print(f"fingerprint_match: {t_match * 1e6:.1f} us per call (numpy {t_np * 1e6:.1f} us)")


if __name__ == "__main__":
    sys.exit(main())
