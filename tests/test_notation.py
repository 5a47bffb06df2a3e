"""Notes, keys, svara, melakarta and thaat tables, just-intonation names and
interval sets through the Python functions: worked examples, numbers that
have no name, sizes that used to loop or allocate without bound, and every
refusal with its exact text."""

import inspect
import math
import re
from fractions import Fraction

import numpy as np
import pytest

from tavren import _tavren

F32 = np.float32
INF, NAN = math.inf, math.nan

# (name, signature text)
SIGNATURES = [
    ("note_to_hz", "(note, *, a4=None)"),
    ("note_to_midi", "(note)"),
    ("midi_to_note", "(midi)"),
    ("hz_to_note", "(freq, *, a4=None)"),
    ("hz_to_svara_h", "(freq, *, sa=261.63, abbr=True)"),
    ("hz_to_svara_c", "(freq, *, sa=261.63, abbr=True)"),
    ("midi_to_svara_h", "(midi, *, sa=60.0, abbr=True)"),
    ("midi_to_svara_c", "(midi, *, sa=60.0, abbr=True)"),
    ("note_to_svara_h", "(note, *, sa='C4', abbr=True)"),
    ("note_to_svara_c", "(note, *, sa='C4', abbr=True)"),
    ("hz_to_fjs", "(freq, *, ref_freq=261.63)"),
    ("interval_to_fjs", "(interval)"),
    ("key_to_notes", "(key)"),
    ("key_to_degrees", "(key)"),
    ("mela_to_degrees", "(mela)"),
    ("mela_to_svara", "(mela)"),
    ("thaat_to_degrees", "(thaat)"),
    ("list_mela", "()"),
    ("list_thaat", "()"),
    ("fifths_to_note", "(fifths)"),
    ("interval_frequencies", "(n_bins, *, fmin=32.7, intervals, bins_per_octave=12)"),
    ("pythagorean_intervals", "(*, bins_per_octave=12)"),
    ("plimit_intervals", "(*, p=5, bins_per_octave=12)"),
]


def invalid(param, reason):
    """pytest.raises for an InvalidParameter error with exactly this text."""
    text = f"Invalid parameter `{param}`: {reason}"
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


def as_f32(fractions):
    return [float(F32(float(Fraction(f)))) for f in fractions]


# ---- the surface ----

@pytest.mark.parametrize("name, text", SIGNATURES)
def test_registered_in_core_with_signature(name, text):
    fn = getattr(_tavren, name)
    assert fn is getattr(_tavren.core, name)
    assert str(inspect.signature(fn)) == text


@pytest.mark.parametrize("call, exc", [
    (lambda: _tavren.note_to_midi(60), TypeError),
    (lambda: _tavren.key_to_notes(b"C:major"), TypeError),
    (lambda: _tavren.hz_to_svara_c(261.63, abbr=1), TypeError),
    (lambda: _tavren.note_to_svara_h("C4", abbr=None), TypeError),
    (lambda: _tavren.mela_to_degrees(1.0), TypeError),
    (lambda: _tavren.mela_to_degrees(-1), OverflowError),
    (lambda: _tavren.fifths_to_note(1.0), TypeError),
    (lambda: _tavren.interval_frequencies(3, intervals="12"), TypeError),
    (lambda: _tavren.interval_frequencies(3), TypeError),  # intervals is required
    (lambda: _tavren.pythagorean_intervals(12), TypeError),  # keyword-only
    (lambda: _tavren.plimit_intervals(p=-1), OverflowError),
    (lambda: _tavren.list_mela(1), TypeError),
])
def test_argument_kinds(call, exc):
    with pytest.raises(exc):
        call()


def test_abbr_changes_nothing():
    for abbr in (True, False, np.bool_(False)):
        assert _tavren.hz_to_svara_h(392.0, abbr=abbr) == "Pa"
        assert _tavren.midi_to_svara_c(61.0, abbr=abbr) == "Ri1"
        assert _tavren.note_to_svara_c("G4", abbr=abbr) == "Pa"


