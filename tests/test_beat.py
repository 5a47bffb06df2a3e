"""Tempo estimation, beat tracking, tempo curves and the tempogram tempo.

Click trains are made with NumPy: a decaying 1 kHz burst at every beat over a
faint noise floor, so the true tempo and beat frames are known.
"""

import inspect
import math

import numpy as np
import pytest

from tavren import _tavren

SR = 22050
HOP = 512
FPS = SR / HOP
FPM = float(np.float32(SR) / np.float32(HOP) * np.float32(60.0))
TEMPI = [70.0, 95.0, 120.0, 128.0, 150.0, 174.0]


def f32(values):
    return np.asarray(values, dtype=np.float32)


def click_train(bpm, seconds=30.0, noise=1e-3, seed=0):
    """(signal, click frames): 20 ms bursts from 0.5 s on, every 60/bpm s."""
    rng = np.random.default_rng(seed)
    y = noise * rng.standard_normal(int(seconds * SR))
    burst_t = np.arange(441) / SR
    burst = np.exp(-burst_t * SR / 80.0) * np.sin(2 * np.pi * 1000.0 * burst_t)
    times = np.arange(0.5, seconds - 0.5, 60.0 / bpm)
    for t in times:
        start = int(round(t * SR))
        y[start : start + burst.size] += burst
    return y.astype(np.float32), np.round(times * FPS).astype(int)


def spikes(n, period, gain=1.0):
    """An onset envelope with a spike every `period` frames."""
    env = np.zeros(n, dtype=np.float32)
    env[::period] = gain
    return env


def near_octave(value, bpm, rel=0.02):
    return any(abs(value - t) <= rel * t for t in (bpm, bpm / 2, bpm * 2))


# ---- surface ----------------------------------------------------------------


def test_signatures_and_placement():
    want = {
        "beat_track": "(*, y=None, onset_envelope=None, sr=22050, hop_length=512, "
        "start_bpm=120.0, tightness=100.0, trim=True, bpm_min=None, bpm_max=None)",
        "tempo_curve": "(beat_frames, *, sr=22050, hop_length=512, smooth=None)",
        "tempo_variability": "(tempo_curve)",
    }
    for name, text in want.items():
        assert str(inspect.signature(getattr(_tavren, name))) == text
    assert str(inspect.signature(_tavren.feature.tempo)) == (
        "(*, y=None, onset_envelope=None, sr=22050, hop_length=512, start_bpm=120.0, "
        "max_tempo=320.0)"
    )
    # `tempo` lives only in `feature`; the beat functions only at the top level.
    assert not hasattr(_tavren, "tempo")
    for name in ("beat_track", "tempo_curve", "tempo_variability"):
        assert not hasattr(_tavren.feature, name)
        assert not hasattr(_tavren.core, name)


# ---- click trains -------------------------------------------------------------


@pytest.fixture(scope="module", params=TEMPI, ids=lambda b: f"{b:g}bpm")
def clicks(request):
    y, frames = click_train(request.param)
    return request.param, y, frames


def test_click_train_tempo_and_beats(clicks):
    bpm, y, frames = clicks
    tempo, beats = _tavren.beat_track(y=y)
    assert isinstance(tempo, float) and isinstance(beats, list)
    assert all(isinstance(b, int) for b in beats)
    assert near_octave(tempo, bpm), tempo
    assert beats == sorted(beats) and len(beats) >= 10
    at_tempo = abs(tempo - bpm) <= 0.02 * bpm
    at_half = abs(tempo - bpm / 2) <= 0.01 * bpm
    if at_tempo or at_half:
        # Every beat sits on a click: the envelope rises in the click's frame
        # or the next one.
        nearest = np.array([frames[np.abs(frames - b).argmin()] for b in beats])
        late = np.asarray(beats) - nearest
        assert late.min() >= -1 and late.max() <= 2, late
    if at_tempo:
        # ... and no click between the first and the last beat is skipped.
        inside = frames[(frames >= beats[0] - 2) & (frames <= beats[-1])]
        assert len(beats) >= len(inside)


