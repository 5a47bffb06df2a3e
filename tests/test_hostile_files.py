"""Damaged and forged files, absurd samples, and hostile arguments of the
file functions: each gives a clear error, never a huge allocation, a crash
or a result made of nonsense."""

import re
import struct
import wave

import numpy as np
import pytest

from tavren import _tavren
from conftest import ffmpeg, write_wav

FILE_FUNCTIONS = [_tavren.load, _tavren.get_duration, _tavren.file_info, _tavren.analyze_file,
                  _tavren.loudness_r128]


def extended80(value):
    """An integer as the 80-bit extended float of an AIFF header."""
    exponent = value.bit_length() - 1
    return struct.pack(">HQ", 16383 + exponent, value << (63 - exponent))


def wav_with_rate(path, rate, frames=2000):
    write_wav(path, np.zeros((frames, 1)), 8000)
    data = bytearray(path.read_bytes())
    data[24:28] = struct.pack("<I", rate)  # the fmt chunk's sample rate
    data[28:32] = struct.pack("<I", rate * 2)  # and its byte rate
    path.write_bytes(bytes(data))
    return path


def patched(src, dst, old, new):
    data = src.read_bytes()
    assert data.count(old) >= 1
    dst.write_bytes(data.replace(old, new, 1))
    return dst


@pytest.mark.parametrize("rate", [1, 2, 999, 768001, 2**31 - 1])
def test_implausible_wav_rates_are_refused_before_any_work(tmp_path, rate):
    p = wav_with_rate(tmp_path / "forged.wav", rate)
    for call in FILE_FUNCTIONS:
        with pytest.raises(OSError, match=f"sample rate {rate} Hz is outside the supported "
                                          "1000 to 768000 Hz") as err:
            call(p)
        assert err.value.error_kind == "decode"
    [record] = _tavren.analyze_batch([p])
    assert record["error_kind"] == "decode"


@pytest.mark.parametrize("rate", [1000, 768000])
def test_the_rate_bounds_themselves_are_accepted(tmp_path, rate):
    p = wav_with_rate(tmp_path / "edge.wav", rate)
    y, sr = _tavren.load(p, sr=0)
    assert (len(y), sr) == (2000, rate)


def test_forged_container_rates_are_decode_errors(tmp_path):
    mka = tmp_path / "v.mka"
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1",
           "-c:a", "libvorbis", mka)
    aiff = tmp_path / "a.aiff"
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", aiff)
    cases = [
        # the rate of the Vorbis identification header inside Matroska
        patched(mka, tmp_path / "rate.mka", b"\x01vorbis\x00\x00\x00\x00\x01" +
                struct.pack("<I", 44100), b"\x01vorbis\x00\x00\x00\x00\x01" +
                struct.pack("<I", 268435456)),
        # AIFF's 80-bit rate in the COMM chunk
        patched(aiff, tmp_path / "rate.aiff", extended80(44100), extended80(1445068800)),
    ]
    for p in cases:
        for call in FILE_FUNCTIONS:
            with pytest.raises(OSError, match="Hz is outside the supported") as err:
                call(p)
            assert err.value.error_kind == "decode"


@pytest.mark.parametrize("sr", [1, 999, 768001, 2**31, 2**32 - 1])
def test_analysis_rates_outside_the_range_name_sr(audio_files, sr):
    p = audio_files.sine_stereo()
    for call in (_tavren.load, _tavren.analyze_file):
        with pytest.raises(ValueError, match="Invalid parameter `sr`: sample rate"):
            call(p, sr=sr)
    [record] = _tavren.analyze_batch([p], sr=sr)
    assert record["error_kind"] == "invalid_audio"
    assert "Invalid parameter `sr`" in record["error"]


def test_a_sequence_that_lies_about_its_length():
    class Liar(list):
        def __len__(self):
            return 2**62

    # Items are read, not reserved from the claimed length.
    assert _tavren.frames_to_samples(Liar([1, 2, 3]), hop_length=2) == [2, 4, 6]
    assert _tavren.tempo_variability(Liar([120.0, 120.0])) == 0.0
    # Stored analysis dicts too: the claimed items cannot be read, so the
    # field is invalid, never a huge reservation (MemoryError).
    cached = {"provenance": {"schema_version": 6}, "beats": Liar([1])}
    with pytest.raises(ValueError, match="cached analysis field 'beats' is invalid"):
        _tavren.augment_blocker(cached, "energy")