# ---- note names ----

@pytest.mark.parametrize("note, midi", [
    ("C4", 60), ("A4", 69), ("  a4\t", 69), ("\u00a0A4\u3000", 69), ("c#-1", 1),
    ("Ebb4", 62), ("C+4", 60), ("Cb4", 59), ("B#3", 60), ("g##b#5", 81), ("C04", 60),
    ("C2147483647", 12 * 2147483647 + 12), ("C-2147483648", -12 * 2147483648 + 12),
    ("C999999999", 12_000_000_000),
])
def test_note_to_midi(note, midi):
    got = _tavren.note_to_midi(note)
    assert type(got) is float and got == float(F32(midi))


@pytest.mark.parametrize("note, reason", [
    ("", "empty note string"),
    ("  \n", "empty note string"),
    (" H4 ", "invalid note name: 'H4'"),
    ("#4", "invalid note name: '#4'"),
    ("\ufb004", "invalid note name: '\ufb004'"),  # the ligature upper-cases to "FF"
    ("C", "invalid octave in note: 'C'"),
    ("C4.5", "invalid octave in note: 'C4.5'"),
    ("CB4", "invalid octave in note: 'CB4'"),
    ("C 4", "invalid octave in note: 'C 4'"),
    ("C+", "invalid octave in note: 'C+'"),
    ("C2147483648", "invalid octave in note: 'C2147483648'"),
    ("C" + "9" * 40, "invalid octave in note: 'C" + "9" * 40 + "'"),
])
def test_note_to_midi_refuses(note, reason):
    with invalid("note", reason):
        _tavren.note_to_midi(note)


@pytest.mark.parametrize("note, a4, hz", [
    ("A4", None, 440.0), ("A4", 432.0, 432.0), ("A3", None, 220.0), ("C4", None, 261.6256),
    ("A5", 415.0, 830.0),
])
def test_note_to_hz(note, a4, hz):
    assert _tavren.note_to_hz(note, a4=a4) == pytest.approx(hz, rel=1e-6)


def test_note_to_hz_refuses_the_note_then_the_reference():
    with invalid("note", "invalid note name: 'H4'"):
        _tavren.note_to_hz("H4", a4=0.0)
    with invalid("a4", "must be finite and > 0, got 0"):
        _tavren.note_to_hz("A4", a4=0.0)
    with invalid("a4", "must be finite and > 0, got nan"):
        _tavren.note_to_hz("A4", a4=NAN)


@pytest.mark.parametrize("midi, name", [
    (60.0, "C4"), (61.0, "C#4"), (59.5, "C4"), (60.49, "C4"), (0.0, "C-1"), (-1.0, "B-2"),
    (-0.5, "B-2"), (-13.0, "B-3"), (127.0, "G9"), (69.4, "A4"), (12e9, "C999999999"),
    (NAN, ""), (INF, ""), (-INF, ""), (1e30, ""), (-1e30, ""), (2.0**63, ""),
])
def test_midi_to_note(midi, name):
    assert _tavren.midi_to_note(midi) == name


@pytest.mark.parametrize("freq, a4, name", [
    (440.0, None, "A4"), (261.63, None, "C4"), (466.16, None, "A#4"), (432.0, 432.0, "A4"),
    (27.5, None, "A0"), (0.0, None, ""), (-440.0, None, ""), (NAN, None, ""), (INF, None, ""),
    (1e-50, None, ""),  # narrows to 0
    (440.0, 0.0, ""), (440.0, -440.0, ""), (440.0, INF, ""), (440.0, NAN, ""),
])
def test_hz_to_note(freq, a4, name):
    assert _tavren.hz_to_note(freq, a4=a4) == name


@pytest.mark.parametrize("fifths, name", [
    (0, "C"), (1, "G"), (-1, "F"), (6, "F#"), (-6, "F#"), (2, "D"), (-3, "D#"),
    (12, "C"), (2**31 - 1, "C#"), (-(2**31), "E"), (np.int32(1), "G"), (True, "G"),
])
def test_fifths_to_note(fifths, name):
    assert _tavren.fifths_to_note(fifths) == name


