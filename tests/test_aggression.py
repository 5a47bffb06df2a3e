"""The aggression rank analysis and the legacy embedding score."""

import math

import numpy as np
import pytest

import tavren
from tavren import _tavren

from conftest import write_wav

SR = 22050
KEYS = [
    "aggression_score",
    "aggression_confidence",
    "aggression_forcefulness",
    "aggression_harshness",
    "aggression_tension",
    "aggression_rhythm",
    "aggression_model_id",
]
FIELDS = KEYS[:-1]


def driving(seconds=12.0, rate=SR, seed=3):
    """Noise bursts with clicks on an eighth-note grid at 120 bpm: loud,
    harsh and rhythmic, so the analysis is confident enough to score it."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    t = np.arange(n)
    period = rate // 4
    burst = (t % period) < period // 3
    y = 0.6 * rng.standard_normal(n) * burst
    y[::period] += 0.9
    y += 0.2 * np.sin(2 * np.pi * 110 * t / rate)
    return np.clip(y, -1, 1).astype(np.float32)


@pytest.fixture(scope="module")
def driving_wav(tmp_path_factory):
    p = tmp_path_factory.mktemp("aggr") / "driving.wav"
    return write_wav(p, np.round(driving(rate=44100) * 32000).astype(np.int16), 44100)


def fields(d):
    return {k: d[k] for k in FIELDS}


def assert_close(a, b, tol=1e-5):
    assert a.keys() == b.keys()
    for k in a:
        if a[k] is None or b[k] is None:
            assert a[k] is b[k], k
        else:
            assert a[k] == pytest.approx(b[k], abs=tol), k


# ---- the legacy embedding score ----


def test_legacy_score_of_zero_embedding():
    assert _tavren.aggression_score([0.0] * 48) == pytest.approx(
        1 / (1 + math.exp(2.2555532)), abs=1e-6
    )
    assert _tavren.aggression_score([0.0] * 48, embedding_version=2) == pytest.approx(0.0949, abs=1e-4)
    # The current embedding version has the same layout: a record's own
    # embedding and version are accepted.
    assert _tavren.aggression_score([0.0] * 48, embedding_version=_tavren.SIMILARITY_VERSION) == \
        _tavren.aggression_score([0.0] * 48, embedding_version=2)
    assert _tavren.aggression_score.__text_signature__ == "(embedding, *, embedding_version=...)"
    assert _tavren.LEGACY_AGGRESSION_MODEL_ID == "aggression-logistic-v1"


def test_legacy_score_is_a_probability_of_real_embeddings():
    e = tavren.analyze_signal(driving(), sr=SR, features=["embedding"])["embedding"]
    p = _tavren.aggression_score(e)
    assert 0.0 <= p <= 1.0


@pytest.mark.parametrize(
    "embedding, kwargs, text",
    [
        ([0.0] * 47, {}, "expected 48 embedding values, got 47 embedding values"),
        ([0.0] * 49, {}, "expected 48 embedding values, got 49 embedding values"),
        ([0.0] * 48, {"embedding_version": 1}, "`embedding_version`: expected version 2, got 1"),
        ([0.0] * 47 + [float("nan")], {}, "`embedding`: all values must be finite"),
        ([0.0] * 47 + [1e300], {}, "`embedding`: all values must be finite"),
    ],
)
def test_legacy_score_refusals(embedding, kwargs, text):
    with pytest.raises(ValueError, match=text.replace("(", r"\(")):
        _tavren.aggression_score(embedding, **kwargs)


def test_legacy_score_version_checked_before_shape():
    with pytest.raises(ValueError, match="embedding_version"):
        _tavren.aggression_score([0.0] * 3, embedding_version=7)


# ---- the rank analysis of signals and files ----


def test_signal_dictionary():
    d = _tavren.analyze_aggression_signal(driving())
    assert list(d) == KEYS
    assert d["aggression_model_id"] == _tavren.AGGRESSION_MODEL_ID == "aggression-rank-v4-sr22050"
    assert d["aggression_confidence"] >= 0.1
    assert isinstance(d["aggression_score"], float)
    for k in FIELDS:
        assert 0.0 <= d[k] <= 1.0, k


def test_silence_has_components_but_no_score():
    d = _tavren.analyze_aggression_signal(np.zeros(SR * 10, np.float32))
    assert d["aggression_score"] is None
    assert d["aggression_confidence"] == 0.0
    for k in FIELDS[1:]:
        assert 0.0 <= d[k] <= 1.0


def test_short_signals_are_analysed():
    # Far shorter than one 20-second window, down to a single sample.
    for n in (1, 100, SR):
        d = _tavren.analyze_aggression_signal(driving()[:n])
        assert list(d) == KEYS


def test_other_rates_are_resampled_first():
    y44 = driving(rate=44100)
    direct = _tavren.analyze_aggression_signal(y44, sr=44100)
    y22 = tavren.resample(y44, orig_sr=44100, target_sr=SR)
    assert_close(direct, _tavren.analyze_aggression_signal(y22))


@pytest.mark.parametrize(
    "y, sr, text",
    [
        (np.zeros(0, np.float32), SR, "signal must contain at least one sample"),
        (np.array([0, 0, 0, 0, 0, np.nan, 0], np.float32), SR, "signal sample at index 5 is not finite"),
        (np.zeros(100, np.float32), 0, "`sr`: sample rate must be greater than zero"),
        (np.zeros(100, np.float32), 2, "`sr`: sample rate 2 Hz is outside"),
    ],
)
def test_signal_refusals(y, sr, text):
    with pytest.raises(ValueError, match=text):
        _tavren.analyze_aggression_signal(y, sr=sr)


def test_file_is_decoded_at_22050_whatever_sr(driving_wav):
    d = _tavren.analyze_aggression_file(driving_wav)
    assert d == _tavren.analyze_aggression_file(driving_wav, sr=8000)
    y, _ = tavren.load(driving_wav, sr=SR)
    assert_close(d, _tavren.analyze_aggression_signal(y), tol=0)


@pytest.mark.parametrize(
    "name, rate, channels",
    [
        ("aggr_44k.mp3", 44100, 2),  # decimation by two
        ("aggr_48k.flac", 48000, 2),  # the FFT resampler
        ("aggr_22k.flac", 22050, 1),  # no resampling
        ("aggr_8k.wav", 8000, 3),  # upsampling, three channels
    ],
)
def test_file_analysis_equals_load_then_signal(tmp_path, name, rate, channels):
    # A lone file analysis decodes and analyses at the same time; the result
    # must be that of load() followed by the signal analysis, to the bit.
    from conftest import ffmpeg

    y = driving(seconds=9.0, rate=rate)
    src = write_wav(tmp_path / "src.wav",
                    np.round(np.repeat(y[:, None], channels, axis=1) * 30000).astype(np.int16), rate)
    path = tmp_path / name
    if name.endswith(".wav"):
        path = src
    else:
        ffmpeg("-i", src, path)
    d = _tavren.analyze_aggression_file(path)
    loaded, sr = tavren.load(path, sr=SR)
    assert sr == SR
    assert d == _tavren.analyze_aggression_signal(loaded)


def test_file_errors_match_load(tmp_path):
    empty = tmp_path / "empty.wav"
    write_wav(empty, np.zeros((0, 1), np.int16), 22050)
    for p in (empty, tmp_path / "nothing.flac"):
        with pytest.raises(Exception) as from_load:
            tavren.load(p, sr=SR)
        with pytest.raises(type(from_load.value)) as from_analysis:
            _tavren.analyze_aggression_file(p)
        assert str(from_analysis.value) == str(from_load.value)


def test_batch_keeps_order_and_records_failures(driving_wav, tmp_path):
    bad = tmp_path / "missing.wav"
    out = _tavren.analyze_aggression_batch([driving_wav, str(bad), driving_wav])
    assert len(out) == 3
    assert out[0] == out[2] == _tavren.analyze_aggression_file(driving_wav)
    assert set(out[1]) == {"path", "error", "error_kind"}
    assert out[1]["path"] == str(bad)
    with pytest.raises(Exception) as raised:
        _tavren.analyze_aggression_file(bad)
    assert out[1]["error"] == str(raised.value)
    assert _tavren.analyze_aggression_batch([]) == []


def test_file_errors_raise(tmp_path):
    p = tmp_path / "junk.mp3"
    p.write_bytes(b"not audio at all" * 10)
    with pytest.raises(Exception):
        _tavren.analyze_aggression_file(p)


# ---- aggression in the track analysis ----


def test_pipeline_at_22050_equals_the_dedicated_analysis():
    y = driving()
    rec = tavren.analyze_signal(y, sr=SR, features=["aggression"])
    assert_close(fields(rec), fields(_tavren.analyze_aggression_signal(y)))
    assert rec["provenance"]["aggression_model_id"] == "aggression-rank-v4-sr22050"


def test_pipeline_at_44100_uses_a_22050_copy():
    y = driving(rate=44100)
    rec = tavren.analyze_signal(y, sr=44100, mode="playlist", features=["aggression", "bpm"])
    assert rec["provenance"]["sample_rate"] == 44100
    assert rec["provenance"]["requested_features"] == ["aggression", "bpm"]
    assert rec["provenance"]["aggression_model_id"] == "aggression-rank-v4-sr22050"
    assert_close(fields(rec), fields(_tavren.analyze_aggression_signal(y, sr=44100)))


def test_file_analysis_fills_the_fields(driving_wav):
    for sr in (SR, 44100):
        rec = tavren.analyze_file(driving_wav, sr=sr, features=["aggression"])
        assert rec["aggression_confidence"] is not None
        assert rec["provenance"]["aggression_model_id"] == "aggression-rank-v4-sr22050"


def test_provenance_names_the_model_only_when_it_ran():
    rec = tavren.analyze_signal(driving(), sr=SR, mode="full")
    assert "aggression_model_id" not in rec["provenance"]
    assert "aggression_confidence" not in rec


def test_silent_record_keeps_the_block_with_none_score():
    rec = tavren.analyze_signal(np.zeros(SR * 5, np.float32), sr=SR, features=["aggression"])
    assert rec["aggression_score"] is None
    assert rec["aggression_confidence"] == 0.0
    assert rec["provenance"]["aggression_model_id"] == "aggression-rank-v4-sr22050"


# ---- the shipped rank model on stored music ----


def _piece(aggressive, seconds=8.0, rate=44100, seed=5):
    """(frames, 2) float stereo music: distorted power chords over a dense
    fast beat, or a soft slow arpeggio over a quiet pad."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    out = np.zeros((n + rate, 2))
    beat = 60.0 / (160.0 if aggressive else 66.0)

    def put(x, when, gain, pan=0.0):
        i = int(when * rate)
        x = x[: out.shape[0] - i] * gain
        out[i:i + x.size, 0] += x * (1 - pan)
        out[i:i + x.size, 1] += x * (1 + pan)

    def tone(freq, seconds, decay, drive=0.0):
        k = np.arange(int(seconds * rate)) / rate
        x = sum(np.sin(2 * np.pi * freq * h * k) / h for h in (1, 2, 3))
        if drive:
            x = np.tanh(drive * x)
        return x * np.exp(-k * decay) * np.minimum(1.0, k / 0.01)

    roots = (82.41, 98.0, 73.42, 110.0)  # E, G, D, A
    steps = int(seconds / beat)
    for b in range(steps):
        root = roots[(b // 8) % 4]
        if aggressive:
            for sub in range(2):  # eighth-note chugs, kick and hats
                t = (b + sub / 2) * beat
                put(tone(root, beat / 2, 6.0, drive=8.0) + tone(root * 1.5, beat / 2, 6.0, 8.0),
                    t, 0.25, -0.3)
                put(tone(root * 1.01, beat / 2, 6.0, drive=8.0), t, 0.2, 0.3)
                k = np.arange(int(0.2 * rate)) / rate
                put(np.sin(2 * np.pi * np.cumsum(50 + 120 * np.exp(-k * 40)) / rate)
                    * np.exp(-k * 18), t, 0.9)
                put(rng.standard_normal(int(0.05 * rate)) * np.exp(-k[:int(0.05 * rate)] * 80),
                    t + beat / 4, 0.3, 0.5)
            if b % 2:
                k = np.arange(int(0.15 * rate)) / rate
                put(rng.standard_normal(k.size) * np.exp(-k * 25), b * beat, 0.6)
        else:
            put(tone(root * 4 * (1.0, 1.26, 1.5, 2.0)[b % 4], 2.5, 1.6), b * beat, 0.12,
                0.2 * (-1) ** b)
            if b % 8 == 0:
                put(tone(root * 2, 8 * beat, 0.3), b * beat, 0.05)
    y = out[:n]
    return y * (0.5 / np.max(np.abs(y)))


@pytest.fixture(scope="module")
def stored_pieces(tmp_path_factory):
    """Scores of an aggressive and a calm piece, each stored as 44.1 kHz FLAC
    and as 128 kbit/s Opus (48 kHz)."""
    from conftest import ffmpeg

    root = tmp_path_factory.mktemp("aggr_stored")
    scores = {}
    for kind in ("aggressive", "calm"):
        src = write_wav(root / f"{kind}.wav",
                        np.round(_piece(kind == "aggressive") * 32767).astype(np.int16), 44100)
        for name, options in (("flac", ["-c:a", "flac"]),
                              ("opus", ["-c:a", "libopus", "-b:a", "128k"])):
            path = root / f"{kind}.{name}"
            ffmpeg("-i", src, *options, path)
            d = _tavren.analyze_aggression_file(path)
            assert d["aggression_confidence"] >= 0.1, (kind, name)
            scores[kind, name] = d["aggression_score"]
    return scores


@pytest.mark.parametrize("kind", [
    "aggressive",
    # Codec noise between the sparse notes of a few plain tones gives onsets
    # the FLAC copy does not have (onset rate and strength rise).
    pytest.param("calm", marks=pytest.mark.xfail(
        strict=True, reason="0.096 from FLAC, 0.195 through Opus: onsets in codec noise")),
])
def test_shipped_model_gives_the_same_score_through_a_lossy_codec(stored_pieces, kind):
    flac, opus = stored_pieces[kind, "flac"], stored_pieces[kind, "opus"]
    assert abs(flac - opus) <= 0.05, (flac, opus)


def test_shipped_model_grades_calm_below_aggressive(stored_pieces):
    calm, aggressive = stored_pieces["calm", "flac"], stored_pieces["aggressive", "flac"]
    assert calm + 0.2 < aggressive, (calm, aggressive)
    # Calm music is graded too, not clamped to a score of exactly 0.
    assert calm > 0.0
