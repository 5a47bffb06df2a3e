"""Embeddings: comparison under the weight profiles, and the embedding an analysis carries."""

import json
import math

import numpy as np
import pytest

from conftest import write_wav
from tavren import _tavren

SR = 22050
DIM = 48

# The weight tables, written out component group by component group.
WEIGHTS = {
    "default": [0.4] + [1.0] * 5 + [0.8] * 3 + [0.6] * 4 + [0.7] * 12 + [0.7] * 6
    + [1.0, 0.8, 0.8, 0.8, 2.0, 1.0, 1.0, 0.6, 0.3, 0.6, 0.6, 0.6, 1.0, 1.0, 0.5, 1.0, 0.7],
    "timbre": [0.6] + [2.0] * 5 + [1.6] * 3 + [1.2] * 4 + [0.5] * 12 + [1.6] * 6
    + [1.2, 1.0, 1.0, 1.0, 0.3, 0.4, 0.3, 0.3, 0.1, 0.3, 0.6, 0.4, 0.4, 0.4, 0.3, 0.3, 0.2],
}

COMPARE = [_tavren.similarity, _tavren.embedding_distance]


def reference_distance(a, b, profile="default"):
    n = min(len(a), len(b))
    if n == 0:
        return 1.0
    w = np.array(WEIGHTS[profile] if len(a) == len(b) == DIM else [1.0] * n)
    x = np.nan_to_num(np.array(a[:n], float), nan=0.0, posinf=0.0, neginf=0.0)
    y = np.nan_to_num(np.array(b[:n], float), nan=0.0, posinf=0.0, neginf=0.0)
    return math.sqrt(min(max(float(np.sum(w * (x - y) ** 2) / np.sum(w)), 0.0), 1.0))


def reference_similarity(distance):
    return min(max(1.0 - distance / 0.38, 0.0), 1.0)


def unit_vector(seed, n=DIM):
    return np.random.default_rng(seed).random(n).tolist()


# ---------------------------------------------------------------------------
# The module surface


def test_functions_and_constants():
    for fn in COMPARE:
        assert fn.__text_signature__ == "(a, b, *, profile='default')"
    assert _tavren.SIMILARITY_VERSION == 4 and _tavren.EMBEDDING_DIM == DIM
    assert _tavren.SIMILARITY_PROFILES == {"default": 2, "timbre": 1}
    assert sorted(_tavren.SIMILARITY_PROFILES) == sorted(WEIGHTS)
    for w in WEIGHTS.values():
        assert len(w) == DIM
    assert sum(WEIGHTS["default"]) == pytest.approx(37.1)
    assert sum(WEIGHTS["timbre"]) == pytest.approx(44.3)


# ---------------------------------------------------------------------------
# Distance and similarity


def differ_at_35(delta):
    a = [0.5] * DIM
    b = list(a)
    b[35] += delta
    return a, b


@pytest.mark.parametrize("profile", ["default", "timbre"])
def test_identical_vectors(profile):
    a = unit_vector(1)
    assert _tavren.embedding_distance(a, a, profile=profile) == 0.0
    assert _tavren.similarity(a, list(a), profile=profile) == 1.0


def test_tempo_component_difference():
    a, b = differ_at_35(0.1)
    d = _tavren.embedding_distance(a, b)
    assert d == pytest.approx(math.sqrt(2.0 * 0.01 / 37.1), abs=1e-6)
    assert d == pytest.approx(0.0232, abs=5e-5)
    assert _tavren.similarity(a, b) == pytest.approx(0.939, abs=5e-4)
    # The timbre profile barely weighs tempo.
    assert _tavren.embedding_distance(a, b, profile="timbre") == pytest.approx(
        math.sqrt(0.3 * 0.01 / 44.3), abs=1e-6)