@pytest.mark.parametrize("fifths", [2**31, -(2**31) - 1, 2**63, -(2**64)])
def test_fifths_must_fit_32_bits(fifths):
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        _tavren.fifths_to_note(fifths)


# ---- keys ----

@pytest.mark.parametrize("key, notes", [
    ("C:major", "C D E F G A B"),
    ("A:min", "A B C D E F G"),
    ("G:maj", "G A B C D E F#"),
    ("D:MAJOR", "D E F# G A B C#"),
    ("Bb:major", "Bb C D Eb F G A"),
    ("F:major", "F G A Bb C D E"),
    ("f:major", "F G A A# C D E"),  # flats only for a lower-case b or exactly "F"
    ("eb:minor", "Eb F Gb Ab Bb B Db"),
    ("c#:minor", "C# D# E F# G# A B"),
    ("DB:major", "C# D# F F# G# A# C"),
    ("Ab:Minor", "Ab Bb B Db Eb E Gb"),
])
def test_key_to_notes(key, notes):
    assert _tavren.key_to_notes(key) == notes.split()


@pytest.mark.parametrize("key, degrees", [
    ("C:major", [0, 2, 4, 5, 7, 9, 11]),
    ("X:minor", [0, 2, 3, 5, 7, 8, 10]),  # the tonic is not examined
    (":MIN", [0, 2, 3, 5, 7, 8, 10]),
    ("anything:Maj", [0, 2, 4, 5, 7, 9, 11]),
])
def test_key_to_degrees(key, degrees):
    got = _tavren.key_to_degrees(key)
    assert got == degrees and all(type(d) is int for d in got)


@pytest.mark.parametrize("fn", ["key_to_notes", "key_to_degrees"])
@pytest.mark.parametrize("key, param, reason", [
    ("C", "key", "key must be 'note:mode', got 'C'"),
    ("C major", "key", "key must be 'note:mode', got 'C major'"),
    ("C:major:x", "key", "key must be 'note:mode', got 'C:major:x'"),
    ("", "key", "key must be 'note:mode', got ''"),
    ("C:dorian", "key", "unknown mode: 'dorian'"),
    ("C: major", "key", "unknown mode: ' major'"),
    ("C:DORIAN", "key", "unknown mode: 'dorian'"),
    ("H:Lydian", "key", "unknown mode: 'lydian'"),  # the mode is checked before the tonic
])
def test_key_refusals(fn, key, param, reason):
    with invalid(param, reason):
        getattr(_tavren, fn)(key)


@pytest.mark.parametrize("mode", ["D\u00d3RIAN", "\u0130", "\u03a3\u0391\u03a3", "STRA\u1e9eE"])
def test_unknown_mode_is_lower_cased_like_python(mode):
    with invalid("key", f"unknown mode: '{mode.lower()}'"):
        _tavren.key_to_degrees("C:" + mode)


@pytest.mark.parametrize("tonic", ["H", "E#", "Cb", "Fb", "B#", " C", "C ", "C##", "", "Do"])
def test_key_to_notes_refuses_unknown_tonics(tonic):
    with invalid("note", f"unknown note name: '{tonic}'"):
        _tavren.key_to_notes(tonic + ":major")


# ---- svara ----

SEMITONE_HZ = [261.63, 277.18, 293.66, 311.13, 329.63, 349.23, 369.99, 392.0, 415.3, 440.0,
               466.16, 493.88]
CARNATIC = "Sa Ri1 Ri2 Ga1 Ga2 Ma1 Ma2 Pa Da1 Da2 Ni1 Ni2".split()
HINDUSTANI = "Sa re Re ga Ga ma Ma Pa dha Dha ni Ni".split()


