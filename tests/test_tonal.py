"""Pitch-class profiles, dissonance and chords through the Python functions:
synthetic harmonic tones and triads, worked roughness values, and beat
segments with known chords."""

import inspect

import numpy as np
import pytest

from tavren import _tavren

SR = 22050
N_FFT = 2048
HOP = 512
# Equal-tempered pitches relative to A4 = 440 Hz, by pitch class (C4 .. B4).
PITCH = {name: 440.0 * 2.0 ** ((i - 9) / 12) for i, name in enumerate(
    ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"])}


def f32(values):
    return np.asarray(values, dtype=np.float32)


def harmonic_tones(fundamentals, seconds=1.0, harmonics=4):
    """Sum of tones with harmonics 1..n at amplitudes 1/h."""
    t = np.arange(int(seconds * SR)) / SR
    y = np.zeros_like(t)
    for f0 in fundamentals:
        for h in range(1, harmonics + 1):
            y += np.sin(2 * np.pi * f0 * h * t) / h
    return (0.1 * y).astype(np.float32)


def power_spectrogram(y):
    s = _tavren.stft(y, n_fft=N_FFT, hop_length=HOP)
    return (np.abs(s) ** 2).astype(np.float32)


def bin_freqs():
    return _tavren.fft_frequencies(sr=SR, n_fft=N_FFT)


def axis(step, n):
    return np.arange(n, dtype=np.float32) * np.float32(step)


def one_frame(bins, peaks):
    """A single power column with symmetric peaks {bin: amplitude}."""
    col = np.zeros((bins, 1), dtype=np.float32)
    for k, a in peaks.items():
        col[k, 0] = a * a
        col[k - 1, 0] = col[k + 1, 0] = (a / 2) ** 2
    return col


def test_signatures_and_placement():
    want = {
        "hpcp": "(power_spec, freqs, *, n_harmonics=4, min_freq=40.0, max_freq=5000.0, "
        "peak_threshold=0.0, max_peaks=50)",
        "dissonance": "(power_spec, freqs, *, peak_threshold=0.0, max_peaks=50)",
        "dissonance_from_peaks": "(peaks_freq, peaks_mag)",
        "chords_from_beats": "(hpcp, beats)",
        "chords_from_frames": "(hpcp, *, segment_frames=10)",
        "chord_descriptors": "(chords, duration_sec)",
    }
    for name, text in want.items():
        assert str(inspect.signature(getattr(_tavren, name))) == text
        assert not hasattr(_tavren.core, name)


# ---- hpcp ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "notes, octave_shift, top",
    [
        (["C", "E", "G"], 0, {0, 4, 7}),        # C major
        (["A", "C", "E"], [-1, 0, 0], {9, 0, 4}),  # A minor, A3 C4 E4
        (["F#", "A#", "C#"], [-1, -1, 0], {6, 10, 1}),  # F# major
        (["D", "F", "A"], 0, {2, 5, 9}),        # D minor
    ],
)
def test_hpcp_of_harmonic_triads(notes, octave_shift, top):
    shifts = octave_shift if isinstance(octave_shift, list) else [octave_shift] * len(notes)
    y = harmonic_tones([PITCH[n] * 2.0 ** s for n, s in zip(notes, shifts)])
    p = power_spectrogram(y)
    h = _tavren.hpcp(p, bin_freqs())
    assert h.dtype == np.float32 and h.shape == (12, p.shape[1])
    sums = h.sum(axis=0)
    assert np.all((np.abs(sums - 1) < 1e-5) | (sums == 0))
    mean = h[:, 4:-4].mean(axis=1)  # away from the padded edges
    assert set(np.argsort(mean)[-3:]) == top


@pytest.mark.parametrize(
    "step, peak_bin, n_harmonics, classes",
    [
        (10.0, 44, 1, {9}),       # 440 Hz alone: A
        (10.0, 44, 4, {9, 2}),    # 220 and 110 fold to A, 146.67 to D
        (10.0, 27, 1, {1}),       # 270 Hz, 0.55 semitones above C: C#
        (5.0, 51, 1, {0}),        # 255 Hz, 0.44 below C: still C
    ],
)
def test_hpcp_single_peak_classes(step, peak_bin, n_harmonics, classes):
    p = one_frame(400, {peak_bin: 1.0})
    h = _tavren.hpcp(p, axis(step, 400), n_harmonics=n_harmonics)
    assert {int(k) for k in np.nonzero(h[:, 0])[0]} == classes
    assert h[:, 0].sum() == pytest.approx(1.0, abs=1e-6)
    if n_harmonics == 1:
        assert h[:, 0].max() == 1.0


def test_hpcp_peak_selection_options():
    # Peaks at 100 Hz (A2-ish, amplitude 1) and 3000 Hz (amplitude 2).
    p = one_frame(400, {10: 1.0, 300: 2.0})
    f = axis(10.0, 400)
    both = _tavren.hpcp(p, f, n_harmonics=1)
    assert np.count_nonzero(both[:, 0]) == 2
    cases = [
        dict(max_freq=2000.0),          # band drops 3000 Hz
        dict(min_freq=500.0),           # band drops 100 Hz
        dict(peak_threshold=1.5),       # threshold drops the weaker peak
        dict(max_peaks=1),              # only the stronger peak
    ]
    for kw in cases:
        h = _tavren.hpcp(p, f, n_harmonics=1, **kw)
        assert np.count_nonzero(h[:, 0]) == 1, kw
    assert not _tavren.hpcp(p, f, max_peaks=0).any()


def test_hpcp_reads_any_layout_and_shapes():
    y = harmonic_tones([PITCH["C"], PITCH["E"], PITCH["G"]], seconds=0.5)
    p = power_spectrogram(y)
    f = bin_freqs()
    want = _tavren.hpcp(np.ascontiguousarray(p), f)
    np.testing.assert_array_equal(_tavren.hpcp(np.asfortranarray(p), f), want)
    # A strided frequency axis and a strided view of a wider spectrogram.
    wide = np.zeros((p.shape[0], 2 * p.shape[1]), dtype=np.float32)
    wide[:, ::2] = p
    f2 = np.repeat(f, 2)[::2]
    assert not f2.flags.c_contiguous
    np.testing.assert_array_equal(_tavren.hpcp(wide[:, ::2], f2), want)
    # A longer axis is fine; silence and zero frames give zeros.
    np.testing.assert_array_equal(_tavren.hpcp(p, np.append(f, f32([11030.0]))), want)
    assert not _tavren.hpcp(np.zeros((1025, 3), np.float32), f).any()
    assert _tavren.hpcp(np.zeros((1025, 0), np.float32), f).shape == (12, 0)


@pytest.mark.parametrize("fn", [_tavren.hpcp, _tavren.dissonance])
def test_short_frequency_axis_is_a_shape_mismatch(fn):
    p = np.ones((1025, 4), dtype=np.float32)
    with pytest.raises(ValueError, match=r"^Shape mismatch: expected freqs of length >= 1025, "
                       r"got 1024$"):
        fn(p, bin_freqs()[:-1])


@pytest.mark.parametrize("fn", [_tavren.hpcp, _tavren.dissonance])
def test_array_kinds_are_checked(fn):
    p = np.ones((8, 2), dtype=np.float32)
    with pytest.raises(TypeError, match="power_spec"):
        fn(p.astype(np.float64), axis(10.0, 8))
    with pytest.raises(TypeError, match="freqs"):
        fn(p, axis(10.0, 8).astype(np.float64))
    with pytest.raises(TypeError, match="power_spec"):
        fn(np.ones(8, dtype=np.float32), axis(10.0, 8))


# ---- dissonance ------------------------------------------------------------------


@pytest.mark.parametrize(
    "freqs, mags, want",
    [
        ([440.0], [1.0], 0.0),
        ([], [], 0.0),
        ([300.0, 300.0], [1.0, 1.0], 0.0),          # identical frequencies
        ([200.0, 220.0, 250.0], [0.0, 0.0, 0.0], 0.0),  # no weight
        ([200.0, 220.0], [1.0, 1.0], 0.179),
        ([200.0, 220.0], [1.0, 1.0, 9.0], 0.179),   # extra magnitudes ignored
        ((200.0, 220.0), np.array([1.0, 1.0]), 0.179),  # any sequences
    ],
)
def test_dissonance_from_peaks_values(freqs, mags, want):
    got = _tavren.dissonance_from_peaks(freqs, mags)
    assert isinstance(got, float)
    assert got == pytest.approx(want, abs=1e-3)


def test_dissonance_from_peaks_orders_intervals():
    # Octave, fifth, major third, whole tone, semitone above 440 Hz.
    uppers = [880.0, 660.0, 554.37, 493.88, 466.16]
    values = [_tavren.dissonance_from_peaks([440.0, u], [1.0, 1.0]) for u in uppers]
    assert values == sorted(values) and values[0] < 0.01 < values[-1]
    assert _tavren.dissonance_from_peaks([440.0, 441.0], [1.0, 1.0]) < 0.03


def test_dissonance_from_peaks_bad_arguments():
    with pytest.raises(ValueError, match=r"^Shape mismatch: "):
        _tavren.dissonance_from_peaks([200.0, 220.0], [1.0])
    with pytest.raises(TypeError):
        _tavren.dissonance_from_peaks("200", [1.0])


def test_dissonance_of_spectrograms():
    fifth = power_spectrogram(harmonic_tones([PITCH["C"], PITCH["G"]], seconds=0.5))
    second = power_spectrogram(harmonic_tones([PITCH["C"], PITCH["C#"]], seconds=0.5))
    f = bin_freqs()
    smooth, rough = _tavren.dissonance(fifth, f), _tavren.dissonance(second, f)
    assert isinstance(smooth, float)
    assert 0.0 <= smooth < rough <= 1.0
    # The mean counts every frame: silent frames add 0.
    padded = np.concatenate([second, np.zeros_like(second)], axis=1)
    assert _tavren.dissonance(padded, f) == pytest.approx(rough / 2, rel=1e-5)
    # One peak per frame (max_peaks=1) cannot be rough.
    assert _tavren.dissonance(second, f, max_peaks=1) == 0.0
    assert _tavren.dissonance(np.zeros((1025, 0), np.float32), f) == 0.0


def test_two_peaks_in_a_spectrum():
    # Equal peaks on the bins of 200 and 220 Hz.
    p = one_frame(400, {40: 1.0, 44: 1.0})
    assert _tavren.dissonance(p, axis(5.0, 400)) == pytest.approx(0.179, abs=1e-3)


# ---- chords ----------------------------------------------------------------------


def triad(root, minor=False):
    col = np.zeros(12, dtype=np.float32)
    col[[root % 12, (root + (3 if minor else 4)) % 12, (root + 7) % 12]] = 1.0
    return col


def profile_matrix(chords, lengths):
    """12 x frames: each chord column repeated for its number of frames."""
    return np.concatenate(
        [np.repeat(c[:, None], n, axis=1) for c, n in zip(chords, lengths)], axis=1
    ).astype(np.float32)


@pytest.mark.parametrize(
    "beats, want",
    [
        ([0, 10, 20], ["C", "Am", "G"]),
        ([10, 20], ["C", "Am", "G"]),                 # leading segment from 0
        ((10, 10, 20), ["C", "N", "Am", "G"]),        # repeated beat: empty segment
        (range(0, 30, 10), ["C", "Am", "G"]),
        ([10, 20, 35, 40], ["C", "Am", "G", "N"]),    # a segment past the end
        ([], []),
    ],
)
def test_chords_from_beats(beats, want):
    h = profile_matrix([triad(0), triad(9, minor=True), triad(7)], [10, 10, 10])
    assert _tavren.chords_from_beats(h, beats) == want


def test_chords_from_beats_of_audio():
    # One second each of C major, A minor and F# minor: beats at the changes.
    y = np.concatenate([
        harmonic_tones([PITCH["C"], PITCH["E"], PITCH["G"]]),
        harmonic_tones([PITCH["A"] / 2, PITCH["C"], PITCH["E"]]),
        harmonic_tones([PITCH["F#"] / 2, PITCH["A"] / 2, PITCH["C#"]]),
    ])
    h = _tavren.hpcp(power_spectrogram(y), bin_freqs())
    change = SR // HOP
    beats = [3, change + 3, 2 * change + 3]
    assert _tavren.chords_from_beats(h, beats) == ["C", "C", "Am", "F#m"]


def test_chord_matching_rules():
    # Zero profile is C (not N); C+E+G+A ties C major with A minor: C wins;
    # rows past 12 are ignored.
    tie = np.zeros(12, np.float32)
    tie[[0, 4, 7, 9]] = 1.0
    extra = np.vstack([profile_matrix([triad(2, minor=True)], [3]), np.full((2, 3), 9.0)])
    cases = [
        (np.zeros((12, 4), np.float32), ["C"]),
        (profile_matrix([tie], [4]), ["C"]),
        (extra.astype(np.float32), ["Dm"]),
        (profile_matrix([triad(11)], [4]), ["B"]),
    ]
    for h, want in cases:
        assert _tavren.chords_from_beats(h, [0]) == want


def test_chords_from_frames():
    h = profile_matrix([triad(2, minor=True), triad(4, minor=True)], [20, 5])
    assert _tavren.chords_from_frames(h) == ["Dm", "Dm", "Em"]
    assert _tavren.chords_from_frames(h, segment_frames=25) == ["Dm"]
    assert len(_tavren.chords_from_frames(h, segment_frames=0)) == 25
    assert _tavren.chords_from_frames(h, segment_frames=1) == ["Dm"] * 20 + ["Em"] * 5
    assert _tavren.chords_from_frames(np.zeros((12, 0), np.float32)) == []


def test_chord_argument_errors():
    with pytest.raises(ValueError, match=r"^Shape mismatch: "):
        _tavren.chords_from_beats(np.ones((11, 5), np.float32), [0, 2])
    with pytest.raises(ValueError, match=r"^Shape mismatch: "):
        _tavren.chords_from_frames(np.ones((4, 5), np.float32))
    with pytest.raises(OverflowError):
        _tavren.chords_from_beats(np.ones((12, 5), np.float32), [0, -1])
    with pytest.raises(TypeError, match="hpcp"):
        _tavren.chords_from_beats(np.ones((12, 5)), [0])


@pytest.mark.parametrize(
    "chords, duration, want",
    [
        (["C", "G", "G", "C"], 2.0, ("C", 1.0, 2)),
        ([], 10.0, ("N", 0.0, 0)),
        (["Am"], 3.0, ("Am", 0.0, 1)),
        (("G", "C#m", "G", "G"), 4.0, ("G", 0.5, 2)),
        (["Cm", "C#"], 1.0, ("C#", 1.0, 2)),   # byte order: '#' before 'm'
        (["C#", "C"], 1.0, ("C", 1.0, 2)),     # a shorter prefix first
        (["C", "G"], 0.0, ("C", 0.0, 2)),      # no duration, no rate
    ],
)
def test_chord_descriptors(chords, duration, want):
    d = _tavren.chord_descriptors(chords, duration)
    assert list(d) == ["predominant_chord", "chord_change_rate", "n_unique"]
    assert isinstance(d["chord_change_rate"], float) and isinstance(d["n_unique"], int)
    assert d["predominant_chord"] == want[0]
    assert d["chord_change_rate"] == pytest.approx(want[1])
    assert d["n_unique"] == want[2]


def test_chord_descriptors_rejects_text_as_sequence():
    with pytest.raises(TypeError):
        _tavren.chord_descriptors("CG", 1.0)
