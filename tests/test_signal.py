"""Block streaming and the signal tools: stream_with_resample, tone, chirp,
clicks, mu_compress, mu_expand, lpc and zero_crossings."""

import numpy as np
import pytest

from tavren import _tavren
from conftest import write_wav

FUNCTIONS = ["stream_with_resample", "tone", "chirp", "clicks", "mu_compress", "mu_expand",
             "lpc", "zero_crossings"]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_live_in_core_and_at_the_top_level(name):
    assert getattr(_tavren.core, name) is getattr(_tavren, name)


# ---- block streaming ---------------------------------------------------------

@pytest.fixture(scope="module")
def stereo44(tmp_path_factory):
    """3 s of 16-bit stereo at 44100 Hz: a 997 Hz tone on the left, noise on the right."""
    rng = np.random.default_rng(1)
    n = 3 * 44100
    left = np.round(12000 * np.sin(2 * np.pi * 997 * np.arange(n) / 44100))
    right = np.round(8000 * rng.uniform(-1, 1, n))
    return str(write_wav(tmp_path_factory.mktemp("stream") / "stereo44.wav",
                         np.stack([left, right], axis=1), 44100))


def split_blocks(y, block_length=64, frame_length=2048, hop_length=512):
    step = block_length * hop_length
    return [y[s:s + step + frame_length] for s in range(0, len(y), step)]


def rejoin(blocks, step):
    """The signal the blocks were cut from: each block's first step samples, the last whole."""
    return np.concatenate([b[:step] for b in blocks[:-1]] + [blocks[-1]])


@pytest.mark.parametrize("mono", [True, False])
def test_stream_at_the_native_rate_gives_the_blocks_of_load(stereo44, mono):
    blocks = _tavren.stream_with_resample(stereo44, target_sr=44100, mono=mono)
    y, sr = _tavren.load(stereo44, sr=0, mono=mono)
    want = split_blocks(y)
    assert isinstance(blocks, list) and len(blocks) == len(want) == 5
    for got, exp in zip(blocks, want):
        assert got.dtype == np.float32 and got.ndim == 1
        np.testing.assert_array_equal(got, exp)


def test_stream_block_division_of_100000_samples(tmp_path):
    p = write_wav(tmp_path / "n100000.wav", np.arange(100000) % 2000 - 1000, 22050)
    blocks = _tavren.stream_with_resample(str(p))  # 22050 Hz: no resampling
    assert [len(b) for b in blocks] == [34816, 34816, 34464, 1696]
    y, _ = _tavren.load(str(p), sr=0)
    for b, start in zip(blocks, [0, 32768, 65536, 98304]):
        np.testing.assert_array_equal(b, y[start:start + len(b)])


# The stream holds the raw resampler output: block_out / 2 samples of filter
# delay first (240 at 44100 -> 16000, 256 at 44100 -> 22050), and it stops
# after the last zero-padded input chunk, without resample()'s final flush,
# so up to that delay can be missing at the end (or padding be left over). 44100 -> 16000 takes resample()'s
# FFT path too, so the aligned samples are equal (the mix of tone and noise);
# 44100 -> 22050 is resample()'s half-band path, a different filter that
# agrees in the passband (the tone alone).
@pytest.mark.parametrize("target, delay, mono, atol",
                         [(16000, 240, True, 0.0), (22050, 256, False, 2e-3)])
