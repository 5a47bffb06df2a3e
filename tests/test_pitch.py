"""Pitch tracking and tuning through the Python functions: pure and harmonic
tones at known frequencies, A4 detuned to 437 and 443 Hz, a melody with rests
and leading silence, worked tuning residuals, and every refusal."""

import inspect
import threading

import numpy as np
import pytest

from tavren import _tavren

SR = 22050
FMIN, FMAX = 65.0, 2100.0
PITCH_FUNCTIONS = ["yin", "pyin", "piptrack", "pitch_tuning", "estimate_tuning"]


def tone(f0, seconds=1.0, harmonics=1, sr=SR):
    """Harmonics 1..n of f0 at amplitudes 1/h, computed in double."""
    t = np.arange(int(seconds * sr)) / sr
    y = sum(np.sin(2 * np.pi * f0 * h * t) / h for h in range(1, harmonics + 1))
    return (0.3 * y).astype(np.float32)


def cents(f, ref):
    return 1200.0 * np.log2(np.asarray(f, dtype=np.float64) / ref)


def semitones(a4):
    return 12.0 * np.log2(a4 / 440.0)


TONES = [(110.0, 1), (220.0, 1), (440.0, 1), (659.26, 1), (1500.0, 1), (437.0, 1),
         (443.0, 1), (110.0, 6), (220.0, 5), (659.26, 3)]


# ---- the surface ----

@pytest.mark.parametrize("name", PITCH_FUNCTIONS)
def test_registered_at_top_level_and_in_core(name):
    assert getattr(_tavren, name) is getattr(_tavren.core, name)


@pytest.mark.parametrize("name, text", [
    ("yin", "(y, *, fmin, fmax, sr=22050, frame_length=2048, hop_length=None, "
            "trough_threshold=0.1)"),
    ("pyin", "(y, *, fmin, fmax, sr=22050, frame_length=2048, hop_length=None)"),
    ("piptrack", "(y, *, sr=22050, n_fft=2048, hop_length=None)"),
    ("pitch_tuning", "(pitches, *, resolution=None, bins_per_octave=None)"),
    ("estimate_tuning", "(*, y=None, sr=22050, n_fft=None, resolution=None, "
                        "bins_per_octave=None)"),
])
def test_signatures(name, text):
    assert str(inspect.signature(getattr(_tavren, name))) == text


@pytest.mark.parametrize("call", [
    lambda: _tavren.yin(tone(220.0), fmin=FMIN),
    lambda: _tavren.pyin(tone(220.0), fmax=FMAX),
    lambda: _tavren.yin(tone(220.0), FMIN, FMAX),
    lambda: _tavren.pyin(tone(220.0).astype(np.float64), fmin=FMIN, fmax=FMAX),
    lambda: _tavren.piptrack(np.zeros((2, 2048), dtype=np.float32)),
    lambda: _tavren.pitch_tuning("440"),
    lambda: _tavren.estimate_tuning(tone(440.0)),
])
def test_argument_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


# ---- yin and pyin on tones ----

@pytest.mark.parametrize("f0, harmonics", TONES)
def test_yin_reads_tones_within_cents(f0, harmonics):
    f = _tavren.yin(tone(f0, harmonics=harmonics), fmin=FMIN, fmax=FMAX)
    assert f.dtype == np.float32
    assert len(f) == 1 + (SR - 2048) // 512
    assert np.all(np.abs(cents(f, f0)) < 3.0)


@pytest.mark.parametrize("f0, harmonics", TONES)
def test_pyin_reads_tones_as_voiced(f0, harmonics):
    f0s, voiced, prob = _tavren.pyin(tone(f0, harmonics=harmonics), fmin=FMIN, fmax=FMAX)
    assert (f0s.dtype, voiced.dtype, prob.dtype) == (np.float32, np.bool_, np.float32)
    # Centred framing: one frame per hop of the signal, plus one.
    assert len(f0s) == len(voiced) == len(prob) == 1 + SR // 512
    inner = slice(4, -4)  # frames that do not reach into the padding
    assert voiced[inner].all()
    assert np.all(np.abs(cents(f0s[inner], f0)) < 8.0)
    assert np.all(prob[inner] > 0.5)
    assert np.all((prob >= 0.0) & (prob <= 1.0))


def test_yin_on_silence_is_nan_everywhere():
    f = _tavren.yin(np.zeros(8192, dtype=np.float32), fmin=FMIN, fmax=FMAX)
    assert len(f) == 13 and np.isnan(f).all()


def test_pyin_on_digital_silence_is_unvoiced():
    f0s, voiced, prob = _tavren.pyin(np.zeros(SR, dtype=np.float32), fmin=FMIN, fmax=FMAX)
    assert not voiced.any() and np.isnan(f0s).all() and not prob.any()