@pytest.mark.parametrize(
    "a, b, label",
    [
        (unit_vector(2), unit_vector(3), "48 against 48: profile weights"),
        (unit_vector(4, 47), unit_vector(5), "47 against 48: unit weights"),
        (unit_vector(6, 50), unit_vector(7, 50), "50 against 50: unit weights"),
        (unit_vector(8, 3), unit_vector(9, 5), "3 against 5: the first 3"),
        ([0.1, float("nan"), 0.3] + [0.5] * 45, [0.1, 0.0, 0.3] + [0.5] * 45, "NaN counts as 0"),
        ([float("nan")] + [0.2] * 47, [0.9] + [0.2] * 47, "NaN against a value"),
        ([float("inf"), float("-inf")] + [0.2] * 46, [0.0, 0.7] + [0.2] * 46, "infinities as 0"),
        ([3e38] * DIM, [-3e38] * DIM, "overflowing differences"),
        ([5.0] * DIM, [-5.0] * DIM, "beyond the unit range"),
    ],
)
@pytest.mark.parametrize("profile", ["default", "timbre"])
def test_distance_and_similarity_follow_the_reference(a, b, label, profile):
    d = reference_distance(a, b, profile)
    assert _tavren.embedding_distance(a, b, profile=profile) == pytest.approx(d, abs=2e-6), label
    assert _tavren.similarity(a, b, profile=profile) == pytest.approx(
        reference_similarity(d), abs=1e-5), label


def test_47_components_ignore_the_profile():
    a, b = unit_vector(10, 47), unit_vector(11, 48)
    assert _tavren.embedding_distance(a, b) == _tavren.embedding_distance(a, b, profile="timbre")
    assert _tavren.embedding_distance(a, b) == pytest.approx(
        math.sqrt(np.mean((np.array(a) - np.array(b[:47])) ** 2)), abs=2e-6)


@pytest.mark.parametrize("a, b", [([], []), ([], [0.5] * DIM), ([0.5] * DIM, [])])
def test_empty_vector_is_as_far_as_can_be(a, b):
    assert _tavren.embedding_distance(a, b) == 1.0
    assert _tavren.similarity(a, b) == 0.0


def test_similarity_is_zero_from_distance_038():
    a = [0.0] * DIM
    assert _tavren.similarity(a, [0.38] * DIM) == pytest.approx(0.0, abs=1e-6)
    assert _tavren.similarity(a, [0.39] * DIM) == 0.0
    assert _tavren.similarity(a, [1.0] * DIM) == 0.0
    assert _tavren.similarity(a, [0.19] * DIM) == pytest.approx(0.5, abs=1e-6)


def test_any_sequence_of_numbers():
    a = unit_vector(12)
    expected = _tavren.embedding_distance(a, a[::-1])
    assert _tavren.embedding_distance(tuple(a), np.array(a[::-1])) == pytest.approx(expected)
    assert _tavren.embedding_distance(range(3), [0, 1, 2]) == 0.0
    assert _tavren.similarity([np.float32(0.5)] * DIM, [True] * DIM) == pytest.approx(
        reference_similarity(0.5))


# ---------------------------------------------------------------------------
# Argument errors


def profile_message(quoted):
    return f"unknown similarity profile {quoted}; valid profiles: default, timbre"


@pytest.mark.parametrize(
    "name, quoted",
    [
        ("Default", '"Default"'),
        ("TIMBRE", '"TIMBRE"'),
        ("", '""'),
        ("de\"fault", '"de\\"fault"'),
        ("back\\slash", '"back\\\\slash"'),
        ("line\nfeed\ttab", '"line\\nfeed\\ttab"'),
        ("nul\x00bell\x07", '"nul\\u0000bell\\u0007"'),
        ("café 'x'", "\"café 'x'\""),
    ],
)
@pytest.mark.parametrize("fn", COMPARE)
def test_unknown_profile(fn, name, quoted):
    with pytest.raises(ValueError) as e:
        fn([0.5] * DIM, [0.5] * DIM, profile=name)
    assert str(e.value) == profile_message(quoted)
    # The quoted name is the JSON form of the name.
    assert quoted == json.dumps(name, ensure_ascii=False)


