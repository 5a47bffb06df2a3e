"""Short-time Fourier transform and its inverse against NumPy computations."""

import numpy as np
import pytest

from tavren import _tavren


def hann(n):
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)).astype(np.float32)


def numpy_stft(y, n_fft=2048, hop=None, win_length=None, center=True, pad_mode="constant"):
    win_length = win_length or n_fft
    hop = hop or win_length // 4
    w = np.zeros(n_fft, np.float32)
    off = (n_fft - win_length) // 2
    w[off : off + win_length] = hann(win_length)
    p = n_fft // 2
    if center:
        mode = {"constant": "constant", "edge": "edge", "reflect": "reflect"}[pad_mode]
        y = np.pad(y, p, mode=mode)
    n_frames = 1 + (len(y) - n_fft) // hop
    frames = np.stack([y[t * hop : t * hop + n_fft] * w for t in range(n_frames)], axis=1)
    return np.fft.rfft(frames.astype(np.float64), axis=0)


@pytest.fixture(scope="module")
def signal():
    rng = np.random.default_rng(7)
    t = np.arange(22050) / 22050
    return (np.sin(2 * np.pi * 440 * t) + 0.1 * rng.standard_normal(22050)).astype(np.float32)


@pytest.mark.parametrize("pad_mode", ["constant", "edge", "reflect"])
@pytest.mark.parametrize("n_fft, hop, win_length", [(2048, None, None), (512, 128, 300), (1000, 333, None)])
def test_stft_matches_numpy(signal, pad_mode, n_fft, hop, win_length):
    ours = _tavren.stft(signal, n_fft=n_fft, hop_length=hop, win_length=win_length,
                        pad_mode=pad_mode)
    ref = numpy_stft(signal, n_fft, hop, win_length, pad_mode=pad_mode)
    assert ours.dtype == np.complex64 and ours.shape == ref.shape
    np.testing.assert_allclose(ours, ref, atol=2e-3 * np.abs(ref).max())


def test_stft_strided_and_uncentred(signal):
    view = signal[::3]
    np.testing.assert_allclose(_tavren.stft(view, n_fft=256, center=False),
                               numpy_stft(np.ascontiguousarray(view), 256, center=False),
                               atol=1e-3)


