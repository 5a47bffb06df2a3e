"""The module surface: constants, submodules, signatures and argument conversion."""

import inspect

import numpy as np
import pytest

import tavren
from tavren import _tavren


def test_constants_in_registration_order():
    names = [n for n in vars(_tavren) if n.isupper()]
    assert names == [
        "AGGRESSION_MODEL_VERSION",
        "AGGRESSION_SAMPLE_RATE",
        "AGGRESSION_EMBEDDING_VERSION",
        "AGGRESSION_MODEL_ID",
        "LEGACY_AGGRESSION_MODEL_ID",
        "SIMILARITY_VERSION",
        "EMBEDDING_DIM",
        "SIMILARITY_PROFILES",
    ]
    assert _tavren.__version__ == "0.3.8" == tavren.__version__
    assert _tavren.AGGRESSION_MODEL_VERSION == 3
    assert _tavren.AGGRESSION_SAMPLE_RATE == 22050
    assert _tavren.AGGRESSION_EMBEDDING_VERSION == 2
    assert _tavren.AGGRESSION_MODEL_ID == "aggression-rank-v4-sr22050"
    assert _tavren.LEGACY_AGGRESSION_MODEL_ID == "aggression-logistic-v1"
    assert _tavren.SIMILARITY_VERSION == 4
    assert _tavren.EMBEDDING_DIM == 48
    assert _tavren.SIMILARITY_PROFILES == {"default": 2, "timbre": 1}


def test_submodules():
    for name in ("core", "effects", "feature", "util"):
        assert inspect.ismodule(getattr(_tavren, name))
    assert [n for n in vars(_tavren.util) if not n.startswith("__")] == []
    # The toolkit: 93 functions in core, four in effects, eight in feature,
    # each (but the three feature-only ones) also at the top level.
    core = [n for n in vars(_tavren.core) if not n.startswith("__")]
    effects = [n for n in vars(_tavren.effects) if not n.startswith("__")]
    assert len(core) == 93
    assert effects == ["trim", "split", "split_with_constraints", "melody_separate"]
    assert all(getattr(_tavren, n) is getattr(_tavren.core, n) for n in core)
    assert all(getattr(_tavren, n) is getattr(_tavren.effects, n) for n in effects)
    assert len([n for n in vars(_tavren.feature) if not n.startswith("__")]) == 8
    # One function object, reachable from the submodule and the top level.
    assert _tavren.core.load is _tavren.load
    assert tavren.load is _tavren.load
    assert not hasattr(_tavren, "tempo")


@pytest.mark.parametrize(
    "fn, text",
    [
        ("load", "(path, *, sr=22050, mono=True, offset=0.0, duration=0.0)"),
        ("to_mono", "(y)"),
        ("resample", "(y, *, orig_sr, target_sr)"),
        ("get_duration", "(path)"),
    ],
)
def test_text_signatures(fn, text):
    f = getattr(_tavren, fn)
    assert f.__text_signature__ == text
    assert str(inspect.signature(f)) == text


@pytest.fixture(scope="module")
def wav_path(audio_files):
    return str(audio_files.sine_stereo())


Y = np.zeros(1000, dtype=np.float32)

