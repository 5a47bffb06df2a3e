"""Unit conversions, frequency/time axes and weighting curves."""

import inspect
import math

import numpy as np
import pytest

from tavren import _tavren

F32 = np.float32
U64_MAX = 2**64 - 1


def f32(x):
    """A Python float holding the float32 nearest to x."""
    return float(F32(x))


# ---- Scalar conversions -----------------------------------------------------

# (function, args, kwargs, expected, relative tolerance; 0 means exact)
SCALAR_CASES = [
    ("hz_to_mel", (1000.0,), {}, 15.0, 0),
    ("hz_to_mel", (500.0,), {}, 7.5, 1e-6),
    ("hz_to_mel", (6400.0,), {}, 42.0, 1e-6),  # 27 mels per factor 6.4 above 1 kHz
    ("hz_to_mel", (6300.0,), {"htk": True}, 2595.0, 1e-6),
    ("mel_to_hz", (15.0,), {}, 1000.0, 0),
    ("mel_to_hz", (7.5,), {}, 500.0, 1e-6),
    ("mel_to_hz", (2595.0,), {"htk": True}, 6300.0, 1e-6),
    ("hz_to_midi", (440.0,), {}, 69.0, 0),
    ("hz_to_midi", (880.0,), {"a4": None}, 81.0, 0),
    ("hz_to_midi", (432.0,), {"a4": 432.0}, 69.0, 0),
    ("hz_to_midi", (440.00000001,), {}, 69.0, 0),  # narrowed to the float32 440
    ("midi_to_hz", (60.0,), {}, 261.6256, 1e-6),
    ("midi_to_hz", (69.0,), {"a4": 415.0}, 415.0, 0),
    ("hz_to_octs", (440.0,), {}, 4.0, 0),
    ("hz_to_octs", (27.5,), {}, 0.0, 0),
    ("hz_to_octs", (440.0,), {"tuning": 12.0}, 3.0, 1e-6),
    ("hz_to_octs", (432.0,), {"a4": 432.0, "bins_per_octave": 24}, 4.0, 0),
    ("octs_to_hz", (4.0,), {}, 440.0, 0),
    ("octs_to_hz", (0.0,), {"tuning": 12.0}, 55.0, 1e-6),
    ("octs_to_hz", (4.0,), {"a4": 415.0}, 415.0, 1e-6),
    ("A4_to_tuning", (440.0,), {}, 0.0, 0),
    ("A4_to_tuning", (880.0,), {"bins_per_octave": 36}, 36.0, 0),
    ("tuning_to_A4", (1.0,), {}, 466.1638, 1e-6),
    ("tuning_to_A4", (-24.0,), {"bins_per_octave": 12}, 110.0, 1e-6),
]


@pytest.mark.parametrize("fn, args, kwargs, expected, rel", SCALAR_CASES)
def test_scalar_conversions(fn, args, kwargs, expected, rel):
    got = getattr(_tavren, fn)(*args, **kwargs)
    assert type(got) is float
    if rel == 0:
        assert got == expected
    else:
        assert got == pytest.approx(expected, rel=rel, abs=1e-6)


def test_arithmetic_is_single_precision():
    # Each result is the float32 one, which differs from the float64 value here.
    assert _tavren.hz_to_mel(500.0) == f32(F32(500.0) / F32(66.666664)) != 500.0 / 66.666664
    assert _tavren.frames_to_time([1], hop_length=1) == [f32(F32(1) / F32(22050))]
    assert _tavren.frames_to_time([1], hop_length=1) != [1 / 22050]


@pytest.mark.parametrize("freq", [0.0, -0.0, -5.0, 1e-50])  # 1e-50 narrows to 0
def test_hz_to_midi_of_non_positive_frequency_is_nan(freq):
    assert math.isnan(_tavren.hz_to_midi(freq))


# ---- Axes -------------------------------------------------------------------

def test_fft_frequencies():
    f = _tavren.fft_frequencies()
    assert f.dtype == np.float32 and f.shape == (1025,)
    assert f[0] == 0.0 and f[-1] == 11025.0
    assert f[1] == F32(22050.0) / F32(2048)
    assert len(_tavren.fft_frequencies(sr=8000.0, n_fft=5)) == 3  # n_fft/2 rounds down


