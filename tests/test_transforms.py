"""Spectrogram transforms: decibels, magnitude/phase, time stretching,
Griffin-Lim, PCEN, perceptual weighting and harmonic lookups."""

import inspect
import math

import numpy as np
import pytest

from tavren import _tavren

F32 = np.float32
NAN = float("nan")
SR = 22050


def f32(rows):
    return np.asarray(rows, dtype=F32)


def sine(freq=440.0, seconds=1.0, sr=SR):
    t = np.arange(int(seconds * sr)) / sr
    return np.sin(2 * np.pi * freq * t).astype(F32)


def rng():
    return np.random.default_rng(1234)


# ---- Signatures ----------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, text",
    [
        ("power_to_db", "(s, *, ref_power=1.0, amin=1e-10, top_db=80.0)"),
        ("amplitude_to_db", "(s, *, ref_amplitude=1.0, amin=1e-05, top_db=80.0)"),
        ("phase_vocoder", "(d, *, rate, hop_length=None)"),
        (
            "pcen",
            "(s, *, sr=22050.0, hop_length=512, gain=0.98, bias=2.0, power=0.5, "
            "time_constant=0.06, eps=1e-06)",
        ),
        ("griffinlim", "(s_mag, *, n_iter=32, hop_length=None, win_length=None, window='hann')"),
        ("salience", "(s, freqs, *, harmonics, weights=None, fill_value=0.0)"),
        ("f0_harmonics", "(s, freqs, f0, *, harmonics, fill_value=0.0)"),
    ],
)
def test_text_signatures(fn, text):
    f = getattr(_tavren, fn)
    assert f.__text_signature__ == text
    assert str(inspect.signature(f)) == text
    assert getattr(_tavren.core, fn) is f


# ---- Decibels --------------------------------------------------------------------

# (function, input, kwargs, expected)
DB_CASES = [
    ("power_to_db", [[1, 0.1, 0.01]], {}, [[0, -10, -20]]),
    ("power_to_db", [[1, 0.1, 0.01]], {"top_db": 15.0}, [[0, -10, -15]]),
    ("power_to_db", [[1, 1e-12]], {}, [[0, -80]]),  # floored at amin (-100), clipped at -80
    ("power_to_db", [[1, 1e-12]], {"top_db": 0.0}, [[0, -100]]),  # 0 turns clipping off
    ("power_to_db", [[1, 1e-12]], {"top_db": -5.0}, [[0, -100]]),
    ("power_to_db", [[1, 1e-12]], {"top_db": NAN}, [[0, -100]]),
    ("power_to_db", [[4.0]], {"ref_power": 2.0}, [[10 * math.log10(2)]]),
    ("power_to_db", [[0.0, -1.0]], {"amin": 1e-3}, [[-30, -30]]),
    ("power_to_db", [[NAN, 1.0, 1e-9]], {"top_db": 30.0}, [[NAN, 0, -30]]),  # NaN is not the peak
    ("amplitude_to_db", [[1.0]], {"ref_amplitude": 10.0}, [[-10]]),  # reference as a power
    ("amplitude_to_db", [[1.0]], {"ref_amplitude": 2.0}, [[-10 * math.log10(2)]]),
    ("amplitude_to_db", [[10.0, 1.0]], {}, [[20, 0]]),
    ("amplitude_to_db", [[-1.0, 1.0]], {"top_db": 0.0}, [[-100, 0]]),  # negatives count as amin
    ("amplitude_to_db", [[1.0, 1e-3]], {"top_db": 40.0}, [[0, -40]]),
    ("db_to_power", [[0, -10, 20]], {}, [[1, 0.1, 100]]),
    ("db_to_power", [[10]], {"ref_power": 2.0}, [[20]]),
    ("db_to_amplitude", [[0, -20, 20]], {}, [[1, 0.1, 10]]),
    ("db_to_amplitude", [[6]], {"ref_amplitude": 0.5}, [[0.5 * 10**0.3]]),
]