def test_stft_shape_of_zeros_and_window_placement():
    assert _tavren.stft(np.zeros(2048, np.float32)).shape == (1025, 5)
    # a 1024-sample window sits at offsets 512..1535 of a 2048 frame; hop is 256
    impulse = np.zeros(4096, np.float32)
    impulse[2048] = 1.0
    s = _tavren.stft(impulse, win_length=1024, center=False)
    assert s.shape == (1025, 1 + (4096 - 2048) // 256)


@pytest.mark.parametrize("pad_mode", ["symmetric", "SYMMETRIC", "Linear_Ramp", "zero"])
def test_zero_padding_aliases(signal, pad_mode):
    np.testing.assert_array_equal(_tavren.stft(signal, pad_mode=pad_mode), _tavren.stft(signal))


def test_parallel_and_sequential_paths_agree():
    rng = np.random.default_rng(3)
    y = rng.standard_normal(512 * 40).astype(np.float32)
    # 31 frames run on the caller, 32 on the pool: the frames they share agree exactly
    a = _tavren.stft(y[: 512 * 31 - 1], n_fft=1024, hop_length=512)  # 31 frames
    b = _tavren.stft(y[: 512 * 31], n_fft=1024, hop_length=512)  # 32 frames
    assert (a.shape[1], b.shape[1]) == (31, 32)
    np.testing.assert_array_equal(a[:, :29], b[:, :29])
    ia = _tavren.istft(b[:, :31])
    ib = _tavren.istft(b)
    np.testing.assert_array_equal(ia[: len(ia) - 1024], ib[: len(ia) - 1024])


def test_large_results_reuse_storage_only_once_dropped():
    # Over 8 MB of output: the storage of a dropped result is handed to the
    # next result that fits it, never while the array or a view of it lives.
    rng = np.random.default_rng(5)
    y = rng.standard_normal(22050 * 30).astype(np.float32)
    address = lambda a: a.__array_interface__["data"][0]
    first = _tavren.stft(y)
    storage, expected, view = address(first), first.copy(), first[:10]
    del first
    second = _tavren.stft(2 * y)
    assert address(second) != storage
    np.testing.assert_array_equal(view, expected[:10])
    del view  # the last reference: the block is now free for reuse
    shorter = _tavren.stft(y[:-512])  # one frame fewer still fits the block
    assert address(shorter) == storage
    np.testing.assert_array_equal(shorter, _tavren.stft(y[:-512]))
    np.testing.assert_array_equal(second, 2 * expected)


def test_istft_reconstructs(signal):
    s = _tavren.stft(signal)
    y = _tavren.istft(s)
    assert len(y) == len(signal) // 512 * 512
    exact = _tavren.istft(s, length=len(signal))
    assert len(exact) == len(signal)
    np.testing.assert_allclose(exact, signal, atol=1e-5)
    un = _tavren.istft(_tavren.stft(signal, center=False), center=False, length=10)
    assert len(un) == 10


def numpy_istft(S, hop, center, length):
    n_fft = 2 * (S.shape[0] - 1)
    w = hann(n_fft).astype(np.float64)
    frames = np.fft.irfft(S.T.astype(np.complex128), n=n_fft, axis=1) * w
    total = n_fft + hop * (S.shape[1] - 1)
    out, norm = np.zeros(total), np.zeros(total)
    for j, frame in enumerate(frames):
        out[j * hop:j * hop + n_fft] += frame
        norm[j * hop:j * hop + n_fft] += w * w
    covered = norm > 1e-30
    out[covered] /= norm[covered]
    begin = n_fft // 2 if center else 0
    if length is None:
        end = total - begin
    else:
        end = min(total, length + begin)
    return out[begin:end]


@pytest.mark.parametrize(
    "hop, n_frames, center, length",
    [
        (16, 5, True, None),  # on the calling thread
        (16, 40, True, None),  # on the pool
        (16, 600, True, None),  # several blocks of frames
        (16, 40, False, 300),
        (48, 40, True, 10_000),  # asked for more than the frames cover
        (80, 40, True, None),  # hop longer than the frame: gaps stay zero
        (80, 40, False, None),
    ],
)
def test_istft_matches_overlap_add(hop, n_frames, center, length):
    rng = np.random.default_rng(hop + n_frames)
    S = (rng.standard_normal((33, n_frames)) + 1j * rng.standard_normal((33, n_frames)))
    S[0].imag = 0
    S[-1].imag = 0
    S = S.astype(np.complex64)
    ours = _tavren.istft(S, hop_length=hop, center=center, length=length)
    ref = numpy_istft(S, hop, center, length)
    # Edge samples are divided by small window sums: compare to the peak.
    np.testing.assert_allclose(ours, ref, rtol=0, atol=1e-4 * np.abs(ref).max())


def test_istft_ignores_rounding_residue_in_dc_and_nyquist(signal):
    s = _tavren.stft(signal)
    s[0, :] += 1e-6j
    s[-1, :] -= 1e-6j
    np.testing.assert_allclose(_tavren.istft(s, length=len(signal)), signal, atol=1e-5)


def test_istft_degenerate_shapes():
    assert len(_tavren.istft(np.zeros((1025, 0), np.complex64))) == 0
    for rows in (0, 1):
        with pytest.raises(ValueError, match="^Shape mismatch: "):
            _tavren.istft(np.zeros((rows, 4), np.complex64))


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        (dict(y=np.zeros(0, np.float32)), ValueError, "Audio validation failed: audio buffer is empty"),
        (dict(hop_length=0), ValueError, "Invalid parameter `hop_length`: must be > 0"),
        (dict(window="Hann "), ValueError, "Invalid parameter `window`: unknown window function: 'Hann '"),
        (dict(pad_mode="wrap"), ValueError, "Invalid parameter `pad_mode`: unsupported pad mode: 'wrap'"),
        (dict(win_length=4096), ValueError, "Invalid parameter `size`: target size 2048 < input length 4096"),
        (dict(y=np.zeros(2047, np.float32), center=False), ValueError,
         "Insufficient data: need at least 2048 samples, got 2047"),
    ],
)
def test_stft_errors(kwargs, exc, text):
    args = dict(y=np.zeros(4096, np.float32))
    args.update(kwargs)
    y = args.pop("y")
    with pytest.raises(exc) as info:
        _tavren.stft(y, **args)
    assert str(info.value) == text


@pytest.mark.parametrize("value, text", [(np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")])
def test_stft_non_finite(value, text):
    y = np.zeros(4096, np.float32)
    y[7] = value
    with pytest.raises(ValueError) as info:
        _tavren.stft(y)
    assert str(info.value) == f"Audio validation failed: non-finite value at index 7: {text}"


def test_window_names_any_case(signal):
    np.testing.assert_array_equal(_tavren.stft(signal, window="HANN"), _tavren.stft(signal))
    assert not np.array_equal(_tavren.stft(signal, window="hamming"), _tavren.stft(signal))