@pytest.mark.parametrize("htk", [False, True])
def test_mel_frequencies(htk):
    one = _tavren.mel_frequencies(n_mels=1, fmin=300.0, fmax=8000.0, htk=htk)
    assert one.dtype == np.float32
    assert one.tolist() == [_tavren.mel_to_hz(_tavren.hz_to_mel(300.0, htk=htk), htk=htk)]

    two = _tavren.mel_frequencies(n_mels=2, fmin=0.0, fmax=8000.0, htk=htk)
    assert two[0] == 0.0 and two[1] == pytest.approx(8000.0, rel=2e-6)

    axis = _tavren.mel_frequencies(htk=htk)
    assert axis.shape == (128,) and axis[-1] == pytest.approx(11025.0, rel=2e-6)
    mels = np.array([_tavren.hz_to_mel(float(f), htk=htk) for f in axis])
    np.testing.assert_allclose(np.diff(mels), mels[-1] / 127, rtol=1e-3)
    assert _tavren.mel_frequencies(n_mels=0).shape == (0,)


def test_cqt_and_tempo_axes():
    cqt = _tavren.cqt_frequencies(25)
    assert cqt.dtype == np.float32 and cqt.shape == (25,)
    assert cqt[0] == F32(32.7032)
    np.testing.assert_allclose(cqt[[12, 24]], [2 * 32.7032, 4 * 32.7032], rtol=1e-6)
    np.testing.assert_allclose(_tavren.cqt_frequencies(3, fmin=100.0, bins_per_octave=1),
                               [100.0, 200.0, 400.0], rtol=1e-6)

    tempo = _tavren.tempo_frequencies(4, hop_length=512, sr=22050.0)
    assert tempo.dtype == np.float32
    assert tempo.tolist() == [0.0, 2583.984375, 1291.9921875, 861.328125]

    fourier = _tavren.fourier_tempo_frequencies()
    assert fourier.dtype == np.float32 and fourier.shape == (193,)
    assert fourier[0] == 0.0
    assert fourier[1] == pytest.approx(22050 * 60 / (512 * 384), rel=1e-6)  # 6.729...
    assert fourier[1] == pytest.approx(6.729, abs=1e-3)


def test_frame_axes():
    s = _tavren.samples_like(4)
    assert s.dtype == np.uint64 and s.tolist() == [0, 512, 1024, 1536]
    assert _tavren.samples_like(3, hop_length=2**63).tolist() == [0, 2**63, U64_MAX]  # saturates
    t = _tavren.times_like(3, sr=22050.0, hop_length=512)
    assert t.dtype == np.float32
    assert t.tolist() == [0.0, f32(F32(512) / F32(22050)), f32(F32(1024) / F32(22050))]
    assert _tavren.times_like(0).shape == (0,)


# Each length that the caller controls is refused before anything is allocated.
HUGE_LENGTH_CASES = [
    (lambda: _tavren.fft_frequencies(n_fft=2**32), "n_fft"),  # 2**31 + 1 bins
    (lambda: _tavren.fft_frequencies(n_fft=2**64 - 1), "n_fft"),
    (lambda: _tavren.mel_frequencies(n_mels=2**31 + 1), "n_mels"),
    (lambda: _tavren.cqt_frequencies(2**62), "n_bins"),
    (lambda: _tavren.tempo_frequencies(2**40), "n_bins"),
    (lambda: _tavren.fourier_tempo_frequencies(win_length=2**40), "win_length"),
    (lambda: _tavren.samples_like(2**63), "n_frames"),
    (lambda: _tavren.times_like(2**31 + 1), "n_frames"),
]


@pytest.mark.parametrize("call, param", HUGE_LENGTH_CASES)
def test_huge_lengths_are_refused(call, param):
    with pytest.raises(ValueError, match=f"^Invalid parameter `{param}`: too large"):
        call()


# ---- Element-wise list conversions ------------------------------------------

