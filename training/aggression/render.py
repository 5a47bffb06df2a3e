"""Rendering: MIDI to audio with FluidSynth, then NumPy post-processing.

`render_raw` runs the `fluidsynth` command-line synthesiser on a song's MIDI
bytes at a studio rate (44100, 48000 or 96000 Hz) with 32-bit float stereo
output (no dither, so the same MIDI gives the same bytes). Renders are cached
under a work folder by the SHA-256 of the MIDI bytes, the rate and the
renderer's settings, so reruns skip them.

`finish` turns a raw render into the stereo clip of a recipe: cut to length,
levelled, rain noise or shouted bursts mixed in (in the centre), saturated,
and brought to the recipe's final loudness. It is plain NumPy/SciPy
arithmetic and therefore repeatable on one machine. storage.py then stores
the clip as users' files are stored.
"""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np
from scipy.signal import lfilter

from recipes import Recipe

SOUNDFONT = Path("/usr/share/sounds/sf2/FluidR3_GM.sf2")
FLUIDSYNTH_GAIN = 0.4
# Changing anything in the command line below must change this text, so that
# cached renders of the old settings are not reused.
RENDER_SETTINGS = f"fluidsynth -r RATE -g {FLUIDSYNTH_GAIN} raw float32 LE stereo; reverb+chorus on"

# The level music is brought to before shouts and saturation (RMS).
_WORK_RMS = 0.1
# Highest absolute sample value of a finished clip.
_PEAK_LIMIT = 0.99


def tool_version(name: str, flag: str) -> str:
    """The first line a tool prints when asked for its version."""
    exe = shutil.which(name)
    if exe is None:
        raise RuntimeError(f"{name} is not installed; run training/aggression/setup.sh")
    out = subprocess.run([exe, flag], capture_output=True, text=True, check=True).stdout
    return out.splitlines()[0].strip() if out else "unknown"


def fluidsynth_version() -> str:
    return tool_version("fluidsynth", "--version")


def soundfont_digest() -> str:
    if not SOUNDFONT.is_file():
        raise RuntimeError(f"{SOUNDFONT} is missing; run training/aggression/setup.sh")
    h = hashlib.sha256()
    with open(SOUNDFONT, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def render_key(midi: bytes, samples: int, rate: int, tool_version: str, font_digest: str) -> str:
    text = "\n".join((RENDER_SETTINGS, str(rate), str(samples), tool_version, font_digest)).encode()
    return hashlib.sha256(text + b"\0" + midi).hexdigest()[:32]


def _run_fluidsynth(midi: bytes, rate: int) -> np.ndarray:
    with tempfile.TemporaryDirectory(prefix="tavren-render-") as tmp:
        mid = os.path.join(tmp, "song.mid")
        raw = os.path.join(tmp, "song.raw")
        with open(mid, "wb") as f:
            f.write(midi)
        cmd = ["fluidsynth", "-q", "-n", "-i", "-g", str(FLUIDSYNTH_GAIN),
               "-r", str(rate), "-R", "1", "-C", "1",
               "-T", "raw", "-O", "float", "-E", "little", "-F", raw, str(SOUNDFONT), mid]
        subprocess.run(cmd, check=True, capture_output=True)
        return np.fromfile(raw, dtype="<f4").reshape(-1, 2)


def render_raw(midi: bytes, samples: int, rate: int, cache_dir: Path, key: str,
               use_cache: bool = True) -> np.ndarray:
    """The first `samples` frames of the stereo float32 render of `midi` at
    `rate` Hz, shape (frames, 2) (fewer if the render is shorter), from the
    cache when it is there."""
    path = cache_dir / f"{key}.npy"
    if use_cache and path.is_file():
        return np.load(path)
    audio = _run_fluidsynth(midi, rate)[:samples]
    if use_cache:
        cache_dir.mkdir(parents=True, exist_ok=True)
        part = path.with_suffix(f".{os.getpid()}.part.npy")
        np.save(part, audio)
        os.replace(part, path)
    return audio


# ----------------------------------------------------------------------------
# Post-processing


def _rms(x: np.ndarray) -> float:
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)))) if x.size else 0.0


def _resonator(x: np.ndarray, freq: float, bandwidth: float, rate: int) -> np.ndarray:
    """A two-pole resonance at `freq` Hz (a vocal formant)."""
    r = np.exp(-np.pi * bandwidth / rate)
    a1 = -2.0 * r * np.cos(2.0 * np.pi * freq / rate)
    return lfilter([1.0 - r], [1.0, a1, r * r], x)


