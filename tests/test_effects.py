"""Trimming, splitting on silence and melody separation through the Python
functions: split against a NumPy frame-energy reference, tone bursts with
known boundaries, the merge and drop rules of split_with_constraints on
one-sample frames, a melody over a chord pad, and every refusal."""

import inspect
import threading

import numpy as np
import pytest

from tavren import _tavren

SR = 22050
EFFECTS = ["trim", "split", "split_with_constraints", "melody_separate"]


def bursts(n, intervals, value=0.5):
    """Zeros with `value` over each [start, end)."""
    y = np.zeros(n, dtype=np.float32)
    for s, e in intervals:
        y[s:e] = value
    return y


def tone_bursts(n, intervals, f=440.0):
    """A sine of f Hz (amplitude 0.5) over each [start, end), zeros elsewhere."""
    t = np.arange(n) / SR
    on = np.zeros(n, dtype=bool)
    for s, e in intervals:
        on[s:e] = True
    return np.where(on, 0.5 * np.sin(2 * np.pi * f * t), 0.0).astype(np.float32)


def reference_split(y, top_db, frame_length, hop_length):
    """Centred, un-windowed frame RMS in NumPy, then runs of frames within
    top_db of the loudest, as sample intervals."""
    n = len(y)
    before = frame_length // 2
    n_frames = 1 + (n - frame_length % 2) // hop_length if n >= frame_length % 2 else 1
    padded = np.concatenate([np.zeros(before), y.astype(np.float64),
                             np.zeros(frame_length + n_frames * hop_length)])
    sq = np.concatenate([[0.0], np.cumsum(padded * padded)])
    starts = np.arange(n_frames) * hop_length
    e = np.sqrt((sq[starts + frame_length] - sq[starts]) / frame_length).astype(np.float32)
    m = np.float32(max(0.0, np.nanmax(e)) if n_frames else 0.0)
    if m <= 0:
        return []
    t = m * np.float32(10.0) ** np.float32(-np.float32(top_db) / np.float32(20.0))
    loud = e >= t
    out, i = [], 0
    while i < n_frames:
        if not loud[i]:
            i += 1
            continue
        a = i
        while i < n_frames and loud[i]:
            i += 1
        out.append((a * hop_length, n if i == n_frames else min(n, i * hop_length)))
    return out


