"""Autocorrelation, onset envelopes and onset picking, checked against NumPy."""

import inspect

import numpy as np
import pytest

from tavren import _tavren

SR = 22050
METHOD_TEXT = "Invalid onset method '{}'. Valid: 'spectral_flux', 'energy', 'phase', 'complex'"


def f32(values):
    return np.asarray(values, dtype=np.float32)


def clicks(n_frames, frames, hop, offset=None):
    """Silence with one unit sample a quarter hop after each listed frame."""
    y = np.zeros(n_frames * hop, dtype=np.float32)
    y[np.asarray(frames) * hop + (hop // 4 if offset is None else offset)] = 1.0
    return y


def test_signatures_and_placement():
    want = {
        "autocorrelate": "(y, *, max_size=None)",
        "onset_strength": "(y, *, sr=22050, hop_length=512)",
        "onset_strength_method": "(y, *, sr=22050, hop_length=512, method='spectral_flux')",
        "onset_detect": "(*, y=None, onset_envelope=None, sr=22050, hop_length=512, "
        "backtrack=False, delta=0.07, wait=0)",
    }
    for name, text in want.items():
        assert str(inspect.signature(getattr(_tavren, name))) == text
    assert _tavren.core.autocorrelate is _tavren.autocorrelate
    for name in ("onset_strength", "onset_strength_method", "onset_detect"):
        assert not hasattr(_tavren.core, name)


# ---- autocorrelate ------------------------------------------------------------


def ref_autocorrelate(y):
    """Linear autocorrelation divided by the FFT length (smallest power of 2 >= 2n)."""
    n = len(y)
    length = 1 << (2 * n - 1).bit_length()
    y = y.astype(np.float64)
    return np.correlate(y, y, mode="full")[n - 1 :] / length


@pytest.mark.parametrize("n", [1, 2, 3, 7, 64, 100, 1001])
def test_autocorrelate_matches_numpy(n):
    y = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    got = _tavren.autocorrelate(y)
    want = ref_autocorrelate(y)
    assert got.dtype == np.float32 and got.shape == (n,)
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5 * want[0])


@pytest.mark.parametrize(
    "y, max_size, want",
    [
        ([1, 0, 0], None, [0.125, 0, 0]),  # N = 8
        ([1, 0, 0], 1, [0.125]),
        ([1, 0, 0], 0, []),
        ([1, 0, 0], 3, [0.125, 0, 0]),
        ([1, 0, 0], 10, [0.125, 0, 0]),
        ([2], None, [2.0]),  # N = 2: 4 / 2
        ([1, 1], None, [0.5, 0.25]),  # N = 4
        ([], None, []),
        ([], 5, []),
    ],
)
def test_autocorrelate_edge_cases(y, max_size, want):
    got = _tavren.autocorrelate(f32(y), max_size=max_size)
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, f32(want), atol=1e-7)


def test_autocorrelate_reads_strided_views():
    base = np.random.default_rng(1).standard_normal(200).astype(np.float32)
    view = base[::2]
    np.testing.assert_array_equal(
        _tavren.autocorrelate(view, max_size=20),
        _tavren.autocorrelate(np.ascontiguousarray(view), max_size=20),
    )


def test_autocorrelate_argument_errors():
    with pytest.raises(OverflowError):
        _tavren.autocorrelate(f32([1, 2]), max_size=-1)
    with pytest.raises(TypeError, match="'y'"):
        _tavren.autocorrelate(np.zeros(4))
    with pytest.raises(TypeError):
        _tavren.autocorrelate(f32([1, 2]), 1)  # max_size is keyword-only


# ---- onset_strength -----------------------------------------------------------