@pytest.mark.parametrize("fn, data, kwargs, expected", DB_CASES)
def test_decibel_conversions(fn, data, kwargs, expected):
    got = getattr(_tavren, fn)(f32(data), **kwargs)
    assert got.dtype == F32 and got.shape == np.shape(expected)
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-4)


def test_power_to_db_matches_numpy_on_a_strided_view():
    # Large enough to be split over the worker pool.
    s = rng().gamma(0.5, size=(600, 300)).astype(F32) ** 4
    view = s.T[::2]  # transposed and sliced: read in place through strides
    got = _tavren.power_to_db(view, ref_power=0.5, top_db=60.0)
    want = 10 * np.log10(np.maximum(view, 1e-10)) - 10 * np.log10(0.5)
    want = np.maximum(want, want.max() - 60.0)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-4)
    np.testing.assert_array_equal(got, _tavren.power_to_db(np.ascontiguousarray(view),
                                                           ref_power=0.5, top_db=60.0))


@pytest.mark.parametrize(
    "forward, backward, ref",
    [
        ("power_to_db", "db_to_power", {"ref_power": 3.0}),
        ("amplitude_to_db", "db_to_amplitude", {"ref_amplitude": 3.0}),
    ],
)
def test_decibel_round_trips(forward, backward, ref):
    s = rng().uniform(1e-3, 10.0, size=(7, 9)).astype(F32)
    db = getattr(_tavren, forward)(s, top_db=0.0, **ref)
    back = getattr(_tavren, backward)(db, **ref)
    if forward == "amplitude_to_db":
        # The reference enters as a power: 20*log10(x) - 10*log10(ref), so
        # undoing it with the amplitude reference leaves a factor sqrt(ref)/ref.
        back = back * math.sqrt(3.0) / 3.0
    np.testing.assert_allclose(back, s, rtol=1e-4)


# ---- Magnitude and phase -----------------------------------------------------------


@pytest.mark.parametrize("power", [1.0, 2.0, 0.5])
def test_magphase_matches_numpy(power):
    g = rng()
    d = (g.normal(size=(300, 250)) + 1j * g.normal(size=(300, 250))).astype(np.complex64)
    d[2, 3] = 0
    mag, phase = _tavren.magphase(d, power=power)
    assert mag.dtype == F32 and phase.dtype == np.complex64
    assert mag.shape == phase.shape == d.shape
    np.testing.assert_allclose(mag, np.abs(d) ** power, rtol=1e-5)
    nonzero = np.abs(d) > 0
    np.testing.assert_allclose(phase[nonzero], d[nonzero] / np.abs(d[nonzero]), rtol=1e-5,
                               atol=1e-6)
    assert mag[2, 3] == 0 and phase[2, 3] == 1 + 0j


# ---- Phase vocoder -----------------------------------------------------------------


@pytest.fixture(scope="module")
def spectrum():
    return _tavren.stft(sine(seconds=0.5), n_fft=512)


def test_phase_vocoder_rate_one_keeps_magnitudes(spectrum):
    out = _tavren.phase_vocoder(spectrum, rate=1.0)
    assert out.dtype == np.complex64 and out.shape == spectrum.shape
    np.testing.assert_allclose(np.abs(out), np.abs(spectrum), rtol=1e-4, atol=1e-4)
    # The default hop is n_fft/4.
    np.testing.assert_array_equal(out, _tavren.phase_vocoder(spectrum, rate=1.0, hop_length=128))


def test_phase_vocoder_reads_strided_input(spectrum):
    view = spectrum[:, ::2]
    for rate in (0.7, 0.1):  # 0.1 makes an output large enough for the worker pool
        whole = _tavren.phase_vocoder(view, rate=rate, hop_length=128)
        np.testing.assert_array_equal(
            whole, _tavren.phase_vocoder(np.ascontiguousarray(view), rate=rate, hop_length=128))


