"""Standard loudness (EBU R 128 / ReplayGain 2.0): loudness_r128 on arrays and
files, loudness_r128_album, and agreement with the ffmpeg tool's ebur128 filter."""

import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

from conftest import ffmpeg, write_wav

from tavren import _tavren

SR = 48000
KEYS = ["integrated_lufs", "loudness_range_lu", "true_peak_dbtp", "sample_peak_dbfs",
        "replaygain_db", "replaygain_peak", "channels", "sample_rate", "duration_sec"]


def sine(dbfs, seconds, sr=SR, freq=1000.0):
    t = np.arange(int(seconds * sr)) / sr
    return 10 ** (dbfs / 20) * np.sin(2 * np.pi * freq * t)


def pcm16(x):
    """(channels, samples) floats as int16 frames for write_wav, and the floats
    the file will decode to."""
    q = np.round(np.clip(x, -1, 1) * 32767).astype(np.int16)
    return q.T, (q / 32768.0).astype(np.float32)


# ---------------------------------------------------------------------------
# Arrays


def _layouts():
    x = sine(-23, 20)
    rows = np.stack([x, x]).astype(np.float32)
    frames = np.ascontiguousarray(rows.T)
    return [
        pytest.param(rows, SR, -23.0, 2, id="rows"),
        pytest.param(frames.T, SR, -23.0, 2, id="transposed_frames"),  # strided, read in place
        pytest.param(rows[:, ::2], SR // 2, -23.0, 2, id="every_other_sample"),
        pytest.param(rows[0], SR, -26.01, 1, id="mono_1d"),  # one channel: 3 dB below two
    ]


@pytest.mark.parametrize("y, sr, lufs, channels", _layouts())
def test_array_sine(y, sr, lufs, channels):
    r = _tavren.loudness_r128(y, sr=sr)
    assert list(r) == KEYS
    assert r["integrated_lufs"] == pytest.approx(lufs, abs=0.1)
    assert r["loudness_range_lu"] == pytest.approx(0.0, abs=0.1)
    assert r["replaygain_db"] == pytest.approx(-18.0 - r["integrated_lufs"], abs=1e-5)
    assert r["sample_peak_dbfs"] == pytest.approx(-23.0, abs=0.01)
    assert r["true_peak_dbtp"] == pytest.approx(-23.0, abs=0.1)
    assert r["replaygain_peak"] == pytest.approx(10 ** (r["true_peak_dbtp"] / 20), rel=1e-5)
    assert (r["channels"], r["sample_rate"]) == (channels, sr)
    assert r["duration_sec"] == pytest.approx(20.0)


def test_silence():
    r = _tavren.loudness_r128(np.zeros((2, SR * 5), np.float32), sr=SR)
    assert r["integrated_lufs"] == -70.0
    assert r["loudness_range_lu"] == 0.0
    assert r["replaygain_db"] is None
    assert r["true_peak_dbtp"] == r["sample_peak_dbfs"] == -70.0
    assert r["replaygain_peak"] == 0.0


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda p: _tavren.loudness_r128(np.zeros((2, 100), np.float32)), TypeError,
         "sr is required"),
        (lambda p: _tavren.loudness_r128(p, sr=SR), TypeError, "sr applies only to an array"),
        (lambda p: _tavren.loudness_r128(np.zeros((2, 100)), sr=SR), TypeError, "float32"),
        (lambda p: _tavren.loudness_r128(np.zeros((1, 2, 3), np.float32), sr=SR), TypeError,
         "(channels, samples)"),
        (lambda p: _tavren.loudness_r128(3), TypeError, "argument 'source'"),
        (lambda p: _tavren.loudness_r128(np.zeros((2, 100), np.float32), sr=4000), ValueError,
         "Invalid parameter `sr`"),
        (lambda p: _tavren.loudness_r128(np.zeros((7, 100), np.float32), sr=SR),
         NotImplementedError, "7 channels: standard loudness is measured for up to 6"),
        (lambda p: _tavren.loudness_r128_album("a.wav"), TypeError, "argument 'paths'"),
    ],
)
def test_argument_errors(tmp_path, call, exc, text):
    p = write_wav(tmp_path / "x.wav", np.zeros((100, 2), np.int16), SR)
    with pytest.raises(exc) as e:
        call(str(p))
    assert text in str(e.value)


# ---------------------------------------------------------------------------
# Files


@pytest.fixture(scope="module")
def stereo_file(tmp_path_factory):
    """A stereo 16-bit WAV of a -20 dBFS tone with 10 s at -30 dBFS, and its
    decoded samples."""
    x = np.concatenate([sine(-20, 10), sine(-30, 10)])
    frames, decoded = pcm16(np.stack([x, 0.5 * x]))
    path = write_wav(tmp_path_factory.mktemp("r128") / "tone.wav", frames, SR)
    return path, decoded


@pytest.mark.parametrize("kind", ["wav_str", "wav_pathlib", "wav_bytes", "flac"])
def test_file_matches_its_samples(stereo_file, tmp_path, kind):
    path, decoded = stereo_file
    if kind == "flac":
        flac = tmp_path / "tone.flac"
        ffmpeg("-i", path, flac)
        source = flac
    else:
        source = {"wav_str": str(path), "wav_pathlib": path,
                  "wav_bytes": bytes(path)}[kind]
    r = _tavren.loudness_r128(source)
    want = _tavren.loudness_r128(decoded, sr=SR)
    assert list(r) == KEYS
    for key in KEYS:
        assert r[key] == pytest.approx(want[key], abs=1e-3), key
    assert r["loudness_range_lu"] == pytest.approx(10.0, abs=1.0)