def test_signal_and_its_envelope_agree(clicks):
    _, y, _ = clicks
    env = _tavren.onset_strength(y, sr=SR, hop_length=HOP)
    assert _tavren.beat_track(y=y) == _tavren.beat_track(onset_envelope=env)
    # The envelope wins when both are given.
    assert _tavren.beat_track(y=np.zeros(100, np.float32), onset_envelope=env) == (
        _tavren.beat_track(onset_envelope=env)
    )


def test_feature_tempo_on_click_trains(clicks):
    bpm, y, _ = clicks
    got = _tavren.feature.tempo(y=y)
    # A whole lag next to the period, or next to twice or half of it.
    lag = FPM / bpm
    assert min(abs(FPM / got - k * lag) for k in (1.0, 2.0, 0.5)) <= 1.0, got


# ---- bpm range ------------------------------------------------------------------


@pytest.mark.parametrize(
    "bpm_min, bpm_max, want",
    [(None, None, 198.77), (70.0, 140.0, 99.38), (100.0, 200.0, 198.77), (30.0, 60.0, 49.69)],
)
def test_range_folds_by_octaves(bpm_min, bpm_max, want):
    # Spikes every 13 frames: 198.8 bpm, which a prior around 200 picks.
    env = spikes(2000, 13)
    tempo, beats = _tavren.beat_track(
        onset_envelope=env, start_bpm=200.0, bpm_min=bpm_min, bpm_max=bpm_max
    )
    assert tempo == pytest.approx(want, rel=1e-3)
    period = round(FPM / tempo)
    assert set(np.diff(beats)) == {period}


RANGE = "Invalid parameter `bpm_range`: "


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"bpm_min": 60.0}, RANGE + "bpm_min and bpm_max must be provided together"),
        ({"bpm_max": 180.0}, RANGE + "bpm_min and bpm_max must be provided together"),
        ({"bpm_min": 150.0, "bpm_max": 80.0},
         RANGE + "expected finite values with 0 < bpm_min < bpm_max"),
        ({"bpm_min": -1.0, "bpm_max": 80.0},
         RANGE + "expected finite values with 0 < bpm_min < bpm_max"),
        ({"bpm_min": math.nan, "bpm_max": 80.0},
         RANGE + "expected finite values with 0 < bpm_min < bpm_max"),
        ({"bpm_min": 80.0, "bpm_max": 150.0},
         RANGE + "bpm_max must be at least double bpm_min for octave folding"),
        ({"bpm_min": 10.0, "bpm_max": 25.0},
         "Invalid parameter `bpm_min`: must be at least 30 (got 10)"),
        ({"bpm_min": 150.0, "bpm_max": 400.0},
         "Invalid parameter `bpm_max`: must be at most 320 (got 400)"),
        ({"hop_length": 0}, "Invalid parameter `hop_length`: must be > 0"),
        ({"start_bpm": 0.0}, "Invalid parameter `start_bpm`: must be finite and > 0, got 0"),
        ({"start_bpm": -120.0}, "Invalid parameter `start_bpm`: must be finite and > 0, got -120"),
        ({"start_bpm": math.inf}, "Invalid parameter `start_bpm`: must be finite and > 0, got inf"),
    ],
)
def test_refused_with_exact_texts(kwargs, text):
    env = spikes(1000, 21)
    with pytest.raises(ValueError) as err:
        _tavren.beat_track(onset_envelope=env, **kwargs)
    assert str(err.value) == text


def test_neither_signal_nor_envelope():
    with pytest.raises(ValueError, match=r"^Invalid parameter `y`: either y or onset_envelope "
                       r"must be provided$"):
        _tavren.beat_track()
    with pytest.raises(ValueError, match=r"^Invalid parameter `y`: provide y or onset_envelope$"):
        _tavren.feature.tempo(onset_envelope=None)


# ---- envelopes without rhythm ---------------------------------------------------