@pytest.mark.parametrize("i", range(12))
def test_svara_of_each_semitone(i):
    assert _tavren.hz_to_svara_c(SEMITONE_HZ[i]) == CARNATIC[i]
    assert _tavren.hz_to_svara_h(SEMITONE_HZ[i]) == HINDUSTANI[i]
    assert _tavren.midi_to_svara_c(60.0 + i) == CARNATIC[i]
    assert _tavren.midi_to_svara_h(62.0 + i, sa=62.0) == HINDUSTANI[i]
    note = ["C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"][i]
    assert _tavren.note_to_svara_c(note + "3", sa="C3") == CARNATIC[i]
    assert _tavren.note_to_svara_h(note + "5", sa="c2") == HINDUSTANI[i]


@pytest.mark.parametrize("call, name", [
    (lambda: _tavren.hz_to_svara_c(261.63), "Sa"),
    (lambda: _tavren.hz_to_svara_h(392.0), "Pa"),
    (lambda: _tavren.hz_to_svara_c(246.94), "Ni2"),  # a semitone below Sa
    (lambda: _tavren.hz_to_svara_h(246.94), "Ni"),
    (lambda: _tavren.hz_to_svara_h(440.0, sa=440.0), "Sa"),
    (lambda: _tavren.midi_to_svara_h(59.0), "Ni"),
    (lambda: _tavren.note_to_svara_c("A4", sa="A2"), "Sa"),
    (lambda: _tavren.note_to_svara_h("D4", sa="B3"), "ga"),
])
def test_svara_examples(call, name):
    assert call() == name


@pytest.mark.parametrize("fn", ["hz_to_svara_c", "hz_to_svara_h"])
@pytest.mark.parametrize("freq, sa", [
    (0.0, 261.63), (-1.0, 261.63), (NAN, 261.63), (INF, 261.63), (440.0, 0.0),
    (440.0, -261.63), (440.0, NAN), (440.0, INF), (3e38, 1e-30), (1e-40, 3e38),
])
def test_hz_to_svara_without_a_name(fn, freq, sa):
    assert getattr(_tavren, fn)(freq, sa=sa) == ""


@pytest.mark.parametrize("fn", ["midi_to_svara_c", "midi_to_svara_h"])
@pytest.mark.parametrize("midi, sa", [(NAN, 60.0), (INF, 60.0), (-INF, 60.0), (60.0, NAN),
                                      (1e30, 60.0), (INF, INF)])
def test_midi_to_svara_without_a_name(fn, midi, sa):
    assert getattr(_tavren, fn)(midi, sa=sa) == ""


@pytest.mark.parametrize("fn", ["note_to_svara_c", "note_to_svara_h"])
def test_note_to_svara_refuses_the_note_then_sa(fn):
    with invalid("note", "invalid note name: 'H4'"):
        getattr(_tavren, fn)("H4", sa="X")
    with invalid("note", "invalid octave in note: 'C'"):
        getattr(_tavren, fn)("C4", sa="C")
    with invalid("note", "empty note string"):
        getattr(_tavren, fn)("C4", sa=" ")


# ---- melakarta and thaat ----

@pytest.mark.parametrize("mela, degrees, svara", [
    (1, [0, 1, 2, 5, 7, 8, 9], "Sa Ri1 Ri2 Ma1 Pa Da1 Da2"),
    (8, [0, 1, 3, 5, 7, 8, 10], "Sa Ri1 Ga1 Ma1 Pa Da1 Ni1"),
    (15, [0, 1, 4, 5, 7, 8, 11], "Sa Ri1 Ga2 Ma1 Pa Da1 Ni2"),
    (22, [0, 2, 3, 5, 7, 9, 10], "Sa Ri2 Ga1 Ma1 Pa Da2 Ni1"),
    (29, [0, 2, 4, 5, 7, 9, 11], "Sa Ri2 Ga2 Ma1 Pa Da2 Ni2"),
    (36, [0, 3, 4, 5, 7, 10, 11], "Sa Ga1 Ga2 Ma1 Pa Ni1 Ni2"),
    (37, [0, 1, 2, 6, 7, 8, 9], "Sa Ri1 Ri2 Ma2 Pa Da1 Da2"),
    (65, [0, 2, 4, 6, 7, 9, 11], "Sa Ri2 Ga2 Ma2 Pa Da2 Ni2"),
    (72, [0, 3, 4, 6, 7, 10, 11], "Sa Ga1 Ga2 Ma2 Pa Ni1 Ni2"),
])
def test_mela(mela, degrees, svara):
    assert _tavren.mela_to_degrees(mela) == degrees
    assert _tavren.mela_to_svara(mela) == svara.split()
    assert _tavren.mela_to_degrees(np.uint8(mela)) == degrees


