"""Mel spectrogram, STFT and inverse STFT speed against NumPy references.

3 minutes of mono audio at 22050 Hz (noise plus two tones), n_fft 2048, hop 512:
- melspectrogram(y=y) against strided framing, a periodic Hann window,
  numpy.fft.rfft, |X|^2 and `mel() @ power` (goal: at least 3x faster);
- stft(y) against the same framing and rfft (goal: at least 4x faster);
- istft(stft(y)) against irfft, windowing and overlap-add divided by the
  summed squared window (goal: at least 3x faster).
Each time is the median of 7 runs after a warm-up call. Results are checked
against the reference before timing, so a fast wrong answer cannot pass.
"""

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from common import median_seconds, noise_and_tones, print_table

import tavren

SR = 22050
SECONDS = 180
N_FFT = 2048
HOP = 512
RUNS = 7
GOALS = {"melspectrogram": 3.0, "stft": 4.0, "istft": 3.0}


WINDOW = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)).astype(np.float32)


def numpy_stft(y):
    """Centred, zero-padded frames through rfft: (bins, frames)."""
    padded = np.pad(y, N_FFT // 2)
    frames = sliding_window_view(padded, N_FFT)[::HOP]
    return np.fft.rfft(frames * WINDOW, axis=1).T


def numpy_melspectrogram(y, mel_basis):
    stft_matrix = numpy_stft(y)
    power = stft_matrix.real**2 + stft_matrix.imag**2
    return mel_basis @ power


def numpy_istft(stft_matrix, length):
    """Windowed overlap-add of the inverse frames, normalised by sum(w^2)."""
    frames = np.fft.irfft(stft_matrix.T, n=N_FFT, axis=1) * WINDOW
    n_frames = frames.shape[0]
    total = N_FFT + HOP * (n_frames - 1)
    out = np.zeros(total)
    norm = np.zeros(total)
    w2 = WINDOW.astype(np.float64) ** 2
    for t in range(n_frames):
        start = t * HOP
        out[start:start + N_FFT] += frames[t]
        norm[start:start + N_FFT] += w2
    nonzero = norm > 1e-10
    out[nonzero] /= norm[nonzero]
    return out[N_FFT // 2:N_FFT // 2 + length]


def check(name, got, want, rtol):
    got = np.asarray(got)
    if got.shape != want.shape:
        raise SystemExit(f"{name}: shape {got.shape}, expected {want.shape}")
    err = np.max(np.abs(got - want)) / max(np.max(np.abs(want)), 1e-30)
    if err > rtol:
        raise SystemExit(f"{name}: largest difference {err:.2e} of the peak (limit {rtol:.0e})")


def main():
    y = noise_and_tones(SECONDS, SR, high_hz=3000.0)
    inp = f"3 min {SR} Hz float32"
    mel_basis = tavren.mel(sr=float(SR), n_fft=N_FFT)

    stft_matrix = tavren.stft(y, n_fft=N_FFT, hop_length=HOP)
    check("stft", stft_matrix, numpy_stft(y), 1e-4)
    check("melspectrogram", tavren.melspectrogram(y=y, sr=float(SR), n_fft=N_FFT, hop_length=HOP),
          numpy_melspectrogram(y, mel_basis), 1e-4)
    check("istft", tavren.istft(stft_matrix, hop_length=HOP, length=y.size),
          numpy_istft(stft_matrix, y.size), 1e-4)

    tasks = [
        ("melspectrogram",
         lambda: tavren.melspectrogram(y=y, sr=float(SR), n_fft=N_FFT, hop_length=HOP),
         lambda: numpy_melspectrogram(y, mel_basis)),
        ("stft", lambda: tavren.stft(y, n_fft=N_FFT, hop_length=HOP), lambda: numpy_stft(y)),
        ("istft", lambda: tavren.istft(stft_matrix, hop_length=HOP, length=y.size),
         lambda: numpy_istft(stft_matrix, y.size)),
    ]
    rows, verdicts = [], []
    for name, ours_fn, base_fn in tasks:
        base = median_seconds(base_fn, runs=RUNS)
        ours = median_seconds(ours_fn, runs=RUNS)
        rows.append((f"numpy {name}", inp, base, SECONDS, base))
        rows.append((name, inp, ours, SECONDS, base))
        speedup = base / ours
        verdict = "ok" if speedup >= GOALS[name] else "BELOW GOAL"
        verdicts.append(f"{name}: {speedup:.1f}x faster than NumPy "
                        f"(goal {GOALS[name]:.0f}x) {verdict}")
    print_table(rows)
    print()
    for line in verdicts:
        print(line)


if __name__ == "__main__":
    main()