@pytest.mark.parametrize("rate", [0.5, 0.8, 1.25, 2.0, 3.0])
def test_phase_vocoder_column_count(spectrum, rate):
    frames = spectrum.shape[1]
    out = _tavren.phase_vocoder(spectrum, rate=rate)
    assert out.shape == (spectrum.shape[0], math.ceil((frames - 1) / rate) + 1)


def test_phase_vocoder_output_inverts_to_a_shorter_signal(spectrum):
    stretched = _tavren.phase_vocoder(spectrum, rate=1.25)
    y = _tavren.istft(stretched)
    assert y.dtype == F32 and np.all(np.isfinite(y))
    assert len(y) == 128 * (stretched.shape[1] - 1)
    # Still a 440 Hz tone: the strongest bin of the middle frames stays put.
    peak = np.argmax(np.abs(spectrum[:, 5]))
    assert np.argmax(np.abs(stretched[:, stretched.shape[1] // 2])) == peak


@pytest.mark.parametrize("rate", [0.0, -1.0, NAN, math.inf, 1e-30])
def test_phase_vocoder_rejects_bad_rates(spectrum, rate):
    with pytest.raises(ValueError, match="rate"):
        _tavren.phase_vocoder(spectrum, rate=rate)


def test_phase_vocoder_needs_two_bins_and_a_rate():
    with pytest.raises(ValueError):
        _tavren.phase_vocoder(np.ones((1, 4), np.complex64), rate=1.0)
    with pytest.raises(TypeError):
        _tavren.phase_vocoder(np.ones((3, 4), np.complex64))
    assert _tavren.phase_vocoder(np.ones((3, 0), np.complex64), rate=2.0).shape == (3, 0)


# ---- Griffin-Lim -------------------------------------------------------------------


def magnitude_error(reference, y, n_fft):
    again = np.abs(_tavren.stft(y, n_fft=n_fft))
    cols = min(again.shape[1], reference.shape[1])
    diff = again[:, :cols] - reference[:, :cols]
    return np.linalg.norm(diff) / np.linalg.norm(reference[:, :cols])


def test_griffinlim_is_deterministic_and_sized_by_the_hop():
    s = np.abs(_tavren.stft(sine(seconds=0.3), n_fft=512))
    a = _tavren.griffinlim(s, n_iter=0)
    b = _tavren.griffinlim(s, n_iter=0)
    assert a.dtype == F32 and a.ndim == 1
    np.testing.assert_array_equal(a, b)
    assert len(a) == 128 * (s.shape[1] - 1)
    assert len(_tavren.griffinlim(s, n_iter=1, hop_length=64)) == 64 * (s.shape[1] - 1)


def test_griffinlim_reconstructs_a_sine_magnitude():
    s = np.abs(_tavren.stft(sine(1000.0, seconds=0.5), n_fft=1024))
    errors = [magnitude_error(s, _tavren.griffinlim(s, n_iter=n), 1024) for n in (0, 4, 32)]
    # Plain Griffin-Lim (no momentum) improves steadily but slowly.
    assert errors[0] > errors[1] > errors[2]
    assert errors[2] < 0.3 and errors[2] < errors[0] / 2


@pytest.mark.parametrize(
    "s, kwargs",
    [
        (np.ones((1, 10), F32), {}),  # fewer than 2 bins
        (np.ones((257, 10), F32), {"window": "nope"}),
        (np.ones((257, 10), F32), {"hop_length": 0}),
        (np.ones((257, 10), F32), {"win_length": 1000}),  # window longer than n_fft
    ],
)
def test_griffinlim_errors(s, kwargs):
    with pytest.raises(ValueError):
        _tavren.griffinlim(s, n_iter=2, **kwargs)


# ---- PCEN --------------------------------------------------------------------------


def pcen_reference(s, sr, hop, gain, bias, power, tc, eps):
    a = math.exp(-hop / (tc * sr))
    m = np.empty_like(s, dtype=np.float64)
    m[:, 0] = s[:, 0]
    for t in range(1, s.shape[1]):
        m[:, t] = a * m[:, t - 1] + (1 - a) * s[:, t]
    return (s / (eps + m) ** gain + bias) ** power - bias**power


def test_pcen_of_a_constant_row():
    got = _tavren.pcen(np.full((1, 20), 4.0, F32))
    want = math.sqrt(4.0 / (4.0 + 1e-6) ** 0.98 + 2.0) - math.sqrt(2.0)
    np.testing.assert_allclose(got, np.full((1, 20), want), rtol=1e-5)


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"sr": 16000.0, "hop_length": 160, "gain": 0.8, "bias": 10.0, "power": 0.25,
          "time_constant": 0.4, "eps": 1e-3}],
)
def test_pcen_matches_numpy(kwargs):
    s = rng().uniform(0, 5, size=(400, 200)).astype(F32)
    p = {"sr": 22050.0, "hop_length": 512, "gain": 0.98, "bias": 2.0, "power": 0.5,
         "time_constant": 0.06, "eps": 1e-6} | kwargs
    got = _tavren.pcen(s, **p)
    want = pcen_reference(s.astype(np.float64), p["sr"], p["hop_length"], p["gain"], p["bias"],
                          p["power"], p["time_constant"], p["eps"])
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)