def test_every_mela_is_a_distinct_scale():
    scales = [tuple(_tavren.mela_to_degrees(m)) for m in range(1, 73)]
    assert len(set(scales)) == 72
    assert all(s[0] == 0 and s[4] == 7 and list(s) == sorted(set(s)) for s in scales)


@pytest.mark.parametrize("fn", ["mela_to_degrees", "mela_to_svara"])
@pytest.mark.parametrize("mela", [0, 73, 1000, 2**64 - 1])
def test_mela_out_of_range(fn, mela):
    with invalid("mela", f"melakarta number must be 1-72, got {mela}"):
        getattr(_tavren, fn)(mela)


def test_list_mela():
    names = _tavren.list_mela()
    assert type(names) is list and len(names) == 72 and len(set(names)) == 72
    assert names[0] == "Kanakangi" and names[14] == "Mayamalavagowla"
    assert names[28] == "Dheerasankarabharanam" and names[71] == "Rasikapriya"


THAATS = {
    "Bilaval": [0, 2, 4, 5, 7, 9, 11], "Khamaj": [0, 2, 4, 5, 7, 9, 10],
    "Kafi": [0, 2, 3, 5, 7, 9, 10], "Asavari": [0, 2, 3, 5, 7, 8, 10],
    "Bhairavi": [0, 1, 3, 5, 7, 8, 10], "Bhairav": [0, 1, 4, 5, 7, 9, 11],
    "Kalyan": [0, 2, 4, 6, 7, 9, 11], "Marva": [0, 1, 4, 6, 7, 9, 11],
    "Poorvi": [0, 1, 4, 6, 7, 8, 11], "Todi": [0, 1, 3, 6, 7, 8, 11],
}


def test_list_thaat_in_order():
    assert _tavren.list_thaat() == list(THAATS)


@pytest.mark.parametrize("name", list(THAATS))
def test_thaat_to_degrees_in_any_case(name):
    for text in (name, name.upper(), name.lower()):
        assert _tavren.thaat_to_degrees(text) == THAATS[name]


@pytest.mark.parametrize("name", ["", "Bhai", "Kalyan ", " Todi", "Kalyané", "Yaman"])
def test_unknown_thaat(name):
    with invalid("thaat", f"unknown thaat: '{name}'"):
        _tavren.thaat_to_degrees(name)


# ---- just intonation names ----

REF = 261.63


@pytest.mark.parametrize("ratio, hz_name, interval_name", [
    (1.0, "P1", "P1"), (2.0, "P1", "P1"), (0.25, "P1", "P1"), (1.5, "P5", "P5"),
    (3.0, "P5", "P5"), (0.75, "P5", "P5"), (16 / 15, "m2", "1.0667"), (9 / 8, "M2", "M2"),
    (1.2, "m3", "1.2000"), (5 / 4, "M3", "M3"), (4 / 3, "P4", "P4"), (45 / 32, "A4", "1.4062"),
    (math.sqrt(2), "A4", "1.4142"), (8 / 5, "m6", "1.6000"), (5 / 3, "M6", "M6"),
    (9 / 5, "m7", "1.8000"), (15 / 8, "M7", "M7"), (1.3, "1.3000", "1.3000"),
    (1.005, "P1", "P1"), (1.011, "1.0110", "1.0110"),
])
def test_fjs_names(ratio, hz_name, interval_name):
    assert _tavren.hz_to_fjs(ratio * REF) == hz_name
    assert _tavren.interval_to_fjs(ratio) == interval_name


