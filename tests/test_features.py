"""Mel filterbank and spectral features, checked against NumPy references."""

import math

import numpy as np
import pytest

from tavren import _tavren

SR = 22050.0
FEATURES = ["melspectrogram", "mfcc", "chroma_stft", "spectral_centroid", "rms"]


# ---- NumPy references, float64 --------------------------------------------


def hz_to_mel(f, htk):
    f = np.asarray(f, dtype=np.float64)
    if htk:
        return 2595.0 * np.log10(1.0 + f / 700.0)
    with np.errstate(divide="ignore"):
        log = 15.0 + np.log(np.maximum(f, 1e-30) / 1000.0) / (math.log(6.4) / 27.0)
    return np.where(f < 1000.0, f / (200.0 / 3.0), log)


def mel_to_hz(m, htk):
    m = np.asarray(m, dtype=np.float64)
    if htk:
        return 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    return np.where(m < 15.0, m * 200.0 / 3.0, 1000.0 * np.exp((m - 15.0) * math.log(6.4) / 27.0))


def mel_corners(sr, n_mels, fmin, fmax, htk):
    if fmax <= 0:
        fmax = sr / 2
    return mel_to_hz(np.linspace(hz_to_mel(fmin, htk), hz_to_mel(fmax, htk), n_mels + 2), htk)


