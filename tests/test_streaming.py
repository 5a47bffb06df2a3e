"""A file analysed while it decodes gives the record of its loaded signal,
and fails as loading it fails; batches give every file's own record."""

import json

import numpy as np
import pytest

from conftest import ffmpeg, write_wav
from tavren import _tavren

SECONDS = 12.0


def music(rate, seconds=SECONDS, channels=2):
    """Pulses over a chord, different in each channel: every descriptor and
    the channel mix have work to do."""
    rng = np.random.default_rng(3)
    t = np.arange(int(seconds * rate)) / rate
    pulse = (np.sin(2 * np.pi * 2 * t) > 0.9) * rng.standard_normal(t.size) * 0.3
    left = 0.2 * np.sin(2 * np.pi * 220 * t) + 0.1 * np.sin(2 * np.pi * 330 * t) + pulse
    right = 0.2 * np.sin(2 * np.pi * 277 * t) + pulse
    y = np.stack([left, right], axis=1)[:, :channels]
    return np.round(np.clip(y, -1, 1) * 32000)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("streaming")
    src = folder / "source.wav"
    write_wav(src, music(44100), 44100)
    out = {"wav": src}
    mono = folder / "mono48k.wav"
    write_wav(mono, music(48000, channels=1), 48000)
    out["wav48k"] = mono
    for name, args in (("mp3", ["-c:a", "libmp3lame", "-b:a", "192k"]),
                       ("flac", ["-c:a", "flac"]),
                       ("ogg", ["-c:a", "libvorbis", "-q:a", "4"]),
                       ("opus", ["-c:a", "libopus", "-b:a", "96k"]),
                       ("m4a", ["-c:a", "aac", "-b:a", "128k"])):
        p = folder / f"music.{name}"
        ffmpeg("-i", src, *args, p)
        out[name] = p
    return {k: str(v) for k, v in out.items()}


def text(record):
    return json.dumps(record, sort_keys=True)


def loaded_record(path, sr, **kwargs):
    """The record of the file's loaded signal, with the warnings of a full
    decode of the file, as a file analysis gives them."""
    y, rate = _tavren.load(path, sr=sr)
    record = _tavren.analyze_signal(y, sr=rate, **kwargs)
    if warnings := _tavren.check_decode(path)["decode_warnings"]:
        record["decode_warnings"] = warnings
    if "true_peak_db" in record:  # the file's gain and peak: every channel at its rate
        standard = _tavren.loudness_r128(path)
        record["true_peak_db"] = standard["true_peak_dbtp"]
        record.pop("replaygain_db", None)
        if standard["replaygain_db"] is not None:
            record["replaygain_db"] = standard["replaygain_db"]
    return record


@pytest.mark.parametrize("name", ["wav", "wav48k", "mp3", "flac", "ogg", "opus", "m4a"])
@pytest.mark.parametrize("sr", [22050, 0, 16000])
def test_streamed_records_equal_loaded_ones(files, name, sr):
    path = files[name]
    for mode in ("compact", "playlist"):
        assert text(_tavren.analyze_file(path, sr=sr, mode=mode)) == \
            text(loaded_record(path, sr, mode=mode)), mode


@pytest.mark.parametrize("features", [
    ["bpm", "loudness", "silence", "fingerprint"],
    ["tempo_curve", "time_signature", "beatgrid", "structure", "embedding", "mood"],
])
def test_streamed_records_equal_loaded_ones_for_every_feature(files, features):
    path = files["mp3"]
    assert text(_tavren.analyze_file(path, mode="full", features=features)) == \
        text(loaded_record(path, 22050, mode="full", features=features))


@pytest.mark.parametrize("name", ["wav", "wav48k", "mp3", "ogg", "m4a"])
def test_aggression_at_22050_streams_with_the_loaded_record(files, name):
    # At 22050 Hz a request for aggression streams too: its record equals the
    # loaded signal's and that of a batch, where files are decoded whole at
    # their own rate and resampled for the aggression evidence.
    path = files[name]
    for mode in ("compact", "playlist"):
        features = [f["name"] for f in _tavren.feature_dependencies()
                    if mode == "playlist" and not f["opt_in_only"] and not f["full_only"]]
        kwargs = {"mode": mode, "features": features + ["aggression"]} if features else \
            {"mode": mode, "features": ["bpm", "aggression"]}
        streamed = _tavren.analyze_file(path, **kwargs)
        assert streamed["aggression_score"] is not None or streamed["aggression_confidence"] < 0.1
        assert text(streamed) == text(loaded_record(path, 22050, **kwargs)), mode
        batch = _tavren.analyze_batch([path, files["flac"]], **kwargs)[0]
        assert batch.pop("path") == path
        assert text(streamed) == text(batch), mode