def test_fjs_text_is_four_decimals_of_the_float():
    assert _tavren.interval_to_fjs(3.0 / 2.0 ** 0.5) == "1.0607"
    assert _tavren.interval_to_fjs(1.03125) == "1.0312"  # halfway: to even
    assert _tavren.hz_to_fjs(440.0, ref_freq=100.0) == "1.1000"


@pytest.mark.parametrize("value", [0.0, -0.0, -1.5, NAN, INF, -INF, 1e-50])
def test_fjs_without_a_name(value):
    assert _tavren.interval_to_fjs(value) == ""
    assert _tavren.hz_to_fjs(value) == ""
    assert _tavren.hz_to_fjs(REF, ref_freq=value) == ""


def test_fjs_ratio_beyond_the_float_range_has_no_name():
    assert _tavren.hz_to_fjs(3e38, ref_freq=1e-30) == ""
    assert _tavren.hz_to_fjs(1e-40, ref_freq=3e38) == ""


# ---- interval sets ----

@pytest.mark.parametrize("n_bins, kwargs, expected", [
    (3, dict(fmin=100.0, intervals=[1.0, 1.5], bins_per_octave=2), [100, 150, 200]),
    (7, dict(fmin=10.0, intervals=[1.25], bins_per_octave=3), [12.5, 10, 10, 25, 20, 20, 50]),
    (2, dict(fmin=10.0, intervals=(1.0, 2.0, 3.0), bins_per_octave=1), [10, 20]),
    (0, dict(intervals=[], bins_per_octave=0), []),
    (4, dict(intervals=np.array([1.0, 1.5], dtype=np.float64)),
     [32.7, 32.7 * 1.5, 32.7, 32.7]),
])
def test_interval_frequencies(n_bins, kwargs, expected):
    got = _tavren.interval_frequencies(n_bins, **kwargs)
    assert got.dtype == np.float32 and got.shape == (n_bins,)
    np.testing.assert_allclose(got, np.array(expected, dtype=np.float32), rtol=1e-6)


@pytest.mark.parametrize("n_bins, kwargs, param, reason", [
    (1, dict(bins_per_octave=0), "bins_per_octave", "must be > 0"),
    (2**20 + 1, {}, "n_bins", "too large: 1048577, the limit is 1048576"),
    (2**64 - 1, dict(bins_per_octave=0), "n_bins",
     "too large: 18446744073709551615, the limit is 1048576"),
    (3, dict(fmin=0.0), "fmin", "must be finite and > 0, got 0"),
    (3, dict(fmin=-32.7), "fmin", "must be finite and > 0, got -32.7"),
    (3, dict(fmin=INF), "fmin", "must be finite and > 0, got inf"),
])
def test_interval_frequencies_refuses(n_bins, kwargs, param, reason):
    with invalid(param, reason):
        _tavren.interval_frequencies(n_bins, intervals=[1.0], **kwargs)


def folded_fifths(k):
    """1.5**k folded into [1, 2), exactly, as the nearest float32: 3**k over
    the power of 2 just below it, or the power of 2 just above 3**-k over it."""
    three = 3 ** abs(k)
    if k >= 0:
        r = Fraction(three, 2 ** (three.bit_length() - 1))
    else:
        r = Fraction(2 ** (three.bit_length() if k else 0), three)
    assert 1 <= r < 2
    return float(F32(float(r)))


def test_pythagorean_intervals_default():
    got = _tavren.pythagorean_intervals()
    assert got.dtype == np.float32 and got.shape == (12,)
    assert got.tolist() == sorted(folded_fifths(k) for k in range(-5, 7))
    assert got[0] == 1.0 and got[-1] < 2.0