@pytest.mark.parametrize(
    "args, kwargs, exc, text",
    [
        (("0.5", [0.5]), {}, TypeError, "argument 'a': "),
        (([0.5], "0.5"), {}, TypeError, "argument 'b': "),
        ((0.5, [0.5]), {}, TypeError, "argument 'a': "),
        (([0.5, None], [0.5]), {}, TypeError, "argument 'a': "),
        (([0.5], [0.5, "x"]), {}, TypeError,
         "argument 'b': item 1: 'str' object cannot be interpreted as a float"),
        (([0.5], [0.5]), {"profile": 2}, TypeError, "argument 'profile': "),
        (([0.5], [0.5], "default"), {}, TypeError, "takes 2 positional arguments but 3 were given"),
        # a, then b, then the profile: the first failure wins
        (("a", "b"), {"profile": "nope"}, TypeError, "argument 'a': "),
        (([0.5], None), {"profile": "nope"}, TypeError, "argument 'b': "),
    ],
)
@pytest.mark.parametrize("fn", COMPARE)
def test_argument_errors(fn, args, kwargs, exc, text):
    with pytest.raises(exc) as e:
        fn(*args, **kwargs)
    assert text in str(e.value)


# ---------------------------------------------------------------------------
# The embedding an analysis carries


FIFTHS = ["C", "G", "D", "A", "E", "B", "F#", "C#", "G#", "D#", "A#", "F"]


def reference_embedding(d):
    """The 48 components computed from an analysis dict's own descriptors."""

    def unit(x):
        return 0.0 if math.isnan(x) else min(max(x, 0.0), 1.0)

    def squash(x):
        return 0.5 + 0.5 * math.tanh(x if math.isfinite(x) else 0.0)

    def item(key, i):
        seq = d.get(key) or []
        return seq[i] if i < len(seq) else 0.0

    mfcc = d.get("mfcc_mean") or []
    e = [squash(((mfcc[0] if mfcc else -180.0) + 180.0) / 120.0)]
    e += [squash(item("mfcc_mean", k) / 30.0) for k in range(1, 13)]
    e += [unit(item("chroma_mean", k)) for k in range(12)]
    e += [unit(item("spectral_contrast_mean", k) / 5.0) for k in range(6)]
    e.append(unit((d["spectral_centroid_mean"] - 500.0) / 4500.0))
    e.append(unit((d.get("spectral_bandwidth_mean", 0.0) - 500.0) / 3500.0))
    e.append(unit(d.get("spectral_rolloff_mean", 0.0) / 8000.0))
    e.append(unit(4.0 * d.get("spectral_flatness_mean", 0.0)))
    bpm = d["bpm"]
    if bpm > 0 and math.isfinite(bpm):
        while bpm < 60:
            bpm *= 2
        while bpm >= 180:
            bpm /= 2
        e.append(math.log2(bpm / 60.0) / math.log2(3.0))
    else:
        e.append(0.0)
    e.append(unit(d["onset_density"] / 12.0))
    e.append(unit(d.get("danceability", 0.5)))
    intervals = np.diff(np.array(d["beats"], dtype=float))
    regular = 0.0
    if len(d["beats"]) >= 3 and intervals.mean() > 0:
        regular = unit(1.0 - intervals.std() / intervals.mean())
    e.append(regular)
    e.append(unit((d["loudness_lufs"] + 40.0) / 40.0))
    e.append(unit(d["dynamic_range_db"] / 30.0))
    e.append(unit(d.get("dissonance", 0.0)))
    e.append(unit(d.get("chord_change_rate", 0.0) / 4.0))
    words = (d.get("key") or "").split()
    if words and words[0] in FIFTHS:
        theta = 2 * math.pi * FIFTHS.index(words[0]) / 12
        minor = len(words) > 1 and words[1].lower() == "minor"
        e += [0.5 + 0.5 * math.sin(theta), 0.5 + 0.5 * math.cos(theta), 0.0 if minor else 1.0]
    else:
        e += [0.5, 0.5, 1.0]
    e.append(unit(d.get("energy", 0.5)))
    e.append(unit(d.get("valence", 0.5)))
    return e


