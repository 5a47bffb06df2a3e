"""Damaged files flagged: the record's decode_warnings on every path a file
analysis takes, check_decode, and `tavren info --check`. Intact files of
every common format carry no warning."""

import json
import re
import subprocess

import numpy as np
import pytest

from tavren import _tavren

from conftest import FFMPEG, ffmpeg, write_wav

SECONDS = 8.0
FRAME_BYTES = 384  # a 128 kbit/s MPEG-1 layer III frame at 48 kHz: never padded


@pytest.fixture(scope="module")
def source_mp3(tmp_path_factory):
    """An 8 s CBR MP3 at 48 kHz whose frames are all FRAME_BYTES long, and
    the offset of its first frame (after the ID3 tag)."""
    p = tmp_path_factory.mktemp("damaged") / "source.mp3"
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={SECONDS}",
           "-f", "lavfi", "-i", f"anoisesrc=d={SECONDS}:c=pink:a=0.1:r=48000",
           "-filter_complex", "amix=inputs=2", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k",
           p)
    data = p.read_bytes()
    assert data[:3] == b"ID3"
    tag = 10 + sum(b << (7 * (3 - i)) for i, b in enumerate(data[6:10]))  # synchsafe size
    assert data[tag:tag + 2] == b"\xff\xfb"
    return p, tag


def damaged(tmp_path, name, data):
    p = tmp_path / name
    p.write_bytes(data)
    return p


def ended_early(text):
    m = re.fullmatch(r"ended at (\d+\.\d\d) s of a declared (\d+\.\d\d) s", text)
    return (float(m[1]), float(m[2])) if m else None


def skipped_bytes(text):
    m = re.fullmatch(r"skipped (\d+) bytes of damaged data", text)
    return int(m[1]) if m else None


# Every way a file analysis reads a file: decoded whole (MP3 in segments on
# the pool when the machine has the cores), while it decodes (an analysis
# alone that is not light), with tags, at the native rate for aggression,
# and in a batch.
ANALYSES = {
    "loaded": lambda p: _tavren.analyze_file(p),
    "streamed": lambda p: _tavren.analyze_file(p, mode="playlist"),
    "tags": lambda p: _tavren.analyze_file(p, features=["tags"]),
    "aggression": lambda p: _tavren.analyze_file(p, sr=44100, features=["aggression"]),
    "batch": lambda p: _tavren.analyze_batch([p])[0],
}


def warnings_of_every_path(path):
    """decode_warnings of every analysis path, which must agree with
    check_decode's; returns that list."""
    expected = _tavren.check_decode(path)["decode_warnings"]
    for name, analyse in ANALYSES.items():
        record = analyse(path)
        assert "error" not in record, record
        assert record.get("decode_warnings") == (expected or None), name
        if expected:
            assert list(record)[-1 - ("path" in record)] == "decode_warnings"
    return expected


def test_an_mp3_cut_at_55_percent_ends_early(source_mp3, tmp_path):
    src, _ = source_mp3
    data = src.read_bytes()
    p = damaged(tmp_path, "cut.mp3", data[:int(len(data) * 0.55)])
    [text] = warnings_of_every_path(p)
    decoded, declared = ended_early(text)
    assert declared == pytest.approx(SECONDS, abs=0.05)
    assert decoded == pytest.approx(0.55 * SECONDS, abs=0.1)


def test_garbage_written_into_an_mp3_is_reported(source_mp3, tmp_path):
    src, _ = source_mp3
    data = bytearray(src.read_bytes())
    middle = len(data) // 2
    data[middle:middle + 6000] = np.random.default_rng(6000).integers(0, 256, 6000,
                                                                      dtype=np.uint8).tobytes()
    p = damaged(tmp_path, "garbage.mp3", bytes(data))
    warnings = warnings_of_every_path(p)
    # The garbage and what is left of the two frames it cut into.
    [skipped] = [n for n in map(skipped_bytes, warnings) if n is not None]
    assert 6000 <= skipped <= 6000 + 2 * FRAME_BYTES
    assert any(re.fullmatch(r"skipped \d+ damaged packets?", t) for t in warnings), warnings