def melody():
    """0.5 s of silence, then five harmonic notes of 0.5 s, each followed by
    0.3 s of digital silence. Returns the signal and (start, end, f0) notes."""
    parts, notes, at = [np.zeros(SR // 2, dtype=np.float32)], [], 0.5
    for f0 in (220.0, 329.63, 261.63, 440.0, 196.0):
        parts += [tone(f0, 0.5, harmonics=4), np.zeros(int(0.3 * SR), dtype=np.float32)]
        notes.append((at, at + 0.5, f0))
        at += 0.8
    return np.concatenate(parts), notes


def test_pyin_melody_is_voiced_in_every_note_and_unvoiced_in_rests():
    y, notes = melody()
    hop = 512
    f0s, voiced, _ = _tavren.pyin(y, fmin=FMIN, fmax=FMAX, hop_length=hop)
    times = np.arange(len(f0s)) * hop / SR  # frame centres
    margin = 0.06
    near_edge = np.zeros(len(times), dtype=bool)
    in_rest = np.ones(len(times), dtype=bool)
    for start, end, f0 in notes:
        near_edge |= (np.abs(times - start) < margin) | (np.abs(times - end) < margin)
        inside = (times >= start) & (times < end)
        in_rest &= ~inside
        core = inside & ~near_edge
        assert core.sum() > 10
        assert voiced[core].all(), f"note {f0} Hz"
        assert np.all(np.abs(cents(f0s[core], f0)) < 8.0), f"note {f0} Hz"
    rests = in_rest & ~near_edge
    assert rests.sum() > 40
    assert not voiced[rests].any()
    assert np.isnan(f0s[rests]).all()
    # The leading silence is unvoiced too, and a note after a rest is voiced
    # again: voicing is not a prefix of the frames.
    assert not voiced[times < 0.5 - margin].any()


@pytest.mark.parametrize("fn", ["yin", "pyin"])
def test_strided_signals_are_read_in_place_with_the_same_result(fn):
    y = tone(220.0, 2.0, harmonics=3)
    got = getattr(_tavren, fn)(y[::2], fmin=FMIN, fmax=FMAX, sr=SR // 2)
    want = getattr(_tavren, fn)(np.ascontiguousarray(y[::2]), fmin=FMIN, fmax=FMAX, sr=SR // 2)
    if fn == "yin":
        got, want = [got], [want]
    for a, b in zip(got, want, strict=True):
        np.testing.assert_array_equal(a, b)


def test_a_non_finite_sample_only_spoils_the_frames_that_hold_it():
    y = tone(220.0)
    y[5000] = np.nan
    f = _tavren.yin(y, fmin=FMIN, fmax=FMAX)
    spoiled = [t for t in range(len(f)) if t * 512 <= 5000 < t * 512 + 2048]
    assert np.isnan(f[spoiled]).all()
    assert np.isfinite(np.delete(f, spoiled)).all()
    f0s, voiced, prob = _tavren.pyin(y, fmin=FMIN, fmax=FMAX)
    assert voiced[4:-4].sum() >= len(voiced) - 8 - len(spoiled) - 1
    assert np.all((prob >= 0) & (prob <= 1))


# ---- piptrack ----

def test_piptrack_shapes_and_the_tone_peak():
    f0 = 1000.0
    pitches, mags = _tavren.piptrack(tone(f0), n_fft=2048, hop_length=512)
    assert pitches.shape == mags.shape == (1025, 1 + SR // 512)
    assert pitches.dtype == mags.dtype == np.float32
    # Zero wherever no peak was marked, and both agree on where peaks are.
    assert np.array_equal(pitches > 0, mags > 0)
    for t in range(4, pitches.shape[1] - 4):
        k = np.argmax(mags[:, t])
        assert abs(cents(pitches[k, t], f0)) < 5.0


def test_piptrack_refinement_beats_the_bin_spacing():
    bin_hz = SR / 2048
    for frac in (0.2, 0.4, 0.7, 0.9):
        f0 = (93 + frac) * bin_hz
        pitches, mags = _tavren.piptrack(tone(f0, 0.5))
        t = pitches.shape[1] // 2
        assert abs(pitches[np.argmax(mags[:, t]), t] - f0) < 0.1 * bin_hz


def test_piptrack_silence_marks_nothing():
    pitches, mags = _tavren.piptrack(np.zeros(4096, dtype=np.float32), n_fft=512)
    assert pitches.shape == (257, 33) and not pitches.any() and not mags.any()


# ---- tuning ----

@pytest.mark.parametrize("pitches, kwargs, expected", [
    ([440.0], {}, 0.0),
    ([], {}, 0.0),
    ([0.0, -3.0, float("nan")], {}, 0.0),
    ([437.0, 440.0, 443.0], {}, 0.0),
    ([440.0, 443.0], {}, semitones(443.0)),  # the upper of the two middle values
    ([437.0], {}, semitones(437.0)),
    ([443.0, float("inf"), 443.0], {}, semitones(443.0)),  # infinite pitches skipped
    ([440.0 * 2 ** (0.4 / 12)], {"bins_per_octave": 36}, 0.4 - 1 / 3),
    ([443.0], {"resolution": 0.5}, semitones(443.0)),  # resolution has no effect
])
def test_pitch_tuning_worked_values(pitches, kwargs, expected):
    assert _tavren.pitch_tuning(pitches, **kwargs) == pytest.approx(expected, abs=1e-3)


def test_estimate_tuning_without_a_signal_is_zero():
    assert _tavren.estimate_tuning() == 0.0


@pytest.mark.parametrize("a4", [437.0, 440.0, 443.0])
@pytest.mark.parametrize("harmonics", [1, 4])
def test_estimate_tuning_reads_detuned_a4(a4, harmonics):
    est = _tavren.estimate_tuning(y=tone(a4, harmonics=harmonics))
    assert isinstance(est, float)
    assert est == pytest.approx(semitones(a4), abs=0.03)


# ---- refusals ----

YIN_PYIN_REFUSALS = [
    ({"fmin": 0.0}, "fmin"),
    ({"fmin": -65.0}, "fmin"),
    ({"fmin": float("nan")}, "fmin"),
    ({"fmin": float("inf")}, "fmin"),
    ({"fmax": float("nan")}, "fmax"),
    ({"fmax": float("inf")}, "fmax"),
    ({"fmax": FMIN}, "fmax"),
    ({"fmin": 300.0, "fmax": 200.0}, "fmax"),
    ({"sr": 0}, "sr"),
    ({"frame_length": 1 << 40}, "frame_length"),
    ({"hop_length": 0}, "hop_length"),
]


@pytest.mark.parametrize("fn", ["yin", "pyin"])
@pytest.mark.parametrize("change, param", YIN_PYIN_REFUSALS)
def test_yin_and_pyin_refuse_bad_parameters_by_name(fn, change, param):
    kwargs = {"fmin": FMIN, "fmax": FMAX, **change}
    with pytest.raises(ValueError, match=f"Invalid parameter `{param}`"):
        getattr(_tavren, fn)(tone(220.0, 0.5), **kwargs)


def test_yin_fmin_too_low_for_the_frame():
    with pytest.raises(ValueError) as e:
        _tavren.yin(tone(220.0, 0.5), fmin=10.0, fmax=FMAX)
    assert str(e.value) == ("Invalid parameter `fmin`: fmin=10Hz requires frame_length >= 2206,"
                            " got 2048")


@pytest.mark.parametrize("frame_length, message", [
    (0, "Invalid parameter `fmin`: fmin=65Hz requires frame_length >= 341"),
    (1, "Invalid parameter `frame_length`: must be >= 2, got 1"),
])
def test_pyin_refuses_frames_too_short_for_a_lag(frame_length, message):
    with pytest.raises(ValueError) as e:
        _tavren.pyin(tone(220.0, 0.5), fmin=FMIN, fmax=FMAX, frame_length=frame_length,
                     hop_length=1)
    assert str(e.value) == message


def test_pyin_refuses_a_range_of_more_than_16_octaves():
    with pytest.raises(ValueError, match="Invalid parameter `fmax`"):
        _tavren.pyin(tone(220.0, 0.5), fmin=0.01, fmax=FMAX)


def test_pyin_cuts_the_lag_range_at_the_frame_instead_of_failing():
    f0s, voiced, _ = _tavren.pyin(tone(220.0, 0.5), fmin=20.0, fmax=FMAX, frame_length=512)
    assert voiced[4:-4].all()
    assert np.all(np.abs(cents(f0s[4:-4], 220.0)) < 8.0)


def test_yin_signal_shorter_than_a_frame():
    with pytest.raises(ValueError, match="Insufficient data"):
        _tavren.yin(np.zeros(100, dtype=np.float32), fmin=FMIN, fmax=FMAX)


@pytest.mark.parametrize("call, param", [
    (lambda: _tavren.piptrack(tone(440.0, 0.2), n_fft=0), "n_fft"),
    (lambda: _tavren.piptrack(tone(440.0, 0.2), sr=0), "sr"),
    (lambda: _tavren.estimate_tuning(y=tone(440.0, 0.2), n_fft=0), "n_fft"),
    (lambda: _tavren.pitch_tuning([440.0], bins_per_octave=0), "bins_per_octave"),
    (lambda: _tavren.estimate_tuning(y=tone(440.0, 0.2), bins_per_octave=0), "bins_per_octave"),
])
def test_piptrack_and_tuning_refusals(call, param):
    with pytest.raises(ValueError, match=f"Invalid parameter `{param}`"):
        call()


def test_piptrack_refuses_an_empty_signal():
    with pytest.raises(ValueError):
        _tavren.piptrack(np.zeros(0, dtype=np.float32))


# ---- threads ----

def test_trackers_run_concurrently_with_the_same_results():
    y, _ = melody()
    want = _tavren.pyin(y, fmin=FMIN, fmax=FMAX)
    want_yin = _tavren.yin(y, fmin=FMIN, fmax=FMAX)
    got = [None] * 4

    def work(i):
        got[i] = (_tavren.pyin(y, fmin=FMIN, fmax=FMAX) if i % 2 == 0
                  else _tavren.yin(y, fmin=FMIN, fmax=FMAX))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, r in enumerate(got):
        if i % 2 == 0:
            for a, b in zip(r, want):
                np.testing.assert_array_equal(a, b)
        else:
            np.testing.assert_array_equal(r, want_yin)
