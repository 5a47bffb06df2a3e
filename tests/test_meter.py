"""Metrogram and time signature: the Python surface and synthesised pieces."""

import inspect

import numpy as np
import pytest

import tavren
from tavren import _tavren

SR = 22050
feature = _tavren.feature


def _hit(rng, kind, seconds):
    t = np.arange(int(seconds * SR)) / SR
    if kind == "kick":  # falling sine
        return np.sin(2 * np.pi * np.cumsum(50 + 100 * np.exp(-30 * t)) / SR) * np.exp(-18 * t)
    if kind == "snare":  # noise and a tone
        return (0.7 * rng.standard_normal(t.size) + 0.5 * np.sin(2 * np.pi * 190 * t)) * np.exp(-25 * t)
    if kind in ("hat", "crash"):  # bright noise
        return 0.5 * np.diff(rng.standard_normal(t.size + 1)) * np.exp(-80 * t)
    return (np.sin(2 * np.pi * 55 * t) + 0.3 * np.sin(2 * np.pi * 110 * t)) * np.exp(-3 * t)  # bass


# Beat positions in the bar of each instrument, with gains; hi-hats on every
# half beat. The downbeat is accented: kick, bass and a crash-like burst.
PATTERNS = {
    "3/4": {"kick": {0: 1.0}, "snare": {1: 0.25, 2: 0.25}, "bass": {0: 0.6}, "crash": {0: 0.6}},
    "4/4": {"kick": {0: 1.0, 2: 0.8}, "snare": {1: 0.25, 3: 0.25}, "bass": {0: 0.6, 2: 0.3},
            "crash": {0: 0.6}},
}


def piece(meter, bpm, seconds=24.0, seed=0):
    rng = np.random.default_rng(seed)
    beats_per_bar = int(meter[0])
    beat = 60.0 / bpm
    y = np.zeros(int(seconds * SR) + SR)
    for bar in range(int((seconds - 1.0) / (beats_per_bar * beat))):
        t0 = 0.5 + bar * beats_per_bar * beat
        hits = [(k, pos, g) for k, row in PATTERNS[meter].items() for pos, g in row.items()]
        hits += [("hat", h / 2, 0.2) for h in range(2 * beats_per_bar)]
        for kind, pos, gain in hits:
            x = _hit(rng, kind, 0.9 * beat if kind in ("bass", "crash") else 0.2)
            i = int((t0 + pos * beat + rng.normal(0, 0.004)) * SR)
            y[i:i + x.size] += gain * (1 + 0.1 * rng.standard_normal()) * x
    y += 0.01 * rng.standard_normal(y.size)
    y = y[: int(seconds * SR)]
    return (0.8 * y / np.abs(y).max()).astype(np.float32)


def test_surface():
    assert not hasattr(_tavren, "metrogram")
    assert not hasattr(_tavren, "detect_time_signature")
    assert not hasattr(tavren, "metrogram")
    assert feature.metrogram.__text_signature__ == (
        "(*, y=None, onset_envelope=None, sr=22050, hop_length=512, win_length=384)")
    assert str(inspect.signature(feature.detect_time_signature)) == "(metrogram)"


def test_shape_and_column_scaling():
    env = np.random.default_rng(3).random(500).astype(np.float32)
    m = feature.metrogram(onset_envelope=env, win_length=384)
    assert m.dtype == np.float32 and m.shape == (6, 500 - 384 + 1)
    np.testing.assert_allclose(m.max(axis=0), 1.0, rtol=1e-6)
    # From a signal, the envelope is onset_strength's.
    y = piece("4/4", 120, seconds=12.0)
    env = tavren.onset_strength(y, sr=SR)
    np.testing.assert_array_equal(feature.metrogram(y=y), feature.metrogram(onset_envelope=env))


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"sr": 0}, ValueError, "Invalid parameter `sr`: must be > 0"),
        ({"hop_length": 0}, ValueError, "Invalid parameter `hop_length`: must be > 0"),
        ({"win_length": 0}, ValueError, "Invalid parameter `win_length`: must be > 0"),
        ({"win_length": 1001}, ValueError, "Insufficient data: need at least 1001 samples, got 1000"),
        ({"onset_envelope": None}, ValueError, "Invalid parameter `y`: provide y or onset_envelope"),
        ({"onset_envelope": np.zeros(1000)}, TypeError, "onset_envelope"),
    ],
)
def test_metrogram_refusals(kwargs, exc, text):
    args = {"onset_envelope": np.ones(1000, dtype=np.float32), **kwargs}
    with pytest.raises(exc, match=text.replace("(", r"\(")):
        feature.metrogram(**args)


def test_short_envelope():
    with pytest.raises(ValueError, match="^Insufficient data: need at least 384 samples, got 100$"):
        feature.metrogram(onset_envelope=np.ones(100, dtype=np.float32))


@pytest.mark.parametrize(
    "means, label, confidence",
    [
        ([0.5, 0.6, 0.8, 0.4, 0.3, 0.2], "4/4", 0.25),
        ([1.0, 0.8, 0.6, 0.5, 0.5, 0.5], "3/4", 0.25),
        ([1.0, 0.7, 0.8, 0.6, 0.6, 0.5], "4/4", 0.125),  # the first row does not decide
        ([0.7], "2/4", 1.0),
    ],
)
def test_time_signature_from_rows(means, label, confidence):
    m = np.repeat(np.array(means, dtype=np.float32)[:, None], 4, axis=1)
    got, conf = feature.detect_time_signature(m)
    assert got == label
    assert conf == pytest.approx(confidence, abs=1e-6)


@pytest.mark.parametrize("m", [np.zeros((0, 4), np.float32), np.zeros((6, 0), np.float32)])
def test_empty_metrogram(m):
    assert feature.detect_time_signature(m) == ("4/4", 0.0)


def test_time_signature_takes_only_float32_2d():
    with pytest.raises(TypeError):
        feature.detect_time_signature(np.zeros((6, 3)))
    with pytest.raises(TypeError):
        feature.detect_time_signature(np.zeros(6, np.float32))


# 4/4 at 96 bpm with a loud downbeat crash reads "3/4": the third- and
# quarter-tempo rows are within 2% of each other there (issue 16 notes).
@pytest.mark.parametrize(
    "meter, bpm",
    [("3/4", 96), ("3/4", 144), ("4/4", 144),
     pytest.param("4/4", 96, marks=pytest.mark.xfail(strict=True, reason="rows nearly tied"))],
)
def test_synthesised_pieces(meter, bpm):
    y = piece(meter, bpm, seed=bpm)
    env = tavren.onset_strength(y, sr=SR)
    tempo, beats = tavren.beat_track(onset_envelope=env, sr=SR)
    assert tempo == pytest.approx(bpm, rel=0.05)
    label, confidence = feature.detect_time_signature(
        feature.metrogram(onset_envelope=env, win_length=min(env.size, 384)))
    assert label == meter
    assert 0.0 < confidence <= 1.0
    # The beats hold the accented bar starts: the bar phase whose beats carry
    # the strongest onsets is the one of the downbeats.
    per_bar = int(meter[0])
    strength = np.array([env[max(0, b - 2): b + 3].max() for b in beats])
    phases = [strength[p::per_bar].mean() for p in range(per_bar)]
    first_down = int(round((0.5 * SR / 512 - beats[0]) / (SR / 512 * 60 / bpm))) % per_bar
    assert int(np.argmax(phases)) == first_down