@pytest.mark.parametrize(
    "channels, lufs",
    [
        (1, -23.01),  # a mono file is one front channel: no dual-mono boost
        (2, -20.0),   # the same tone in two channels reads 3 dB louder
    ],
)
def test_mono_file_weighting(tmp_path, channels, lufs):
    frames, _ = pcm16(np.stack([sine(-20, 10)] * channels))
    r = _tavren.loudness_r128(write_wav(tmp_path / "m.wav", frames, SR))
    assert r["channels"] == channels
    assert r["integrated_lufs"] == pytest.approx(lufs, abs=0.05)


def test_more_than_six_channels_in_a_file(tmp_path):
    p = write_wav(tmp_path / "eight.wav", np.zeros((SR, 8), np.int16), SR)
    with pytest.raises(NotImplementedError) as e:
        _tavren.loudness_r128(p)
    assert str(e.value) == (f"Unsupported audio format: {p}: 8 channels: standard loudness is "
                            "measured for up to 6 channels (5.1)")


# ---------------------------------------------------------------------------
# Album


def test_album(tmp_path):
    loud, _ = pcm16(np.stack([sine(-18, 12)] * 2))
    quiet, _ = pcm16(np.stack([sine(-28, 8)] * 2))
    a = write_wav(tmp_path / "a.wav", loud, SR)
    b = write_wav(tmp_path / "b.wav", quiet, SR)
    missing = tmp_path / "missing.wav"
    r = _tavren.loudness_r128_album([a, str(missing), b])
    assert list(r) == ["tracks", "album"]
    tracks = r["tracks"]
    assert [t["path"] for t in tracks] == [str(a), str(missing), str(b)]
    assert list(tracks[0]) == ["path"] + KEYS
    assert tracks[0] == {"path": str(a), **_tavren.loudness_r128(a)}
    assert tracks[1]["error_kind"] == "io" and set(tracks[1]) == {"path", "error", "error_kind"}
    assert tracks[2]["integrated_lufs"] == pytest.approx(-28.0, abs=0.1)

    album = r["album"]
    assert list(album) == KEYS[:6] + ["duration_sec"]
    # Pooled blocks: 12 s at -18 and 8 s at -28 LUFS, as one power mean.
    want = 10 * np.log10((12 * 10 ** -1.8 + 8 * 10 ** -2.8) / 20)
    assert album["integrated_lufs"] == pytest.approx(want, abs=0.1)
    assert album["replaygain_db"] == pytest.approx(-18.0 - album["integrated_lufs"], abs=1e-5)
    assert album["true_peak_dbtp"] == tracks[0]["true_peak_dbtp"]
    assert album["duration_sec"] == pytest.approx(20.0)


def test_album_without_a_measured_track(tmp_path):
    r = _tavren.loudness_r128_album([tmp_path / "none.wav", tmp_path / "other.flac"])
    assert r["album"] is None
    assert [t["error_kind"] for t in r["tracks"]] == ["io", "io"]
    assert _tavren.loudness_r128_album([]) == {"tracks": [], "album": None}


# ---------------------------------------------------------------------------
# Agreement with the ffmpeg tool's ebur128 filter


def music(seconds=48, sr=SR, seed=3):
    """Stereo test "music": different tones and noise per channel, sections at
    very different levels (some far below the others, so both gates act),
    noise bursts on the right only."""
    rng = np.random.default_rng(seed)
    t = np.arange(seconds * sr) / sr
    left = sum(a * np.sin(2 * np.pi * f * t) for a, f in [(0.5, 220), (0.3, 330), (0.2, 1760)])
    right = 0.6 * np.sin(2 * np.pi * 97 * t) + 0.3 * np.sin(2 * np.pi * 3100 * t)
    right += 0.4 * rng.standard_normal(t.size) * (np.sin(2 * np.pi * 1.3 * t) > 0.6)
    left += 0.05 * rng.standard_normal(t.size)
    levels_db = [-14, -22, -8, -40, -18, -90, -12, -30, -16, -10, -65, -20]
    gain = np.repeat(10 ** (np.array(levels_db) / 20), seconds * sr // len(levels_db))
    return np.stack([left * gain, right * gain * 0.7])


def ffmpeg_ebur128(path):
    out = subprocess.run(
        [shutil.which("ffmpeg"), "-nostats", "-hide_banner", "-i", str(path), "-filter_complex",
         "ebur128=peak=true", "-f", "null", "-"], capture_output=True, text=True, check=True).stderr
    summary = out[out.rindex("Summary:"):]
    value = lambda name: float(re.search(rf"{name}:\s+(-?[\d.]+)", summary).group(1))
    return value("I"), value("LRA"), value("Peak")


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="the ffmpeg tool is not installed")
def test_agrees_with_ffmpeg_ebur128(tmp_path):
    x = music()
    q = np.round(np.clip(x, -1, 1) * (2 ** 31 - 1)).astype(np.int32)
    path = write_wav(tmp_path / "music.wav", q.T, SR, sampwidth=4)
    integrated, lra, peak = ffmpeg_ebur128(path)
    r = _tavren.loudness_r128(path)
    assert r["integrated_lufs"] == pytest.approx(integrated, abs=0.1)
    assert r["loudness_range_lu"] == pytest.approx(lra, abs=1.0)
    assert r["true_peak_dbtp"] == pytest.approx(peak, abs=0.5)
    # The sections span 82 dB: the absolute gate drops the -90 dB one, the
    # relative gates the quietest of the others.
    assert r["loudness_range_lu"] > 5.0