class Endless:
    """Claims 2^62 items and makes up every one it is asked for."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return 1


@pytest.mark.parametrize("key, expected", [
    ("beats", "a list of ints"),
    ("loudness_curve", "a list of floats"),
    ("chord_sequence", "a list of strings"),
    ("segments", "a list of {start_sec, end_sec, energy} dicts"),
    ("provenance.requested_features", "a list of strings"),
])
def test_a_stored_list_that_never_ends_is_refused_at_once(key, expected):
    cached = {"provenance": {"schema_version": 6}}
    where = cached["provenance"] if key.startswith("provenance.") else cached
    where[key.split(".")[-1]] = Endless()
    for call in (_tavren.can_augment, _tavren.augment_blocker):
        with pytest.raises(ValueError) as info:
            call(cached, "energy")
        assert str(info.value) == (f"cached analysis field '{key}' is invalid: expected "
                                   f"{expected} of at most 16777216 items")


def test_standard_loudness_refuses_absurd_rates_before_allocating():
    y = np.zeros((2, 4800), np.float32)
    for sr in (768001, 2**31, 2**32 - 1):
        with pytest.raises(ValueError, match="Invalid parameter `sr`: sample rate"):
            _tavren.loudness_r128(y, sr=sr)
    assert _tavren.loudness_r128(np.zeros((2, 0), np.float32), sr=48000)["integrated_lufs"] == -70


def test_standard_library_failures_map_to_ordinary_exceptions():
    y = np.zeros(4096, np.float32)
    # Far beyond what can be allocated: an ordinary error, never InternalError.
    for call in (lambda: _tavren.stft(y, n_fft=2**63),
                 lambda: _tavren.stft(y, win_length=2**62),
                 lambda: _tavren.samples_like(2**62)):
        with pytest.raises((ValueError, MemoryError, OverflowError)):
            call()


def float_wav(path, samples, rate=22050):
    """Mono IEEE-float WAV, which can hold any float32 value."""
    data = np.asarray(samples, "<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, 1, rate, rate * 4, 4, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    return path


def tone(n=22050 * 3):
    return (0.3 * np.sin(np.arange(n) * 0.06)).astype(np.float32)


MAGNITUDE_TEXT = "signal sample at index 1000 is 1e+20, beyond the supported magnitude of 1e6"
MAGNITUDE_RE = re.escape(MAGNITUDE_TEXT)

SIGNAL_CALLS = {
    "analyze_signal": lambda y: _tavren.analyze_signal(y, sr=22050),
    "stft": lambda y: _tavren.stft(y),
    "spectral_centroid": lambda y: _tavren.feature.spectral_centroid(y=y, sr=22050),
    "rms": lambda y: _tavren.feature.rms(y=y),
    "melspectrogram": lambda y: _tavren.feature.melspectrogram(y=y, sr=22050),
    "onset_strength": lambda y: _tavren.onset_strength(y, sr=22050),
    "tempo": lambda y: _tavren.feature.tempo(y=y, sr=22050),
    "autocorrelate": lambda y: _tavren.autocorrelate(y),
}


@pytest.mark.parametrize("name", sorted(SIGNAL_CALLS))
def test_a_finite_but_absurd_sample_is_refused_by_index(name):
    y = tone()
    y[1000] = 1e20
    with pytest.raises(ValueError, match=MAGNITUDE_RE) as info:
        SIGNAL_CALLS[name](y)
    assert info.value.error_kind == "invalid_audio"


def test_loud_but_real_signals_stay_finite():
    # 1e5 is far above full scale yet within the bound: every field finite.
    y = tone() * 1e5 / 0.3
    y[500] = -1e6
    record = _tavren.analyze_signal(y, sr=22050)
    for key, value in record.items():
        if isinstance(value, float):
            assert np.isfinite(value), key
    assert np.isfinite(_tavren.feature.melspectrogram(y=y, sr=22050)).all()


def test_the_first_offending_sample_decides_the_message():
    y = tone()
    y[10], y[1000] = np.nan, 1e20
    with pytest.raises(ValueError, match="non-finite value at index 10: NaN"):
        _tavren.stft(y)
    with pytest.raises(ValueError, match="signal sample at index 10 is not finite"):
        _tavren.analyze_signal(y, sr=22050)


def test_a_float_file_with_an_absurd_sample_fails_alone(tmp_path, audio_files):
    y = tone()
    y[1000] = 1e20
    bad = float_wav(tmp_path / "absurd.wav", y)
    with pytest.raises(ValueError, match=MAGNITUDE_RE):
        _tavren.analyze_file(bad, sr=22050)
    good = audio_files.sine_stereo()
    bad_record, good_record = _tavren.analyze_batch([bad, good], sr=22050)
    assert bad_record["error_kind"] == "invalid_audio" and MAGNITUDE_TEXT in bad_record["error"]
    assert "error" not in good_record
