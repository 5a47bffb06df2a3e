"""Acoustic fingerprints: the analysis field, the text form and fingerprint_match."""

import base64
import struct
import threading
import time

import numpy as np
import pytest

from conftest import ffmpeg, write_wav
from tavren import _tavren

NO_FINGERPRINT = (
    "fingerprint_match expects base64 fingerprint strings or analysis dicts containing a "
    "'fingerprint' field (request it with features=['fingerprint'])"
)
BAD_FIRST = "invalid base64 fingerprint (first argument)"
BAD_SECOND = "invalid base64 fingerprint (second argument)"


def text(words):
    """The stored text of a list of 32-bit words."""
    return base64.b64encode(struct.pack(f"<{len(words)}I", *words)).decode()


def words(text_form):
    raw = base64.b64decode(text_form, validate=True)
    assert len(raw) % 4 == 0
    return list(struct.unpack(f"<{len(raw) // 4}I", raw))


def random_words(n, seed):
    return [int(w) for w in np.random.default_rng(seed).integers(0, 2**32, n, dtype=np.uint64)]


# ---------------------------------------------------------------------------
# Generated music: two different pieces, one of them in several encodings


def piece(seed, seconds=20.0, rate=44100):
    """A melody of decaying harmonic notes over a bass line and noise hits."""
    rng = np.random.default_rng(seed)
    scale = np.array([0, 2, 4, 5, 7, 9, 11, 12])
    y = np.zeros(int(seconds * rate))
    pos = 0
    while pos < y.size:
        length = int(rate * rng.choice([0.125, 0.25, 0.375, 0.5]))
        f = 220 * 2 ** (rng.choice(scale) / 12 + rng.integers(0, 2))
        n = np.arange(min(length, y.size - pos))
        tone = sum(np.sin(2 * np.pi * f * h * n / rate) / h for h in (1, 2, 3, 4))
        y[pos:pos + n.size] += 0.3 * np.exp(-3.0 * n / rate) * tone
        pos += length
    beat = rate // 2
    for b in range(0, y.size, beat):
        n = np.arange(min(beat, y.size - b))
        f = 55 * 2 ** (rng.choice(scale) / 12)
        y[b:b + n.size] += 0.2 * np.sin(2 * np.pi * f * n / rate) * np.exp(-2.0 * n / rate)
        k = min(2000, y.size - b)
        y[b:b + k] += 0.1 * rng.standard_normal(k) * np.exp(-np.arange(k) / 300)
    return np.round(y / np.abs(y).max() * 26000).astype(np.int16)


@pytest.fixture(scope="module")
def pieces(audio_files):
    """name -> analysis dict with the fingerprint requested."""

    def source(seed):
        return audio_files.make(f"piece{seed}.wav", lambda p: write_wav(p, piece(seed), 44100))

    def encoded(name, seed, codec, start=0):
        wav = source(seed)
        return audio_files.make(name, lambda p: ffmpeg("-ss", start, "-i", wav, *codec, p))

    flac = ("-c:a", "flac")
    mp3 = ("-c:a", "libmp3lame", "-b:a", "128k")
    made = {
        "flac": encoded("piece1.flac", 1, flac),
        "mp3": encoded("piece1.mp3", 1, mp3),
        "mp3 from 2 s": encoded("piece1_2s.mp3", 1, mp3, start=2),  # two seconds cut off
        "other flac": encoded("piece2.flac", 2, flac),
        "other mp3": encoded("piece2.mp3", 2, mp3),
    }
    return {k: _tavren.analyze_file(str(p), features=["fingerprint"]) for k, p in made.items()}


def test_same_file_twice_matches_exactly(audio_files, pieces):
    again = _tavren.analyze_file(str(audio_files.path("piece1.flac")), features=["fingerprint"])
    assert again["fingerprint"] == pieces["flac"]["fingerprint"]
    assert _tavren.fingerprint_match(again, pieces["flac"]) == 1.0
    assert _tavren.fingerprint_match(again["fingerprint"], pieces["flac"]) == 1.0


@pytest.mark.parametrize("a, b", [("flac", "mp3"), ("flac", "mp3 from 2 s"),
                                  ("mp3", "mp3 from 2 s"), ("other flac", "other mp3")])
