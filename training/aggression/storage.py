"""How a clip is stored: its studio rate and the files users would have of it.

Each clip is rendered at a studio rate (44100 Hz for most, 48000 or 96000 Hz
for some) and kept as a 16-bit stereo WAV master. From the master the `ffmpeg`
tool makes the files that are analysed, the way users' files are made: FLAC
or WAV at the studio rate, MP3 (libmp3lame), AAC (ffmpeg's native encoder, in
an .m4a), Opus (libopus, always 48 kHz) and Vorbis (libvorbis) at 96 to 320
kbit/s (AAC from 128), in stereo or mixed down to mono by ffmpeg.

Which files a clip gets is drawn from a generator seeded with (seed, clip
index, 3): a training clip gets one lossless file and two lossy files of two
different codecs, a held-out clip one lossless file and one file of each
lossy codec, so the held-out figures compare every codec on the same music.

Encodes are cached under the work folder by the SHA-256 of the master and the
encoder's settings and version. ffmpeg writes no version strings, timestamps,
random stream serials or tags (`-fflags +bitexact -flags:a +bitexact
-map_metadata -1`); every file encoded afresh is encoded twice and the two
results must be byte-identical, so a cached file is the file a rerun would
make.
"""

from __future__ import annotations

import dataclasses
import hashlib
import os
import subprocess
import tempfile
import wave
from pathlib import Path

import numpy as np

from render import tool_version

# Studio rates and their weights.
RATES = (44100, 48000, 96000)
RATE_WEIGHTS = (0.6, 0.3, 0.1)

LOSSY = ("mp3", "aac", "opus", "vorbis")
BITRATES_K = {
    "mp3": (128, 160, 192, 256, 320),
    "aac": (128, 160, 192, 224, 256),
    "opus": (96, 128, 160, 192),
    "vorbis": (96, 128, 160, 192, 256, 320),
}
# ffmpeg's native AAC encoder is not used below 128 kbit/s: at 96 kbit/s its
# noise substitution and band limits move the spectral contrast of calm music
# far more than any other codec here (scores up to 0.19 off the lossless
# file's, where every other file of the same clip stays within about 0.1).
# Highest rate each lossy format is written at: MP3, AAC and Vorbis files of
# 96 kHz masters are made at 48 kHz, as a converter would; libopus always
# encodes at 48 kHz.
MAX_RATE = {"mp3": 48000, "aac": 48000, "vorbis": 48000}
# libvorbis has no mono mode above about 240 kbit/s: mono Vorbis files are
# made at 192 kbit/s at most.
MONO_MAX_K = {"vorbis": 192}
EXTENSION = {"flac": "flac", "wav": "wav", "mp3": "mp3", "aac": "m4a", "opus": "opus",
             "vorbis": "ogg"}
CODEC = {"flac": "flac", "wav": "pcm_s16le", "mp3": "libmp3lame", "aac": "aac",
         "opus": "libopus", "vorbis": "libvorbis"}


@dataclasses.dataclass(frozen=True)
class StoredForm:
    """One file of a clip: format, channels, bit rate (lossy only) and the
    rate the file is written at."""
    fmt: str
    channels: int
    kbps: int
    rate: int

    @property
    def name(self) -> str:
        ch = "stereo" if self.channels == 2 else "mono"
        rate = f"{self.rate // 1000}k" if self.rate % 1000 == 0 else f"{self.rate / 1000:g}k"
        kind = f"{self.fmt} {self.kbps}k" if self.kbps else self.fmt
        return f"{kind} {ch} {rate}"

    def ffmpeg_args(self) -> list[str]:
        args = ["-c:a", CODEC[self.fmt]]
        if self.kbps:
            args += ["-b:a", f"{self.kbps}k"]
        if self.fmt == "flac":
            args += ["-compression_level", "5"]
        if self.channels == 1:
            args += ["-ac", "1"]
        args += ["-ar", str(self.rate)]
        return args


def file_rate(fmt: str, rate: int) -> int:
    """The rate a file of format `fmt` made from a `rate` Hz master has."""
    if fmt == "opus":
        return 48000
    return min(rate, MAX_RATE.get(fmt, rate))