# ---- Perceptual weighting ----------------------------------------------------------


@pytest.mark.parametrize("kind, curve", [("A", "A_weighting"), ("c", "C_weighting")])
def test_perceptual_weighting_adds_the_curve_per_row(kind, curve):
    freqs = _tavren.fft_frequencies(sr=SR, n_fft=64)[1:]
    s = rng().normal(size=(len(freqs), 4)).astype(F32)
    got = _tavren.perceptual_weighting(s, freqs, kind=kind)
    want = s + getattr(_tavren, curve)(freqs)[:, None]
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-5)
    np.testing.assert_array_equal(_tavren.perceptual_weighting(s, freqs, kind="Z"), s)


def test_perceptual_weighting_unknown_kind():
    with pytest.raises(ValueError, match="kind"):
        _tavren.perceptual_weighting(np.ones((2, 2), F32), f32([100, 200]), kind="Q")


# ---- Harmonic lookups --------------------------------------------------------------


@pytest.fixture(scope="module")
def axis():
    """(magnitudes, frequencies) of a small random spectrogram on an FFT axis."""
    freqs = _tavren.fft_frequencies(sr=SR, n_fft=256)
    s = rng().uniform(0, 1, size=(len(freqs), 6)).astype(F32)
    return s, freqs


def test_salience_first_harmonic_is_the_spectrum(axis):
    s, freqs = axis
    got = _tavren.salience(s, freqs, harmonics=[1])
    assert got.shape == s.shape and got.dtype == F32
    np.testing.assert_array_equal(got[1:], s[1:])
    np.testing.assert_array_equal(got[0], 0)  # 0 Hz has no harmonics


@pytest.mark.parametrize(
    "harmonics, weights",
    [([1, 2, 3], None), ([1, 2, 3, 4], [1.0, 0.5, 0.33]), ([2], [3.0])],
)
def test_salience_matches_a_nearest_bin_reference(axis, harmonics, weights):
    s, freqs = axis
    got = _tavren.salience(s, freqs, harmonics=harmonics, weights=weights, fill_value=7.0)
    want = np.zeros_like(s)
    for k in range(1, len(freqs)):
        for l, h in enumerate(harmonics):
            w = weights[l] if weights is not None and l < len(weights) else 1.0
            m = np.argmin(np.abs(freqs - F32(freqs[k] * F32(h))))
            want[k] += F32(w) * s[m]
    np.testing.assert_allclose(got, want, rtol=1e-6)


def test_interp_harmonics_of_the_octave(axis):
    s, freqs = axis
    n = len(freqs)
    got = _tavren.interp_harmonics(s, freqs, harmonics=[2.0], fill_value=-1.0)
    assert got.shape == s.shape
    # Twice bin i is exactly bin 2i; from 2i = n - 1 on there is no bin above.
    half = (n - 1) // 2
    np.testing.assert_array_equal(got[:half], s[0 : 2 * half : 2])
    np.testing.assert_array_equal(got[half:], -1.0)