# (call, exception, text that must appear in the message)
CONVERSION_CASES = [
    # positional / keyword matching, in CPython's wording
    (lambda p: _tavren.load(p, 22050), TypeError, "load() takes 1 positional argument but 2 were given"),
    (lambda p: _tavren.load(p, rate=1), TypeError, "load() got an unexpected keyword argument 'rate'"),
    (lambda p: _tavren.load(p, path=p), TypeError, "load() got multiple values for argument 'path'"),
    (lambda p: _tavren.load(), TypeError, "load() missing 1 required positional argument: 'path'"),
    (lambda p: _tavren.resample(Y), TypeError,
     "resample() missing 2 required keyword-only arguments: 'orig_sr' and 'target_sr'"),
    # unsigned 32-bit sample rates
    (lambda p: _tavren.load(p, sr=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda p: _tavren.load(p, sr=4294967296), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda p: _tavren.load(p, sr=22050.0), TypeError, "argument 'sr': "),
    # strict bool
    (lambda p: _tavren.load(p, mono=1), TypeError, "argument 'mono': "),
    (lambda p: _tavren.load(p, mono=None), TypeError, "argument 'mono': "),
    # float accepts numbers, never text (as int parameters refuse "512")
    (lambda p: _tavren.load(p, offset="abc"), TypeError,
     "argument 'offset': 'str' object cannot be interpreted as a float"),
    (lambda p: _tavren.load(p, duration="0.5"), TypeError,
     "argument 'duration': 'str' object cannot be interpreted as a float"),
    (lambda p: _tavren.load(p, offset=[1]), TypeError, "argument 'offset': "),
    # str
    (lambda p: _tavren.load(1), TypeError, "argument 'path': "),
    # arrays: exact dtype and rank, never converted
    (lambda p: _tavren.resample(np.zeros(8), orig_sr=2, target_sr=1), TypeError, "argument 'y': "),
    (lambda p: _tavren.resample([0.0] * 8, orig_sr=2, target_sr=1), TypeError, "argument 'y': "),
    (lambda p: _tavren.resample(np.zeros((2, 4), np.float32), orig_sr=2, target_sr=1), TypeError,
     "argument 'y': "),
    (lambda p: _tavren.to_mono(np.zeros(4, np.float32)), TypeError, "argument 'y': "),
    (lambda p: _tavren.resample(np.zeros(8, ">f4"), orig_sr=2, target_sr=1), TypeError,
     "argument 'y': "),
    (lambda p: _tavren.resample(np.zeros(9, np.uint8)[1:].view(np.float32), orig_sr=2, target_sr=1),
     TypeError, "argument 'y': "),
]


@pytest.mark.parametrize("call, exc, text", CONVERSION_CASES)
def test_argument_errors(wav_path, call, exc, text):
    with pytest.raises(exc) as info:
        call(wav_path)
    assert type(info.value) is exc
    assert text in str(info.value)


ACCEPTED_CASES = [
    # a bool is an int; NumPy integer and bool scalars are accepted
    lambda p: _tavren.load(p, sr=np.uint16(22050), mono=np.bool_(True)),
    lambda p: _tavren.load(p, sr=False),  # sr=0: the file's own rate
    # an int is a float; so is a NumPy float scalar
    lambda p: _tavren.load(p, offset=1, duration=np.float64(0.5)),
    # None where a float is expected is refused, but keyword order is free
    lambda p: _tavren.load(duration=0.5, path=p),
]


@pytest.mark.parametrize("call", ACCEPTED_CASES)
def test_argument_conversions_accepted(wav_path, call):
    y, sr = call(wav_path)
    assert y.dtype == np.float32 and y.ndim == 1
    assert isinstance(sr, int)


def test_float_arguments_are_narrowed_to_32_bits(wav_path):
    # 0.1 s at 22050 Hz: 2205.0000327 in float64 but the float32 product is
    # what decides the cut, so the window starts at 2205.
    y_full, _ = _tavren.load(wav_path, sr=0)
    y, _ = _tavren.load(wav_path, sr=0, offset=0.1)
    start = int(np.float32(22050) * np.float32(0.1))
    np.testing.assert_array_equal(y, y_full[start:])


def test_arrays_read_in_place_at_any_stride():
    base = np.arange(20, dtype=np.float32)
    np.testing.assert_array_equal(_tavren.resample(base[::2], orig_sr=8000, target_sr=8000), base[::2])
    np.testing.assert_array_equal(_tavren.resample(base[::-3], orig_sr=8000, target_sr=8000), base[::-3])
    stereo = np.arange(12, dtype=np.float32).reshape(3, 4).T  # (4, 3), Fortran order
    np.testing.assert_allclose(_tavren.to_mono(stereo), stereo.mean(axis=0))


def test_result_arrays_own_their_memory():
    y = np.arange(10, dtype=np.float32)
    out = _tavren.resample(y, orig_sr=8000, target_sr=8000)
    assert not np.shares_memory(out, y)
    assert out.flags.writeable and out.flags.c_contiguous
    out[0] = 99.0
    assert y[0] == 0.0


def test_internal_error_type_is_outside_exception():
    assert issubclass(_tavren.InternalError, BaseException)
    assert not issubclass(_tavren.InternalError, Exception)