def studio_rate(seed: int, index: int) -> int:
    rng = np.random.default_rng([seed, index, 2])
    return int(rng.choice(RATES, p=RATE_WEIGHTS))


def stored_forms(seed: int, index: int, rate: int, held_out: bool) -> list[StoredForm]:
    """The files of clip `index`: a lossless one first, then two lossy codecs
    (all four for a held-out clip), each with a drawn bit rate and channel
    count."""
    rng = np.random.default_rng([seed, index, 3])
    forms = [StoredForm(str(rng.choice(["flac", "wav"])), int(rng.choice([2, 1], p=[0.7, 0.3])),
                        0, rate)]
    order = [LOSSY[i] for i in rng.permutation(len(LOSSY))]
    for fmt in order if held_out else order[:2]:
        kbps = int(rng.choice(BITRATES_K[fmt]))
        channels = int(rng.choice([2, 1], p=[0.7, 0.3]))
        if channels == 1:
            kbps = min(kbps, MONO_MAX_K.get(fmt, kbps))
        forms.append(StoredForm(fmt, channels, kbps, file_rate(fmt, rate)))
    return forms


# ----------------------------------------------------------------------------
# Files


def master_pcm(clip: np.ndarray) -> np.ndarray:
    """`clip` (frames, 2) float as 16-bit samples (rounded, no dither)."""
    return np.clip(np.round(clip.astype(np.float64) * 32767.0), -32768, 32767).astype("<i2")


def master_digest(pcm: np.ndarray, rate: int) -> str:
    return hashlib.sha256(f"{rate} {pcm.shape}\n".encode() + pcm.tobytes()).hexdigest()


def write_master(path: Path, pcm: np.ndarray, rate: int) -> None:
    """16-bit stereo samples (frames, 2) as a WAV file, written through a
    temporary file."""
    path.parent.mkdir(parents=True, exist_ok=True)
    part = path.with_name(f".{path.name}.{os.getpid()}.part")
    with wave.open(str(part), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())
    os.replace(part, path)


def _ffmpeg(master: Path, form: StoredForm, out: Path) -> None:
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
           "-i", str(master), "-map", "0:a", "-map_metadata", "-1",
           "-fflags", "+bitexact", "-flags:a", "+bitexact", "-threads", "1",
           *form.ffmpeg_args(), str(out)]
    subprocess.run(cmd, check=True, capture_output=True)


def encode(master: Path, master_sha: str, form: StoredForm, cache: Path, tool: str) -> Path:
    """The file of `form` made from `master`, from the cache when it is
    there; a fresh encode is made twice and must give the same bytes."""
    key = hashlib.sha256("\n".join(
        (master_sha, form.name, " ".join(form.ffmpeg_args()), tool)).encode()).hexdigest()[:32]
    path = cache / f"{key}.{EXTENSION[form.fmt]}"
    if path.is_file():
        return path
    cache.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="tavren-encode-", dir=cache) as tmp:
        first = Path(tmp) / f"a.{EXTENSION[form.fmt]}"
        again = Path(tmp) / f"b.{EXTENSION[form.fmt]}"
        _ffmpeg(master, form, first)
        _ffmpeg(master, form, again)
        if first.read_bytes() != again.read_bytes():
            raise RuntimeError(f"ffmpeg encoded {master} as {form.name} to different bytes twice")
        os.replace(first, path)
    return path


def ffmpeg_version() -> str:
    return tool_version("ffmpeg", "-version")


def codec_library_versions() -> dict:
    """Versions of ffmpeg's libraries and the encoder libraries (Debian
    packages), for the report."""
    out = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True,
                         check=True).stdout
    versions = {}
    for line in out.splitlines():
        parts = line.split()
        if parts and parts[0] in ("libavcodec", "libavformat", "libswresample", "libavutil"):
            versions[parts[0]] = "".join(parts[1:]).split("/")[0]
    packages = ["libmp3lame0", "libopus0", "libvorbis0a", "libvorbisenc2", "ffmpeg"]
    res = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Version}\\n", *packages],
                         capture_output=True, text=True)
    for line in res.stdout.splitlines():
        name, _, version = line.partition(" ")
        if version:
            versions[name] = version
    return versions
