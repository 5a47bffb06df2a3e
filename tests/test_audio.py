"""Audio input: readers, formats, time windows, channels, tags and resampling."""

import json
import os
import pathlib

import numpy as np
import pytest

from tavren import _tavren
from conftest import ffmpeg, write_wav


# ---- WAV reader -------------------------------------------------------------

def test_stereo_wav_mean_or_first_channel(audio_files):
    p = str(audio_files.sine_stereo())
    mono, sr = _tavren.load(p, sr=0)
    left, _ = _tavren.load(p, sr=0, mono=False)
    assert sr == 22050 and len(mono) == len(left) == 66150
    t = np.arange(66150) / 22050
    expected_left = np.round(16000 * np.sin(2 * np.pi * 440 * t)) / 32768
    np.testing.assert_array_equal(left, expected_left.astype(np.float32))
    np.testing.assert_array_equal(mono, (left / np.float32(2)).astype(np.float32))


@pytest.mark.parametrize(
    "sampwidth, values, scale",
    [
        (1, [0, 1, 128, 255], 1 / 128),  # 8-bit WAV data is unsigned, read as signed -128..127
        (2, [-32768, -1, 0, 32767], 1 / 32768),
        (4, [-(2**31), -1, 0, 2**31 - 1], 1 / 2**31),
    ],
)
def test_wav_integer_scaling(tmp_path, sampwidth, values, scale):
    p = write_wav(tmp_path / "x.wav", np.array(values), 8000, sampwidth)
    y, sr = _tavren.load(str(p), sr=0)
    ints = np.array(values, dtype=np.int64) - (128 if sampwidth == 1 else 0)
    np.testing.assert_array_equal(y, (ints * scale).astype(np.float32))
    assert sr == 8000


@pytest.mark.parametrize("codec", ["pcm_s24le", "pcm_f32le", "pcm_f64le"])
def test_wav_24_bit_and_float(audio_files, codec):
    p = audio_files.encoded(f"w_{codec}.WAV", "-c:a", codec, rate=22050, channels=1)
    ref = audio_files.encoded("w_ref.wav", "-c:a", "pcm_f32le", rate=22050, channels=1)
    y, sr = _tavren.load(str(p), sr=0)  # upper-case extension takes the WAV reader too
    y_ref, _ = _tavren.load(str(ref), sr=0)
    assert sr == 22050 and len(y) == len(y_ref) == 44100
    np.testing.assert_allclose(y, y_ref, atol=2**-22)


def test_compressed_wav_is_refused_not_decoded(audio_files):
    p = audio_files.encoded("adpcm.wav", "-c:a", "adpcm_ima_wav", rate=22050, channels=1)
    with pytest.raises(OSError, match=r"^Audio file error: .*adpcm\.wav: "):
        _tavren.load(str(p))


# ---- time windows -------------------------------------------------------------

@pytest.mark.parametrize(
    "offset, duration, start, length",
    [
        (1.0, 0.5, 22050, 11025),
        (1.0, 100.0, 22050, 44100),  # past the end: to the end
        (1.0, float("inf"), 22050, 44100),  # never wraps
        (1.0, 1e30, 22050, 44100),
        (0.0, -1.0, 0, 66150),  # duration <= 0: to the end
        (-5.0, 0.0, 0, 66150),  # negative offsets count as 0
        (float("nan"), 0.0, 0, 66150),
    ],
)
def test_time_windows(audio_files, offset, duration, start, length):
    p = str(audio_files.sine_stereo())
    full, _ = _tavren.load(p, sr=0)
    y, _ = _tavren.load(p, sr=0, offset=offset, duration=duration)
    np.testing.assert_array_equal(y, full[start : start + length])


@pytest.mark.parametrize("offset, text", [(3.0, "offset 3s exceeds file duration 3s"),
                                          (4.5, "offset 4.5s exceeds file duration 3s")])
def test_offset_at_or_past_the_end(audio_files, offset, text):
    with pytest.raises(ValueError) as info:
        _tavren.load(str(audio_files.sine_stereo()), offset=offset)
    assert str(info.value) == f"Invalid parameter `offset`: {text}"


def test_empty_file_with_offset_zero(tmp_path):
    p = write_wav(tmp_path / "empty.wav", np.zeros((0, 1)), 8000)
    with pytest.raises(ValueError, match="offset 0s exceeds file duration 0s"):
        _tavren.load(str(p))