def melody_over_pad(seconds_per_note=0.5, extra=333):
    """Four notes (5 harmonics at 1/h, amplitude 0.25) over a C major pad
    (C3, E3, G3 at 0.04 each): (melody, pad, mix)."""
    note = int(SR * seconds_per_note)
    n = 4 * note + extra
    f = np.array([440.0, 523.25, 659.26, 587.33])[np.minimum(np.arange(n) // note, 3)]
    phase = np.cumsum(2 * np.pi * f / SR)
    melody = 0.25 * sum(np.sin(h * phase) / h for h in range(1, 6))
    t = np.arange(n) / SR
    pad = 0.04 * sum(np.sin(2 * np.pi * fp * t) for fp in (130.81, 164.81, 196.0))
    melody, pad = melody.astype(np.float32), pad.astype(np.float32)
    return melody, pad, melody + pad


def round_trip(y, n_fft=2048, hop_length=512):
    """istft(stft(y)) with the separation's transform, at the input's length."""
    s = _tavren.stft(y, n_fft=n_fft, hop_length=hop_length)
    back = _tavren.istft(s, hop_length=hop_length, length=len(y))
    return np.concatenate([back, np.zeros(len(y) - len(back), dtype=np.float32)])


@pytest.fixture(scope="module")
def mix():
    return melody_over_pad()


# ---- the surface ----

def test_effects_holds_its_four_functions_also_at_top_level():
    names = sorted(n for n in dir(_tavren.effects) if not n.startswith("_"))
    assert names == sorted(EFFECTS)
    for name in EFFECTS:
        assert getattr(_tavren, name) is getattr(_tavren.effects, name)


@pytest.mark.parametrize("name, text", [
    ("trim", "(y, *, top_db=60.0, frame_length=2048, hop_length=512)"),
    ("split", "(y, *, top_db=60.0, frame_length=2048, hop_length=512)"),
    ("split_with_constraints",
     "(y, *, sr=22050, top_db=60.0, frame_length=2048, hop_length=512, "
     "min_silence_duration=None, min_signal_duration=None)"),
    ("melody_separate",
     "(y, *, sr=22050, fmin=65.0, fmax=2100.0, n_harmonics=10, n_fft=2048, hop_length=512)"),
])
def test_signatures(name, text):
    assert str(inspect.signature(getattr(_tavren, name))) == text


@pytest.mark.parametrize("call, error, text", [
    (lambda y: _tavren.trim(y, hop_length=512.0), TypeError, "argument 'hop_length'"),
    (lambda y: _tavren.split(y.astype(np.float64)), TypeError, "argument 'y'"),
    (lambda y: _tavren.split(list(y)), TypeError, "argument 'y'"),
    (lambda y: _tavren.split(y.reshape(1, -1)), TypeError, "argument 'y'"),
    (lambda y: _tavren.split(y, 60.0), TypeError, None),
    (lambda y: _tavren.split(y, frame_length=-1), OverflowError, None),
    (lambda y: _tavren.split_with_constraints(y, sr=-1), OverflowError, None),
    (lambda y: _tavren.split_with_constraints(y, sr=2**32), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda y: _tavren.split_with_constraints(y, min_silence_duration=[0.1]), TypeError,
     "argument 'min_silence_duration'"),
    (lambda y: _tavren.melody_separate(y, n_harmonics=2.0), TypeError, "argument 'n_harmonics'"),
    (lambda y: _tavren.melody_separate(y, hop=512), TypeError, "unexpected keyword argument"),
])
def test_argument_errors(call, error, text):
    with pytest.raises(error, match=text):
        call(bursts(4000, [(1000, 2000)]))


def test_a_bool_is_an_integer_and_an_int_a_float():
    y = bursts(4000, [(1000, 2000)])
    # hop_length=True is a hop of 1 sample; top_db=60 is 60.0.
    trimmed, bounds = _tavren.trim(y, hop_length=True, top_db=60)
    assert bounds == (0, 3024)  # frames centred 1024 samples either side of the burst
    np.testing.assert_array_equal(trimmed, _tavren.trim(y, hop_length=1, top_db=60.0)[0])
    assert _tavren.split(y, hop_length=True) == reference_split(y, 60.0, 2048, 1)


# ---- split against the NumPy reference ----

@pytest.mark.parametrize("frame_length, hop_length", [
    (2048, 512), (1024, 256), (2047, 500), (512, 1024), (1, 1), (4, 3)])
@pytest.mark.parametrize("top_db", [60.0, 30.0, 6.0])
def test_split_matches_numpy_frame_energy(frame_length, hop_length, top_db):
    rng = np.random.default_rng(frame_length + hop_length)
    n = 30011
    y = np.zeros(n, dtype=np.float32)
    for s, length, level in [(1200, 3000, 0.5), (9000, 700, 0.05), (15000, 5000, 0.2),
                             (27000, 3011, 0.01)]:
        y[s:s + length] = level * rng.standard_normal(length).astype(np.float32)
    got = _tavren.split(y, top_db=top_db, frame_length=frame_length, hop_length=hop_length)
    assert got == reference_split(y, top_db, frame_length, hop_length)
    assert all(type(v) is int for iv in got for v in iv)


def test_tone_bursts_give_their_intervals_within_a_hop():
    n = 3 * SR + 101
    truth = [(11025, 22050), (33075, 48510), (55125, 60000), (63500, n)]
    y = tone_bursts(n, truth)
    fl, hop = 2048, 512
    got = _tavren.split(y, frame_length=fl, hop_length=hop)
    assert len(got) == len(truth)
    for (start, end), (s, e) in zip(got, truth):
        # Centred frames see half a frame before and after their start.
        assert s - fl // 2 - hop < start <= s
        assert min(n, e + fl // 2) - hop <= end < e + fl // 2 + hop
    # The run touching the end ends exactly at n, not at a multiple of the hop.
    assert got[-1][1] == n and n % hop != 0


def test_trim_cuts_leading_and_trailing_silence():
    n = 2 * SR
    y = tone_bursts(n, [(8000, 20000), (25000, 30000)], 330.0)
    trimmed, (start, end) = _tavren.trim(y)
    intervals = _tavren.split(y)
    assert (start, end) == (intervals[0][0], intervals[-1][1])
    assert 0 < start < 8000 and 30000 < end < n
    assert trimmed.dtype == np.float32
    np.testing.assert_array_equal(trimmed, y[start:end])
    assert not np.shares_memory(trimmed, y)
    # A strided view is read in place.
    wide = np.zeros(2 * n, dtype=np.float32)
    wide[::2] = y
    view, bounds = _tavren.trim(wide[::2])
    assert bounds == (start, end)
    np.testing.assert_array_equal(view, trimmed)


@pytest.mark.parametrize("y", [np.zeros(5000, dtype=np.float32), np.zeros(0, dtype=np.float32)],
                         ids=["zeros", "empty"])
@pytest.mark.parametrize("frame_length", [2048, 2047])
def test_silent_signals(y, frame_length):
    assert _tavren.split(y, frame_length=frame_length) == []
    assert _tavren.split_with_constraints(y, frame_length=frame_length,
                                          min_silence_duration=0.1) == []
    trimmed, bounds = _tavren.trim(y, frame_length=frame_length)
    assert trimmed.dtype == np.float32 and trimmed.shape == (0,)
    assert bounds == (0, 0)


def test_loud_everywhere_is_one_interval():
    y = bursts(10007, [(0, 10007)])
    assert _tavren.split(y) == [(0, 10007)]
    assert _tavren.trim(y)[1] == (0, 10007)


def test_negative_threshold_lies_above_every_frame_for_split():
    y = bursts(20000, [(8000, 9000)])
    assert _tavren.split(y, top_db=-1.0) == []
    assert _tavren.split(y, top_db=float("-inf")) == []
    # +inf is a zero threshold: every frame counts once any is loud.
    assert _tavren.split(y, top_db=float("inf")) == [(0, 20000)]


@pytest.mark.parametrize("call, message", [
    (lambda y: _tavren.trim(y, top_db=-1.0), "Invalid parameter `top_db`: must be >= 0, got -1"),
    (lambda y: _tavren.trim(y, top_db=float("nan")),
     "Invalid parameter `top_db`: must be >= 0, got nan"),
    (lambda y: _tavren.split(y, top_db=float("nan")),
     "Invalid parameter `top_db`: must not be NaN"),
    (lambda y: _tavren.split(y, hop_length=0), "Invalid parameter `hop_length`: must be > 0"),
    (lambda y: _tavren.split(y, frame_length=0), "Invalid parameter `frame_length`: must be > 0"),
    (lambda y: _tavren.trim(y, frame_length=0, hop_length=0),
     "Invalid parameter `frame_length`: must be > 0"),
    (lambda y: _tavren.trim(y, hop_length=2**40), "Invalid parameter `hop_length`: too large"),
    (lambda y: _tavren.split_with_constraints(y, sr=0), "Invalid parameter `sr`: must be > 0"),
    (lambda y: _tavren.split_with_constraints(y, hop_length=0),
     "Invalid parameter `hop_length`: must be > 0"),
    (lambda y: _tavren.split_with_constraints(y, min_silence_duration=float("nan")),
     "Invalid parameter `min_silence_duration`: must be finite, got nan"),
    (lambda y: _tavren.split_with_constraints(y, min_signal_duration=float("inf")),
     "Invalid parameter `min_signal_duration`: must be finite, got inf"),
])
def test_bad_parameters_are_refused_by_name(call, message):
    with pytest.raises(ValueError) as info:
        call(bursts(5000, [(1000, 2000)]))
    assert str(info.value).startswith(message)


# ---- split_with_constraints ----

# One-sample frames (frame_length 1, hop 1): every frame is one sample, so the
# intervals are exactly the non-zero runs.
EXACT = dict(frame_length=1, hop_length=1)
RUNS = [(1000, 3000), (5204, 7000), (9205, 10000)]


@pytest.mark.parametrize("min_silence, want", [
    (None, RUNS),
    (0.1, [(1000, 7000), (9205, 10000)]),  # 2205 samples: a gap of 2204 merges, 2205 stays
    (0.0, RUNS),
    (-1.0, RUNS),
    (10.0, [(1000, 10000)]),
])
def test_gaps_shorter_than_the_minimum_silence_merge(min_silence, want):
    y = bursts(12000, RUNS)
    assert _tavren.split_with_constraints(y, min_silence_duration=min_silence, **EXACT) == want


@pytest.mark.parametrize("min_silence, min_signal, want", [
    # Two 500-sample intervals 100 apart merge into 1100 samples and survive a
    # 1000-sample minimum; the lone 500-sample interval does not.
    (0.01, 1000 / SR, [(1000, 2100), (12000, 14000)]),
    (None, 1000 / SR, [(12000, 14000)]),
    (None, -3.0, [(1000, 1500), (1600, 2100), (8000, 8500), (12000, 14000)]),
    (None, 1.0, []),
])
def test_short_intervals_are_dropped_after_merging(min_silence, min_signal, want):
    y = bursts(16000, [(1000, 1500), (1600, 2100), (8000, 8500), (12000, 14000)])
    got = _tavren.split_with_constraints(y, min_silence_duration=min_silence,
                                         min_signal_duration=min_signal, **EXACT)
    assert got == want


def test_without_constraints_equals_split():
    y = tone_bursts(3 * SR, [(5000, 20000), (30000, 31000), (40000, 60000)])
    assert _tavren.split_with_constraints(y) == _tavren.split(y)
    # The durations are in seconds at rate sr.
    merged = _tavren.split_with_constraints(y, sr=44100, min_silence_duration=0.5)
    assert merged == [(_tavren.split(y)[0][0], _tavren.split(y)[-1][1])]


# ---- melody_separate ----

def test_melody_over_a_chord_pad(mix):
    melody, pad, y = mix
    mel, acc = _tavren.melody_separate(y)
    assert mel.dtype == acc.dtype == np.float32
    assert mel.shape == acc.shape == y.shape
    m_energy, p_energy = float(np.dot(melody, melody)), float(np.dot(pad, pad))
    # The melody part carries most of the melody (measured: 92% by
    # projection, the rest lost around the note changes) and none of the pad;
    # the pad stays in the accompaniment (measured: 99.9%).
    assert float(np.dot(mel, melody)) > 0.85 * m_energy
    assert float(np.sum((mel - melody) ** 2, dtype=np.float64)) < 0.1 * m_energy
    assert abs(float(np.dot(mel, pad))) < 0.02 * p_energy
    assert float(np.dot(acc, pad)) > 0.97 * p_energy
    # The parts add back up to the input (measured: 1.4e-7 relative).
    total = mel.astype(np.float64) + acc
    assert np.linalg.norm(total - y) / np.linalg.norm(y) < 1e-5
    np.testing.assert_allclose(total, round_trip(y), rtol=0, atol=1e-6)


@pytest.mark.parametrize("case", ["no harmonics", "silence"])
def test_without_harmonics_or_pitch_the_melody_is_silent(mix, case):
    y = mix[2] if case == "no harmonics" else np.zeros(20000, dtype=np.float32)
    mel, acc = _tavren.melody_separate(y, n_harmonics=0 if case == "no harmonics" else 10)
    assert not mel.any()
    np.testing.assert_array_equal(acc, round_trip(y))


def test_harmonics_up_to_nyquist_go_to_the_melody():
    # f0 on pyin's pitch grid (65 Hz * 2**(594/120), about 2009 Hz) so that
    # the mask sits on every harmonic: h = 1 .. 5 lie below sr/2, the sixth
    # (about 12055 Hz) does not. An unrelated partial at 10900 Hz, which no
    # harmonic reaches, stays in the accompaniment.
    f0 = 65.0 * 2.0 ** (594 / 120)
    t = np.arange(SR) / SR
    melody = 0.1 * sum(np.sin(2 * np.pi * f0 * h * t) for h in range(1, 6))
    other = 0.05 * np.sin(2 * np.pi * 10900.0 * t)
    y = (melody + other).astype(np.float32)
    mel, acc = _tavren.melody_separate(y)

    def spectrum(x):
        return np.abs(np.fft.rfft(x[2048:-2048]))

    freqs = np.fft.rfftfreq(len(y) - 4096, 1 / SR)
    whole, melody_part, rest = spectrum(y), spectrum(mel), spectrum(acc)
    for h in range(1, 6):
        band = np.abs(freqs - f0 * h) < 20
        assert melody_part[band].max() > 0.8 * whole[band].max(), h
    near = np.abs(freqs - 10900.0) < 20
    assert melody_part[near].max() < 0.01 * whole[near].max()
    assert rest[near].max() > 0.99 * whole[near].max()


@pytest.mark.parametrize("n_fft, hop_length", [(2048, 512), (512, 37), (1024, 1000),
                                               (1024, 3000), (64, 4000)])
def test_outputs_have_the_input_length_for_every_hop(mix, n_fft, hop_length):
    y = mix[2][:10007]
    mel, acc = _tavren.melody_separate(y, n_fft=n_fft, hop_length=hop_length)
    assert mel.shape == acc.shape == (10007,)
    assert np.isfinite(mel).all() and np.isfinite(acc).all()
    # Past half a frame after the last frame's centre there is no frame left:
    # a hop longer than n_fft/2 can stop short of n, and the rest is silence.
    covered = len(y) // hop_length * hop_length + n_fft // 2
    assert not mel[covered:].any() and not acc[covered:].any()
    if hop_length <= n_fft // 2:
        np.testing.assert_allclose(mel.astype(np.float64) + acc, round_trip(y, n_fft, hop_length),
                                   rtol=0, atol=1e-5)


def test_short_and_strided_signals(mix):
    mel, acc = _tavren.melody_separate(np.full(100, 0.1, dtype=np.float32))
    assert mel.shape == acc.shape == (100,)
    y = mix[2][:30000]
    wide = np.zeros(60000, dtype=np.float32)
    wide[::2] = y
    for a, b in zip(_tavren.melody_separate(wide[::2]), _tavren.melody_separate(y)):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(sr=0), ValueError, "Invalid parameter `sr`"),
    (dict(fmin=float("nan")), ValueError, "Invalid parameter `fmin`"),
    (dict(fmax=60.0), ValueError, "Invalid parameter `fmax`"),
    (dict(n_fft=0), ValueError, "Invalid parameter `n_fft`: must be > 0"),
    (dict(n_fft=2049), ValueError, "Invalid parameter `n_fft`: must be even, got 2049"),
    (dict(n_fft=70000), ValueError, "Invalid parameter `n_fft`: too large: 70000"),
    (dict(hop_length=0), ValueError, "Invalid parameter `hop_length`: must be > 0"),
    (dict(hop_length=2**40), ValueError, "Invalid parameter `hop_length`: too large"),
])
def test_melody_separate_refusals(kwargs, error, message):
    with pytest.raises(error) as info:
        _tavren.melody_separate(np.full(4096, 0.1, dtype=np.float32), **kwargs)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("y", [np.zeros(0, dtype=np.float32),
                               np.array([0.1] * 100 + [np.nan] * 4, dtype=np.float32)],
                         ids=["empty", "nan"])
def test_melody_separate_refuses_signals_it_cannot_transform(y):
    with pytest.raises(ValueError, match="Audio validation failed"):
        _tavren.melody_separate(y)


def test_huge_harmonic_counts_stay_bounded(mix):
    # Harmonics stop at sr/2, so an absurd count costs what sr/2 allows and,
    # for notes of 440 Hz and up (at most 25 harmonics), changes nothing.
    y = mix[2][:20000]
    a = _tavren.melody_separate(y, n_harmonics=2**64 - 1)
    b = _tavren.melody_separate(y, n_harmonics=100)
    for u, v in zip(a, b):
        np.testing.assert_array_equal(u, v)


# ---- threads ----

def test_effects_run_concurrently_with_the_same_results(mix):
    y = mix[2]
    want = (_tavren.melody_separate(y), _tavren.split(y, top_db=20.0))
    got = [None] * 4

    def work(i):
        got[i] = (_tavren.melody_separate(y) if i % 2 == 0 else _tavren.split(y, top_db=20.0))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, r in enumerate(got):
        if i % 2 == 0:
            for a, b in zip(r, want[0]):
                np.testing.assert_array_equal(a, b)
        else:
            assert r == want[1]