def _syllable(rng: np.random.Generator, seconds: float, rate: int) -> np.ndarray:
    """One shouted syllable: a buzzy, noisy source through three formants,
    with a fast attack, a short release and hard saturation."""
    n = max(int(seconds * rate), 64)
    t = np.arange(n) / rate
    f0 = rng.uniform(170.0, 420.0) * (1.0 + 0.04 * np.sin(2 * np.pi * rng.uniform(4, 8) * t))
    f0 *= 1.0 + 0.02 * rng.standard_normal(n).cumsum() / np.sqrt(np.arange(1, n + 1))
    phase = np.cumsum(f0) / rate
    buzz = 2.0 * (phase % 1.0) - 1.0
    noisiness = rng.uniform(0.3, 0.8)
    src = (1.0 - noisiness) * buzz + noisiness * rng.standard_normal(n)
    formants = (rng.uniform(550, 900), rng.uniform(1000, 1900), rng.uniform(2300, 3200))
    voice = sum(_resonator(src, f, rng.uniform(80, 220), rate) * g
                for f, g in zip(formants, (1.0, 0.7, 0.45)))
    attack = min(int(0.008 * rate), n)
    release = min(int(0.04 * rate), n - attack)
    env = np.ones(n)
    env[:attack] = np.linspace(0.0, 1.0, attack, endpoint=False)
    if release:
        env[n - release:] = np.linspace(1.0, 0.0, release)
    voice = voice * env
    peak = np.max(np.abs(voice))
    return np.tanh(rng.uniform(2.0, 6.0) * voice / peak) if peak > 0 else voice


def _shouts(recipe: Recipe, n: int, rate: int, rng: np.random.Generator) -> np.ndarray:
    """Bursts of shouted syllables on the bar grid (`recipe.shouts` a bar)."""
    track = np.zeros(n)
    beat = 60.0 / recipe.tempo
    bars = int(recipe.duration / (4 * beat))
    for bar in range(bars):
        if rng.random() >= recipe.shouts:
            continue
        t = bar * 4 * beat + int(rng.integers(0, 3)) * beat
        for _ in range(int(rng.integers(1, 4))):
            seconds = rng.uniform(0.12, 0.45)
            start = int(t * rate)
            if start >= n:
                break
            syl = _syllable(rng, seconds, rate)[: n - start]
            track[start:start + syl.size] += syl
            t += seconds + rng.uniform(0.03, 0.15)
    return track


def clip_samples(recipe: Recipe, rate: int) -> int:
    return int(round(recipe.duration * rate))


def _rain(n: int, rate: int, rng: np.random.Generator) -> np.ndarray:
    """Rain: low-passed white noise with sparse droplet clicks (unit RMS)."""
    hiss = rng.standard_normal(n)
    cutoff = rng.uniform(2500.0, 7000.0)
    a = np.exp(-2.0 * np.pi * cutoff / rate)
    hiss = lfilter([1.0 - a], [1.0, -a], hiss)
    drops = np.zeros(n)
    count = int(rng.integers(20, 60) * n / rate)
    drops[rng.integers(0, n, size=count)] = rng.uniform(-1.0, 1.0, size=count)
    decay = np.exp(-np.arange(int(0.004 * rate)) / (0.0008 * rate))
    drops = np.convolve(drops, decay)[:n]
    rain = hiss / _rms(hiss) + 0.5 * drops / max(_rms(drops), 1e-12)
    return rain / _rms(rain)


def finish(raw: np.ndarray, recipe: Recipe, rate: int) -> tuple[np.ndarray, bool]:
    """The finished float32 stereo clip (frames, 2) of `recipe` from its raw
    render at `rate` Hz, and whether the final level had to be lowered to keep
    the peak below 0.99. Rain and shouts are centred (the same in both
    channels); levels are RMS over both channels."""
    rng = np.random.default_rng([recipe.seed, 1])
    n = clip_samples(recipe, rate)
    x = np.zeros((n, 2))
    m = min(n, raw.shape[0])
    x[:m] = raw[:m]
    level = _rms(x)
    if level > 0:
        x *= _WORK_RMS / level
    if recipe.rain_db is not None:
        x += (_rain(n, rate, rng) * _WORK_RMS * 10 ** (recipe.rain_db / 20))[:, None]
    if recipe.shouts > 0:
        shout = _shouts(recipe, n, rate, rng)
        active = np.abs(shout) > 1e-6
        if active.any():
            shout *= _WORK_RMS * 10 ** (recipe.shout_db / 20) / _rms(shout[active])
            x += shout[:, None]
    if recipe.drive > 0:
        # tanh saturation of the music at RMS 0.15: drive 0.5 is a gentle
        # overdrive, drive 4 a hard clip.
        x = np.tanh(recipe.drive * 1.5 * x)
    level = _rms(x)
    gain = 10 ** (recipe.rms_db / 20) / level if level > 0 else 1.0
    peak = float(np.max(np.abs(x))) * gain
    limited = peak > _PEAK_LIMIT
    if limited:
        gain *= _PEAK_LIMIT / peak
    return (x * gain).astype(np.float32), limited