def test_garbage_between_two_frames_is_counted_exactly(source_mp3, tmp_path):
    # Bytes that never look like a frame header, inserted where a frame
    # starts: the demuxer glues them to the front of that frame, which the
    # decoder then refuses; the length barely changes.
    src, first = source_mp3
    data = src.read_bytes()
    at = first + 100 * FRAME_BYTES
    garbage = np.random.default_rng(1).integers(0, 128, 6000, dtype=np.uint8).tobytes()
    p = damaged(tmp_path, "inserted.mp3", data[:at] + garbage + data[at:])
    expected = ["skipped 6000 bytes of damaged data", "skipped 1 damaged packet"]
    assert _tavren.check_decode(p)["decode_warnings"] == expected
    assert _tavren.analyze_file(p)["decode_warnings"] == expected


def test_a_wav_whose_data_chunk_is_cut_ends_early(tmp_path):
    rate = 22050
    y = np.round(8000 * np.sin(2 * np.pi * 440 * np.arange(int(SECONDS * rate)) / rate))
    whole = write_wav(tmp_path / "whole.wav", y, rate)
    data = whole.read_bytes()
    kept = (len(data) - 44) // 2 // 2  # frames left after cutting the data in half
    p = damaged(tmp_path, "cut.wav", data[:44 + 2 * kept])
    assert warnings_of_every_path(p) == [f"ended at {kept / rate:.2f} s of a declared 8.00 s"]
    check = _tavren.check_decode(p)
    assert check["duration_sec"] == pytest.approx(kept / rate)
    assert check["declared_duration_sec"] == SECONDS


