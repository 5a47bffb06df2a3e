"""Beat tracking speed against track length.

beat_track(onset_envelope=...) on the onset envelopes of 1, 5 and 10-minute
synthetic drum tracks at 22050 Hz, hop 512 (kick on every beat, snare on 2
and 4, closed hi-hat on the eighths, a little noise, 126 bpm). The envelope
is computed once per track and is not timed. One run is 20 calls (a single
call takes about a millisecond); each time is the median of 7 runs after a
warm-up, divided by 20. The baseline column is the 1-minute time scaled by
the length, so "vs baseline" near 1.00x shows linear scaling (goal: the
10-minute ratio stays below 1.5x). The tempo is checked before timing, so a
fast wrong answer cannot pass.
"""

import numpy as np

from common import median_seconds, print_table

import tavren

SR = 22050
HOP = 512
BPM = 126.0
MINUTES = (1, 5, 10)
RUNS = 7
CALLS = 20


def drum_track(minutes, seed=0):
    rng = np.random.default_rng(seed)
    n = int(minutes * 60 * SR)
    y = 0.003 * rng.standard_normal(n)
    t = np.arange(int(0.25 * SR)) / SR
    kick = np.sin(2 * np.pi * (50.0 + 90.0 * np.exp(-t * 30.0)) * t) * np.exp(-t * 12.0)
    snare = rng.standard_normal(t.size) * np.exp(-t * 25.0) * 0.5
    hat = np.diff(rng.standard_normal(t.size // 4 + 1)) * np.exp(-t[: t.size // 4] * 80.0) * 0.2
    beat = 60.0 / BPM
    for k in range(int(minutes * 60 / beat)):
        start = int(round(k * beat * SR))
        for sound, offset in ((kick, 0.0), (hat, 0.0), (hat, beat / 2)):
            s = start + int(round(offset * SR))
            m = min(sound.size, n - s)
            if m > 0:
                y[s : s + m] += sound[:m]
        if k % 2 == 1:
            m = min(snare.size, n - start)
            y[start : start + m] += snare[:m]
    return y.astype(np.float32)


def main():
    rows = []
    per_minute = []
    t_one = None
    for minutes in MINUTES:
        env = tavren.onset_strength(drum_track(minutes), sr=SR, hop_length=HOP)
        tempo, beats = tavren.beat_track(onset_envelope=env, sr=SR, hop_length=HOP)
        if not any(abs(tempo - b) <= 0.02 * b for b in (BPM, BPM / 2, BPM * 2)):
            raise SystemExit(f"beat_track found {tempo:.2f} bpm on a {BPM:g} bpm track")
        sec = median_seconds(
            lambda: [tavren.beat_track(onset_envelope=env) for _ in range(CALLS)], runs=RUNS
        ) / CALLS
        if t_one is None:
            t_one = sec
        rows.append((f"beat_track ({len(beats)} beats)", f"{minutes} min envelope ({env.size} fr)",
                     sec, minutes * 60.0, t_one * minutes))
        per_minute.append((minutes, sec / minutes))
    print_table(rows)
    print()
    for minutes, sec in per_minute:
        print(f"{minutes:>3} min: {1000.0 * sec:8.3f} ms per minute of audio")


if __name__ == "__main__":
    main()