def test_batches_give_each_files_own_record(files, tmp_path):
    broken = tmp_path / "broken.mp3"
    broken.write_bytes(b"ID3" + b"\x00" * 100)
    # Two Ogg streams of different rates back to back: decoding fails in the
    # middle of the file, at the second stream.
    chained = tmp_path / "chained.ogg"
    ffmpeg("-i", files["wav"], "-ar", "22050", "-c:a", "libvorbis", tmp_path / "other.ogg")
    chained.write_bytes(open(files["ogg"], "rb").read() + (tmp_path / "other.ogg").read_bytes())
    paths = [files["mp3"], str(broken), files["flac"], str(chained), files["wav"]]
    batch = _tavren.analyze_batch(paths, mode="playlist")
    assert "error" in batch[1] and batch[1]["path"] == str(broken)
    assert "sample rate changed mid-stream" in batch[3]["error"]
    for path, record in zip(paths, batch):
        if path not in (str(broken), str(chained)):
            record = dict(record)
            assert record.pop("path") == path
            assert text(record) == text(_tavren.analyze_file(path, mode="playlist"))


def damaged(files, tmp_path):
    """Truncated files and a file with garbage in the middle."""
    out = {}
    for name in ("mp3", "flac", "ogg", "m4a", "wav"):
        data = open(files[name], "rb").read()
        cut = tmp_path / f"cut.{name}"
        cut.write_bytes(data[: len(data) * 2 // 3])
        out[f"cut {name}"] = str(cut)
        mid = tmp_path / f"mid.{name}"
        m = len(data) // 2
        mid.write_bytes(data[:m] + bytes(range(256)) * 64 + data[m + 16384:])
        out[f"garbage {name}"] = str(mid)
    other = tmp_path / "other22k.ogg"
    ffmpeg("-i", files["wav"], "-ar", "22050", "-c:a", "libvorbis", other)
    chained = tmp_path / "chained.ogg"
    chained.write_bytes(open(files["ogg"], "rb").read() + other.read_bytes())
    out["rate change mid-stream"] = str(chained)
    # A second link of the same rate, encoded otherwise (new codec setup).
    same = tmp_path / "other44k.ogg"
    ffmpeg("-i", files["wav"], "-c:a", "libvorbis", "-q:a", "9", same)
    linked = tmp_path / "linked.ogg"
    linked.write_bytes(open(files["ogg"], "rb").read() + same.read_bytes())
    out["chained links"] = str(linked)
    tiny = tmp_path / "tiny.mp3"
    tiny.write_bytes(open(files["mp3"], "rb").read()[:600])
    out["tiny mp3"] = str(tiny)
    return out


def outcome(fn):
    try:
        return "ok", text(fn())
    except Exception as exc:  # noqa: BLE001 - the outcome itself is compared
        return type(exc).__name__, str(exc)


def test_damaged_files_behave_as_when_loaded(files, tmp_path):
    aggression = {"mode": "compact", "features": ["bpm", "aggression"]}
    for label, path in damaged(files, tmp_path).items():
        streamed = outcome(lambda: _tavren.analyze_file(path, mode="playlist"))
        loaded = outcome(lambda: loaded_record(path, 22050, mode="playlist"))
        assert streamed == loaded, label
        # With aggression, the same outcome as a batch, which decodes the
        # file whole at its own rate.
        streamed = outcome(lambda: _tavren.analyze_file(path, **aggression))
        batch = _tavren.analyze_batch([path, files["flac"]], **aggression)[0]
        batch.pop("path")
        if "error" in batch:
            assert streamed[0] != "ok" and batch["error"].endswith(streamed[1]), label
        else:
            assert streamed == ("ok", text(batch)), label


def test_refusals_come_before_decoding(files, tmp_path):
    with pytest.raises(ValueError, match="sr"):
        _tavren.analyze_file(files["mp3"], sr=5)
    with pytest.raises(OSError):
        _tavren.analyze_file(str(tmp_path / "missing.mp3"))
    empty = tmp_path / "empty.wav"
    write_wav(empty, np.zeros((0, 2)), 44100)
    assert outcome(lambda: _tavren.analyze_file(str(empty))) == \
        outcome(lambda: loaded_record(str(empty), 22050))