# (function, args, kwargs, expected list)
LIST_CASES = [
    ("frames_to_samples", ([0, 1, 3],), {}, [0, 512, 1536]),
    ("frames_to_samples", ((1, 2),), {"hop_length": 10}, [10, 20]),  # any sequence
    ("frames_to_samples", ([2**63],), {"hop_length": 4}, [U64_MAX]),  # saturates
    ("frames_to_samples", ([],), {}, []),
    ("samples_to_frames", ([0, 511, 512, 1025],), {}, [0, 0, 1, 2]),
    ("samples_to_frames", ([5, 7],), {"hop_length": 0}, [0, 0]),
    ("blocks_to_frames", ([1, 2, 3],), {"block_length": 1000}, [1, 3, 5]),
    ("blocks_to_frames", ([4],), {"block_length": 1000, "hop_length": 0}, [0]),
    ("blocks_to_samples", ([0, 2],), {"block_length": 4096}, [0, 8192]),
    ("time_to_frames", ([-1.0],), {}, [0]),
    ("time_to_frames", ([0.0, 1.0, 0.02, float("nan")],), {}, [0, 43, 0, 0]),
    ("time_to_frames", ([1.0],), {"sr": 100.0, "hop_length": 10}, [10]),
    ("time_to_samples", ([0.5],), {"sr": 3.0}, [2]),  # 1.5 rounds away from zero
    ("time_to_samples", ([0.1, 2.5, -3.0],), {"sr": 1.0}, [0, 3, 0]),
    ("time_to_samples", ([1e30],), {}, [U64_MAX]),
    ("frames_to_time", ([0, 43],), {}, [0.0, f32(F32(512) * F32(43) / F32(22050))]),
    ("samples_to_time", ([0, 11025, 7],), {"sr": 22050.0}, [0.0, 0.5, f32(F32(7) / F32(22050))]),
    ("blocks_to_time", ([3],), {"block_length": 2048, "sr": 16000.0},
     [f32(F32(2048) * F32(3) / F32(16000))]),
]


@pytest.mark.parametrize("fn, args, kwargs, expected", LIST_CASES)
def test_list_conversions(fn, args, kwargs, expected):
    got = getattr(_tavren, fn)(*args, **kwargs)
    assert type(got) is list
    assert got == expected
    item_type = float if fn.endswith("_time") else int
    assert all(type(x) is item_type for x in got)


# (call, exception, start of the message)
ARGUMENT_ERROR_CASES = [
    (lambda: _tavren.frames_to_samples("12"), TypeError, "argument 'frames': "),
    (lambda: _tavren.time_to_frames("1.0"), TypeError, "argument 'times': "),
    (lambda: _tavren.frames_to_samples([1, -1]), OverflowError, "out of range"),
    (lambda: _tavren.samples_like(-1), OverflowError, "out of range"),
    (lambda: _tavren.blocks_to_samples([1]), TypeError,
     "blocks_to_samples() missing 1 required keyword-only argument: 'block_length'"),
    (lambda: _tavren.hz_to_mel(440.0, True), TypeError,
     "hz_to_mel() takes 1 positional argument but 2 were given"),
    (lambda: _tavren.hz_to_mel(440.0, htk=1), TypeError, "argument 'htk': "),
    (lambda: _tavren.A_weighting(np.zeros(3)), TypeError, "argument 'frequencies': "),
    (lambda: _tavren.multi_frequency_weighting(np.zeros(3, F32), "A"), TypeError,
     "argument 'kinds': "),
]


@pytest.mark.parametrize("call, exc, text", ARGUMENT_ERROR_CASES)
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value).startswith(text)


# ---- Weighting --------------------------------------------------------------

def iec_db(kind, f):
    """The IEC analogue weighting responses in dB, evaluated in float64."""
    f = np.asarray(f, dtype=np.float64)
    s = f * f
    p1, p2, p3, p4 = 20.6**2, 107.7**2, 737.9**2, 12194.0**2
    if kind == "A":
        den = (s + p1) * np.sqrt((s + p2) * (s + p3)) * (s + p4)
        return 20 * np.log10(p4 * s * s / den) + 2.0
    if kind == "B":
        return 20 * np.log10(p4 * s * f / ((s + p1) * np.sqrt(s + 158.5**2) * (s + p4))) + 0.17
    if kind == "C":
        return 20 * np.log10(p4 * s / ((s + p1) * (s + p4))) + 0.06
    if kind == "D":
        h = ((1037918.48 - s) ** 2 + 1080768.16 * s) / ((9837328.0 - s) ** 2 + 11723776.0 * s)
        poles = (s + 79919.29) * (s + 1345600.0)
        return 20 * np.log10(f / 6.8966888496476e-5 * np.sqrt(h / poles))
    return np.zeros_like(f)


