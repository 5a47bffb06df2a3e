"""Writes a short generated audio file, loads it with tavren and prints what came back."""

import math
import os
import struct
import tempfile
import wave

import tavren


def write_demo_wav(path, seconds=2.0, rate=44100):
    """A stereo 16-bit WAV: an A4 sine on the left, an E5 sine on the right."""
    n = int(seconds * rate)
    frames = bytearray()
    for i in range(n):
        t = i / rate
        left = int(12000 * math.sin(2 * math.pi * 440.0 * t))
        right = int(12000 * math.sin(2 * math.pi * 659.25 * t))
        frames += struct.pack("<hh", left, right)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "demo.wav")
        write_demo_wav(path)
        y, sr = tavren.load(path)
        print(f"file:        {path}")
        print(f"native rate: {tavren.get_samplerate(path)} Hz")
        print(f"loaded:      {len(y)} samples at {sr} Hz (mono)")
        print(f"duration:    {len(y) / sr:.3f} s (header says {tavren.get_duration(path):.3f} s)")
        print(f"peak:        {float(abs(y).max()):.4f}")
        record = tavren.analyze_file(path, mode="playlist", features=None)
        print("analysis (playlist mode):")
        for key in ("duration_sec", "bpm", "rms_mean", "dynamic_range_db", "spectral_centroid_mean",
                    "zero_crossing_rate", "spectral_flatness_mean", "chroma_mean"):
            value = record.get(key)
            if isinstance(value, list):
                value = "[" + ", ".join(f"{v:.2f}" for v in value) + "]"
            elif isinstance(value, float):
                value = f"{value:.4f}"
            print(f"  {key:<24} {value}")
    print(f"tavren {tavren.__version__}")
    for name in ("AGGRESSION_MODEL_VERSION", "AGGRESSION_SAMPLE_RATE", "AGGRESSION_EMBEDDING_VERSION",
                 "AGGRESSION_MODEL_ID", "LEGACY_AGGRESSION_MODEL_ID", "SIMILARITY_VERSION",
                 "EMBEDDING_DIM", "SIMILARITY_PROFILES"):
        print(f"  {name} = {getattr(tavren, name)!r}")


if __name__ == "__main__":
    main()
