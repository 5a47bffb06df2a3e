"""split, split_with_constraints, trim and melody_separate speed on 3 minutes
of a melody over a chord pad.

3 minutes of mono audio at 22050 Hz: a melody of harmonic tones (harmonics
1..5 at 1/h, a new note every half second over 220 .. 880 Hz) over a quieter
three-note pad, silent for the last second of every eight so that split
finds intervals. split, split_with_constraints and trim use top_db 60,
frame_length 2048 and hop 512; melody_separate uses its defaults (pyin over
65 .. 2100 Hz, 10 harmonics, n_fft 2048, hop 512). Each time is the median of
5 runs after a warm-up call.

Baseline, measured in the same run (NumPy, single-threaded): split as frame
RMS from cumulative sums of squares over the zero-padded signal, the
threshold top_db below the loudest frame, and runs of loud frames turned
into sample intervals. The two must give the same intervals.
melody_separate has no baseline; pyin alone and stft + istft alone are timed
for comparison, since the separation runs one pyin, one stft and two istft.
"""

import numpy as np

from common import median_seconds, print_table

from tavren import _tavren

SR = 22050
SECONDS = 180
FRAME = 2048
HOP = 512
TOP_DB = 60.0
RUNS = 5


def melody_over_pad():
    rng = np.random.default_rng(3)
    notes = np.array([220.0, 261.63, 329.63, 392.0, 440.0, 523.25, 659.26, 880.0])
    n = SECONDS * SR
    f = notes[rng.integers(0, notes.size, n // (SR // 2) + 1)][np.arange(n) // (SR // 2)]
    phase = np.cumsum(2 * np.pi * f / SR)
    melody = 0.2 * sum(np.sin(h * phase) / h for h in range(1, 6))
    t = np.arange(n) / SR
    pad = 0.04 * sum(np.sin(2 * np.pi * fp * t) for fp in (130.81, 164.81, 196.0))
    y = melody + pad
    y[(np.arange(n) // SR) % 8 == 7] = 0.0  # a silent second in every eight
    return y.astype(np.float32)


def numpy_split(y, top_db=TOP_DB, frame_length=FRAME, hop_length=HOP):
    n = y.size
    n_frames = 1 + (n - frame_length % 2) // hop_length
    before = frame_length // 2
    padded = np.zeros(before + n + frame_length + hop_length)
    padded[before:before + n] = y
    sq = np.concatenate([[0.0], np.cumsum(padded * padded)])
    starts = np.arange(n_frames) * hop_length
    e = np.sqrt((sq[starts + frame_length] - sq[starts]) / frame_length).astype(np.float32)
    m = max(np.float32(0.0), np.nanmax(e))
    if m <= 0:
        return []
    loud = e >= m * np.float32(10.0) ** np.float32(-top_db / 20.0)
    edges = np.flatnonzero(np.diff(np.concatenate([[0], loud.astype(np.int8), [0]])))
    begins, ends = edges[::2], edges[1::2]
    return [(int(a) * hop_length, n if b == n_frames else min(n, int(b) * hop_length))
            for a, b in zip(begins, ends)]


def main():
    y = melody_over_pad()
    label = f"{SECONDS} s melody+pad at {SR} Hz"

    split = lambda: _tavren.split(y, top_db=TOP_DB, frame_length=FRAME, hop_length=HOP)
    constrained = lambda: _tavren.split_with_constraints(
        y, sr=SR, top_db=TOP_DB, frame_length=FRAME, hop_length=HOP,
        min_silence_duration=0.25, min_signal_duration=0.5)
    trim = lambda: _tavren.trim(y, top_db=TOP_DB, frame_length=FRAME, hop_length=HOP)
    separate = lambda: _tavren.melody_separate(y, sr=SR)
    pyin = lambda: _tavren.pyin(y, fmin=65.0, fmax=2100.0, sr=SR, frame_length=FRAME,
                                hop_length=HOP)

    def transforms():
        s = _tavren.stft(y, n_fft=FRAME, hop_length=HOP)
        _tavren.istft(s, hop_length=HOP, length=y.size)
        _tavren.istft(s, hop_length=HOP, length=y.size)

    t_numpy = median_seconds(lambda: numpy_split(y), runs=RUNS)
    rows = [
        ("split", label, median_seconds(split, runs=RUNS), SECONDS, t_numpy),
        ("split_with_constraints", label, median_seconds(constrained, runs=RUNS), SECONDS,
         t_numpy),
        ("trim", label, median_seconds(trim, runs=RUNS), SECONDS, t_numpy),
    ]
    t_separate = median_seconds(separate, runs=RUNS)
    t_pyin = median_seconds(pyin, runs=RUNS)
    t_transforms = median_seconds(transforms, runs=RUNS)
    rows += [
        ("melody_separate", label, t_separate, SECONDS, None),
        ("  pyin alone (same settings)", label, t_pyin, SECONDS, None),
        ("  stft + 2 istft alone", label, t_transforms, SECONDS, None),
    ]
    print_table(rows)

    ours, theirs = split(), numpy_split(y)
    print(f"\nsplit vs baseline: {len(ours)} intervals, "
          f"{'identical' if ours == theirs else 'DIFFERENT'}")
    rest = t_separate - t_pyin - t_transforms
    print(f"melody_separate: pyin {t_pyin / t_separate:.0%}, transforms "
          f"{t_transforms / t_separate:.0%}, mask and the rest {max(rest, 0.0):.3f} s")


if __name__ == "__main__":
    main()
