"""Seed files for the fuzzers: one short file of every container and codec
family the readers handle, generated at run time, and the starting corpora
of the libFuzzer targets (`seeds.py --corpora FOLDER`).

WAV files with plain PCM come from Python's `wave` module; everything else
from the `ffmpeg` tool, with bit-exact flags so that the same ffmpeg gives
the same bytes on every run (the mutants of a --seed are then the same too).
"""

import base64
import math
import shutil
import struct
import subprocess
import tempfile
import wave
from pathlib import Path

# A stereo test signal: two tones per channel, so mixing, channel order and
# every decoder have something to do; tags exercise the tag readers.
SIGNAL = "0.5*sin(2*PI*440*t)+0.1*sin(2*PI*97*t)|0.4*sin(2*PI*660*t)+0.05*sin(2*PI*3001*t)"
TAGS = ["title=Seed", "artist=Fuzz", "album=Seeds", "genre=Noise", "date=1999-01-02", "track=3/9"]

# name -> (seconds, rate, channel layout or None, codec and muxer arguments).
# Files an encoder of this ffmpeg lacks are left out.
FFMPEG_SEEDS = {
    "pcm24.wav": (0.5, 44100, None, ["-c:a", "pcm_s24le"]),
    "pcm32.wav": (0.25, 44100, None, ["-c:a", "pcm_s32le"]),
    "float.wav": (0.5, 48000, None, ["-c:a", "pcm_f32le"]),
    "double.wav": (0.25, 48000, None, ["-c:a", "pcm_f64le"]),
    "surround.wav": (0.3, 22050, "5.1", ["-c:a", "pcm_s16le"]),
    "adpcm_ima.wav": (1.0, 22050, None, ["-c:a", "adpcm_ima_wav"]),
    "adpcm_ms.wav": (1.0, 22050, None, ["-c:a", "adpcm_ms"]),
    "mulaw.wav": (0.5, 22050, None, ["-c:a", "pcm_mulaw"]),
    "pcm.w64": (0.5, 44100, None, ["-c:a", "pcm_s16le"]),
    "mulaw.au": (0.5, 22050, None, ["-c:a", "pcm_mulaw"]),
    "pcm.aiff": (0.5, 44100, None, ["-c:a", "pcm_s16be"]),
    "ima4.aifc": (1.0, 22050, None, ["-c:a", "adpcm_ima_qt"]),
    "pcm.caf": (0.5, 44100, None, ["-c:a", "pcm_s16le"]),
    "alac.caf": (1.0, 44100, None, ["-c:a", "alac"]),
    "flac.flac": (1.0, 44100, None, ["-c:a", "flac"]),
    "flac.ogg": (1.0, 44100, None, ["-c:a", "flac"]),
    "wavpack.wv": (1.0, 44100, None, ["-c:a", "wavpack"]),
    "tta.tta": (1.0, 44100, None, ["-c:a", "tta"]),
    "lame.mp3": (1.0, 44100, None, ["-c:a", "libmp3lame", "-b:a", "64k"]),
    # No LAME/Xing header (nothing declares the delay), an ID3v1 tag at the end.
    "plain.mp3": (1.0, 44100, None, ["-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0",
                                     "-id3v2_version", "0", "-write_id3v1", "1"]),
    "mp2.mp2": (0.5, 44100, None, ["-c:a", "mp2"]),
    "aac.m4a": (1.0, 44100, None, ["-c:a", "aac", "-b:a", "64k"]),
    "adts.aac": (1.0, 44100, None, ["-c:a", "aac", "-b:a", "64k"]),
    "alac.m4a": (1.0, 44100, None, ["-c:a", "alac"]),
    "ac3.ac3": (1.0, 44100, None, ["-c:a", "ac3"]),
    "wma.wma": (1.0, 44100, None, ["-c:a", "wmav2"]),
    "vorbis.ogg": (1.0, 44100, None, ["-c:a", "libvorbis", "-q:a", "0"]),
    "opus.opus": (1.0, 48000, None, ["-c:a", "libopus", "-b:a", "32k"]),
    "speex.spx": (1.0, 16000, None, ["-ac", "1", "-c:a", "libspeex"]),
    "flac.mka": (1.0, 44100, None, ["-c:a", "flac"]),
    "opus.webm": (1.0, 48000, None, ["-c:a", "libopus", "-b:a", "32k"]),
}

# The file-name extensions fuzz_decode.cpp picks by its input's first byte,
# in its order (kExtensions there): the two lists must stay the same.
DECODE_EXTENSIONS = [".mp3", ".flac", ".m4a", ".ogg", ".opus", ".aiff", ".caf", ".mka", ".webm",
                     ".aac", ".aifc", ".wma", ".wv", ".au", ".w64", ".tta", ".ac3", ".mp2",
                     ".spx", ".bin", ""]