def test_native_rate_and_target_rate(audio_files):
    p = str(audio_files.sine_stereo())
    native, sr0 = _tavren.load(p, sr=0)
    same, sr1 = _tavren.load(p, sr=22050)
    half, sr2 = _tavren.load(p, sr=11025)
    assert (sr0, sr1, sr2) == (22050, 22050, 11025)
    np.testing.assert_array_equal(native, same)
    np.testing.assert_array_equal(half, _tavren.resample(native, orig_sr=22050, target_sr=11025))


# ---- formats through the general decoder --------------------------------------

FORMATS = [
    ("flac", ["-c:a", "flac"]),
    ("mp3", ["-c:a", "libmp3lame", "-b:a", "128k"]),
    ("ogg", ["-c:a", "libvorbis"]),
    ("opus", ["-c:a", "libopus"]),
    ("m4a", ["-c:a", "aac"]),
    ("alac.m4a", ["-c:a", "alac"]),
    ("aiff", []),
    ("caf", []),
    ("mka", ["-c:a", "flac"]),
    ("webm", ["-c:a", "libopus"]),
]


@pytest.mark.parametrize("ext, args", FORMATS, ids=[f[0] for f in FORMATS])
def test_formats_decode_to_the_source(audio_files, ext, args):
    rate = 48000 if ext in ("opus", "webm") else 44100
    p = str(audio_files.encoded(f"fmt.{ext}", *args, rate=rate))
    y, sr = _tavren.load(p, sr=0)
    assert sr == rate
    # Encoders add priming or padding; the length stays within 100 ms.
    assert abs(len(y) - 2 * rate) < rate // 10, len(y)
    assert abs(_tavren.get_duration(p) - 2.0) < 0.1
    assert _tavren.get_samplerate(p) == rate
    # The 440 Hz tone dominates the spectrum of every format.
    spec = np.abs(np.fft.rfft(y[rate // 4 : rate // 4 + rate]))
    assert abs(np.argmax(spec) - 440) <= 1


def test_get_duration_counts_frames_not_samples(audio_files):
    p = str(audio_files.encoded("ten.mp3", "-c:a", "libmp3lame", seconds=10.0, channels=2))
    assert _tavren.get_duration(p) == pytest.approx(10.0, abs=0.06)


def test_wav_header_duration(audio_files):
    p = str(audio_files.sine_stereo())
    assert _tavren.get_duration(p) == 3.0
    assert _tavren.get_samplerate(p) == 22050


# ---- bad files ------------------------------------------------------------------

def test_bad_files(tmp_path):
    unknown = tmp_path / "noise.xyz"
    unknown.write_bytes(np.random.default_rng(3).integers(0, 256, 4096, dtype=np.uint8).tobytes())
    fake_mp3 = tmp_path / "fake.mp3"
    fake_mp3.write_text("just some text, not audio at all\n" * 50)
    empty = tmp_path / "empty.flac"
    empty.write_bytes(b"")
    missing = tmp_path / "missing.ogg"

    with pytest.raises(NotImplementedError) as info:
        _tavren.load(str(unknown))
    assert str(info.value).startswith("Unsupported audio format: ")
    assert "(container='xyz', codec='unknown', stage=probe)" in str(info.value)

    with pytest.raises((NotImplementedError, OSError)) as info:
        _tavren.load(str(fake_mp3))
    assert "stage=probe" in str(info.value) and "container='mp3'" in str(info.value)

    with pytest.raises((NotImplementedError, OSError)):
        _tavren.load(str(empty))

    with pytest.raises(OSError, match=r"^Audio file error: .*missing\.ogg: "):
        _tavren.load(str(missing))
    with pytest.raises(OSError, match=r"^Audio file error: "):
        _tavren.get_duration(str(tmp_path / "missing.wav"))


def test_truncated_file_returns_what_decoded(audio_files, tmp_path):
    src = audio_files.encoded("trunc_src.mp3", "-c:a", "libmp3lame", seconds=4.0, channels=1)
    data = src.read_bytes()
    p = tmp_path / "truncated.mp3"
    p.write_bytes(data[: len(data) // 2])
    y, sr = _tavren.load(str(p), sr=0)
    assert 1.5 * sr < len(y) < 2.5 * sr


def test_damaged_packets(audio_files, tmp_path):
    src = audio_files.encoded("dmg_src.mp3", "-c:a", "libmp3lame", seconds=4.0, channels=1)
    data = bytearray(src.read_bytes())
    rng = np.random.default_rng(1)
    # Scribble over a stretch in the middle: some frames fail, the rest decode.
    mid = len(data) // 2
    data[mid : mid + 2000] = rng.integers(0, 256, 2000, dtype=np.uint8).tobytes()
    p = tmp_path / "damaged.mp3"
    p.write_bytes(bytes(data))
    y, sr = _tavren.load(str(p), sr=0)
    assert len(y) > 2 * sr
    assert np.isfinite(y).all()


def test_every_packet_damaged_fails_at_decode(audio_files, tmp_path):
    src = audio_files.encoded("allbad.mka", "-c:a", "flac", seconds=1.0, channels=1)
    data = bytearray(src.read_bytes())
    # Keep the container intact but destroy every FLAC frame sync inside it.
    i = data.find(b"\xff\xf8")
    while i != -1:
        data[i : i + 2] = b"\x00\x00"
        i = data.find(b"\xff\xf8", i + 2)
    p = tmp_path / "allbad.mka"
    p.write_bytes(bytes(data))
    with pytest.raises(OSError) as info:
        _tavren.load(str(p))
    assert "stage=decode" in str(info.value)


def test_mp3_with_unprobeable_start_takes_the_mpeg_reader(audio_files, tmp_path):
    src = audio_files.encoded("retry_src.mp3", "-c:a", "libmp3lame", seconds=2.0, channels=1)
    p = tmp_path / "junk_prefix.mp3"
    # A long run of junk before the first frame defeats content probing;
    # the MPEG-audio reader resynchronises on the frames behind it.
    p.write_bytes(os.urandom(0) + b"\x00" * 300000 + src.read_bytes())
    y, sr = _tavren.load(str(p), sr=0)
    assert abs(len(y) - 2 * sr) < sr // 5


# ---- tags -----------------------------------------------------------------------
# load() drops tags; they reach Python through the analysis functions, and
# the tag rules are unit-tested in C++ (tests/cpp/test_tags.cpp).


# ---- resample -----------------------------------------------------------------

@pytest.mark.parametrize(
    "n, orig, target, out",
    [
        (1001, 44100, 22050, 500),  # half-band path
        (48000, 48000, 22050, 22050),
        (22050, 22050, 44100, 44100),
        (1000, 44100, 16000, 363),  # ceil(1000 * 16000 / 44100)
        (0, 48000, 22050, 0),
        (1, 48000, 22050, 1),
    ],
)
def test_resample_lengths(n, orig, target, out):
    y = np.random.default_rng(0).standard_normal(n).astype(np.float32)
    assert len(_tavren.resample(y, orig_sr=orig, target_sr=target)) == out


def test_resample_identity_is_a_copy():
    y = np.random.default_rng(0).standard_normal(100).astype(np.float32)
    out = _tavren.resample(y, orig_sr=44100, target_sr=44100)
    np.testing.assert_array_equal(out, y)
    assert not np.shares_memory(out, y)


def test_resample_half_band_formula():
    y = np.random.default_rng(2).standard_normal(101).astype(np.float32)
    c = np.array([0.5008082389831543, 0.3156195878982544, -0.09693834185600281,
                  0.04909896478056908, -0.02678503841161728, 0.01409388892352581,
                  -0.0067300922237336636, 0.002937332494184375, -0.0017003973480314016])
    padded = np.concatenate([np.zeros(15), y.astype(np.float64), np.zeros(15)])
    ref = []
    for k in range(len(y) // 2):
        i = 2 * k + 15
        ref.append(c[0] * padded[i] + sum(c[j] * (padded[i - (2 * j - 1)] + padded[i + 2 * j - 1])
                                          for j in range(1, 9)))
    out = _tavren.resample(y, orig_sr=44100, target_sr=22050)
    np.testing.assert_allclose(out, ref, atol=1e-6)


def test_resample_keeps_a_tone_in_phase():
    sr_in, sr_out = 48000, 22050
    t = np.arange(sr_in) / sr_in
    y = np.sin(2 * np.pi * 1000 * t).astype(np.float32)
    out = _tavren.resample(y, orig_sr=sr_in, target_sr=sr_out)
    expected = np.sin(2 * np.pi * 1000 * np.arange(sr_out) / sr_out)
    mid = slice(2000, sr_out - 2000)
    np.testing.assert_allclose(out[mid], expected[mid], atol=0.01)


@pytest.mark.parametrize("orig, target", [(0, 22050), (22050, 0)])
def test_resample_zero_rate(orig, target):
    with pytest.raises(RuntimeError) as info:
        _tavren.resample(np.zeros(10, np.float32), orig_sr=orig, target_sr=target)
    assert str(info.value) == (
        "FFT error: resampler init: Input and output sample rates must both be > 0. "
        f"Provided input: {orig}, provided output: {target}")


def test_to_mono_with_no_channels_fails_cleanly():
    with pytest.raises(ValueError, match="^Shape mismatch: "):
        _tavren.to_mono(np.zeros((0, 5), np.float32))


# ---- lossy files decode aligned with their source ------------------------------


@pytest.fixture(scope="module")
def lossless_source(audio_files):
    """A 4-second stereo FLAC of noise with clicks every 0.5 s (sharp edges
    make any offset visible) and its samples at 44.1 kHz."""

    def build(p):
        rate = 44100
        rng = np.random.default_rng(7)
        y = 0.15 * rng.standard_normal(4 * rate)
        y[rate // 2 :: rate // 2] += 0.8
        stereo = np.stack([y, 0.7 * y], axis=1)
        wav = p.with_suffix(".wav")
        write_wav(wav, np.round(np.clip(stereo, -1, 1) * 32767), rate)
        ffmpeg("-i", wav, "-c:a", "flac", p)

    p = audio_files.make("aligned_source.flac", build)
    return p, _tavren.load(p, sr=0)[0]


def best_lag(y, ref, max_lag=2000):
    """The shift of y against ref (in samples) that matches them best."""
    n = 44100
    lags = range(-max_lag, max_lag + 1)
    return max(lags, key=lambda lag: float(np.dot(y[max_lag + lag : max_lag + lag + n],
                                                    ref[max_lag : max_lag + n])))


@pytest.mark.parametrize("ext, args", [
    ("cbr.mp3", ["-c:a", "libmp3lame", "-b:a", "192k"]),
    ("vbr.mp3", ["-c:a", "libmp3lame", "-q:a", "6", "-ar", "44100"]),
    ("m4a", ["-c:a", "aac", "-b:a", "160k"]),
    ("opus", ["-c:a", "libopus", "-b:a", "128k"]),
    ("ogg", ["-c:a", "libvorbis"]),
])
def test_lossy_files_decode_aligned_with_their_source(audio_files, lossless_source, tmp_path,
                                                      ext, args):
    src, ref = lossless_source
    p = tmp_path / f"encoded.{ext}"
    ffmpeg("-i", src, *args, p)
    y, sr = _tavren.load(p, sr=44100)
    # Same length (Opus runs at 48 kHz and is resampled: within a sample).
    assert abs(len(y) - len(ref)) <= (1 if ext == "opus" else 0), len(y)
    assert best_lag(y, ref) == 0
    assert _tavren.get_duration(p) == pytest.approx(len(ref) / 44100, abs=1e-3)
    # The header alone gives the same duration.
    assert _tavren.file_info(p)["duration_sec"] == pytest.approx(4.0, abs=1e-3)


# ---- headers, formats and paths ------------------------------------------------


def test_file_info_reads_the_header(audio_files):
    p = audio_files.encoded("tagged_info.mp3", "-c:a", "libmp3lame", seconds=2.0,
                            metadata=[("title", "Song"), ("date", "2019-05-01")])
    info = _tavren.file_info(p)
    assert list(info) == ["container", "codec", "duration_sec", "sample_rate", "channels",
                          "bit_rate", "tags"]
    assert (info["container"], info["codec"], info["sample_rate"], info["channels"]) == \
        ("mp3", "mp3", 44100, 2)
    assert info["duration_sec"] == pytest.approx(2.0, abs=1e-3)
    assert info["bit_rate"] > 0
    assert info["tags"] == {"title": "Song", "year": 2019}
    wav = _tavren.file_info(audio_files.sine_stereo())
    # PCM: rate x channels x bits.
    assert (wav["container"], wav["codec"], wav["duration_sec"], wav["channels"],
            wav["bit_rate"], wav["tags"]) == ("wav", "pcm_s16le", 3.0, 2, 22050 * 2 * 16, {})


@pytest.mark.parametrize("ext, codec, bits", [("wav", "pcm_u8", 8), ("wav", "pcm_s24le", 24),
                                              ("wav", "pcm_f32le", 32), ("aiff", "pcm_s16be", 16)])
def test_file_info_gives_the_bit_rate_of_pcm(audio_files, ext, codec, bits):
    p = audio_files.encoded(f"bitrate_{codec}.{ext}", "-c:a", codec, seconds=0.5, rate=8000)
    assert _tavren.file_info(p)["bit_rate"] == 8000 * 2 * bits


def test_file_info_errors_match_load(tmp_path):
    junk = tmp_path / "junk.flac"
    junk.write_bytes(b"not audio at all" * 64)
    for path, exc, kind in [(tmp_path / "missing.mp3", OSError, "io"),
                            (junk, NotImplementedError, "decode")]:
        with pytest.raises(exc) as info_err:
            _tavren.file_info(path)
        with pytest.raises(exc) as load_err:
            _tavren.load(path)
        assert str(info_err.value) == str(load_err.value)
        assert info_err.value.error_kind == load_err.value.error_kind == kind


# The same fault gives the same error_kind whatever the file is called:
# content that is no audio at all is "decode" (the exception types stay the
# readers' own: the WAV reader's OSError, the decoder's NotImplementedError).
NOT_AUDIO = {"empty": b"", "text": b'{"path": "a.mp3", "bpm": 120}\n' * 40,
             "noise": np.random.default_rng(3).integers(0, 256, 20000, dtype=np.uint8).tobytes()}


@pytest.mark.parametrize("name", ["a.wav", "a.mp3", "a.json", "a.flac", "no_extension"])
@pytest.mark.parametrize("content", NOT_AUDIO)
def test_content_that_is_no_audio_is_a_decode_error_by_any_name(tmp_path, content, name):
    p = tmp_path / name
    p.write_bytes(NOT_AUDIO[content])
    [record] = _tavren.analyze_batch([p])
    assert record["error_kind"] == "decode", record
    with pytest.raises((OSError, NotImplementedError)) as err:
        _tavren.analyze_file(p)
    assert err.value.error_kind == "decode"
    if name == "a.wav":
        assert isinstance(err.value, OSError)
    elif content != "noise":  # noise named .mp3 can pass for MPEG audio until its header
        assert isinstance(err.value, NotImplementedError)


def test_kinds_of_files_that_are_missing_or_in_an_unsupported_encoding(audio_files, tmp_path):
    adpcm = audio_files.encoded("adpcm.wav", "-c:a", "adpcm_ms", seconds=0.5)
    records = _tavren.analyze_batch([adpcm, tmp_path / "missing.wav", tmp_path / "missing.mp3"])
    assert [r["error_kind"] for r in records] == ["unsupported_format", "io", "io"]
    with pytest.raises(OSError) as err:  # the WAV reader's refusal stays an OSError
        _tavren.load(adpcm)
    assert err.value.error_kind == "unsupported_format"


def test_decoder_formats_lists_what_ffmpeg_reads():
    formats = _tavren.decoder_formats()
    containers = {c["name"]: c for c in formats["containers"]}
    codecs = [c["name"] for c in formats["codecs"]]
    assert codecs == sorted(set(codecs))
    assert {"mp3", "flac", "aac", "opus", "vorbis", "alac"} <= set(codecs)
    assert "h264" not in codecs  # audio decoders only
    assert list(containers) == sorted(containers)
    # Audio containers only: no images, video streams, subtitles or playlists.
    for name in containers:
        assert not name.endswith("_pipe"), name
    assert not {"image2", "image2pipe", "gif", "apng", "h264", "mjpeg", "rawvideo", "srt",
                "webvtt", "ass", "concat", "tty"} & set(containers)
    # Every common container with its extensions, AIFF's from its muxer.
    for name, ext in [("aiff", "aiff"), ("aiff", "aif"), ("wav", "wav"), ("mp3", "mp3"),
                      ("flac", "flac"), ("ogg", "ogg"), ("ogg", "opus"), ("caf", "caf"),
                      ("mov,mp4,m4a,3gp,3g2,mj2", "m4a"), ("matroska,webm", "mka"),
                      ("asf", "wma"), ("w64", "w64"), ("wv", "wv"), ("au", "au")]:
        assert ext in containers[name]["extensions"], name


def test_formats_command_lists_audio_containers_with_extensions(tavren_cli):
    r = tavren_cli("formats")
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    [aiff] = [line for line in lines if line.split()[:1] == ["aiff"]]
    assert aiff.endswith("(aif aiff afc aifc)")
    assert not any(line.split()[:1] in (["png_pipe"], ["image2"]) for line in lines)
    listed = json.loads(tavren_cli("formats", "--json").stdout)
    assert listed == _tavren.decoder_formats()


def test_paths_may_be_bytes_or_path_like(audio_files):
    p = str(audio_files.sine_stereo())
    expected, _ = _tavren.load(p)
    for given in (pathlib.Path(p), os.fsencode(p)):
        np.testing.assert_array_equal(_tavren.load(given)[0], expected)
        assert _tavren.get_duration(given) == 3.0
    [record] = _tavren.analyze_batch([pathlib.Path(p)])
    assert record["path"] == p


def test_a_nul_in_a_path_is_refused_not_truncated(audio_files):
    p = str(audio_files.sine_stereo())
    bad = p + "\x00.missing.mp3"
    for call in (_tavren.load, _tavren.get_duration, _tavren.analyze_file, _tavren.file_info):
        with pytest.raises(ValueError, match="embedded null byte"):
            call(bad)
    # In a batch only that file fails.
    records = _tavren.analyze_batch([bad, p])
    assert records[0] == {"path": bad, "error": f"Audio file error: {bad}: embedded null byte",
                          "error_kind": "io"}
    assert "bpm" in records[1]


def test_names_that_are_not_utf8_open(audio_files, tmp_path):
    src = audio_files.sine_stereo()
    raw = os.path.join(os.fsencode(tmp_path), b"caf\xe9.wav")  # a Latin-1 name
    with open(raw, "wb") as f:
        f.write(src.read_bytes())
    name = os.fsdecode(raw)  # with a surrogate escape, as os.listdir gives it
    expected, _ = _tavren.load(src)
    for given in (raw, name, pathlib.Path(name)):
        np.testing.assert_array_equal(_tavren.load(given)[0], expected)
    assert _tavren.get_duration(name) == 3.0
    assert _tavren.analyze_file(raw)["duration_sec"] == 3.0
    [record] = _tavren.analyze_batch([name])
    assert record["path"] == name and "bpm" in record
    missing = name[:-4] + ".missing.mp3"
    [failed] = _tavren.analyze_batch([missing])
    assert failed["path"] == missing and failed["error_kind"] == "io"
    assert missing in failed["error"]


def test_library_errors_carry_their_batch_classification(tmp_path):
    missing = str(tmp_path / "missing.mp3")
    with pytest.raises(OSError) as err:
        _tavren.analyze_file(missing)
    [record] = _tavren.analyze_batch([missing])
    assert err.value.error_kind == record["error_kind"] == "io"
    assert str(err.value) == record["error"]


def lame_header_with(path, delay_padding):
    """The bytes of the MP3 at path with its LAME header's delay and padding
    (two 12-bit counts, 141 bytes after the "Info" tag) replaced."""
    data = bytearray(path.read_bytes())
    info = data.find(b"Info")
    assert info > 0
    data[info + 141:info + 144] = delay_padding
    return bytes(data)


@pytest.mark.parametrize("seconds", [0.03, 1.0])
def test_absurd_delay_and_padding_never_empty_a_file(audio_files, tmp_path, seconds):
    src = audio_files.encoded(f"lame_{seconds}.mp3", "-c:a", "libmp3lame", seconds=seconds,
                              channels=1)
    good, _ = _tavren.load(src, sr=0)
    assert len(good) == round(seconds * 44100)
    bad = tmp_path / "bad.mp3"
    bad.write_bytes(lame_header_with(src, b"\xff\xff\xff"))  # 4095 and 4095 samples
    y, _ = _tavren.load(bad, sr=0)
    if seconds < 0.1:
        # Trimming as declared would leave nothing: the file decodes whole.
        assert len(y) > len(good)
    else:
        # The figures can cut at most what a 12-bit field holds at each end.
        assert len(good) - 2 * 4096 <= len(y) < len(good)
    assert _tavren.get_duration(bad) == pytest.approx(len(y) / 44100)
    assert _tavren.file_info(bad)["duration_sec"] == pytest.approx(len(y) / 44100, abs=1e-3)