def test_same_music_re_encoded_matches_high(pieces, a, b):
    assert _tavren.fingerprint_match(pieces[a], pieces[b]) > 0.6


@pytest.mark.parametrize("a, b", [("flac", "other flac"), ("mp3", "other mp3"),
                                  ("mp3 from 2 s", "other flac")])
def test_different_music_matches_low(pieces, a, b):
    assert _tavren.fingerprint_match(pieces[a], pieces[b]) < 0.2


# ---------------------------------------------------------------------------
# The analysis field


def test_field_only_when_requested():
    y = np.random.default_rng(0).standard_normal(5 * 22050).astype(np.float32) * 0.1
    with_fp = _tavren.analyze_signal(y, features=["bpm", "fingerprint"])
    assert with_fp["fingerprint_version"] == 1
    # 5 s at 22050 Hz become 55125 samples at 11025 Hz: 39 frames, 38 words.
    assert len(words(with_fp["fingerprint"])) == 38
    for kwargs in ({}, {"mode": "full"}, {"features": ["bpm"]}):
        d = _tavren.analyze_signal(y, **kwargs)
        assert "fingerprint" not in d and "fingerprint_version" not in d, kwargs


@pytest.mark.parametrize("sr, samples, n_words", [
    (11025, 110250, 78),  # 10 s at the working rate, used as it is
    (11025, 3426, 1),     # the shortest signal with two frames
    (11025, 3425, None),  # one frame: no word, no field
    (22050, 4000, None),
])
def test_field_length_follows_the_signal(sr, samples, n_words):
    y = np.random.default_rng(1).standard_normal(samples).astype(np.float32) * 0.1
    d = _tavren.analyze_signal(y, sr=sr, features=["fingerprint"])
    if n_words is None:
        assert "fingerprint" not in d and "fingerprint_version" not in d
    else:
        assert len(words(d["fingerprint"])) == n_words


def test_field_does_not_depend_on_the_input_rate_path():
    # A 22050 Hz signal is fingerprinted after the library's own 2:1
    # resampling, so giving that resampled signal directly gives the same text.
    y = np.random.default_rng(2).standard_normal(4 * 22050).astype(np.float32) * 0.1
    half = _tavren.resample(y, orig_sr=22050, target_sr=11025)
    a = _tavren.analyze_signal(y, sr=22050, features=["fingerprint"])["fingerprint"]
    b = _tavren.analyze_signal(half, sr=11025, features=["fingerprint"])["fingerprint"]
    assert a == b


# ---------------------------------------------------------------------------
# fingerprint_match on texts


X = random_words(40, 3)
ZEROS = [0] * 8


@pytest.mark.parametrize("a, b, score", [
    (X, X, 1.0),
    (X[:4], X[:4], 1.0),          # the minimum overlap of 4 is met
    (X[:3], X[:3], 0.0),          # ... and here it cannot be
    (X, X[10:], 1.0),             # b starts 10 words later: offset -10
    (X[10:], X, 1.0),             # and the other way round
    (X, [], 0.0),
    ([], [], 0.0),
    (ZEROS, [1] * 8, 1 - 2 / 32),                       # one bit in 32 differs
    (ZEROS, [0xFFFFFFFF] * 8, 0.0),                     # every bit differs: clamped at 0
    (ZEROS, [0xFF] * 8, 0.5),                           # 8 bits in 32 at every offset
])
def test_match_scores(a, b, score):
    assert _tavren.fingerprint_match(text(a), text(b)) == pytest.approx(score, abs=1e-6)


def test_match_offsets_are_limited_to_24_words():
    # Shifted by 24 words the copy is still found; by 30 only chance agrees.
    y = random_words(100, 4)
    assert _tavren.fingerprint_match(text(y), text(y[24:])) == 1.0
    assert _tavren.fingerprint_match(text(y), text(y[30:])) < 0.3