FREQS = np.array([10, 31.5, 100, 440, 1000, 2500, 6300, 12500, 20000], dtype=F32)


@pytest.mark.parametrize("kind", "ABCDZ")
def test_weighting_curves_match_float64_reference(kind):
    got = getattr(_tavren, f"{kind}_weighting")(FREQS)
    assert got.dtype == np.float32 and got.shape == FREQS.shape
    np.testing.assert_allclose(got, iec_db(kind, FREQS), rtol=0, atol=0.01)
    # The same curve by name, in either case.
    np.testing.assert_array_equal(_tavren.frequency_weighting(FREQS, kind=kind), got)
    np.testing.assert_array_equal(_tavren.frequency_weighting(FREQS, kind=kind.lower()), got)


@pytest.mark.parametrize("kind", "ABCD")
def test_weighting_at_zero_hz_and_one_kilohertz(kind):
    got = getattr(_tavren, f"{kind}_weighting")(np.array([0.0, 1000.0], dtype=F32))
    assert got[0] == -np.inf
    assert abs(got[1]) < 0.05


def test_weighting_defaults_and_layouts():
    np.testing.assert_array_equal(_tavren.frequency_weighting(FREQS), _tavren.A_weighting(FREQS))
    assert _tavren.frequency_weighting(FREQS, kind="z").tolist() == [0.0] * len(FREQS)
    reversed_view = FREQS[::-2]  # read in place at a negative stride
    np.testing.assert_array_equal(_tavren.C_weighting(reversed_view),
                                  _tavren.C_weighting(FREQS)[::-2])
    empty = _tavren.B_weighting(np.zeros(0, F32))
    assert empty.dtype == np.float32 and empty.shape == (0,)


@pytest.mark.parametrize("kind", ["E", "", "AB", " a", "\u00df", "\u0131", "\uff21"])
def test_unknown_weighting_kind(kind):
    with pytest.raises(ValueError) as info:
        _tavren.frequency_weighting(FREQS, kind=kind)
    assert str(info.value) == f"Invalid parameter `kind`: unknown weighting: '{kind}'"


def test_multi_frequency_weighting():
    kinds = ["z", "A", "d"]
    m = _tavren.multi_frequency_weighting(FREQS, kinds)
    assert m.dtype == np.float32 and m.shape == (3, len(FREQS))
    for row, kind in zip(m, kinds):
        np.testing.assert_array_equal(row, _tavren.frequency_weighting(FREQS, kind=kind))

    none = _tavren.multi_frequency_weighting(FREQS, [])
    assert none.dtype == np.float32 and none.shape == (0, len(FREQS))
    assert _tavren.multi_frequency_weighting(np.zeros(0, F32), ["A", "B"]).shape == (2, 0)

    # The first unknown kind stops the call.
    with pytest.raises(ValueError, match="^Invalid parameter `kind`: unknown weighting: 'x'$"):
        _tavren.multi_frequency_weighting(FREQS, ["A", "x", "y"])


# ---- Registration -----------------------------------------------------------

@pytest.mark.parametrize(
    "fn, text",
    [
        ("hz_to_midi", "(freq, *, a4=None)"),
        ("hz_to_octs", "(freq, *, tuning=0.0, bins_per_octave=12, a4=None)"),
        ("fft_frequencies", "(*, sr=22050.0, n_fft=2048)"),
        ("blocks_to_frames", "(blocks, *, block_length, hop_length=512)"),
        ("frequency_weighting", "(frequencies, *, kind='A')"),
        ("multi_frequency_weighting", "(frequencies, kinds)"),
    ],
)
def test_text_signatures(fn, text):
    f = getattr(_tavren, fn)
    assert f.__text_signature__ == text
    assert str(inspect.signature(f)) == text
    assert getattr(_tavren.core, fn) is f
