"""Block streaming, linear prediction and zero crossings.

- stream_with_resample() of a 10-minute 44.1 kHz stereo 16-bit WAV to 22050 Hz
  blocks (64 x 512 + 2048 samples), against load() of the same file to
  22050 Hz (decoding, mixing and resampling without the blocks); and the
  same at the native rate (no resampling) against load(sr=0). Time, and the
  peak memory of each call in a fresh interpreter (VmHWM of the process
  after the call minus before it: ru_maxrss would carry over the size of the
  parent across fork and exec).
- lpc(order=16) of 3 minutes at 22050 Hz against NumPy doing the same math
  (FFT autocorrelation with the 1/N factor, Levinson-Durbin in float64).
- zero_crossings() of 3 minutes against the NumPy formula.
- tone() and chirp() of 10 minutes against NumPy's sin of the float64 phase.
Each time is the median of 5 runs after a warm-up call.
"""

import pathlib
import subprocess
import sys
import tempfile
import wave

import numpy as np

from common import median_seconds, noise_and_tones, print_table

import tavren

MINUTES = 10
RATE = 44100


def write_stereo_wav(path, seconds, rate):
    """Two tones and noise, written ten seconds at a time to keep this process small."""
    rng = np.random.default_rng(0)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        for start in range(0, seconds * rate, 10 * rate):
            t = np.arange(start, min(start + 10 * rate, seconds * rate)) / rate
            left = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.05 * rng.standard_normal(t.size)
            right = 0.3 * np.sin(2 * np.pi * 331 * t) + 0.05 * rng.standard_normal(t.size)
            frames = np.stack([left, right], axis=1)
            w.writeframes(np.round(frames * 32767).astype("<i2").tobytes())


PEAK_SCRIPT = r"""
import sys
import tavren
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
path, what, sr = sys.argv[1], sys.argv[2], int(sys.argv[3])
before = hwm()
if what == "stream":
    out = tavren.stream_with_resample(path, target_sr=sr)
    n = sum(len(b) for b in out)
else:
    y, _ = tavren.load(path, sr=sr)
    n = len(y)
print(hwm() - before, n)
"""


def peak_bytes(path, what, sr):
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(path), what, str(sr)],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0])


def lpc_numpy(y, order):
    y = y.astype(np.float64)
    n_fft = 1 << int(np.ceil(np.log2(2 * len(y))))
    spectrum = np.fft.rfft(y, n_fft)
    r = np.fft.irfft(spectrum.real ** 2 + spectrum.imag ** 2, n_fft)[:order + 1] / n_fft
    a = np.zeros(order + 1)
    a[0] = 1.0
    err = r[0]
    for i in range(1, order + 1):
        k = -np.dot(a[:i], r[i:0:-1]) / err
        a[:i + 1] = a[:i + 1] + k * a[i::-1]
        err *= 1 - k * k
    return a.astype(np.float32)


def zero_crossings_numpy(y, threshold=0.0):
    v = np.where(np.abs(y) <= threshold, np.float32(0), y)
    pos = v > 0
    nonpos = v <= 0
    out = np.zeros(len(y), dtype=bool)
    out[1:] = (pos[:-1] & nonpos[1:]) | (nonpos[:-1] & pos[1:])
    return out


def main():
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        wav = pathlib.Path(tmp) / "ten_minutes.wav"
        write_stereo_wav(wav, MINUTES * 60, RATE)
        inp = f"{MINUTES} min 44.1k stereo WAV"
        seconds = MINUTES * 60

        for sr, label in [(22050, "22050 Hz"), (0, "native rate")]:
            target = sr or RATE
            blocks = tavren.stream_with_resample(wav, target_sr=target)
            if blocks[0].size != 64 * 512 + 2048:
                raise SystemExit(f"first block has {blocks[0].size} samples")
            base = median_seconds(lambda: tavren.load(wav, sr=sr), runs=5)
            ours = median_seconds(lambda: tavren.stream_with_resample(wav, target_sr=target),
                                  runs=5)
            rows.append((f"load ({label})", inp, base, seconds, None,
                         peak_bytes(wav, "load", sr)))
            rows.append((f"stream_with_resample ({label})", inp, ours, seconds, base,
                         peak_bytes(wav, "stream", target)))

    y = noise_and_tones(180, 22050, 3000.0)
    want = lpc_numpy(y, 16)
    got = tavren.lpc(y, order=16)
    if not np.allclose(got, want, atol=1e-3):
        raise SystemExit(f"lpc differs from the NumPy reference: {got} vs {want}")
    base = median_seconds(lambda: lpc_numpy(y, 16))
    rows.append(("numpy lpc(order=16)", "3 min 22050 Hz", base, 180, base))
    rows.append(("lpc(order=16)", "3 min 22050 Hz", median_seconds(lambda: tavren.lpc(y, order=16)),
                 180, base))

    if not np.array_equal(tavren.zero_crossings(y), zero_crossings_numpy(y)):
        raise SystemExit("zero_crossings differs from the NumPy formula")
    base = median_seconds(lambda: zero_crossings_numpy(y))
    rows.append(("numpy zero crossings", "3 min 22050 Hz", base, 180, base))
    rows.append(("zero_crossings", "3 min 22050 Hz",
                 median_seconds(lambda: tavren.zero_crossings(y)), 180, base))

    n = MINUTES * 60 * 22050
    i = np.arange(n, dtype=np.float64)
    base = median_seconds(lambda: np.sin(2 * np.pi * 1000.0 * i / 22050).astype(np.float32))
    rows.append(("tone(1000 Hz)", f"{MINUTES} min 22050 Hz",
                 median_seconds(lambda: tavren.tone(1000.0, length=n)), MINUTES * 60, base))
    base = median_seconds(
        lambda: np.sin(2 * np.pi * (20.0 * i / 22050 + 7980.0 * (i / 22050) ** 2 / 1200.0))
        .astype(np.float32))
    rows.append(("chirp(20 -> 8000 Hz)", f"{MINUTES} min 22050 Hz",
                 median_seconds(lambda: tavren.chirp(fmin=20.0, fmax=8000.0, length=n)),
                 MINUTES * 60, base))
    print_table(rows)


if __name__ == "__main__":
    main()
