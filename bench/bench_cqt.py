"""Constant-Q transform of 3 minutes at 22050 Hz (hop 512, 84 bins, 12 per
octave) against a NumPy implementation of the same octave-by-octave method:
per-octave power-of-two FFT frames, the same Hann-windowed complex filters
applied as a dense product and divided by the FFT length, and the same
17-tap half-band decimation between octaves."""

import os

# The NumPy reference runs single-threaded, and idle BLAS threads must not
# spin beside the code being timed (as bench/run_all.py sets it).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import math

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from common import median_seconds, print_table

import tavren

SR = 22050
SECONDS = 180
HOP = 512
N_BINS = 84
BPO = 12
FMIN = 32.7032
RUNS = 5

# The decimator's centre tap and its odd-offset taps at +-1, +-3, ..., +-15.
C0 = 0.5008082389831543
CK = [0.3156195878982544, -0.09693834185600281, 0.04909896478056908, -0.02678503841161728,
      0.01409388892352581, -0.0067300922237336636, 0.002937332494184375,
      -0.0017003973480314016]
HALF_BAND = np.zeros(31)
HALF_BAND[15] = C0
for j, c in enumerate(CK):
    HALF_BAND[15 - (2 * j + 1)] = HALF_BAND[15 + (2 * j + 1)] = c


def decimate(y):
    full = np.convolve(y, HALF_BAND)[15 : 15 + y.size]
    return full[: 2 * (y.size // 2) : 2].astype(np.float32)


def filter_bank(freqs, n_fft, sr, q):
    bank = np.zeros((len(freqs), n_fft // 2 + 1), np.complex64)
    for r, f in enumerate(freqs):
        length = q * sr / f
        taps = int(math.ceil(length))
        n = np.arange(taps)
        w = np.ones(1) if taps == 1 else 0.5 - 0.5 * np.cos(2 * np.pi * n / (taps - 1))
        start = (n_fft - taps) // 2
        buf = np.zeros(n_fft, np.complex128)
        buf[start : start + taps] = w / length * np.exp(
            2j * np.pi * f * (start + n - n_fft // 2) / sr)
        bank[r] = np.fft.fft(buf)[: n_fft // 2 + 1]
    return bank


def numpy_cqt(y, sr=SR, hop=HOP, n_bins=N_BINS, bpo=BPO, fmin=FMIN):
    alpha = 2.0 ** (1.0 / bpo) - 1.0
    q = 1.0 / alpha
    freqs = fmin * 2.0 ** (np.arange(n_bins) / bpo)
    n_oct = math.ceil(n_bins / bpo)
    outs, signal, sr_c = [], y, float(sr)
    for i in range(1, n_oct + 1):
        lo, hi = bpo * (n_oct - i), min(n_bins, bpo * (n_oct - i + 1))
        longest = math.ceil(q * sr_c / freqs[lo])
        n_fft = 1 << max(0, (max(longest, 2 * hop) - 1).bit_length())
        bank = filter_bank(freqs[lo:hi], n_fft, sr_c, q)
        padded = np.pad(signal, n_fft // 2)
        frames = sliding_window_view(padded, n_fft)[::hop]
        spectra = np.fft.rfft(frames, axis=1).astype(np.complex64)
        outs.append((bank @ spectra.T) / n_fft)
        if i < n_oct and hop % 2 == 0:
            f_next = freqs[lo - 1]
            if f_next + sr_c / (q * sr_c / f_next) <= 0.2 * sr_c:
                signal, hop, sr_c = decimate(signal), hop // 2, sr_c / 2
    t = min(o.shape[1] for o in outs)
    return np.concatenate([o[:, :t] for o in reversed(outs)], axis=0)


def main():
    rng = np.random.default_rng(0)
    t = np.arange(SECONDS * SR) / SR
    y = 0.1 * rng.standard_normal(t.size) + 0.3 * np.sin(2 * np.pi * 440.0 * t)
    y = y.astype(np.float32)
    inp = f"{SECONDS // 60} min {SR} Hz float32"

    ours = tavren.cqt(y, hop_length=HOP, n_bins=N_BINS, bins_per_octave=BPO)
    ref = numpy_cqt(y)
    if ours.shape != ref.shape:
        raise SystemExit(f"shape {ours.shape}, NumPy reference {ref.shape}")
    worst = float(np.max(np.abs(ours - ref)))
    if worst > 1e-3:
        raise SystemExit(f"cqt differs from the NumPy reference by {worst}")

    base = median_seconds(lambda: numpy_cqt(y), runs=RUNS)
    mine = median_seconds(
        lambda: tavren.cqt(y, hop_length=HOP, n_bins=N_BINS, bins_per_octave=BPO), runs=RUNS)
    inv = median_seconds(lambda: tavren.icqt(ours, hop_length=HOP, bins_per_octave=BPO), runs=3)
    print_table([
        ("NumPy cqt (same method)", inp, base, SECONDS, base),
        ("cqt (hop 512, 84 bins)", inp, mine, SECONDS, base),
        ("icqt (hop 512, 84 bins)", inp, inv, SECONDS, None),
    ])
    print(f"largest difference from the NumPy reference: {worst:.2e}")


if __name__ == "__main__":
    main()