def mixed_signal(n, seed=0):
    """Noise bursts, clicks and a tone over silence: onsets of every kind."""
    rng = np.random.default_rng(seed)
    y = np.zeros(n, dtype=np.float64)
    t = np.arange(n) / SR
    for start in range(n // 10, n, n // 4):
        y[start : start + 2000] += 0.3 * rng.standard_normal(min(2000, n - start))
    y[n // 3 :] += 0.2 * np.sin(2 * np.pi * 440.0 * t[n // 3 :])
    y[n // 2 :: 4096] += 0.9
    return y.astype(np.float32)


def ref_onset_strength(y, sr, hop):
    mel = _tavren.melspectrogram(
        y=y, sr=float(sr), n_fft=2048, hop_length=hop, n_mels=128, fmin=0.0,
        fmax=sr / 2, power=2.0,
    ).astype(np.float64)
    db = 10.0 * np.log10(np.maximum(mel, 1e-10))
    db = np.maximum(db, db.max() - 80.0)
    if db.shape[1] <= 1:
        return np.zeros(db.shape[1])
    flux = np.maximum(0.0, np.diff(db, axis=1)).mean(axis=0)
    return np.concatenate([np.zeros(2048 // (2 * hop) + 1), flux])


@pytest.mark.parametrize(
    "sr, hop", [(22050, 512), (22050, 256), (44100, 1024), (22050, 2048), (8000, 300)]
)
def test_onset_strength_matches_numpy(sr, hop):
    y = mixed_signal(3 * SR)
    got = _tavren.onset_strength(y, sr=sr, hop_length=hop)
    want = ref_onset_strength(y, sr, hop)
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=2e-4)


@pytest.mark.parametrize("n", [0, 1, 100, 511])
def test_onset_strength_of_one_frame_is_one_zero(n):
    np.testing.assert_array_equal(_tavren.onset_strength(np.ones(n, dtype=np.float32)), [0.0])


def test_onset_strength_zero_hop():
    with pytest.raises(ValueError, match="hop_length"):
        _tavren.onset_strength(mixed_signal(4096), hop_length=0)


# ---- onset_strength_method ----------------------------------------------------


def ref_stft_envelope(y, hop, method):
    x = _tavren.stft(y, n_fft=2048, hop_length=hop).T.astype(np.complex128)  # frames x bins
    frames = x.shape[0]
    pad = 2048 // (2 * hop)
    mag, phase = np.abs(x), np.angle(x)
    if method == "energy":
        if frames <= 1:
            return np.zeros(frames)
        rise = np.maximum(0.0, np.diff(mag**2, axis=0)).mean(axis=1)
        return np.concatenate([np.zeros(pad + 1), rise])
    if frames <= 2:
        return np.zeros(frames)
    if method == "phase":
        d = phase[:-2] + phase[2:] - 2.0 * phase[1:-1]
        wrapped = np.mod(d + np.pi, 2.0 * np.pi) - np.pi
        values = (mag[2:] * np.abs(wrapped)).mean(axis=1)
    else:
        predicted = mag[1:-1] * np.exp(1j * (2.0 * phase[1:-1] - phase[:-2]))
        values = np.abs(x[2:] - predicted).mean(axis=1)
    return np.concatenate([np.zeros(pad + 2), values])


@pytest.mark.parametrize("method", ["energy", "phase", "complex"])
@pytest.mark.parametrize("hop", [512, 256])
def test_stft_methods_match_numpy(method, hop):
    y = mixed_signal(2 * SR, seed=4)
    got = _tavren.onset_strength_method(y, hop_length=hop, method=method)
    want = ref_stft_envelope(y, hop, method)
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=2e-3, atol=1e-4 * want.max())


@pytest.mark.parametrize(
    "n, method, want",
    [
        (100, "energy", [0.0]),  # one frame
        (600, "phase", [0.0, 0.0]),  # two frames: no second difference
        (600, "complex", [0.0, 0.0]),
    ],
)
def test_stft_methods_on_too_few_frames(n, method, want):
    y = np.random.default_rng(2).standard_normal(n).astype(np.float32)
    np.testing.assert_array_equal(_tavren.onset_strength_method(y, method=method), want)


@pytest.mark.parametrize(
    "spelling, same_as",
    [
        ("spectral_flux", "spectral_flux"),
        ("SpectralFlux", "spectral_flux"),
        ("FLUX", "spectral_flux"),
        ("rms", "energy"),
        ("ENERGY", "energy"),
        ("PHASE", "phase"),
        ("Complex", "complex"),
    ],
)
def test_method_spellings(spelling, same_as):
    y = mixed_signal(SR, seed=6)
    got = _tavren.onset_strength_method(y, method=spelling)
    if same_as == "spectral_flux":
        want = _tavren.onset_strength(y)
    else:
        want = _tavren.onset_strength_method(y, method=same_as)
    np.testing.assert_array_equal(got, want)


def test_default_method_is_spectral_flux():
    y = mixed_signal(SR, seed=8)
    np.testing.assert_array_equal(_tavren.onset_strength_method(y), _tavren.onset_strength(y))


@pytest.mark.parametrize("name", ["Spectral Flux", "spectral-flux", "", "phase ", "hfc"])
def test_unknown_method_is_refused_before_any_work(name):
    # hop_length 0 would fail the transform; the name is checked first.
    with pytest.raises(ValueError) as err:
        _tavren.onset_strength_method(f32([]), hop_length=0, method=name)
    assert str(err.value) == METHOD_TEXT.format(name)


@pytest.mark.parametrize(
    "y, hop, method",
    [(f32([]), 512, "energy"), (f32([0.0, np.nan, 0.0]), 512, "phase"), (f32([1.0]), 0, "complex")],
)
def test_stft_method_errors(y, hop, method):
    with pytest.raises(ValueError):
        _tavren.onset_strength_method(y, hop_length=hop, method=method)


# ---- onset_detect -------------------------------------------------------------

# Clicks a quarter hop after frame k. The first centred frame whose Hann window
# reaches such a click is k - pad + 1 (pad = 1024 // hop), with the click near
# the end of that window; its rise from the silent floor is the largest, and
# the flux lands pad places after that frame: at k + 1. The silence before is
# flat, so backtracking lands on the latest silent frame, k.
CLICK_FRAMES = [10, 30, 50, 75]


@pytest.mark.parametrize("sr, hop", [(22050, 512), (22050, 256), (44100, 512), (22050, 128)])
@pytest.mark.parametrize("backtrack, shift", [(False, 1), (True, 0)])
def test_clicks_give_onsets_at_their_frames(sr, hop, backtrack, shift):
    y = clicks(100, CLICK_FRAMES, hop)
    got = _tavren.onset_detect(y=y, sr=sr, hop_length=hop, backtrack=backtrack)
    assert got == [k + shift for k in CLICK_FRAMES]


def test_signal_path_equals_envelope_path():
    y = mixed_signal(3 * SR, seed=3)
    env = _tavren.onset_strength(y)
    for backtrack in (False, True):
        from_y = _tavren.onset_detect(y=y, backtrack=backtrack)
        assert from_y == _tavren.onset_detect(onset_envelope=env, backtrack=backtrack)
        assert len(from_y) > 0


@pytest.mark.parametrize(
    "wait, want",
    [
        (0, [11, 16, 41]),  # W = 1 frame at 22050 Hz, hop 512
        (5, [11, 16, 41]),  # a gap of exactly `wait` frames is allowed
        (6, [11, 41]),
        (30, [11, 41]),
        (31, [11]),
    ],
)
def test_wait(wait, want):
    # Clicks 5 frames apart: closer ones share analysis windows and blur.
    y = clicks(60, [10, 15, 40], 512)
    assert _tavren.onset_detect(y=y, wait=wait) == want


NAN = float("nan")


@pytest.mark.parametrize(
    "env, want",
    [
        ([], []),
        ([0, 0, 0], []),
        ([-1, -3, -2, -5], []),
        ([NAN, NAN, NAN], []),
        ([NAN, 1, NAN], []),  # NaN frames fail; a NaN in the mean window fails the mean
        ([0, 0, 1, 0, 0, 0, 0, 0], [2]),
        ([0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, NAN, 0, 0, 0], [2]),  # NaN is never an onset
        ([NAN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0], [11]),  # NaN is not the maximum
        ([0, 0, 0, 1, 1, 0, 0, 0, 0, 0], [3, 4]),  # plateau: both frames, W = 1
    ],
)
def test_envelope_peaks(env, want):
    assert _tavren.onset_detect(onset_envelope=f32(env)) == want


def test_backtracking_to_frame_zero_and_through_a_flat_valley():
    env = f32([3, 1, 1, 1, 5, 0, 0, 0, 0, 0])
    assert _tavren.onset_detect(onset_envelope=env) == [0, 4]
    assert _tavren.onset_detect(onset_envelope=env, backtrack=True) == [0, 3]


def test_delta_is_the_margin_over_the_local_mean():
    env = f32([0, 0, 0, 1, 0, 0, 0, 0])  # the mean around frame 3 is 0.125
    assert _tavren.onset_detect(onset_envelope=env, delta=0.8) == [3]
    assert _tavren.onset_detect(onset_envelope=env, delta=0.9) == []


def test_envelope_wins_over_signal():
    y = clicks(40, [20], 512)
    env = f32([0, 0, 1, 0, 0, 0, 0, 0])
    assert _tavren.onset_detect(y=y, onset_envelope=env) == [2]
    # y=None counts as absent.
    assert _tavren.onset_detect(y=None, onset_envelope=env) == [2]


def test_neither_input_is_a_value_error():
    with pytest.raises(ValueError) as err:
        _tavren.onset_detect()
    assert str(err.value) == (
        "Invalid parameter `y`: either y or onset_envelope must be provided"
    )
    with pytest.raises(ValueError):
        _tavren.onset_detect(y=None, onset_envelope=None)


def test_onset_detect_argument_errors():
    with pytest.raises(TypeError, match="'y'"):
        _tavren.onset_detect(y=[0.0] * 4096)
    with pytest.raises(TypeError, match="'onset_envelope'"):
        _tavren.onset_detect(onset_envelope=np.zeros(8))
    with pytest.raises(TypeError):
        _tavren.onset_detect(f32([0, 1, 0]))  # keyword-only
    with pytest.raises(TypeError):
        _tavren.onset_detect(onset_envelope=f32([0, 1, 0]), backtrack=1)
