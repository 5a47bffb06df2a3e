"""Augmenting stored analyses: decode-free recomputation, the one re-analysis,
the merge, provenance, and every refusal."""

import json
import os

import numpy as np
import pytest

from conftest import write_wav
from tavren import _tavren

SR = 22050
DIM = 48


def track(seconds=12.0, bpm=120.0, seed=0):
    """Kick-like bursts on the beat over a soft chord, so that every feature has
    something to measure."""
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    t = np.arange(n) / SR
    y = 0.08 * sum(np.sin(2 * np.pi * f * t) for f in (220.0, 277.18, 329.63))
    burst = int(0.1 * SR)
    env = np.exp(-np.arange(burst) / SR * 30)
    hit = env * (np.sin(2 * np.pi * 60 * np.arange(burst) / SR) + 0.3 * rng.standard_normal(burst))
    for start in range(0, n - burst, int(60 / bpm * SR)):
        y[start:start + burst] += 0.6 * hit
    return (y / np.abs(y).max() * 0.8).astype(np.float32)


@pytest.fixture(scope="module")
def audio(tmp_path_factory):
    folder = tmp_path_factory.mktemp("augment")
    return {
        name: str(write_wav(folder / f"{name}.wav", np.round(track(bpm=bpm, seed=i) * 32000), SR))
        for i, (name, bpm) in enumerate((("a", 120.0), ("b", 96.0)))
    }


def stored(d):
    """A record as it comes back from a JSON store."""
    return json.loads(json.dumps(d))