def ref_mel(sr, n_fft, n_mels, fmin=0.0, fmax=0.0, htk=False, norm="slaney"):
    f = sr * np.arange(n_fft // 2 + 1) / n_fft
    h = mel_corners(sr, n_mels, fmin, fmax, htk)
    lo, pk, hi = h[:-2, None], h[1:-1, None], h[2:, None]
    rising = (f - lo) / (pk - lo)
    falling = (hi - f) / (hi - pk)
    w = np.where((lo <= f) & (f <= pk), rising, np.where((pk < f) & (f <= hi), falling, 0.0))
    if norm == "slaney":
        w *= 2.0 / (hi - lo)
    return w


def ref_chroma_filter(sr, n_fft, n_chroma, tuning=0.0):
    ref = 440.0 * 2.0 ** (tuning / n_chroma) / 16.0
    k = np.arange(n_fft // 2 + 2)
    f = sr * k / n_fft
    q = np.zeros(k.size)
    q[1:] = n_chroma * np.log2(f[1:] / ref)
    n_bins = n_fft // 2 + 1
    width = np.maximum(q[2:] - q[1:-1], 1.0)
    centre = np.arange(n_chroma)[:, None] + 3 * (n_chroma // 12)
    half = math.floor(n_chroma / 2 + 0.5)
    d = np.mod(q[None, 1:n_bins] - centre + half + 10 * n_chroma, n_chroma) - half
    w = np.zeros((n_chroma, n_bins))
    w[:, 1:] = np.exp(-0.5 * (2.0 * d / width) ** 2)
    w[:, 1:] /= w[:, 1:].sum(axis=0)
    w[:, 1:] *= np.exp(-0.5 * ((np.log2(f[1:n_bins] / ref) - 5.0) / 2.0) ** 2)
    return w


def ref_power(y, n_fft, hop, power=2.0):
    """|rfft|^power of centred, zero-padded, periodic-Hann frames (bins x frames)."""
    pad = n_fft // 2
    yp = np.pad(np.asarray(y, dtype=np.float64), pad)
    frames = np.lib.stride_tricks.sliding_window_view(yp, n_fft)[::hop]
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    return (np.abs(np.fft.rfft(frames * window, axis=1)) ** power).T


def ref_db(s):
    db = 10.0 * np.log10(np.maximum(s, 1e-10))
    return np.maximum(db, db.max() - 80.0)


def ref_dct(k, m):
    j, i = np.arange(k)[:, None], np.arange(m)[None, :]
    scale = np.where(j == 0, math.sqrt(1.0 / m), math.sqrt(2.0 / m))
    return scale * np.cos(np.pi * j * (2 * i + 1) / (2 * m))


def noise(n, seed=0):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


def tone(freq, n, sr=SR):
    return np.sin(2 * np.pi * freq * np.arange(n) / sr).astype(np.float32)


# ---- Registration -----------------------------------------------------------


@pytest.mark.parametrize("name", FEATURES)
def test_features_live_in_feature_and_at_top_level(name):
    assert getattr(_tavren.feature, name) is getattr(_tavren, name)


def test_mel_is_top_level_only():
    assert callable(_tavren.mel)
    assert not hasattr(_tavren.feature, "mel")


# ---- Mel filterbank ---------------------------------------------------------

# (sr, n_fft, n_mels, fmin, fmax, htk, norm)
MEL_CASES = [
    (22050.0, 2048, 128, 0.0, 0.0, False, "slaney"),
    (22050.0, 2048, 128, 0.0, 0.0, False, ""),
    (16000.0, 512, 40, 20.0, 7600.0, False, "slaney"),
    (44100.0, 4096, 64, 100.0, 0.0, True, "slaney"),
    (8000.0, 256, 26, 0.0, 0.0, True, "none"),
    (22050.0, 2047, 10, 300.0, 3000.0, False, "slaney"),
]


@pytest.mark.parametrize("sr, n_fft, n_mels, fmin, fmax, htk, norm", MEL_CASES)
def test_mel_matches_reference(sr, n_fft, n_mels, fmin, fmax, htk, norm):
    got = _tavren.mel(sr=sr, n_fft=n_fft, n_mels=n_mels, fmin=fmin, fmax=fmax, htk=htk, norm=norm)
    assert got.dtype == np.float32 and got.shape == (n_mels, n_fft // 2 + 1)
    want = ref_mel(sr, n_fft, n_mels, fmin, fmax, htk, norm)
    # The corners are float32: a bin next to one can move by ~1e-5 of the peak.
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=3e-5 * want.max())


def test_mel_default_shape_and_signs():
    m = _tavren.mel()
    assert m.shape == (128, 1025)
    assert (m >= 0).all()
    assert ((m > 0).sum(axis=1) > 0).all()


def test_mel_slaney_row_is_the_unnormalised_row_over_half_its_width():
    norm = _tavren.mel(n_mels=40, fmax=8000.0).astype(np.float64)
    plain = _tavren.mel(n_mels=40, fmax=8000.0, norm="").astype(np.float64)
    h = mel_corners(SR, 40, 0.0, 8000.0, False)
    np.testing.assert_allclose(norm[0], plain[0] * 2.0 / (h[2] - h[0]), rtol=1e-5)


# Pairs of argument sets that must give the same matrix.
MEL_EQUIVALENT = [
    ({"fmax": 0.0}, {"fmax": SR / 2}),
    ({"fmax": -1.0}, {"fmax": 0.0}),
    ({"norm": "Slaney"}, {"norm": ""}),
    ({"norm": "l2"}, {"norm": ""}),
]


@pytest.mark.parametrize("a, b", MEL_EQUIVALENT)
def test_mel_equivalent_arguments(a, b):
    np.testing.assert_array_equal(_tavren.mel(n_mels=32, **a), _tavren.mel(n_mels=32, **b))


def test_mel_htk_first_filter_rises_from_zero_hertz():
    m = _tavren.mel(n_mels=20, htk=True, norm="")
    peak = mel_corners(SR, 20, 0.0, 0.0, True)[1]
    f = SR * np.arange(1025) / 2048
    below = f <= peak
    np.testing.assert_allclose(m[0, below], f[below] / peak, atol=1e-5)


def test_mel_edges():
    assert _tavren.mel(n_mels=0).shape == (0, 1025)
    with pytest.raises(TypeError):
        _tavren.mel(norm=None)
    with pytest.raises(ValueError, match="^Invalid parameter `n_mels`: too large"):
        _tavren.mel(n_mels=2**40)
    with pytest.raises(ValueError, match="^Invalid parameter `n_fft`"):
        _tavren.mel(n_fft=0)


# ---- melspectrogram and mfcc ------------------------------------------------


def test_melspectrogram_of_silence():
    m = _tavren.melspectrogram(y=np.zeros(22050, np.float32))
    assert m.dtype == np.float32 and m.shape == (128, 44)
    assert not m.any()


# (n, n_fft, hop, n_mels, fmin, fmax, power)
MELSPEC_CASES = [
    (22050, 2048, 512, 128, 0.0, 0.0, 2.0),
    (5000, 512, 128, 40, 50.0, 6000.0, 2.0),
    (3000, 1024, 300, 64, 0.0, 0.0, 1.0),
    (700, 256, 64, 20, 0.0, 0.0, 1.5),  # fewer frames than the pool threshold
]


@pytest.mark.parametrize("n, n_fft, hop, n_mels, fmin, fmax, power", MELSPEC_CASES)
def test_melspectrogram_matches_numpy(n, n_fft, hop, n_mels, fmin, fmax, power):
    y = noise(n)
    got = _tavren.melspectrogram(y=y, n_fft=n_fft, hop_length=hop, n_mels=n_mels, fmin=fmin,
                                 fmax=fmax, power=power)
    want = ref_mel(SR, n_fft, n_mels, fmin, fmax) @ ref_power(y, n_fft, hop, power)
    assert got.shape == want.shape == (n_mels, 1 + n // hop)
    np.testing.assert_allclose(got, want, rtol=1e-3, atol=1e-5 * want.max())


def test_melspectrogram_of_a_spectrum_is_the_filterbank_product():
    s = np.abs(noise(1025 * 7)).reshape(1025, 7)
    got = _tavren.melspectrogram(S=s, y=np.zeros(3, np.float32), n_mels=64)  # y is ignored
    want = _tavren.mel(n_mels=64).astype(np.float64) @ s
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-6 * want.max())
    # Any layout of S gives the same result.
    np.testing.assert_allclose(_tavren.melspectrogram(S=np.asfortranarray(s), n_mels=64), got,
                               rtol=1e-6)
    reversed_columns = np.ascontiguousarray(s[:, ::-1])[:, ::-1]  # negative column stride
    np.testing.assert_allclose(_tavren.melspectrogram(S=reversed_columns, n_mels=64), got,
                               rtol=1e-6)


def test_melspectrogram_reads_strided_signals():
    y = noise(12000)
    np.testing.assert_array_equal(_tavren.melspectrogram(y=y[::2]),
                                  _tavren.melspectrogram(y=np.ascontiguousarray(y[::2])))


def test_mfcc_of_silence():
    c = _tavren.mfcc(y=np.zeros(22050, np.float32))
    assert c.shape == (20, 44)
    np.testing.assert_allclose(c[0], -100.0 * math.sqrt(128), rtol=1e-6)  # -1131.37
    np.testing.assert_allclose(c[1:], 0.0, atol=1e-3)


def test_mfcc_keeps_at_most_one_coefficient_per_mel_band():
    assert _tavren.mfcc(y=noise(4096), n_mfcc=200, n_mels=40).shape == (40, 9)
    assert _tavren.mfcc(y=noise(4096), n_mfcc=0).shape == (0, 9)


def test_mfcc_matches_numpy():
    y = noise(8000, seed=4)
    got = _tavren.mfcc(y=y, n_mfcc=13, n_mels=40)
    mel = ref_mel(SR, 2048, 40) @ ref_power(y, 2048, 512)
    want = ref_dct(13, 40) @ ref_db(mel)
    np.testing.assert_allclose(got, want, atol=2e-2)


def test_mfcc_of_a_mel_spectrum():
    s = np.abs(noise(30 * 5, seed=2)).reshape(30, 5) + 1e-3
    want = ref_dct(12, 30) @ ref_db(s.astype(np.float64))
    np.testing.assert_allclose(_tavren.mfcc(S=s, n_mfcc=12), want, atol=1e-3)


# ---- chroma, centroid, rms ------------------------------------------------


def test_chroma_stft_of_a_tone():
    c = _tavren.chroma_stft(y=tone(440.0, 22050))
    assert c.dtype == np.float32 and c.shape == (12, 44)
    sounding = c[:, 4:-4]
    np.testing.assert_allclose(sounding[9], 1.0, rtol=1e-6)
    assert (np.delete(sounding, 9, axis=0) < 1.0).all()


# (n_fft, n_chroma, tuning)
CHROMA_CASES = [(2048, 12, 0.0), (4096, 24, 0.3), (1024, 7, -1.0), (512, 36, 0.0)]


@pytest.mark.parametrize("n_fft, n_chroma, tuning", CHROMA_CASES)
def test_chroma_stft_of_a_spectrum_matches_numpy(n_fft, n_chroma, tuning):
    s = np.abs(noise((n_fft // 2 + 1) * 6, seed=5)).reshape(-1, 6)
    s[:, 2] = 0.0  # a silent frame stays zero
    got = _tavren.chroma_stft(S=s, n_fft=n_fft, n_chroma=n_chroma, tuning=tuning)
    raw = ref_chroma_filter(SR, n_fft, n_chroma, tuning) @ s
    peak = raw.max(axis=0)
    want = np.divide(raw, peak, out=np.zeros_like(raw), where=peak > 0)
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)
    assert not got[:, 2].any()


def test_chroma_stft_of_a_signal_uses_the_power_spectrum():
    y = noise(6000, seed=6)
    raw = ref_chroma_filter(SR, 2048, 12) @ ref_power(y, 2048, 512)
    np.testing.assert_allclose(_tavren.chroma_stft(y=y), raw / raw.max(axis=0), rtol=1e-3,
                               atol=1e-4)


def test_spectral_centroid():
    silent = _tavren.spectral_centroid(y=np.zeros(8192, np.float32))
    assert silent.shape == (1, 17) and not silent.any()
    c = _tavren.spectral_centroid(y=tone(3000.0, 22050))
    np.testing.assert_allclose(c[0, 4:-4], 3000.0, rtol=5e-3)
    y = noise(5000, seed=7)
    mag = ref_power(y, 1024, 256, power=1.0)
    f = SR * np.arange(513) / 1024
    want = (f @ mag) / mag.sum(axis=0)
    got = _tavren.spectral_centroid(y=y, n_fft=1024, hop_length=256)
    np.testing.assert_allclose(got[0], want, rtol=1e-4)
    s = mag.astype(np.float32)
    s[:, 0] = 0.0
    from_s = _tavren.spectral_centroid(S=s, n_fft=1024)
    assert from_s[0, 0] == 0.0
    np.testing.assert_allclose(from_s[0, 1:], want[1:], rtol=1e-4)


def ref_rms(y, frame_length, hop):
    n = y.size
    count = 1 + max(n - frame_length % 2, 0) // hop
    padded = np.concatenate([np.zeros(frame_length), y.astype(np.float64), np.zeros(frame_length)])
    out = []
    for t in range(count):
        start = t * hop - frame_length // 2 + frame_length
        seg = padded[start:start + frame_length]
        out.append(math.sqrt(float(np.sum(seg * seg)) / frame_length))
    return np.array(out)


# (signal, frame_length, hop_length, expected or None for the NumPy reference)
RMS_CASES = [
    (np.ones(1024, np.float32), 2048, 512, [math.sqrt(0.5)] * 3),
    (np.ones(5, np.float32), 3, 2, [math.sqrt(2 / 3), 1.0, math.sqrt(2 / 3)]),
    (np.zeros(0, np.float32), 3, 1, [0.0]),  # empty signal, odd frame: one frame
    (noise(3001, seed=8), 2048, 512, None),
    (noise(777, seed=9), 255, 100, None),
]


@pytest.mark.parametrize("y, frame_length, hop, expected", RMS_CASES)
def test_rms_of_a_signal(y, frame_length, hop, expected):
    got = _tavren.rms(y=y, frame_length=frame_length, hop_length=hop)
    want = ref_rms(y, frame_length, hop) if expected is None else np.array(expected)
    assert got.dtype == np.float32 and got.shape == (1, want.size)
    np.testing.assert_allclose(got[0], want, rtol=1e-5, atol=1e-7)


def test_rms_of_a_spectrum():
    np.testing.assert_allclose(_tavren.rms(S=np.array([[4.0], [4.0]], np.float32)), [[2.0]])
    s = np.array([[1.0, 0.0, 9.0], [3.0, 0.0, 7.0]], np.float32)
    np.testing.assert_allclose(_tavren.rms(S=s, y=np.ones(10, np.float32)),
                               [[math.sqrt(2.0), 0.0, math.sqrt(8.0)]])


# ---- Errors -------------------------------------------------------------------

WRONG_S = np.ones((513, 4), np.float32)
Y = noise(4096)

# (function, kwargs, exception, message)
ERROR_CASES = [
    ("melspectrogram", {}, ValueError, "Invalid parameter `y/S`: either y or S must be provided"),
    ("mfcc", {}, ValueError, "Invalid parameter `y/S`: either y or S must be provided"),
    ("chroma_stft", {}, ValueError, "Invalid parameter `y/S`: provide y or S"),
    ("spectral_centroid", {}, ValueError, "Invalid parameter `y/S`: provide y or S"),
    ("rms", {}, ValueError, "Invalid parameter `y/S`: provide y or S"),
    ("melspectrogram", {"S": WRONG_S}, ValueError,
     "Shape mismatch: expected S with 1025 rows, got S with 513 rows"),
    ("chroma_stft", {"S": WRONG_S}, ValueError,
     "Shape mismatch: expected S with 1025 rows, got S with 513 rows"),
    ("spectral_centroid", {"S": WRONG_S, "n_fft": 4096}, ValueError,
     "Shape mismatch: expected S with 2049 rows, got S with 513 rows"),
    ("melspectrogram", {"y": Y, "hop_length": 0}, ValueError,
     "Invalid parameter `hop_length`: must be > 0"),
    ("mfcc", {"y": Y, "hop_length": 0}, ValueError, "Invalid parameter `hop_length`: must be > 0"),
    ("rms", {"y": Y, "hop_length": 0}, ValueError, "Invalid parameter `hop_length`: must be > 0"),
    ("rms", {"y": Y, "frame_length": 0}, ValueError,
     "Invalid parameter `frame_length`: must be > 0"),
    ("melspectrogram", {"y": np.zeros(0, np.float32), "n_fft": 5}, ValueError,
     "Insufficient data: need at least 5 samples, got 4"),
    ("melspectrogram", {"y": Y.astype(np.float64)}, TypeError, None),
    ("melspectrogram", {"y": Y, "S": WRONG_S[0]}, TypeError, None),
    ("melspectrogram", {"y": Y, "n_mels": 2**40}, ValueError, None),
    ("chroma_stft", {"y": Y, "n_chroma": 2**40}, ValueError, None),
]


@pytest.mark.parametrize("fn, kwargs, exc, message", ERROR_CASES)
def test_errors(fn, kwargs, exc, message):
    with pytest.raises(exc) as info:
        getattr(_tavren, fn)(**kwargs)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("name", FEATURES + ["mel"])
def test_arguments_are_keyword_only(name):
    with pytest.raises(TypeError):
        getattr(_tavren, name)(np.zeros(4096, np.float32))