@pytest.mark.parametrize("kind", ["rf64", "piped"])
def test_wav_lengths_from_rf64_and_from_pipes(tmp_path, kind):
    whole = tmp_path / f"{kind}.wav"
    source = ["-f", "lavfi", "-i", "sine=duration=3"]
    if kind == "rf64":  # the length is in its ds64 chunk
        ffmpeg(*source, "-rf64", "always", whole)
    else:  # written to a pipe, the header leaves the length open
        if FFMPEG is None:
            pytest.skip("the ffmpeg tool is not installed")
        with open(whole, "wb") as out:
            subprocess.run([FFMPEG, "-v", "error", *source, "-f", "wav", "-"], stdout=out,
                           check=True)
    check = _tavren.check_decode(whole)
    assert check["decode_warnings"] == []
    assert check.get("declared_duration_sec") == (3.0 if kind == "rf64" else None)
    data = whole.read_bytes()
    cut = _tavren.check_decode(damaged(tmp_path, f"cut_{kind}.wav", data[:len(data) // 2]))
    assert cut["duration_sec"] == pytest.approx(1.5, abs=0.01)
    assert cut["decode_warnings"] == ([] if kind == "piped" else
                                      [f"ended at {cut['duration_sec']:.2f} s of a declared 3.00 s"])


INTACT = {
    "mp3": ["-c:a", "libmp3lame", "-b:a", "192k"],
    "vbr.mp3": ["-c:a", "libmp3lame", "-q:a", "2"],
    "noxing.mp3": ["-c:a", "libmp3lame", "-write_xing", "0"],
    # LAME's delay and padding are a fifth of a second at 8 kHz.
    "8k.mp3": ["-c:a", "libmp3lame", "-ar", "8000", "-ac", "1"],
    "wav": ["-c:a", "pcm_s16le"],
    "flac": ["-c:a", "flac"],
    "m4a": ["-c:a", "aac"],
    "ogg": ["-c:a", "libvorbis"],
    "opus": ["-c:a", "libopus"],
}


@pytest.mark.parametrize("seconds", [0.7, 5.3])
@pytest.mark.parametrize("ext", INTACT)
def test_intact_files_carry_no_warning(audio_files, ext, seconds):
    p = audio_files.encoded(f"intact_{seconds}.{ext}", *INTACT[ext], seconds=seconds)
    check = _tavren.check_decode(p)
    assert check["decode_warnings"] == []
    # Within a few codec frames (an MP3 without a LAME header keeps the
    # encoder's delay and padding).
    assert check["duration_sec"] == pytest.approx(seconds, abs=0.06)
    assert "decode_warnings" not in _tavren.analyze_file(p)
    assert "decode_warnings" not in _tavren.analyze_file(p, mode="playlist")


def test_check_decode_keys_and_errors(audio_files, tmp_path):
    mp3 = audio_files.encoded("check_keys.mp3", "-c:a", "libmp3lame", seconds=1.0)
    assert list(_tavren.check_decode(mp3)) == ["duration_sec", "declared_duration_sec",
                                               "decode_warnings"]
    # A stream that states no length (an MP3 without a Xing header) has no
    # declared duration.
    noxing = audio_files.encoded("check_noxing.mp3", "-c:a", "libmp3lame", "-write_xing", "0",
                                 seconds=1.0)
    assert list(_tavren.check_decode(noxing)) == ["duration_sec", "decode_warnings"]
    # Failures are the readers' own, as load raises them.
    empty = tmp_path / "empty.mp3"
    empty.write_bytes(b"")
    for path in (tmp_path / "missing.flac", empty):
        with pytest.raises(Exception) as check_err:
            _tavren.check_decode(path)
        with pytest.raises(Exception) as load_err:
            _tavren.load(path)
        assert type(check_err.value) is type(load_err.value)
        assert str(check_err.value) == str(load_err.value)


def test_augmentation_keeps_warnings_until_the_file_is_decoded_again(source_mp3, tmp_path):
    src, _ = source_mp3
    data = src.read_bytes()
    cut = damaged(tmp_path, "cut.mp3", data[:len(data) // 2])
    record = json.loads(json.dumps(_tavren.analyze_file(cut)))  # as a library stores it
    warnings = record["decode_warnings"]
    # Decode-free: the stored warnings stay.
    assert _tavren.augment_analysis(record, ["onset_density"])["decode_warnings"] == warnings
    # Decoded again (the file repaired): what that decode met replaces them.
    repaired = _tavren.augment_analysis(record, ["zcr"], audio_path=str(src))
    assert "decode_warnings" not in repaired
    again = _tavren.augment_analysis(record, ["zcr"], audio_path=str(cut))
    assert again["decode_warnings"] == warnings


def test_info_check_reports_each_file(tavren_cli, source_mp3, tmp_path):
    src, _ = source_mp3
    data = src.read_bytes()
    cut = damaged(tmp_path, "cut.mp3", data[:int(len(data) * 0.55)])
    expected = _tavren.check_decode(cut)["decode_warnings"]

    r = tavren_cli("info", "--check", src, cut)
    assert r.returncode == 0, r.stderr
    clean, damaged_text = r.stdout.split("\n\n")
    assert re.search(r"^  check +decoded cleanly$", clean, re.M)
    assert re.search(r"^  warnings +" + re.escape(expected[0]) + "$", damaged_text, re.M)
    assert re.search(r"^  decoded +4\.\d\d s$", damaged_text, re.M)

    r = tavren_cli("info", "--check", "--json", src, cut)
    first, second = map(json.loads, r.stdout.splitlines())
    assert first["decode_warnings"] == [] and second["decode_warnings"] == expected
    assert second["decoded_duration_sec"] == pytest.approx(_tavren.check_decode(cut)["duration_sec"])
    # Without --check nothing is decoded.
    r = tavren_cli("info", "--json", cut)
    assert "decode_warnings" not in json.loads(r.stdout)
