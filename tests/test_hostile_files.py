"""Damaged and forged files, and hostile arguments of the file functions:
each gives a clear error, never a huge allocation, a crash or a result made
of nonsense."""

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


def test_standard_library_failures_map_to_ordinary_exceptions():
    y = np.zeros(4096, np.float32)
    # Far beyond what can be allocated: an ordinary error, never InternalError.
    for call in (lambda: _tavren.stft(y, n_fft=2**63),
                 lambda: _tavren.stft(y, win_length=2**62),
                 lambda: _tavren.samples_like(2**62)):
        with pytest.raises((ValueError, MemoryError, OverflowError)):
            call()