def chords_and_clicks(seconds=6.0, sr=SR):
    """An Am - Dm - Am - E triad progression over a 200 BPM click (A minor, about 100 BPM)."""
    triads = [[220.0, 261.63, 329.63], [293.66, 349.23, 440.0], [329.63, 415.30, 493.88]]
    t = np.arange(int(seconds * sr)) / sr
    y = np.zeros_like(t)
    for i in range(int(seconds)):
        seg = (t >= i) & (t < i + 1)
        for f in triads[[0, 1, 0, 2][i % 4]]:
            y[seg] += 0.2 * np.sin(2 * np.pi * f * t[seg])
    for start in np.arange(0.25, seconds - 0.1, 0.3):
        i = int(start * sr)
        y[i: i + 64] += np.hanning(64)
    return y.astype(np.float32)


@pytest.fixture(scope="module")
def signal():
    return chords_and_clicks()


@pytest.fixture(scope="module")
def analysed(signal):
    return _tavren.analyze_signal(signal, features=["embedding"])


def test_requested_embedding_is_the_record_descriptors(analysed):
    d = analysed
    e = d["embedding"]
    assert isinstance(e, list) and len(e) == DIM
    assert all(isinstance(v, float) and 0.0 <= v <= 1.0 for v in e)
    assert d["embedding_version"] == 4
    keys = list(d)
    assert keys[keys.index("embedding") + 1] == "embedding_version"
    # Every input of the embedding is in the record, and the vector is made of them.
    assert "key" in d and "chord_change_rate" in d and "mfcc_mean" in d
    assert d["key"] == "A minor" and e[43:46] == pytest.approx([1.0, 0.5, 0.0], abs=1e-6)
    assert e == pytest.approx(reference_embedding(d), abs=2e-6)
    assert _tavren.similarity(e, e) == 1.0


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"mode": "full"}, {"features": ["key", "mfcc", "chroma", "energy"]}, {"features": []}],
)
def test_embedding_only_when_requested(signal, kwargs):
    d = _tavren.analyze_signal(signal, **kwargs)
    assert "embedding" not in d and "embedding_version" not in d


def test_feature_name_ignores_case(signal, analysed):
    d = _tavren.analyze_signal(signal, features=["EMBEDDING"])
    assert d["embedding"] == analysed["embedding"]
    assert d["provenance"]["requested_features"] == ["embedding"]


def test_analyze_file_with_and_without_the_embedding(tmp_path, signal):
    path = write_wav(tmp_path / "progression.wav", np.round(signal * 12000), SR)
    d = _tavren.analyze_file(str(path), features=["embedding"])
    y, sr = _tavren.load(str(path))
    assert d["embedding"] == _tavren.analyze_signal(y, sr=sr, features=["embedding"])["embedding"]
    assert d["embedding_version"] == 4
    assert d["embedding"] == pytest.approx(reference_embedding(d), abs=2e-6)
    plain = _tavren.analyze_file(str(path), mode="playlist")
    assert "embedding" not in plain and "embedding_version" not in plain


def test_stored_embedding_reads_back(analysed):
    restored = json.loads(json.dumps(analysed))
    assert restored["embedding"] == analysed["embedding"]
    # Read back, the record has every input of the embedding and its version.
    assert _tavren.augment_blocker(restored, "embedding") is None
    # Embeddings stored before the resampler's top band changed are old.
    assert _tavren.augment_blocker({**restored, "embedding_version": 2}, "embedding") == (
        "embedding version mismatch (record 2, current 4)")
    with pytest.raises(ValueError, match="'embedding' is invalid: expected a list of floats"):
        _tavren.can_augment({**restored, "embedding": "0.5"}, "embedding")


@pytest.mark.skipif(not hasattr(_tavren, "augment_analysis"),
                    reason="augment_analysis is not built yet")
def test_stored_embedding_round_trip(analysed):
    again = _tavren.augment_analysis(json.loads(json.dumps(analysed)))
    assert again["embedding"] == analysed["embedding"]
    assert again["embedding_version"] == 4