def test_interp_harmonics_stacks_one_block_per_factor(axis):
    s, freqs = axis
    n = len(freqs)
    got = _tavren.interp_harmonics(s, freqs, harmonics=[1.0, 0.5, 1.5])
    assert got.shape == (3 * n, s.shape[1])
    np.testing.assert_array_equal(got[: n - 1], s[: n - 1])  # the top bin has no neighbour
    for block, u in ((1, 0.5), (2, 1.5)):
        for i in (3, 17, 40):
            want = [np.interp(u * freqs[i], freqs, s[:, t]) for t in range(s.shape[1])]
            np.testing.assert_allclose(got[block * n + i], want, rtol=1e-5)


def test_f0_harmonics_matches_numpy_interpolation(axis):
    s, freqs = axis
    f0 = f32([220.0, 0.0, 333.3, NAN, 5000.0, -1.0])
    harmonics = [1.0, 2.0, 2.5]
    got = _tavren.f0_harmonics(s, freqs, f0, harmonics=harmonics, fill_value=-3.0)
    assert got.shape == (3, 6)
    for t, f in enumerate(f0):
        for h, u in enumerate(harmonics):
            if f > 0:
                # np.interp holds the last value beyond the axis, as the lookup does.
                want = np.interp(u * f, freqs, s[:, t])
                assert got[h, t] == pytest.approx(want, rel=1e-5), (h, t)
            else:
                assert got[h, t] == -3.0


S3 = np.ones((3, 2), F32)
SHORT_AXIS_CASES = [
    (lambda: _tavren.salience(S3, f32([0, 1]), harmonics=[1]), "freqs of length >= 3"),
    (lambda: _tavren.interp_harmonics(S3, f32([0, 1]), harmonics=[1.0]), "freqs of length >= 3"),
    (lambda: _tavren.f0_harmonics(S3, f32([0, 1]), f32([1, 1]), harmonics=[1.0]),
     "freqs of length >= 3"),
    (lambda: _tavren.f0_harmonics(S3, f32([0, 1, 2]), f32([1]), harmonics=[1.0]),
     "f0 of length >= 2"),
    (lambda: _tavren.perceptual_weighting(S3, f32([100, 200])), "frequencies of length >= 3"),
]


@pytest.mark.parametrize("call, text", SHORT_AXIS_CASES)
def test_short_axes_are_value_errors(call, text):
    with pytest.raises(ValueError, match=text):
        call()


def test_longer_axes_use_their_leading_entries(axis):
    s, freqs = axis
    longer = np.concatenate([freqs, f32([1e9, 2e9])])
    np.testing.assert_array_equal(_tavren.salience(s, longer, harmonics=[1, 2]),
                                  _tavren.salience(s, freqs, harmonics=[1, 2]))


EMPTY = np.zeros((0, 0), F32)
EMPTY_CASES = [
    (lambda: _tavren.power_to_db(np.zeros((0, 5), F32)), (0, 5)),
    (lambda: _tavren.amplitude_to_db(EMPTY), (0, 0)),
    (lambda: _tavren.pcen(np.zeros((4, 0), F32)), (4, 0)),
    (lambda: _tavren.magphase(np.zeros((0, 3), np.complex64))[1], (0, 3)),
    (lambda: _tavren.salience(EMPTY, f32([]), harmonics=[1, 2]), (0, 0)),
    (lambda: _tavren.interp_harmonics(EMPTY, f32([]), harmonics=[2.0]), (0, 0)),
    (lambda: _tavren.f0_harmonics(np.zeros((0, 2), F32), f32([]), f32([1, 2]),
                                  harmonics=[1.0]), (1, 2)),
    (lambda: _tavren.perceptual_weighting(EMPTY, f32([])), (0, 0)),
]


@pytest.mark.parametrize("call, shape", EMPTY_CASES)
def test_empty_inputs(call, shape):
    assert call().shape == shape
