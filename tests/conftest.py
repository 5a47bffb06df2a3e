"""Shared fixtures: audio files generated once per test run."""

import shutil
import subprocess
import wave
from types import SimpleNamespace

import numpy as np
import pytest

FFMPEG = shutil.which("ffmpeg")


def write_wav(path, data, rate, sampwidth=2):
    """Integer PCM WAV from an int array of shape (frames, channels)."""
    data = np.asarray(data)
    if data.ndim == 1:
        data = data[:, None]
    dtype = {1: np.uint8, 2: "<i2", 4: "<i4"}[sampwidth]
    with wave.open(str(path), "wb") as w:
        w.setnchannels(data.shape[1])
        w.setsampwidth(sampwidth)
        w.setframerate(rate)
        w.writeframes(data.astype(dtype).tobytes())
    return path


def ffmpeg(*args):
    if FFMPEG is None:
        pytest.skip("the ffmpeg tool is not installed")
    subprocess.run([FFMPEG, "-v", "error", "-y", *map(str, args)], check=True)


class AudioFiles:
    """Creates and caches generated files in one folder for the whole run."""

    def __init__(self, root):
        self.root = root
        self._made = {}

    def path(self, name):
        return self.root / name

    def make(self, name, build):
        if name not in self._made:
            p = self.root / name
            build(p)
            self._made[name] = p
        return self._made[name]

    def sine_stereo(self, name="sine_stereo.wav", seconds=3.0, rate=22050):
        """Left: 440 Hz, right: silence, 16-bit."""

        def build(p):
            t = np.arange(int(seconds * rate)) / rate
            left = np.round(16000 * np.sin(2 * np.pi * 440 * t))
            write_wav(p, np.stack([left, np.zeros_like(left)], axis=1), rate)

        return self.make(name, build)

    def encoded(self, name, *codec_args, seconds=2.0, rate=44100, channels=2, metadata=()):
        """An encoded file made by ffmpeg from a two-tone test signal."""

        def build(p):
            src = f"sine=frequency=440:sample_rate={rate}:duration={seconds}"
            meta = []
            for k, v in metadata:
                meta += ["-metadata", f"{k}={v}"]
            ffmpeg("-f", "lavfi", "-i", src, "-ac", channels, *codec_args, *meta, p)

        return self.make(name, build)


@pytest.fixture(scope="session")
def audio_files(tmp_path_factory):
    return AudioFiles(tmp_path_factory.mktemp("audio"))


@pytest.fixture()
def tavren_cli(capfd):
    """The command line's main() in this process; returns (returncode,
    stdout, stderr) as a namespace like subprocess.run's result."""
    from tavren import cli

    def call(*args):
        capfd.readouterr()  # what came before is not this call's output
        try:
            code = cli.main([str(a) for a in args])
        except SystemExit as exc:  # argparse's usage errors
            code = exc.code
        out, err = capfd.readouterr()
        return SimpleNamespace(returncode=code, stdout=out, stderr=err)

    return call