def close(a, b):
    """Values equal within float32 rounding (lists element by element)."""
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(close(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return a == pytest.approx(b, rel=1e-5, abs=1e-6)
    return a == b


def same_fields(got, fresh, keys):
    bad = [k for k in keys if not close(got.get(k, "absent"), fresh.get(k, "absent"))]
    assert not bad, {k: (got.get(k, "absent"), fresh.get(k, "absent")) for k in bad}


DECODE_FREE = ["energy", "danceability", "key", "valence", "acousticness", "tempo_curve",
               "embedding", "key_candidates", "mood", "vocalness", "onset_density"]
FIELDS = {
    "energy": ["energy"], "danceability": ["danceability"],
    "key": ["key", "key_confidence", "key_camelot"], "valence": ["valence"],
    "acousticness": ["acousticness"], "tempo_curve": ["tempo_curve", "tempo_variability"],
    "embedding": ["embedding", "embedding_version"], "key_candidates": ["key_candidates"],
    "mood": ["mood_happy", "mood_aggressive", "mood_relaxed", "mood_sad"],
    "vocalness": ["vocalness", "instrumentalness"], "onset_density": ["onset_density"],
}


# ---- decode-free ----


def test_decode_free_features_never_touch_the_audio(audio, tmp_path):
    # The evidence comes from a full analysis (plus dissonance and contrast);
    # the audio file is gone before augmenting.
    path = tmp_path / "gone.wav"
    path.write_bytes(open(audio["a"], "rb").read())
    evidence = ["chroma", "contrast", "flatness", "rolloff", "bandwidth", "mfcc", "dissonance",
                "chords", "key", "energy", "danceability", "valence"]
    base = _tavren.analyze_file(str(path), features=evidence)
    fresh = _tavren.analyze_file(str(path), features=evidence + DECODE_FREE + ["instrumentalness"])
    os.remove(path)
    for feature in DECODE_FREE:
        got = _tavren.augment_analysis(stored(base), [feature])
        same_fields(got, fresh, FIELDS[feature])
        assert feature in got["provenance"]["requested_features"]
    got = _tavren.augment_analysis(stored(base), DECODE_FREE, audio_path=str(path))
    same_fields(got, fresh, sum(FIELDS.values(), []))


def test_each_result_is_evidence_for_the_next():
    # energy is recomputed first, then the embedding reads it.
    d = _tavren.analyze_signal(track(), mode="full")
    d.pop("energy")
    d.pop("embedding", None)
    got = _tavren.augment_analysis(stored(d), ["embedding", "energy"])
    again = _tavren.augment_analysis(stored(got), ["embedding"])
    assert "energy" in got and got["embedding"] == again["embedding"]
    assert got["embedding_version"] == 4


def test_vocalness_without_a_model_writes_both_and_drops_the_model_id():
    d = stored(_tavren.analyze_signal(track(), mode="full"))
    d["provenance"]["vocalness_model_id"] = "old-model"
    got = _tavren.augment_analysis(d, ["instrumentalness"])
    assert 0 <= got["vocalness"] <= 1
    assert got["instrumentalness"] == pytest.approx(1 - got["vocalness"])
    assert "vocalness_model_id" not in got["provenance"]


def test_no_features_rewrites_the_record_unchanged():
    d = stored(_tavren.analyze_signal(track(), mode="playlist", features=["bpm", "key"]))
    got = _tavren.augment_analysis(stored(d))
    assert stored(got) == d
    assert got["provenance"]["requested_features"] == ["bpm", "key"]


@pytest.mark.parametrize(
    "provenance, features, expected",
    [
        ({}, ["onset_density"], ["onset_density"]),  # compact, no list: empty start
        ({"requested_features": ["bpm", "key"]}, ["energy", "Energy"], ["bpm", "energy", "key"]),
        ({"mode": "playlist"}, ["tempo_curve"], None),  # playlist's set plus tempo_curve
    ],
)
def test_requested_features_become_the_union(provenance, features, expected):
    d = stored(_tavren.analyze_signal(track(), mode="full"))
    d["provenance"].pop("requested_features", None)
    d["provenance"].update({"mode": "compact", **provenance})
    got = _tavren.augment_analysis(d, features)["provenance"]["requested_features"]
    if expected is None:
        playlist = [r["name"] for r in _tavren.feature_dependencies()
                    if not (r["opt_in_only"] or r["full_only"])]
        expected = sorted(set(playlist) | {"tempo_curve"})
    assert got == expected


def test_the_callers_dict_is_not_changed_and_path_is_kept(audio):
    d = _tavren.analyze_batch([audio["a"]])[0]
    before = json.dumps(d)
    got = _tavren.augment_analysis(d, ["onset_density", "zcr"], audio_path=audio["a"])
    assert json.dumps(d) == before
    assert got["path"] == audio["a"]
    assert list(got)[-1] == "path"


# ---- refusals ----

REGISTRY = ", ".join(r["name"] for r in _tavren.feature_dependencies())
COMPACT = stored(_tavren.analyze_signal(track(4.0)))


@pytest.mark.parametrize(
    "cached, features, kwargs, message",
    [
        (
            {**COMPACT, "provenance": {**COMPACT["provenance"], "schema_version": 5}},
            None,
            {},
            "Invalid parameter `cached`: record schema_version 5 does not match this build's "
            "ANALYSIS_SCHEMA_VERSION 8; augmenting would mix field eras \u2014 re-analyze the "
            "audio instead",
        ),
        (
            COMPACT,
            ["energy"],
            {},
            "Invalid parameter `audio`: cannot recompute decode-free (energy: missing evidence "
            "field(s) spectral_bandwidth_mean); pass the audio path to enable the re-analysis "
            "fallback",
        ),
        (
            COMPACT,
            ["zcr", "bpm"],
            {},
            "Invalid parameter `audio`: cannot recompute decode-free (bpm: FrameCurves-class "
            "feature needs the decoded audio; zcr: Audio-class feature needs the decoded audio); "
            "pass the audio path to enable the re-analysis fallback",
        ),
        (
            {**COMPACT, "embedding_version": 2},
            ["embedding"],
            {"audio_path": "/nonexistent.wav"},
            "Invalid parameter `cached`: embedding: record embedding_version 2 does not match "
            "this build's SIMILARITY_VERSION 4; re-analyze the audio instead",
        ),
        (
            COMPACT,
            ["Energy", "nonsense", "nonsense", "Zzz"],
            {},
            f"Invalid parameter `features`: unknown feature(s): Zzz, nonsense; valid features: "
            f"{REGISTRY}",
        ),
        # A record without a usable duration has no onset density evidence.
        (
            {**COMPACT, "duration_sec": 0},
            ["onset_density"],
            {},
            "Invalid parameter `audio`: cannot recompute decode-free (onset_density: missing "
            "evidence field(s) duration_sec); pass the audio path to enable the re-analysis "
            "fallback",
        ),
        (
            {**COMPACT, "beats": None},
            ["tempo_curve"],
            {},
            "Invalid parameter `audio`: cannot recompute decode-free (tempo_curve: missing "
            "evidence field(s) beats); pass the audio path to enable the re-analysis fallback",
        ),
    ],
)
def test_refusals(cached, features, kwargs, message):
    with pytest.raises(ValueError) as e:
        _tavren.augment_analysis(cached, features, **kwargs)
    assert str(e.value) == message


def test_argument_and_file_errors(tmp_path):
    with pytest.raises(TypeError):
        _tavren.augment_analysis([], ["energy"])
    with pytest.raises(ValueError, match="missing required field 'provenance'"):
        _tavren.augment_analysis({}, ["energy"])
    missing = str(tmp_path / "missing.wav")
    with pytest.raises(OSError) as e:
        _tavren.augment_analysis(COMPACT, ["zcr"], audio_path=missing)
    assert missing in str(e.value)


# ---- the re-analysis ----


def test_audio_features_come_from_one_fresh_analysis(audio):
    cached = stored(_tavren.analyze_file(audio["a"]))
    got = _tavren.augment_analysis(cached, ["zcr", "fingerprint", "silence", "tempo_curve"],
                                   audio_path=audio["a"])
    fresh = _tavren.analyze_file(audio["a"], features=["zcr", "fingerprint", "silence",
                                                       "tempo_curve"])
    same_fields(got, fresh, ["zero_crossing_rate", "fingerprint", "leading_silence_sec",
                             "trailing_silence_sec", "tempo_curve", "tempo_variability"])
    # Base fields belonging to no requested feature keep the record's values.
    cached["duration_sec"] = 99.0
    got = _tavren.augment_analysis(cached, ["zcr"], audio_path=audio["a"])
    assert got["duration_sec"] == 99.0


def test_decode_free_features_read_the_refreshed_values(audio):
    # A tempo range that halves the tempo: danceability and the tempo curve
    # must follow the re-analysed bpm and beats, not the stored ones.
    cached = stored(_tavren.analyze_file(audio["a"], mode="playlist"))
    assert cached["bpm"] == pytest.approx(120, abs=3)
    got = _tavren.augment_analysis(cached, ["bpm", "beats", "danceability", "tempo_curve"],
                                   audio_path=audio["a"], bpm_min=40.0, bpm_max=80.0)
    fresh = _tavren.analyze_file(audio["a"], features=["bpm", "beats", "danceability",
                                                      "tempo_curve"], bpm_min=40.0, bpm_max=80.0)
    assert got["bpm"] == pytest.approx(60, abs=2)
    assert got["provenance"]["bpm_min"] == 40.0 and got["provenance"]["bpm_max"] == 80.0
    same_fields(got, fresh, ["bpm", "beats", "danceability", "tempo_curve", "tempo_variability"])


def test_the_records_tempo_range_wins(audio):
    cached = stored(_tavren.analyze_file(audio["a"], bpm_min=90.0, bpm_max=180.0))
    got = _tavren.augment_analysis(cached, ["bpm"], audio_path=audio["a"], bpm_min=60.0,
                                   bpm_max=120.0)
    assert got["provenance"]["bpm_min"] == 90.0 and got["provenance"]["bpm_max"] == 180.0
    assert got["bpm"] == pytest.approx(cached["bpm"])


def test_augmented_records_equal_fresh_analyses(audio):
    # Compact records, augmented to the playlist set, against playlist analyses.
    playlist = [r["name"] for r in _tavren.feature_dependencies()
                if not (r["opt_in_only"] or r["full_only"])]
    for path in audio.values():
        got = _tavren.augment_analysis(stored(_tavren.analyze_file(path)), playlist,
                                       audio_path=path)
        fresh = _tavren.analyze_file(path, features=playlist)
        keys = [k for k in fresh if k not in ("provenance",)]
        same_fields(got, fresh, keys)
        assert set(got) == set(fresh)


# ---- models ----


def genre_model(tmp_path, embedding_version=3):
    a = [0.0] * DIM
    a[31] = 4.0  # spectral centroid component
    doc = {"format_version": 1, "embedding_version": embedding_version, "labels": ["A", "B"],
           "id": "genre-v1",
           "layers": [{"weights": [a, [0.0] * DIM], "bias": [-1.0, 0.0],
                       "activation": "softmax"}]}
    path = tmp_path / f"genre{embedding_version}.json"
    path.write_text(json.dumps(doc))
    return str(path)


def test_genre_from_the_record_or_from_the_audio(audio, tmp_path):
    model = genre_model(tmp_path)
    fresh = _tavren.analyze_file(audio["a"], mode="full", genre_model=model)
    full = stored(_tavren.analyze_file(audio["a"], mode="full"))
    got = _tavren.augment_analysis(full, genre_model=model)  # decode-free
    assert (got["genre"], got["provenance"]["genre_model_id"]) == (fresh["genre"], "genre-v1")
    assert got["genre_confidence"] == pytest.approx(fresh["genre_confidence"], abs=1e-5)
    compact = stored(_tavren.analyze_file(audio["a"]))
    with pytest.raises(ValueError, match="genre model: missing embedding evidence"):
        _tavren.augment_analysis(compact, genre_model=model)
    got = _tavren.augment_analysis(compact, genre_model=model, audio_path=audio["a"])
    assert got["genre"] == fresh["genre"]
    assert got["provenance"]["genre_model_id"] == "genre-v1"
    assert "requested_features" not in got["provenance"]  # no targets: unchanged


def test_model_of_another_embedding_version_is_refused(audio, tmp_path):
    with pytest.raises(ValueError, match="^Genre model error: genre model embedding_version 1 "
                                         "does not match this build's embedding version 4"):
        _tavren.augment_analysis(COMPACT, genre_model=genre_model(tmp_path, 1))
    # Versions 2 and 3 have the layout of version 4: their models keep working.
    for version in (2, 3):
        record = _tavren.analyze_file(audio["a"], genre_model=genre_model(tmp_path, version))
        assert record["genre"] in ("A", "B")


# ---- tavren augment ----


@pytest.fixture
def library(audio, tmp_path, tavren_cli):
    """A stored library of three analysed files (one of whose audio is then
    removed), an error record and a broken line."""
    paths = []
    for i, name in enumerate(("a", "b", "a")):
        p = tmp_path / f"track{i}.wav"
        p.write_bytes(open(audio[name], "rb").read())
        paths.append(str(p))
    records = tmp_path / "library.jsonl"
    assert tavren_cli("analyze", *paths, "--output", records, "-q").returncode == 0
    lines = records.read_text().splitlines(keepends=True)
    lines.insert(1, '{"path": "gone.mp3", "error": "cannot open", "error_kind": "io"}\n')
    lines.insert(3, '{"broken\n')
    records.write_text("".join(lines))
    os.remove(paths[2])
    return records, paths


def test_cli_augments_a_library_and_keeps_what_it_cannot(library, tavren_cli):
    records, paths = library
    before = records.read_text().splitlines()
    r = tavren_cli("augment", records, "--add", "onset_density,zcr,energy", "-j", "2")
    assert r.returncode == 1
    after = records.read_text().splitlines()
    assert len(after) == len(before)
    assert after[1] == before[1] and after[3] == before[3]  # error record, broken line
    got = [json.loads(line) for i, line in enumerate(after) if i not in (1, 3)]
    old = [json.loads(line) for i, line in enumerate(before) if i not in (1, 3)]
    # Records stay in their lines (analyze wrote them in completion order).
    assert [g["path"] for g in got] == [o["path"] for o in old]
    assert sorted(g["path"] for g in got) == paths
    for g, o in zip(got, old):
        if g["path"] == paths[2]:
            assert g == o  # its audio is gone: kept unchanged
        else:
            assert {"energy", "zero_crossing_rate"} <= set(g)
            assert g["provenance"]["requested_features"] == ["energy", "onset_density", "zcr"]
    assert "line 4: kept as it is: not JSON" in r.stderr
    gone_line = next(i for i, line in enumerate(before) if paths[2] in line) + 1
    assert f"line {gone_line}: kept unchanged:" in r.stderr and paths[2] in r.stderr
    assert "2 augmented, 1 failed (kept unchanged)" in r.stderr
    # Decode-free features need no audio at all: every record succeeds.
    out = records.parent / "new.jsonl"
    r = tavren_cli("augment", records, "--add", "onset_density", "--output", out, "-q")
    assert r.returncode == 1  # the broken line still counts
    assert records.read_text().splitlines() == after  # the input is left alone
    assert len(out.read_text().splitlines()) == len(after)


def test_cli_interrupted_run_leaves_the_library_untouched(library, tavren_cli, monkeypatch):
    records, paths = library
    before = records.read_bytes()
    real = _tavren.augment_analysis
    calls = []

    def interrupted(*args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            raise KeyboardInterrupt
        return real(*args, **kwargs)

    monkeypatch.setattr(_tavren, "augment_analysis", interrupted)
    r = tavren_cli("augment", records, "--add", "zcr", "-j", "1", "-q")
    assert r.returncode == 130
    assert records.read_bytes() == before
    assert [p.name for p in records.parent.iterdir() if p.name.startswith(".tavren")] == []
    monkeypatch.setattr(_tavren, "augment_analysis", real)
    r = tavren_cli("augment", records, "--add", "zcr", "-q")  # the rerun completes
    assert r.returncode == 1
    assert sum("zero_crossing_rate" in line and '"zcr"' in line
               for line in records.read_text().splitlines()) == 2


@pytest.mark.parametrize(
    "args, message",
    [
        (["--add", "nonsense"], "unknown feature(s): nonsense"),
        (["--add", ""], "--add needs at least one feature name"),
        (["--add", "bpm", "--bpm-min", "60"], "--bpm-min and --bpm-max must be given together"),
        (["--add", "energy", "--genre-model", "/nonexistent/model.json"], "/nonexistent/model.json"),
    ],
)
def test_cli_usage_errors(library, tavren_cli, args, message):
    records, _ = library
    before = records.read_bytes()
    r = tavren_cli("augment", records, *args)
    assert r.returncode == 2 and message in r.stderr
    assert records.read_bytes() == before


@pytest.mark.parametrize("add, outdated", [
    ("embedding", {"embedding_version": _tavren.SIMILARITY_VERSION - 1}),
    ("aggression", {"aggression_model_id": "aggression-rank-v3-sr22050"}),
])
def test_cli_refreshes_values_of_an_older_build_from_the_audio(audio, tmp_path, tavren_cli,
                                                              add, outdated):
    # A record made by an older build, whose embedding (or aggression) rests
    # on descriptors this build computes differently, is analysed again as a
    # whole, with its own settings and the added feature.
    path = tmp_path / "a.wav"
    path.write_bytes(open(audio["a"], "rb").read())
    records = tmp_path / "library.jsonl"
    assert tavren_cli("analyze", path, "--mode", "playlist", "--add", "embedding,aggression",
                      "-o", records, "-q").returncode == 0
    fresh = json.loads(records.read_text())
    old = json.loads(records.read_text())
    if "embedding_version" in outdated:
        old.update(outdated)
        old["embedding"] = [0.5] * len(old["embedding"])
    else:
        old["provenance"].update(outdated)
        old["aggression_score"] = 0.123
    records.write_text(json.dumps(old) + "\n")
    r = tavren_cli("augment", records, "--add", add, "-q")
    assert r.returncode == 0, r.stderr
    got = json.loads(records.read_text())
    assert got["embedding_version"] == _tavren.SIMILARITY_VERSION
    assert got["provenance"]["aggression_model_id"] == _tavren.AGGRESSION_MODEL_ID
    assert got["provenance"]["mode"] == "playlist"
    for key in ("embedding", "aggression_score", "key", "spectral_contrast_mean"):
        assert got[key] == fresh[key], key


def test_vocalness_reads_the_contrast_of_its_records_layout():
    # Layout 7 stored full-range contrast, layout 8 the codec-robust kind:
    # the same stored values are read on each one's own scale.
    contrast = [20.0, 15.0, 1.9, 1.8, 1.7, 1.0, -3.0]
    for layout, expected in ((7, (2.05 - 1.8) / 0.7), (8, 0.0)):
        record = {"provenance": {"schema_version": layout, "sample_rate": 22050,
                                 "hop_length": 512},
                  "rms_mean": 0.1, "spectral_contrast_mean": contrast,
                  "spectral_flatness_mean": 0.0}
        out = _tavren.augment_analysis(record, ["vocalness"])
        assert out["vocalness"] == pytest.approx(expected, abs=1e-5), layout
        assert out["provenance"]["schema_version"] == layout