@pytest.mark.parametrize("n", [0, 1, 2, 3, 7, 53, 219, 438, 600, 5001])
def test_pythagorean_intervals_of_every_size(n):
    # Sizes past 438 once overflowed 1.5**k to infinity and never folded.
    got = _tavren.pythagorean_intervals(bins_per_octave=n)
    assert got.shape == (n,)
    ks = [i if i <= n // 2 else i - n for i in range(n)]
    assert got.tolist() == sorted(folded_fifths(k) for k in ks)


def test_pythagorean_intervals_size_limit():
    assert _tavren.pythagorean_intervals(bins_per_octave=2**20).shape == (2**20,)
    for n in (2**20 + 1, 2**63):
        with invalid("bins_per_octave", f"too large: {n}, the limit is 1048576"):
            _tavren.pythagorean_intervals(bins_per_octave=n)


FIVE_LIMIT_12 = ["1", "16/15", "9/8", "6/5", "5/4", "4/3", "45/32", "3/2", "8/5", "5/3",
                 "9/5", "15/8"]
THREE_LIMIT_12 = ["1", "256/243", "9/8", "32/27", "81/64", "4/3", "729/512", "3/2", "128/81",
                  "27/16", "16/9", "243/128"]


def plimit_reference(p, n):
    """One simplest ratio per step of n-tone equal temperament: the
    candidates 3**b * 5**c (|b|, |c| <= 6, within the limit p) folded into
    [1, 2), each within a quarter step of its nearest step below the octave;
    per step the smallest numerator * denominator, then the nearest."""
    if p < 2 or n == 0:
        return []
    e3 = 6 if p >= 3 else 0
    e5 = 6 if p >= 5 else 0
    best = {}
    for b in range(-e3, e3 + 1):
        for c in range(-e5, e5 + 1):
            r = Fraction(3) ** b * Fraction(5) ** c
            while r >= 2:
                r /= 2
            while r < 1:
                r *= 2
            position = n * math.log2(r)
            step = round(position)
            offset = abs(position - step)
            if offset > 0.25 or step >= n:
                continue
            key = (r.numerator * r.denominator, offset)
            if step not in best or key < best[step][0]:
                best[step] = (key, r)
    return [best[s][1] for s in sorted(best)]


@pytest.mark.parametrize("p, n, expected", [
    (5, 12, FIVE_LIMIT_12),
    (7, 12, FIVE_LIMIT_12),  # primes above 5 add nothing
    (2**64 - 1, 12, FIVE_LIMIT_12),  # and are never searched for
    (3, 12, THREE_LIMIT_12),
    (4, 12, THREE_LIMIT_12),
    (5, 7, ["1", "9/8", "6/5", "4/3", "3/2", "5/3", "9/5"]),
    (3, 20, ["1", "32/27", "81/64", "729/512", "128/81", "27/16"]),
    (5, 1, ["1"]),
    (2, 12, ["1"]),
    (2, 1000, ["1"]),
    (1, 12, []),
    (0, 12, []),
    (5, 0, []),
])
def test_plimit_intervals(p, n, expected):
    got = _tavren.plimit_intervals(p=p, bins_per_octave=n)
    assert got.dtype == np.float32
    assert got.tolist() == as_f32(expected)


def test_plimit_intervals_default_is_the_five_limit_chromatic_scale():
    assert _tavren.plimit_intervals().tolist() == as_f32(FIVE_LIMIT_12)


@pytest.mark.parametrize("p", [3, 5])
@pytest.mark.parametrize("n", [5, 17, 19, 22, 24, 31, 41, 53, 72, 665, 2**20])
def test_plimit_intervals_matches_the_rule(p, n):
    got = _tavren.plimit_intervals(p=p, bins_per_octave=n)
    assert got.tolist() == [float(F32(float(r))) for r in plimit_reference(p, n)]


def test_plimit_intervals_size_limit():
    with invalid("bins_per_octave", "too large: 1048577, the limit is 1048576"):
        _tavren.plimit_intervals(bins_per_octave=2**20 + 1)
