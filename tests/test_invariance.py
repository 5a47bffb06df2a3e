"""The same music stored at another rate or in a lossy codec gives the same
record: embedding similarity, tempo, key and the scalar features, against
the record of its 44.1 kHz FLAC.

The fixture is a short rendered piece with drums, cymbals and hi-hats whose
energy reaches past 10 kHz (the band a resampler's top end decides), bass,
distorted chords and a room, stored with the `ffmpeg` tool.
"""

import shutil
import subprocess
import wave

import numpy as np
import pytest

from tavren import _tavren

SR = 44100
SECONDS = 12.0
BPM = 120.0

# Largest absolute deviation from the 44.1 kHz FLAC's record per scalar
# feature (bpm: percent). Measured over the 16 pieces of
# bench/eval_invariance.py (seeds 29 and 31, every path it stores), with
# room above the largest deviation seen; this shorter piece stays within
# them too.
TOLERANCES = {
    "bpm": 0.1,
    "bpm_confidence": 0.25,
    "n_beats": 2,
    "loudness_lufs": 0.5,
    "rms_mean": 0.01,
    "rms_max": 0.03,
    "dynamic_range_db": 1.0,
    "spectral_centroid_mean": 150.0,
    "spectral_bandwidth_mean": 150.0,
    "spectral_rolloff_mean": 500.0,
    "spectral_flatness_mean": 0.01,
    "zero_crossing_rate": 0.02,
    "onset_density": 0.3,
    "danceability": 0.05,
    "chord_change_rate": 0.2,
    "key_confidence": 0.02,
    "dissonance": 0.01,
    "energy": 0.05,
    "valence": 0.05,
}

# The mono copy is the mean of the channels, as the analysis makes mono.
MONO = ["-af", "pan=mono|c0=0.5*c0+0.5*c1"]

PATHS = [
    ("flac_48k", ["-ar", "48000", "-c:a", "flac"], "flac"),
    ("flac_88k", ["-ar", "88200", "-c:a", "flac"], "flac"),
    ("flac_96k_mono", ["-ar", "96000", *MONO, "-c:a", "flac"], "flac"),
    ("mp3_128k", ["-c:a", "libmp3lame", "-b:a", "128k"], "mp3"),
    ("mp3_192k", ["-c:a", "libmp3lame", "-b:a", "192k"], "mp3"),
    ("aac_128k", ["-c:a", "aac", "-b:a", "128k"], "m4a"),
    ("aac_256k_48k", ["-ar", "48000", "-c:a", "aac", "-b:a", "256k"], "m4a"),
    ("opus_128k", ["-c:a", "libopus", "-b:a", "128k"], "opus"),
    ("opus_160k", ["-c:a", "libopus", "-b:a", "160k"], "opus"),
    ("vorbis_192k_48k", ["-ar", "48000", "-c:a", "libvorbis", "-b:a", "192k"], "ogg"),
]


def _render(rng):
    """(frames, 2) float array: a 120 bpm bar pattern in A minor."""
    n = int(SECONDS * SR)
    t = np.arange(n) / SR
    out = np.zeros((n + SR, 2))
    beat = 60.0 / BPM

    def put(x, when, gain, pan=0.0):
        i = int(when * SR)
        x = x[: out.shape[0] - i] * gain
        out[i:i + x.size, 0] += x * (1 - pan)
        out[i:i + x.size, 1] += x * (1 + pan)

    def decay(seconds, rate):
        k = np.arange(int(seconds * SR)) / SR
        return k, np.exp(-k * rate)

    k, e = decay(0.25, 14)
    kick = np.sin(2 * np.pi * np.cumsum(45 + 110 * np.exp(-k * 35)) / SR) * e
    k, e = decay(0.06, 60)
    noise = rng.standard_normal(e.size + 2)
    hat = (noise[2:] - 2 * noise[1:-1] + noise[:-2]) * e * 0.25
    k, e = decay(1.5, 2.5)
    cymbal = (sum(np.sin(2 * np.pi * f * k) for f in rng.uniform(3000, 15000, 20)) / 8
              + 0.4 * np.diff(rng.standard_normal(e.size + 1))) * e
    # i - iv - V - i in A minor, the V with its raised third (G sharp): a
    # key no detector mistakes for its relative major.
    roots = (110.0, 146.83, 164.81, 110.0)  # A, D, E, A
    thirds = (1.189, 1.189, 1.26, 1.189)    # minor, minor, major, minor
    for bar in range(int(SECONDS / (4 * beat))):
        t0 = bar * 4 * beat
        root = roots[bar % 4]
        k, e = decay(4 * beat, 1.0)
        chord = sum(np.tanh(3 * np.sin(2 * np.pi * root * 2 * m * k)) for m in (1, thirds[bar % 4], 1.498))
        put(chord * e, t0, 0.08, 0.3)
        for b in range(4):
            k, e = decay(beat * 0.9, 3.0)
            put(np.sin(2 * np.pi * root / 2 * k) * e, t0 + b * beat, 0.4)
            put(kick, t0 + b * beat, 0.9 if b % 2 == 0 else 0.5)
        for h in range(8):
            put(hat, t0 + h * beat / 2, 0.5, 0.4 * (-1) ** h)
        put(cymbal, t0, 0.3, -0.3)
    y = out[:n]
    # A short room: decaying noise convolved with each channel.
    k, e = decay(0.8, 8.6)
    size = 1 << int(np.ceil(np.log2(n + e.size)))
    for ch in range(2):
        ir = rng.standard_normal(e.size) * e
        ir *= 0.25 / np.sqrt(np.sum(ir ** 2))
        y[:, ch] += np.fft.irfft(np.fft.rfft(y[:, ch], size) * np.fft.rfft(ir, size), size)[:n]
    y += 3e-4 * rng.standard_normal(y.shape)
    return y * (0.9 / np.max(np.abs(y)))


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """{path name: record}, with "flac_44k" the reference."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("the ffmpeg tool is not installed")
    root = tmp_path_factory.mktemp("invariance")
    y = _render(np.random.default_rng(29))
    src = root / "piece.wav"
    pcm = np.round(y * 32767).astype("<i2")
    with wave.open(str(src), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(pcm.tobytes())
    records = {}
    for name, options, suffix in [("flac_44k", ["-c:a", "flac"], "flac"), *PATHS]:
        out = root / f"piece_{name}.{suffix}"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(src), *options, str(out)],
                       check=True)
        records[name] = _tavren.analyze_file(str(out), mode="playlist", features=["embedding"])
    return records


@pytest.mark.parametrize("name", [p[0] for p in PATHS])
def test_record_does_not_depend_on_rate_or_codec(stored, name):
    ref, rec = stored["flac_44k"], stored[name]
    for profile in ("default", "timbre"):
        assert _tavren.similarity(ref["embedding"], rec["embedding"], profile=profile) >= 0.97, \
            profile
    assert rec["key"] == ref["key"]
    for feature, tolerance in TOLERANCES.items():
        if feature == "bpm":
            deviation = 100.0 * abs(rec["bpm"] - ref["bpm"]) / ref["bpm"]
        else:
            deviation = abs(rec[feature] - ref[feature])
        assert deviation <= tolerance, (feature, rec[feature], ref[feature])


def test_fixture_has_the_top_band_in_question(stored):
    # The piece must carry energy between 10 and 11 kHz, or the test would
    # not see the resampler's top end at all; and it has a steady tempo.
    ref = stored["flac_44k"]
    assert ref["spectral_rolloff_mean"] > 3000.0
    assert ref["bpm"] == pytest.approx(BPM, rel=0.02)
