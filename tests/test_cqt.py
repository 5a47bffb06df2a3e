"""Constant-Q and variable-Q transforms, their inverse and Griffin-Lim from
constant-Q magnitudes: tone responses, aliasing, reconstruction, shapes and
refusals."""

import threading

import numpy as np
import pytest

from tavren import _tavren

SR = 22050
FMIN = 32.7032


def tone(freq, seconds=3.0, sr=SR, amplitude=1.0):
    t = np.arange(int(seconds * sr)) / sr
    return (amplitude * np.cos(2 * np.pi * freq * t)).astype(np.float32)


def middle(c):
    """The middle half of the frames, away from the edges."""
    n = c.shape[1]
    return c[:, n // 4 : 3 * n // 4]


@pytest.fixture(scope="module")
def noise():
    rng = np.random.default_rng(5)
    return (0.2 * rng.standard_normal(SR * 2)).astype(np.float32)


@pytest.fixture(scope="module")
def band_limited():
    """Tones from 100 Hz to 1.2 kHz with random phases: inside the default
    range, with filters long enough for a hop of 128."""
    rng = np.random.default_rng(7)
    t = np.arange(SR * 3) / SR
    freqs = 100.0 * 1.037 ** np.arange(int(np.log(12) / np.log(1.037)) + 1)
    y = sum(0.05 * np.cos(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi)) for f in freqs)
    return y.astype(np.float32)