def _wave_seed(path, rate, channels, sampwidth, seconds):
    n = int(rate * seconds)
    frames = bytearray()
    for i in range(n):
        for c in range(channels):
            v = 0.6 * math.sin(2 * math.pi * (440 + 220 * c) * i / rate)
            if sampwidth == 1:
                frames.append(int(128 + 127 * v))
            else:
                frames += struct.pack("<h", int(32767 * v))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(sampwidth)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def _ffmpeg_seed(ffmpeg, path, seconds, rate, layout, codec_args):
    source = f"aevalsrc=exprs='{SIGNAL}':s={rate}:d={seconds}"
    if layout:
        # Six distinct channels: the stereo pair again, quieter, four times.
        source += f",pan={layout}|c0=c0|c1=c1|c2=0.5*c0|c3=0.5*c1|c4=0.3*c0|c5=0.3*c1"
    meta = []
    for tag in TAGS:
        meta += ["-metadata", tag]
    cmd = [ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", source, "-fflags", "+bitexact",
           "-flags:a", "+bitexact", *codec_args, *meta, str(path)]
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_seeds(folder, scale=1.0):
    """Writes the seeds into `folder`, each `scale` times its usual length;
    returns {name: bytes}, sorted by name. A seed whose encoder this ffmpeg
    lacks is left out."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    _wave_seed(folder / "pcm16.wav", 44100, 2, 2, 0.5 * scale)
    _wave_seed(folder / "pcm8.wav", 22050, 1, 1, 0.5 * scale)
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        print("fuzz: the ffmpeg tool is not installed; only WAV seeds", flush=True)
    else:
        missing = []
        for name, (seconds, rate, layout, codec_args) in FFMPEG_SEEDS.items():
            try:
                _ffmpeg_seed(ffmpeg, folder / name, seconds * scale, rate, layout, codec_args)
            except subprocess.CalledProcessError:
                (folder / name).unlink(missing_ok=True)
                missing.append(name)
        if missing:
            print(f"fuzz: this ffmpeg cannot make {', '.join(missing)}; left out", flush=True)
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file()}


def _words_text(words):
    return base64.b64encode(b"".join(struct.pack("<I", w) for w in words))


def write_corpora(folder):
    """Starting inputs of the libFuzzer targets, one folder per target
    (fuzz_wav, fuzz_decode, fuzz_base64, fuzz_tags, fuzz_r128) under
    `folder`: short seed files, and a few texts and signals."""
    folder = Path(folder)
    with tempfile.TemporaryDirectory() as tmp:
        files = make_seeds(tmp, scale=0.1)
    corpora = {name: folder / name for name in
               ("fuzz_wav", "fuzz_decode", "fuzz_base64", "fuzz_tags", "fuzz_r128")}
    for path in corpora.values():
        path.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        ext = Path(name).suffix
        if ext == ".wav":
            (corpora["fuzz_wav"] / name).write_bytes(data)
            ext = ".bin"  # the decoder sees WAV content only by probing
        index = DECODE_EXTENSIONS.index(ext if ext in DECODE_EXTENSIONS else ".bin")
        (corpora["fuzz_decode"] / name).write_bytes(bytes([index]) + data)
    texts = [b"", b"AAAAAAAAAAA=", b"  AQIDBA==\n", b"AQID", b"AQIDBA=", b"A===", b"====",
             _words_text(range(0, 2**32, 2**28)), _words_text([0xFFFFFFFF] * 3) + b"\xe2\x80\x83"]
    for i, text in enumerate(texts):
        (corpora["fuzz_base64"] / f"text{i}").write_bytes(text)
    tags = [b"title\x00Seed", b"date\x00 1999-01-02", b"track\x00 3/9",
            b"TXXX:originalyear\x001987",
            b"tdor\x002001-05", b"genre\x00\xef\xbb\xbfNoise ", b"2024", b"\t 12345"]
    for i, tag in enumerate(tags):
        (corpora["fuzz_tags"] / f"tag{i}").write_bytes(tag)
    # Header (channels - 1 and flags, rate index, reserved), then segments
    # of level, length and kind.
    signals = [bytes([1, 5, 0, 20, 40, 10, 60, 20, 220, 0, 40, 10]),
               bytes([5, 6, 0, 10, 60, 30, 200, 20, 250]),
               bytes([0, 0, 0, 0, 100, 100]),
               bytes([0x11, 6, 0])
               + struct.pack("<8f", 0.5, -0.5, 1.0, -1.0, 0.0, 1e-40, 3e38, -3e38)]
    for i, signal in enumerate(signals):
        (corpora["fuzz_r128"] / f"signal{i}").write_bytes(signal)


if __name__ == "__main__":
    import sys

    if len(sys.argv) != 3 or sys.argv[1] != "--corpora":
        sys.exit("usage: seeds.py --corpora FOLDER")
    write_corpora(sys.argv[2])