def test_match_needs_half_the_shorter_fingerprint():
    a = random_words(40, 5)
    # A copy of a[20:36] overlaps a in all its 16 words at offset -20.
    assert _tavren.fingerprint_match(text(a), text(a[20:36])) == 1.0
    # b ends with a[:7]: at the one matching offset (+9) only 7 pairs
    # overlap, fewer than half of b's 16 words, so that alignment is not
    # counted and the score is chance level.
    b = random_words(9, 6) + a[:7]
    assert _tavren.fingerprint_match(text(a[:23]), text(b)) < 0.5


def test_match_reads_texts_as_stored():
    fp = text(X)
    assert _tavren.fingerprint_match(f"  {fp}\n", {"fingerprint": fp}) == 1.0
    assert words(fp) == X  # the text form is standard little-endian Base64


class Record:
    """Not a dict, but supports item lookup."""

    def __init__(self, fp):
        self.fp = fp

    def __getitem__(self, key):
        if key != "fingerprint":
            raise KeyError(key)
        return self.fp


class Interrupting:
    def __getitem__(self, key):
        raise KeyboardInterrupt


def test_match_accepts_any_object_with_item_lookup():
    assert _tavren.fingerprint_match(Record(text(X)), text(X)) == 1.0


# ---------------------------------------------------------------------------
# Errors


GOOD = text(X[:8])
INVALID_TEXTS = [
    "AQ=A",                 # "=" then a character
    "AQAAAQ=A",
    "AQA=",                 # 2 bytes, not a whole word
    "AQAAAA=",              # length 7
    "AQAA AA=",             # inner space
    "AQAAAA-_",             # URL-safe alphabet
    "AQAA\u00e9AA=",        # non-ASCII
    "\ud800AAA",            # a lone surrogate has no UTF-8 form
    "=AAAAAA=",
]


@pytest.mark.parametrize("bad", INVALID_TEXTS)
def test_invalid_texts_name_their_position(bad):
    with pytest.raises(ValueError, match=r"^invalid base64 fingerprint \(first argument\)$"):
        _tavren.fingerprint_match(bad, GOOD)
    with pytest.raises(ValueError, match=r"^invalid base64 fingerprint \(second argument\)$"):
        _tavren.fingerprint_match({"fingerprint": GOOD}, {"fingerprint": bad})


@pytest.mark.parametrize("arg", [
    5, None, b"AQAAAA==", ["AQAAAA=="], {}, {"Fingerprint": GOOD}, {"fingerprint": 5},
    {"fingerprint": b"AQAAAA=="}, Record([1]), Record(None),
])
def test_arguments_without_a_fingerprint_text(arg):
    for a, b in ((arg, GOOD), (GOOD, arg)):
        with pytest.raises(ValueError) as info:
            _tavren.fingerprint_match(a, b)
        assert str(info.value) == NO_FINGERPRINT


@pytest.mark.parametrize("a, b, message", [
    # Both arguments are read before either is decoded.
    ("AQ=A", 5, NO_FINGERPRINT),
    (5, "AQ=A", NO_FINGERPRINT),
    ("AQ=A", "AQ=A", BAD_FIRST),
    ({"fingerprint": "AQA="}, "AQ=A", BAD_FIRST),
    (GOOD, "AQ=A", BAD_SECOND),
])
def test_error_order(a, b, message):
    with pytest.raises(ValueError) as info:
        _tavren.fingerprint_match(a, b)
    assert str(info.value) == message


def test_interrupt_during_lookup_is_not_swallowed():
    with pytest.raises(KeyboardInterrupt):
        _tavren.fingerprint_match(Interrupting(), GOOD)


def test_other_threads_run_while_matching():
    # Two long fingerprints (about 35 hours of audio each): with the
    # interpreter lock held, the main thread would stall for the whole call.
    rng = np.random.default_rng(7)
    a, b = (base64.b64encode(rng.integers(0, 2**32, 1_000_000, dtype=np.uint32)
                             .astype("<u4").tobytes()).decode() for _ in range(2))
    done = threading.Event()

    def worker():
        _tavren.fingerprint_match(a, b)
        done.set()

    th = threading.Thread(target=worker)
    t0 = last = time.perf_counter()
    stall = 0.0
    th.start()
    while not done.is_set():
        now = time.perf_counter()
        stall, last = max(stall, now - last), now
    th.join()
    assert stall < 0.5 * (time.perf_counter() - t0)