def test_stream_aligns_with_load_and_resample(stereo44, target, delay, mono, atol):
    blocks = _tavren.stream_with_resample(stereo44, target_sr=target, block_length=16,
                                          hop_length=256, frame_length=1000, mono=mono)
    joined = rejoin(blocks, 16 * 256)
    np.testing.assert_array_equal(split_blocks(joined, 16, 1000, 256)[-1], blocks[-1])
    y, _ = _tavren.load(stereo44, sr=0, mono=mono)
    whole = _tavren.resample(y, orig_sr=44100, target_sr=target)
    # Whole input chunks: ceil(n / block_in) * block_out samples.
    assert len(joined) == -(-len(y) // (1323 if target == 16000 else 1024)) * 2 * delay
    n = min(len(joined) - delay, len(whole))
    assert n >= len(whole) - delay
    np.testing.assert_allclose(joined[delay:delay + n], whole[:n], rtol=0, atol=atol)


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"block_length": 0}, ValueError, r"^Invalid parameter `block_length`: must be > 0$"),
        ({"hop_length": 0}, ValueError, r"^Invalid parameter `hop_length`: must be > 0$"),
        ({"block_length": 2**40, "hop_length": 2**30}, ValueError,
         r"^Invalid parameter `block_length`: too large: block_length x hop_length = "
         r"1099511627776 x 1073741824 does not fit in 64 bits$"),
        ({"frame_length": 2**64 - 1}, ValueError, r"^Invalid parameter `frame_length`: too large"),
        ({"block_length": 1, "hop_length": 1, "frame_length": 10**9}, ValueError,
         r"^Invalid parameter `frame_length`: too large: the result would hold \d+ values"),
        ({"target_sr": 0}, RuntimeError,
         r"^FFT error: stream resampler init: Input and output sample rates must both be > 0\. "
         r"Provided input: 44100, provided output: 0$"),
        ({"target_sr": 5}, ValueError, r"^Invalid parameter `target_sr`: "),
        ({"target_sr": 2**32}, OverflowError, r"out of range integral type conversion attempted"),
        ({"block_length": -1}, OverflowError, None),
        ({"mono": 1}, TypeError, r"argument 'mono'"),
    ],
)
def test_stream_errors(stereo44, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        _tavren.stream_with_resample(stereo44, **kwargs)


def test_stream_of_missing_or_empty_files(tmp_path):
    with pytest.raises(OSError):
        _tavren.stream_with_resample(str(tmp_path / "missing.wav"))
    empty = write_wav(tmp_path / "empty.wav", np.zeros((0, 1)), 22050)
    with pytest.raises(ValueError, match=r"offset 0s exceeds file duration 0s"):
        _tavren.stream_with_resample(str(empty))


# ---- generators -------------------------------------------------------------------

TWO_PI_F32 = np.float32(6.2831855)


def tone_f32(f, sr, n):
    i = np.arange(n, dtype=np.float32)
    return np.sin(((np.float32(f) * TWO_PI_F32) * i) / np.float32(sr))


def phase_tolerance(radians):
    """A few units in the last place of a phase computed in 32 bits."""
    return 1e-6 + 4 * np.abs(radians) * 2.0**-23


@pytest.mark.parametrize("f, sr", [(440.0, 22050), (1000.0, 44100), (-55.5, 8000)])
def test_short_tones_follow_the_formula(f, sr):
    y = _tavren.tone(f, sr=sr, length=300)
    assert y.dtype == np.float32 and y.shape == (300,) and y[0] == 0.0
    phase = 2 * np.pi * f * np.arange(300) / sr
    assert np.all(np.abs(y - tone_f32(f, sr, 300)) <= phase_tolerance(phase))


def test_ten_minute_tone_keeps_its_phase():
    n = 600 * 22050
    y = _tavren.tone(1000.0, sr=22050, length=n)
    ref = np.sin(2 * np.pi * 1000.0 * np.arange(n, dtype=np.float64) / 22050)
    assert np.max(np.abs(y - ref)) < 1e-4


def test_chirp_sweeps_and_keeps_its_phase():
    n = 300
    y = _tavren.chirp(fmin=100.0, fmax=4000.0, sr=22050, length=n)
    t = np.arange(n, dtype=np.float32) / np.float32(22050)
    T = np.float32(n) / np.float32(22050)
    phase = (np.float32(100) * t + (t * (np.float32(3900) * t)) / (np.float32(2) * T)) * TWO_PI_F32
    assert y.dtype == np.float32 and y[0] == 0.0
    assert np.all(np.abs(y - np.sin(phase)) <= phase_tolerance(phase))

    n = 600 * 22050
    y = _tavren.chirp(fmin=20.0, fmax=8000.0, sr=22050, length=n)
    t = np.arange(n, dtype=np.float64) / 22050
    ref = np.sin(2 * np.pi * (20.0 * t + 7980.0 * t * t / (2 * 600.0)))
    assert np.max(np.abs(y - ref)) < 1e-4


DEFAULT_CLICK = np.sin(np.float32(6283.1855) * np.arange(2205, dtype=np.float32)
                       / np.float32(22050))


@pytest.mark.parametrize("times", [[0.0], [-1.0], [float("nan")], [-float("inf")]])
def test_a_click_at_or_before_the_start(times):
    y = _tavren.clicks(times=times)
    assert y.dtype == np.float32 and y.shape == (22050,) and y[0] == 0.0
    np.testing.assert_allclose(y[:2205], DEFAULT_CLICK, atol=1e-4)
    assert not y[2205:].any()


@pytest.mark.parametrize("times", [[1.0], [2.0], [float("inf")], [1e30], [1e300], []])
def test_clicks_past_the_end_add_nothing(times):
    assert not _tavren.clicks(times=times).any()


def test_clicks_add_and_are_cut_at_the_end():
    y = _tavren.clicks(times=[0.5, 0.5, 22000 / 22050], length=22050)
    np.testing.assert_allclose(y[11025:13230], 2 * DEFAULT_CLICK, atol=2e-4)
    np.testing.assert_allclose(y[22000:], DEFAULT_CLICK[:50], atol=1e-4)


def test_huge_click_durations_only_fill_the_signal():
    y = _tavren.clicks(times=[0.0], length=1000, click_freq=440.0, click_duration=1e30)
    np.testing.assert_array_equal(y, _tavren.tone(440.0, length=1000))


@pytest.mark.parametrize("call", [
    lambda n: _tavren.tone(440.0, length=n),
    lambda n: _tavren.chirp(fmin=1.0, fmax=2.0, length=n),
    lambda n: _tavren.clicks(times=[0.0], length=n),
])
@pytest.mark.parametrize("n", [2**31, 2**64 - 1])
def test_generators_refuse_absurd_lengths(call, n):
    with pytest.raises(ValueError, match=rf"^Invalid parameter `length`: too large: {n}, "
                                         r"the limit is 2147483647$"):
        call(n)


def test_generator_arguments():
    assert _tavren.tone(440.0, length=0).shape == (0,)
    with pytest.raises(TypeError, match="argument 'times'"):
        _tavren.clicks(times="0.5")
    with pytest.raises(TypeError):
        _tavren.chirp(100.0, 200.0)  # fmin and fmax are keyword-only
    with pytest.raises(OverflowError):
        _tavren.tone(440.0, length=-1)


# ---- mu-law ---------------------------------------------------------------------------

def test_mu_law_fixed_points_and_signed_zeros():
    x = np.array([1.0, -1.0, 0.0, -0.0], dtype=np.float32)
    y = _tavren.mu_compress(x)
    np.testing.assert_array_equal(y, x)
    np.testing.assert_array_equal(np.signbit(y), [False, True, False, True])
    np.testing.assert_array_equal(np.signbit(_tavren.mu_expand(y)), np.signbit(x))


@pytest.mark.parametrize("mu", [255.0, 15.0, 1.0])
def test_mu_law_formula_and_round_trip(mu):
    x = np.linspace(-1, 1, 2001, dtype=np.float32)
    y = _tavren.mu_compress(x, mu=mu)
    ref = np.sign(x) * np.log1p(mu * np.abs(x.astype(np.float64))) / np.log1p(mu)
    np.testing.assert_allclose(y, ref, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(_tavren.mu_expand(y, mu=mu), x, rtol=1e-5, atol=1e-6)
    assert _tavren.mu_expand(y[::2], mu=mu).shape == (1001,)  # strided input


def test_mu_law_passes_nan_and_wants_float32():
    assert np.isnan(_tavren.mu_compress(np.array([np.nan], dtype=np.float32))).all()
    assert np.isnan(_tavren.mu_expand(np.array([np.nan], dtype=np.float32))).all()
    with pytest.raises(TypeError, match="argument 'x'"):
        _tavren.mu_compress(np.zeros(4))


# ---- linear prediction ----------------------------------------------------------------

def lpc_reference(y, order):
    """Levinson-Durbin in float64 on the autocorrelation with autocorrelate's 1/N factor."""
    y = y.astype(np.float64)
    N = 1 << int(np.ceil(np.log2(2 * len(y))))
    r = np.array([np.dot(y[:len(y) - k], y[k:]) for k in range(order + 1)]) / N
    a = np.zeros(order + 1)
    a[0] = 1.0
    err = r[0]
    for i in range(1, order + 1):
        k = -np.dot(a[:i], r[i:0:-1]) / err
        a[:i + 1] = a[:i + 1] + k * a[i::-1]
        err *= 1 - k * k
    return a


@pytest.mark.parametrize("order", [1, 4, 12])
def test_lpc_matches_levinson_durbin(order):
    rng = np.random.default_rng(3)
    e = rng.standard_normal(8000)
    y = np.zeros_like(e)
    for t in range(2, len(y)):  # AR(2): poles inside the unit circle
        y[t] = 1.3 * y[t - 1] - 0.6 * y[t - 2] + e[t]
    y = (y / np.abs(y).max()).astype(np.float32)
    a = _tavren.lpc(y, order=order)
    assert a.dtype == np.float32 and a.shape == (order + 1,)
    np.testing.assert_allclose(a, lpc_reference(y, order), atol=2e-4)
    np.testing.assert_allclose(_tavren.lpc(y[::2], order=order), lpc_reference(y[::2], order),
                               atol=2e-4)


@pytest.mark.parametrize("y, order, want", [
    ([1, 1], 1, [1, -0.5]),
    ([0, 0, 0, 0, 0], 3, [1, 0, 0, 0]),
    ([0.5, -0.25, 1], 0, [1]),
])
def test_lpc_edge_cases(y, order, want):
    np.testing.assert_allclose(_tavren.lpc(np.array(y, dtype=np.float32), order=order), want,
                               rtol=1e-6)


@pytest.mark.parametrize("order, needed", [(5, 6), (2**64 - 1, 2**64 - 1)])
def test_lpc_needs_more_samples_than_its_order(order, needed):
    y = np.ones(5, dtype=np.float32)
    with pytest.raises(ValueError,
                       match=rf"^Insufficient data: need at least {needed} samples, got 5$"):
        _tavren.lpc(y, order=order)


# ---- zero crossings ---------------------------------------------------------------------

NAN = float("nan")


@pytest.mark.parametrize("y, threshold, want", [
    ([1, 0, -1, 0, 1], 0.0, [False, True, False, False, True]),
    ([0.3, -0.3, 1], 0.5, [False, False, True]),
    ([2.0], 0.0, [False]),
    ([], 0.0, []),
    ([-0.0, 1, -0.0], 0.0, [False, True, True]),
    ([1, NAN, -1], 0.0, [False, False, False]),        # NaN beside a crossing: none
    ([1, -1, NAN, 1, -1], 0.0, [False, True, False, False, True]),
    ([0.4, -0.6, 0.7], 0.5, [False, False, True]),     # 0.4 counts as zero
])
def test_zero_crossings(y, threshold, want):
    z = _tavren.zero_crossings(np.array(y, dtype=np.float32), threshold=threshold)
    assert z.dtype == np.bool_
    np.testing.assert_array_equal(z, np.array(want, dtype=bool))


def test_zero_crossings_of_a_strided_view():
    y = np.array([1, 9, -1, 9, 1, 9], dtype=np.float32)
    np.testing.assert_array_equal(_tavren.zero_crossings(y[::2]), [False, True, True])
