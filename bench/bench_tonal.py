"""hpcp and dissonance speed on the power spectrogram of 3 minutes.

3 minutes of mono audio at 22050 Hz, n_fft 2048, hop 512 (7752 frames), as
|stft(y)|^2 in float32 (the column-major layout stft returns):
- "chords": a progression of harmonic triads with a little noise, the kind of
  spectrum the functions are meant for;
- "noise": white noise, which fills every frame with peaks, so each frame
  keeps max_peaks of them and the pairwise dissonance does its most work.
dissonance is also timed on noise at max_peaks 10, 50 and 100 to show that
its cost follows max_peaks (pairs grow as max_peaks^2 / 2), not the spectrum.
Each time is the median of 5 runs after a warm-up call; the table reports
the time per frame.
"""

import numpy as np

from common import median_seconds, print_table

from tavren import _tavren

SR = 22050
SECONDS = 180
N_FFT = 2048
HOP = 512
RUNS = 5


def chord_signal():
    """Four seconds per triad (C, Am, F, G), harmonics 1..4 at 1/h, plus noise."""
    rng = np.random.default_rng(1)
    seg = 4 * SR
    t = np.arange(seg) / SR
    triads = [(261.63, 329.63, 392.0), (220.0, 261.63, 329.63),
              (174.61, 220.0, 261.63), (196.0, 246.94, 293.66)]
    parts = []
    for i in range(SECONDS // 4):
        y = np.zeros(seg)
        for f0 in triads[i % 4]:
            for h in range(1, 5):
                y += np.sin(2 * np.pi * f0 * h * t) / h
        parts.append(0.1 * y)
    y = np.concatenate(parts)
    return (y + 0.01 * rng.standard_normal(y.size)).astype(np.float32)


def noise_signal():
    return (0.1 * np.random.default_rng(2).standard_normal(SECONDS * SR)).astype(np.float32)


def power_spectrogram(y):
    s = _tavren.stft(y, n_fft=N_FFT, hop_length=HOP)
    return (s.real**2 + s.imag**2).astype(np.float32)


def main():
    freqs = _tavren.fft_frequencies(sr=SR, n_fft=N_FFT)
    inputs = {"chords": power_spectrogram(chord_signal()),
              "noise": power_spectrogram(noise_signal())}
    n_frames = inputs["chords"].shape[1]

    tasks = []
    for name, p in inputs.items():
        tasks.append(("hpcp", name, lambda p=p: _tavren.hpcp(p, freqs)))
        tasks.append(("dissonance", name, lambda p=p: _tavren.dissonance(p, freqs)))
    for k in (10, 100):
        p = inputs["noise"]
        tasks.append((f"dissonance max_peaks={k}", "noise",
                      lambda p=p, k=k: _tavren.dissonance(p, freqs, max_peaks=k)))

    rows, per_frame = [], []
    for task, name, fn in tasks:
        sec = median_seconds(fn, runs=RUNS)
        label = f"{SECONDS} s, {n_frames} frames, {name}"
        rows.append((task, label, sec, SECONDS, None))
        per_frame.append((task, name, sec / n_frames * 1e6))

    print_table(rows)
    print()
    print(f"{'task':<34} {'input':<10} {'us / frame':>11}")
    for task, name, us in per_frame:
        print(f"{task:<34} {name:<10} {us:>11.2f}")


if __name__ == "__main__":
    main()
