"""yin, pyin, piptrack and estimate_tuning speed on 3 minutes of a melody.

3 minutes of mono audio at 22050 Hz: a melody of harmonic tones (harmonics
1..5 at 1/h, a new note every half second over 110 .. 880 Hz) with a little
noise, the kind of signal the trackers are meant for. yin and pyin search
fmin 65 .. fmax 2100 Hz with frame_length 2048 and hop 512; piptrack and
estimate_tuning use n_fft 2048 and hop 512. Each time is the median of 5 runs
after a warm-up call.

Baselines, measured in the same run (NumPy, single-threaded):
- yin: frames by a strided view, the difference function by FFT
  autocorrelation and energy cumulative sums, the first trough under the
  threshold refined by a parabola;
- piptrack: a Hann-windowed rfft of the padded frames, strict local maxima
  refined by a parabola through the log magnitudes.
pyin has no baseline; its goal is a time under 0.1 of the audio's duration.
"""

import numpy as np

from common import median_seconds, print_table

from tavren import _tavren

SR = 22050
SECONDS = 180
FMIN, FMAX = 65.0, 2100.0
FRAME = 2048
HOP = 512
RUNS = 5
PYIN_GOAL = 0.1  # pyin time as a fraction of the audio's duration


def melody():
    rng = np.random.default_rng(1)
    notes = np.array([110.0, 146.83, 220.0, 329.63, 440.0, 659.26, 880.0, 196.0])
    n = SECONDS * SR
    f = notes[(np.arange(n) // (SR // 2)) % notes.size]
    phase = np.cumsum(2 * np.pi * f / SR)
    y = sum(np.sin(h * phase) / h for h in range(1, 6))
    return (0.2 * y + 0.01 * rng.standard_normal(n)).astype(np.float32)


def numpy_yin(y, threshold=0.1):
    frames = np.lib.stride_tricks.sliding_window_view(y.astype(np.float64), FRAME)[::HOP]
    tau_max = int(np.ceil(SR / FMIN))
    tau_min = int(np.floor(SR / FMAX))
    n = 2 * FRAME
    spectrum = np.fft.rfft(frames, n)
    acf = np.fft.irfft(spectrum * np.conj(spectrum), n)[:, : tau_max + 1]
    energy = np.cumsum(frames**2, axis=1)
    total = energy[:, -1:]
    taus = np.arange(1, tau_max + 1)
    # sum_{t < N - tau} x[t]^2 + sum_{t >= tau} x[t]^2 - 2 acf[tau]
    head = energy[:, FRAME - 1 - taus]
    tail = total - energy[:, taus - 1]
    diff = head + tail - 2 * acf[:, 1:]
    cum = np.cumsum(diff, axis=1)
    d = np.ones((frames.shape[0], tau_max + 1))
    d[:, 1:] = np.where(cum > 0, diff * taus / np.where(cum > 0, cum, 1), 1.0)
    j = np.arange(max(tau_min, 1), tau_max)
    trough = (d[:, j] < d[:, j - 1]) & (d[:, j] < threshold) & (d[:, j] <= d[:, j + 1])
    has = trough.any(axis=1)
    first = j[np.argmax(trough, axis=1)]
    rows = np.arange(frames.shape[0])
    left, mid, right = d[rows, first - 1], d[rows, first], d[rows, first + 1]
    a = 2 * (left - 2 * mid + right)
    tau = first + np.where(np.abs(a) > 1e-15, (left - right) / np.where(a == 0, 1, a), 0.0)
    return np.where(has, SR / tau, np.nan).astype(np.float32)


def numpy_piptrack(y):
    padded = np.pad(y, FRAME // 2)
    frames = np.lib.stride_tricks.sliding_window_view(padded, FRAME)[::HOP]
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(FRAME) / FRAME)
    mag = np.abs(np.fft.rfft(frames * window, axis=1)).astype(np.float32)
    l, c, r = mag[:, :-2], mag[:, 1:-1], mag[:, 2:]
    peak = (c > l) & (r < c)
    with np.errstate(divide="ignore", invalid="ignore"):
        ll, lc, lr = np.log(l), np.log(c), np.log(r)
        a = 2 * (2 * lc - ll - lr)
        freq = (np.arange(1, mag.shape[1] - 1) + (lr - ll) / a) * SR / FRAME
    keep = peak & (np.abs(a) > 1e-10) & (freq > 0)
    pitches = np.zeros_like(mag)
    pitches[:, 1:-1] = np.where(keep, freq, 0.0)
    return pitches.T, np.where(pitches > 0, mag, 0.0).T


def main():
    y = melody()
    label = f"{SECONDS} s melody at {SR} Hz"
    rows = []

    yin = lambda: _tavren.yin(y, fmin=FMIN, fmax=FMAX, frame_length=FRAME, hop_length=HOP)
    pyin = lambda: _tavren.pyin(y, fmin=FMIN, fmax=FMAX, frame_length=FRAME, hop_length=HOP)
    pip = lambda: _tavren.piptrack(y, sr=SR, n_fft=FRAME, hop_length=HOP)
    tuning = lambda: _tavren.estimate_tuning(y=y, sr=SR, n_fft=FRAME)

    t_yin = median_seconds(yin, runs=RUNS)
    rows.append(("yin", label, t_yin, SECONDS, median_seconds(lambda: numpy_yin(y), runs=RUNS)))
    t_pyin = median_seconds(pyin, runs=RUNS)
    rows.append(("pyin", label, t_pyin, SECONDS, None))
    t_pip = median_seconds(pip, runs=RUNS)
    rows.append(("piptrack", label, t_pip, SECONDS,
                 median_seconds(lambda: numpy_piptrack(y), runs=RUNS)))
    rows.append(("estimate_tuning", label, median_seconds(tuning, runs=RUNS), SECONDS, None))
    print_table(rows)

    # The two agree where the baseline finds a trough (same math, other order).
    ours, theirs = yin(), numpy_yin(y)
    both = np.isfinite(ours) & np.isfinite(theirs)
    worst = np.max(np.abs(1200 * np.log2(ours[both] / theirs[both]))) if both.any() else 0.0
    print(f"\nyin vs baseline: {both.mean():.1%} of frames pitched by both, "
          f"largest difference {worst:.3f} cents")
    share = t_pyin / SECONDS
    verdict = "met" if share < PYIN_GOAL else "MISSED"
    print(f"pyin: {share:.4f} of the audio's duration (goal < {PYIN_GOAL}): {verdict}")


if __name__ == "__main__":
    main()