def test_default_shape_and_dtype(noise):
    c = _tavren.cqt(noise)
    assert c.dtype == np.complex64
    assert c.shape == (84, 1 + noise.size // 512)


@pytest.mark.parametrize("k", [3, 16, 30, 45, 57, 64, 69, 81])
def test_unit_tone_peaks_in_its_bin_with_equal_magnitude(k):
    """A unit tone at bin k's centre reads about 0.25 in that bin, whatever
    the octave: each octave's gain is divided out."""
    mag = np.abs(middle(_tavren.cqt(tone(FMIN * 2 ** (k / 12)))))
    peak = mag.max(axis=1)
    assert peak.argmax() == k
    assert peak[k] == pytest.approx(0.25, rel=0.02)


@pytest.mark.parametrize("hop", [512, 511])
def test_tone_level_does_not_depend_on_decimation(hop):
    mag = np.abs(middle(_tavren.cqt(tone(440.0), hop_length=hop)))
    assert mag[45].max() == pytest.approx(0.25, rel=0.02)


def test_high_tone_does_not_alias_into_low_bins():
    mag = np.abs(middle(_tavren.cqt(tone(5000.0))))
    assert mag[:60].max() < 1e-3  # every bin below 1 kHz
    assert mag.max() < 0.02  # under a tenth of an in-band tone


def test_icqt_reconstructs_a_band_limited_signal(band_limited):
    hop = 128
    c = _tavren.cqt(band_limited, hop_length=hop)
    y = _tavren.icqt(c, hop_length=hop)
    assert y.dtype == np.float32
    assert y.size == hop * (c.shape[1] - 1)
    inner = slice(SR // 2, y.size - SR // 2)
    err = np.linalg.norm(y[inner] - band_limited[inner]) / np.linalg.norm(band_limited[inner])
    assert err < 0.05  # about 0.02


def test_hybrid_equals_cqt_and_pseudo_is_its_magnitude(noise):
    kwargs = dict(hop_length=256, n_bins=60, fmin=55.0)
    c = _tavren.cqt(noise, **kwargs)
    np.testing.assert_array_equal(_tavren.hybrid_cqt(noise, **kwargs), c)
    p = _tavren.pseudo_cqt(noise, **kwargs)
    assert p.dtype == np.float32
    assert p.shape == c.shape
    np.testing.assert_allclose(p, np.hypot(c.real, c.imag), rtol=1e-6, atol=0)


@pytest.mark.parametrize("gamma", [0.0, -1.0, -50.0])
def test_vqt_without_positive_gamma_is_cqt(noise, gamma):
    np.testing.assert_array_equal(_tavren.vqt(noise, gamma=gamma), _tavren.cqt(noise))


def test_vqt_positive_gamma_widens_low_bins():
    """Wider (shorter) filters smear a low tone over more neighbouring bins."""
    y = tone(65.4064)  # bin 12
    c = np.abs(middle(_tavren.cqt(y))).max(axis=1)
    v = np.abs(middle(_tavren.vqt(y, gamma=20.0))).max(axis=1)
    assert v.argmax() == c.argmax() == 12
    assert v[14] / v[12] > 2 * c[14] / c[12]


@pytest.mark.parametrize(
    "hop, n_bins, bpo, n",
    [(512, 84, 12, 22050), (511, 84, 12, 5000), (384, 30, 12, 9000), (64, 36, 24, 3000)],
)
def test_shapes(hop, n_bins, bpo, n):
    y = np.zeros(n, np.float32)
    c = _tavren.cqt(y, hop_length=hop, n_bins=n_bins, bins_per_octave=bpo)
    assert c.shape[0] == n_bins
    # Never more frames than the undecimated framing gives.
    assert 1 <= c.shape[1] <= 1 + n // hop
    assert _tavren.icqt(c, hop_length=hop, bins_per_octave=bpo).size == hop * (c.shape[1] - 1)


def test_icqt_of_no_frames_is_empty():
    out = _tavren.icqt(np.zeros((84, 0), np.complex64))
    assert out.dtype == np.float32 and out.size == 0


@pytest.mark.parametrize("fn, arg", [("icqt", np.zeros((0, 5), np.complex64)),
                                     ("griffinlim_cqt", np.zeros((0, 5), np.float32))])
def test_inverse_without_rows_is_refused(fn, arg):
    with pytest.raises(ValueError, match="^Shape mismatch: "):
        getattr(_tavren, fn)(arg)


def test_griffinlim_cqt_is_deterministic_and_keeps_the_tone():
    mag = np.abs(_tavren.cqt(tone(440.0, seconds=1.0)))
    a = _tavren.griffinlim_cqt(mag, n_iter=3)
    b = _tavren.griffinlim_cqt(mag, n_iter=3)
    np.testing.assert_array_equal(a, b)
    assert a.dtype == np.float32 and a.size == 512 * (mag.shape[1] - 1)
    again = np.abs(middle(_tavren.cqt(a))).max(axis=1)
    assert again.argmax() == 45


@pytest.mark.parametrize("frames", [0, 1])
def test_griffinlim_cqt_with_fewer_than_two_frames_is_empty(frames):
    out = _tavren.griffinlim_cqt(np.ones((84, frames), np.float32))
    assert out.dtype == np.float32 and out.size == 0


@pytest.mark.parametrize(
    "kwargs, param",
    [
        (dict(n_bins=0), "n_bins"),
        (dict(bins_per_octave=0), "bins_per_octave"),
        (dict(bins_per_octave=20_000_000), "bins_per_octave"),
        (dict(hop_length=0), "hop_length"),
        (dict(hop_length=1 << 30), "hop_length"),
        (dict(fmin=0.0), "fmin"),
        (dict(fmin=-3.0), "fmin"),
        (dict(fmin=float("nan")), "fmin"),
        (dict(fmin=float("inf")), "fmin"),
        (dict(fmin=1e-6), "fmin"),
        (dict(n_bins=120), "n_bins"),  # top bin above the Nyquist frequency
        (dict(fmin=5000.0, n_bins=24), "n_bins"),
        (dict(filter_scale=0.0), "filter_scale"),
        (dict(filter_scale=float("nan")), "filter_scale"),
        (dict(filter_scale=1e9), "filter_scale"),
        (dict(sr=0), "sr"),
    ],
)
@pytest.mark.parametrize("fn", ["cqt", "vqt", "hybrid_cqt", "pseudo_cqt"])
def test_forward_refusals_name_the_argument(fn, kwargs, param):
    with pytest.raises(ValueError, match=f"^Invalid parameter `{param}`: "):
        getattr(_tavren, fn)(np.zeros(4096, np.float32), **kwargs)


def test_messages():
    y = np.zeros(4096, np.float32)
    with pytest.raises(ValueError) as info:
        _tavren.cqt(y, n_bins=0)
    assert str(info.value) == "Invalid parameter `n_bins`: must be > 0"
    with pytest.raises(ValueError) as info:
        _tavren.cqt(y, hop_length=0)
    assert str(info.value) == "Invalid parameter `hop_length`: must be > 0"
    with pytest.raises(ValueError) as info:
        _tavren.vqt(y, gamma=float("nan"))
    assert str(info.value) == "Invalid parameter `gamma`: must be finite, got nan"


@pytest.mark.parametrize(
    "kwargs, param",
    [
        (dict(bins_per_octave=0), "bins_per_octave"),
        (dict(hop_length=0), "hop_length"),
        (dict(fmin=0.0), "fmin"),
        (dict(fmin=1e-6), "fmin"),
        (dict(fmin=1000.0), "cq"),  # 84 rows from 1 kHz pass the Nyquist frequency
        (dict(sr=0), "sr"),
    ],
)
def test_icqt_refusals_name_the_argument(kwargs, param):
    with pytest.raises(ValueError, match=f"^Invalid parameter `{param}`: "):
        _tavren.icqt(np.zeros((84, 4), np.complex64), **kwargs)


@pytest.mark.parametrize(
    "y, text",
    [
        (np.zeros(0, np.float32), "audio buffer is empty"),
        # One sample and an even hop: the first decimation leaves nothing.
        (np.zeros(1, np.float32), "audio buffer is empty"),
        (np.array([0, 0, np.nan, 0], np.float32), "non-finite value at index 2: NaN"),
        (np.array([0, np.inf], np.float32), "non-finite value at index 1: inf"),
    ],
)
def test_signal_refusals(y, text):
    with pytest.raises(ValueError) as info:
        _tavren.cqt(y)
    assert str(info.value) == f"Audio validation failed: {text}"


def test_concurrent_calls_agree(noise):
    want = _tavren.cqt(noise, hop_length=256)
    got = [None] * 4

    def run(i):
        got[i] = _tavren.cqt(noise, hop_length=256)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g in got:
        np.testing.assert_array_equal(g, want)