@pytest.mark.parametrize(
    "env",
    [
        f32([1.0, 4.0, 2.0]),
        np.full(500, 0.25, np.float32),
        np.zeros(500, np.float32),
        np.full(500, np.nan, np.float32),
    ],
    ids=["three_frames", "flat", "silent", "nan_only"],
)
def test_degenerate_envelopes_give_start_bpm(env):
    # bpm_min alone is not checked when there is no tempo to fold.
    assert _tavren.beat_track(onset_envelope=env, start_bpm=97.0, bpm_min=60.0) == (97.0, [])


def test_start_bpm_is_narrowed_to_32_bits():
    tempo, _ = _tavren.beat_track(onset_envelope=f32([0, 1, 0]), start_bpm=0.1)
    assert tempo == float(np.float32(0.1)) and tempo != 0.1


@pytest.mark.parametrize("n", [0, 1, 100])
def test_short_or_silent_signals(n):
    assert _tavren.beat_track(y=np.zeros(n, np.float32)) == (120.0, [])


def test_no_finite_candidate_tracks_at_start_bpm():
    y, _ = click_train(150.0, seconds=20.0)
    env = _tavren.onset_strength(y)
    env[300] = np.nan  # poisons every lag of the autocorrelation
    tempo, beats = _tavren.beat_track(onset_envelope=env, start_bpm=97.0, trim=False)
    assert tempo == 97.0
    assert all(0 <= b < env.size for b in beats)


def test_beats_never_run_past_the_envelope():
    y, _ = click_train(128.0, seconds=12.0)
    env = _tavren.onset_strength(y)
    for kwargs in ({}, {"trim": False}, {"tightness": 0.0}):
        _, beats = _tavren.beat_track(onset_envelope=env, **kwargs)
        assert beats and beats[-1] < env.size


# ---- tempo curve and variability -------------------------------------------------

T43 = 60.0 / (43 * HOP / SR)
T20 = 60.0 / (20 * HOP / SR)


@pytest.mark.parametrize(
    "beats, smooth, want",
    [
        ([], None, []),
        ([5], None, []),
        ([0, 43, 86], None, [T43, T43]),
        ((0, 43, 86), None, [T43, T43]),  # any sequence
        ([10, 10, 53], None, [0.0, T43]),  # repeated beat
        ([0, 43, 86, 106, 149, 192], 3, [T43] * 5),
        ([0, 20, 63, 106, 149, 169], 3, [T20, T43, T43, T43, T20]),
        ([0, 43, 86, 106, 149, 192], 2, [T43, T43, T20, T43, T43]),
        ([0, 43, 63, 106], 5, [T43, T20, T43]),
    ],
)
def test_tempo_curve(beats, smooth, want):
    got = _tavren.tempo_curve(beats, sr=SR, hop_length=HOP, smooth=smooth)
    assert isinstance(got, list)
    assert got == pytest.approx(want, rel=1e-5)


def test_tempo_curve_of_60_bpm_beats():
    assert _tavren.tempo_curve([0, 43, 86]) == pytest.approx([60.09, 60.09], abs=0.01)


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: _tavren.tempo_curve("0, 43"), TypeError),
        (lambda: _tavren.tempo_curve([0, -43]), OverflowError),
        (lambda: _tavren.tempo_curve([0, 43.0]), TypeError),
        (lambda: _tavren.tempo_variability("120"), TypeError),
        (lambda: _tavren.beat_track(onset_envelope=np.zeros(10)), TypeError),
    ],
)
def test_argument_types(call, exc):
    with pytest.raises(exc):
        call()


@pytest.mark.parametrize(
    "curve, want",
    [([], 0.0), ([120.0, 120.0], 0.0), ([100.0, 140.0], 1 / 6), ([0.0, 120.0], 1.0),
     ([-10.0, 5.0], 0.0)],
)
def test_tempo_variability(curve, want):
    assert _tavren.tempo_variability(curve) == pytest.approx(want, rel=1e-6)


# ---- feature.tempo fallbacks ------------------------------------------------------


def test_feature_tempo_fallbacks():
    assert _tavren.feature.tempo(onset_envelope=f32([0, 1, 0]), start_bpm=133.0) == 133.0
    env = spikes(1000, 21)
    assert _tavren.feature.tempo(onset_envelope=env, start_bpm=133.0, max_tempo=20.0) == 133.0
