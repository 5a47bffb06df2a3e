"""The feature registry, stored analysis dicts and the decode-free augmentation checks."""

import collections
import copy
import json
import types

import numpy as np
import pytest

from tavren import _tavren

REGISTRY = (
    "bpm beats onsets rms dynamic_range centroid zcr onset_density bandwidth rolloff flatness "
    "contrast mfcc chroma chords dissonance energy danceability key valence acousticness "
    "tempo_curve time_signature beatgrid structure embedding aggression fingerprint loudness "
    "silence key_candidates vocalness mood instrumentalness tags"
).split()

# Every key the dict form can hold, in the order it is written.
DICT_ORDER = (
    "provenance duration_sec bpm bpm_raw bpm_confidence bpm_candidates n_beats beats "
    "onset_frames rms_mean rms_max loudness_lufs dynamic_range_db true_peak_db replaygain_db "
    "loudness_curve loudness_momentary_max_db loudness_range_lu spectral_centroid_mean "
    "zero_crossing_rate onset_density spectral_bandwidth_mean spectral_rolloff_mean "
    "spectral_flatness_mean spectral_contrast_mean mfcc_mean chroma_mean tempo_curve "
    "tempo_variability time_signature time_signature_confidence chord_sequence chord_events "
    "chord_change_rate predominant_chord dissonance energy danceability key key_confidence "
    "key_camelot valence acousticness embedding embedding_version aggression_score "
    "aggression_confidence aggression_forcefulness aggression_harshness aggression_tension "
    "aggression_rhythm mood_happy mood_aggressive mood_relaxed mood_sad instrumentalness genre "
    "genre_confidence grid_offset_sec downbeats beat_times_sec downbeat_times_sec grid_stability "
    "energy_curve energy_curve_hop_sec "
    "segments intro_end_sec outro_start_sec energy_level leading_silence_sec "
    "trailing_silence_sec key_candidates vocalness fingerprint fingerprint_version tags "
    "decode_warnings"
).split()

BASE_KEYS = DICT_ORDER[: DICT_ORDER.index("dynamic_range_db") + 1] + [
    "spectral_centroid_mean",
    "zero_crossing_rate",
    "onset_density",
]

needs_analyze_signal = pytest.mark.skipif(
    not hasattr(_tavren, "analyze_signal"), reason="analyze_signal is not built yet"
)
needs_augment_analysis = pytest.mark.skipif(
    not hasattr(_tavren, "augment_analysis"), reason="augment_analysis is not built yet"
)


# The record layout this build writes.
SCHEMA = 8


def stored(**fields):
    """A minimal stored analysis with `fields` added (None values kept)."""
    d = {"provenance": {"schema_version": SCHEMA}}
    d.update(fields)
    return d


def with_provenance(**fields):
    return {"provenance": {"schema_version": SCHEMA, **fields}}


# The always-present values, as a fresh analysis writes them: a stored dict
# without them (or with None) carries no such evidence.
BASE_EVIDENCE = dict(
    duration_sec=30.0,
    bpm=120.0,
    beats=[10, 53, 96, 139],
    onset_frames=[10, 30, 53],
    rms_mean=0.2,
    loudness_lufs=-14.0,
    dynamic_range_db=9.0,
    spectral_centroid_mean=1500.0,
    onset_density=0.1,
)

# Every value that an energy/key/embedding recompute reads, all present.
FULL_EVIDENCE = stored(
    **BASE_EVIDENCE,
    spectral_bandwidth_mean=1800.0,
    spectral_rolloff_mean=4000.0,
    spectral_flatness_mean=0.125,
    spectral_contrast_mean=[20.0] * 7,
    mfcc_mean=[1.0] * 13,
    chroma_mean=[0.5] * 12,
    dissonance=0.25,
    chord_change_rate=0.5,
    danceability=0.5,
    key="A minor",
    energy=0.75,
    valence=0.5,
)


# ---- feature_dependencies ----


def test_feature_dependencies_rows():
    rows = _tavren.feature_dependencies()
    assert [r["name"] for r in rows] == REGISTRY
    for r in rows:
        assert list(r) == [
            "name",
            "class",
            "required_evidence",
            "needs_extended",
            "opt_in_only",
            "full_only",
        ]
        assert r["class"] in {"audio", "frame_curves", "scalars", "embedding"}
    by_name = {r["name"]: r for r in rows}
    assert by_name["onset_density"] == {
        "name": "onset_density",
        "class": "scalars",
        "required_evidence": ["onset_frames", "duration_sec"],
        "needs_extended": False,
        "opt_in_only": False,
        "full_only": False,
    }
    assert by_name["tempo_curve"]["full_only"] is True
    assert by_name["time_signature"]["class"] == "frame_curves"
    assert by_name["tags"] == {
        "name": "tags",
        "class": "audio",
        "required_evidence": [],
        "needs_extended": False,
        "opt_in_only": True,
        "full_only": False,
    }
    embedding = by_name["embedding"]
    assert embedding["class"] == "embedding"
    assert len(embedding["required_evidence"]) == 18
    assert embedding["required_evidence"][:3] == [
        "mfcc_mean",
        "chroma_mean",
        "spectral_contrast_mean",
    ]


def test_feature_dependencies_returns_new_objects():
    first = _tavren.feature_dependencies()
    first[0]["required_evidence"].append("junk")
    first.clear()
    again = _tavren.feature_dependencies()
    assert len(again) == 35 and again[0]["required_evidence"] == []


def test_signatures():
    assert _tavren.can_augment.__text_signature__ == "(cached, feature)"
    assert _tavren.augment_blocker.__text_signature__ == "(cached, feature)"
    assert _tavren.feature_dependencies.__text_signature__ == "()"


# ---- reading stored dicts: failures ----


def missing(key):
    return f"cached analysis is missing required field '{key}'"


def invalid(key, expected):
    return f"cached analysis field '{key}' is invalid: expected {expected}"


EVENTS = "a list of {label, start_sec, end_sec} dicts"
SEGMENTS = "a list of {start_sec, end_sec, energy} dicts"
MODES = "one of 'compact', 'playlist', 'full'"
TRIPLES = "a list of (key, camelot, score) triples"
PAIRS = "a list of (bpm, score) pairs"
STRINGS = "a list of strings"
BAD_FP = "a valid base64-encoded fingerprint string"
FP_TEXT = "AQAAAA=="  # one sub-fingerprint


def fp_version_message(v):
    return (
        f"cached analysis carries fingerprint_version {v}, but this build reads fingerprint "
        "format 1; drop the fingerprint field or re-analyze"
    )


def fingerprint_with_version(v):
    return stored(fingerprint=FP_TEXT, fingerprint_version=v)


READ_FAILURES = [
    ({}, missing("provenance")),
    ({"provenance": []}, invalid("provenance", "a dict")),
    ({"provenance": None}, invalid("provenance", "a dict")),
    ({"provenance": {}}, missing("provenance.schema_version")),
    ({"provenance": {"schema_version": None}}, missing("provenance.schema_version")),
    ({"provenance": {"schema_version": 6.0}}, invalid("provenance.schema_version", "an int")),
    ({"provenance": {"schema_version": "6"}}, invalid("provenance.schema_version", "an int")),
    ({"provenance": {"schema_version": -1}}, invalid("provenance.schema_version", "an int")),
    ({"provenance": {"schema_version": 2**32}}, invalid("provenance.schema_version", "an int")),
    (with_provenance(mode="fast"), invalid("provenance.mode", MODES)),
    (with_provenance(mode=" full"), invalid("provenance.mode", MODES)),
    (with_provenance(mode=2), invalid("provenance.mode", "a string")),
    (with_provenance(sample_rate=22050.0), invalid("provenance.sample_rate", "an int")),
    (with_provenance(hop_length=-512), invalid("provenance.hop_length", "an int")),
    (with_provenance(requested_features="bpm"), invalid("provenance.requested_features", STRINGS)),
    (with_provenance(requested_features=[1]), invalid("provenance.requested_features", STRINGS)),
    (with_provenance(bpm_min="90"), invalid("provenance.bpm_min", "a float")),
    (with_provenance(bpm_max=[180.0]), invalid("provenance.bpm_max", "a float")),
    (with_provenance(genre_model_id=3), invalid("provenance.genre_model_id", "a string")),
    (
        with_provenance(aggression_model_id=b"x"),
        invalid("provenance.aggression_model_id", "a string"),
    ),
    (stored(chord_events=[{"label": "C", "start_sec": 0.0}]), invalid("chord_events", EVENTS)),
    (stored(chord_events={"label": "C", "start_sec": 0}), invalid("chord_events", EVENTS)),
    (
        stored(chord_events=[{"label": 1, "start_sec": 0, "end_sec": 1}]),
        invalid("chord_events", EVENTS),
    ),
    (
        stored(chord_events=[{"label": "C", "start_sec": "0", "end_sec": 1}]),
        invalid("chord_events", EVENTS),
    ),
    (stored(chord_events=["C"]), invalid("chord_events", EVENTS)),
    (stored(chord_events="C"), invalid("chord_events", EVENTS)),
    (stored(segments=[{"start_sec": 0.0, "end_sec": 1.0}]), invalid("segments", SEGMENTS)),
    (stored(segments=[None]), invalid("segments", SEGMENTS)),
    (stored(tags=[]), invalid("tags", "a dict")),
    (stored(tags={"title": 5}), invalid("tags.title", "a string")),
    (stored(tags={"year": "1999"}), invalid("tags.year", "an int")),
    (stored(tags={"track_no": -1}), invalid("tags.track_no", "an int")),
    (stored(tags={"original_year": 1999.0}), invalid("tags.original_year", "an int")),
    (stored(key_candidates=[("A minor", "8A")]), invalid("key_candidates", TRIPLES)),
    (stored(key_candidates=[["A minor", "8A", "0.9"]]), invalid("key_candidates", TRIPLES)),
    (stored(key_candidates=["A minor"]), invalid("key_candidates", TRIPLES)),
    (stored(bpm_candidates=[(120.0,)]), invalid("bpm_candidates", PAIRS)),
    (stored(bpm_candidates=[[120.0, "x"]]), invalid("bpm_candidates", PAIRS)),
    (stored(bpm_candidates=[[120.0, 0.5, 1.0]]), invalid("bpm_candidates", PAIRS)),
    (stored(bpm_candidates=120.0), invalid("bpm_candidates", PAIRS)),
    (stored(fingerprint=5), invalid("fingerprint", "a base64 string")),
    (stored(fingerprint=[1]), invalid("fingerprint", "a base64 string")),
    (stored(fingerprint="AQA="), invalid("fingerprint", BAD_FP)),
    (stored(fingerprint="AQAAAA="), invalid("fingerprint", BAD_FP)),
    (stored(fingerprint="AQAA\u00e9AA="), invalid("fingerprint", BAD_FP)),
    (fingerprint_with_version(2), fp_version_message(2)),
    (fingerprint_with_version(0), fp_version_message(0)),
    (fingerprint_with_version("1"), invalid("fingerprint_version", "an int")),
    (fingerprint_with_version(1.0), invalid("fingerprint_version", "an int")),
    (fingerprint_with_version(-1), invalid("fingerprint_version", "an int")),
    (fingerprint_with_version(2**32 + 1), invalid("fingerprint_version", "an int")),
    (stored(aggression_score="high"), invalid("aggression_score", "a float or None")),
    (stored(aggression_confidence="x"), invalid("aggression_confidence", "a float")),
    (stored(aggression_rhythm=[0.5]), invalid("aggression_rhythm", "a float")),
    (stored(bpm="120"), invalid("bpm", "a float")),
    (stored(duration_sec=[1.0]), invalid("duration_sec", "a float")),
    (stored(beats=[1.5]), invalid("beats", "a list of ints")),
    (stored(beats=[-1]), invalid("beats", "a list of ints")),
    (stored(beats=[2**64]), invalid("beats", "a list of ints")),
    (stored(onset_frames="123"), invalid("onset_frames", "a list of ints")),
    (stored(downbeats=[0, "4"]), invalid("downbeats", "a list of ints")),
    (stored(beat_times_sec=[0.5, "1.0"]), invalid("beat_times_sec", "a list of floats")),
    (stored(downbeat_times_sec=0.5), invalid("downbeat_times_sec", "a list of floats")),
    (stored(loudness_curve=[0.0, None]), invalid("loudness_curve", "a list of floats")),
    (stored(mfcc_mean=["a"]), invalid("mfcc_mean", "a list of floats")),
    (stored(tempo_curve=120.0), invalid("tempo_curve", "a list of floats")),
    (stored(embedding={"0": 0.5}), invalid("embedding", "a list of floats")),
    (stored(chord_sequence=["C", 3]), invalid("chord_sequence", STRINGS)),
    (stored(chord_sequence="C G"), invalid("chord_sequence", STRINGS)),
    (stored(time_signature=4), invalid("time_signature", "a string")),
    (stored(key=["A", "minor"]), invalid("key", "a string")),
    (stored(embedding_version=2.0), invalid("embedding_version", "an int")),
    (stored(energy_level=256), invalid("energy_level", "an int")),
    (stored(energy_level=-1), invalid("energy_level", "an int")),
    (stored(vocalness="0.5"), invalid("vocalness", "a float")),
    (stored(genre=1), invalid("genre", "a string")),
    (stored(decode_warnings="skipped 1 damaged packet"), invalid("decode_warnings", STRINGS)),
    (stored(decode_warnings=[3]), invalid("decode_warnings", STRINGS)),
]


@pytest.mark.parametrize("cached, message", READ_FAILURES)
@pytest.mark.parametrize("fn", [_tavren.can_augment, _tavren.augment_blocker])
def test_read_failures(fn, cached, message):
    with pytest.raises(ValueError) as e:
        fn(cached, "energy")
    assert str(e.value) == message


FIRST_FAILURE = [
    # Provenance first, in its own order.
    (
        {"provenance": {"schema_version": "6", "mode": "fast"}, "bpm": "x"},
        invalid("provenance.schema_version", "an int"),
    ),
    (with_provenance(sample_rate="x", mode="fast"), invalid("provenance.mode", MODES)),
    (with_provenance(bpm_max="x", hop_length="x"), invalid("provenance.hop_length", "an int")),
    # Then the structured values, the fingerprint, the aggression block,
    # and the plain values, whatever the stored key order.
    (stored(bpm="x", tags=[], chord_events=5), invalid("chord_events", EVENTS)),
    (stored(bpm_candidates=5, key_candidates=5, tags=5), invalid("tags", "a dict")),
    (
        stored(bpm_candidates=5, key_candidates=5),
        invalid("key_candidates", "a list of (key, camelot, score) triples"),
    ),
    (stored(aggression_score="x", fingerprint=5), invalid("fingerprint", "a base64 string")),
    (stored(bpm="x", aggression_rhythm="x"), invalid("aggression_rhythm", "a float")),
    (stored(vocalness="x", duration_sec="x"), invalid("duration_sec", "a float")),
]


@pytest.mark.parametrize("cached, message", FIRST_FAILURE)
def test_first_failing_key_in_reading_order(cached, message):
    with pytest.raises(ValueError) as e:
        _tavren.augment_blocker(cached, "energy")
    assert str(e.value) == message


# ---- reading stored dicts: accepted forms ----


class Events(collections.abc.Mapping):
    """A stored event that is a mapping but not a dict."""

    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


ACCEPTED = [
    stored(bpm=120, rms_mean=True, fingerprint_version=2),  # ints for floats; version unread
    stored(n_beats="not read", something_else=[object]),
    stored(**{k: None for k in DICT_ORDER if k != "provenance"}),
    with_provenance(mode=None, sample_rate=None, hop_length=None, requested_features=None),
    with_provenance(mode="PLAYLIST", requested_features=[], bpm_min=90, bpm_max=180.5),
    with_provenance(mode="Full", sample_rate=4294967295, hop_length=2**64 - 1),
    stored(fingerprint=" AQAAAA==\n", fingerprint_version=None),
    stored(fingerprint="", fingerprint_version=1),
    stored(aggression_score=None, aggression_confidence=0.5),
    stored(bpm_candidates=[[120.0, 0.5], (60, 1)], key_candidates=[["A minor", "8A", 1]]),
    stored(chord_events=[Events(label="C", start_sec=0, end_sec=1.5)], chord_sequence=("C",)),
    stored(segments=({"start_sec": 0.0, "end_sec": 1.0, "energy": 0.5, "extra": 1},)),
    stored(tags={}, energy_level=255, embedding_version=7, beats=np.arange(3).tolist()),
    stored(tags={"title": None, "year": 1999, "track_no": np.int64(3)}),
    stored(mfcc_mean=np.zeros(13, np.float32).tolist(), energy=np.float64(0.5)),
]


@pytest.mark.parametrize("cached", ACCEPTED)
def test_accepted_forms(cached):
    before = copy.deepcopy(cached)
    # The whole dict is read (a bad value would raise) whatever the feature.
    assert _tavren.augment_blocker(cached, "zcr") == "needs audio (audio-class feature)"
    assert cached == before  # the caller's dict is only read


# ---- blockers ----

BLOCKERS = [
    (stored(), "nonsense", "unknown feature"),
    (stored(), "zcr", "needs audio (audio-class feature)"),
    (stored(), "bpm", "needs audio (frame_curves-class feature)"),
    (stored(), "Tags", "needs audio (audio-class feature)"),
    (stored(), "time_signature", "needs audio (frame_curves-class feature)"),
    (with_provenance(schema_version=5), "energy", f"schema version mismatch (record 5, current {SCHEMA})"),
    (with_provenance(schema_version=SCHEMA + 1), "zcr",
     f"schema version mismatch (record {SCHEMA + 1}, current {SCHEMA})"),
    (with_provenance(schema_version=5), "nonsense", "unknown feature"),
    (stored(**BASE_EVIDENCE), "energy", "missing evidence: spectral_bandwidth_mean"),
    (
        stored(**BASE_EVIDENCE),
        "acousticness",
        "missing evidence: spectral_flatness_mean, spectral_rolloff_mean",
    ),
    # Always-present values that the stored dict lacks or holds as None are
    # no evidence; nor is a duration that cannot divide.
    (stored(), "onset_density", "missing evidence: onset_frames, duration_sec"),
    (stored(), "tempo_curve", "missing evidence: beats"),
    ({**FULL_EVIDENCE, "duration_sec": 0.0}, "onset_density", "missing evidence: duration_sec"),
    ({**FULL_EVIDENCE, "duration_sec": float("nan")}, "onset_density",
     "missing evidence: duration_sec"),
    ({**FULL_EVIDENCE, "bpm": None}, "danceability", "missing evidence: bpm"),
    (
        {**FULL_EVIDENCE, "rms_mean": None, "onset_density": None},
        "energy",
        "missing evidence: rms_mean, onset_density",
    ),
    # A key reads twelve pitch classes; the vocalness heuristic five contrast bands.
    ({**FULL_EVIDENCE, "chroma_mean": [0.5] * 11}, "key", "missing evidence: chroma_mean"),
    (
        {**FULL_EVIDENCE, "spectral_contrast_mean": [20.0] * 4},
        "vocalness",
        "missing evidence: spectral_contrast_mean",
    ),
    (stored(chroma_mean=[]), "key", "missing evidence: chroma_mean"),
    (
        stored(spectral_contrast_mean=[], **BASE_EVIDENCE),
        "vocalness",
        "missing evidence: spectral_contrast_mean, spectral_flatness_mean",
    ),
    (
        {**FULL_EVIDENCE, "embedding_version": 1},
        "embedding",
        "embedding version mismatch (record 1, current 4)",
    ),
    ({**FULL_EVIDENCE, "energy": None}, "embedding", "missing evidence: energy"),
    (
        stored(**BASE_EVIDENCE),
        "embedding",
        "missing evidence: mfcc_mean, chroma_mean, spectral_contrast_mean, "
        "spectral_bandwidth_mean, spectral_rolloff_mean, spectral_flatness_mean, danceability, "
        "dissonance, chord_change_rate, key, energy, valence",
    ),
    # Decode-free: no blocker.
    (stored(**BASE_EVIDENCE), "onset_density", None),
    (stored(**BASE_EVIDENCE), "tempo_curve", None),
    (stored(**BASE_EVIDENCE), "Danceability", None),
    (FULL_EVIDENCE, "energy", None),
    (FULL_EVIDENCE, "KEY", None),
    (FULL_EVIDENCE, "mood", None),
    (FULL_EVIDENCE, "instrumentalness", None),
    (FULL_EVIDENCE, "embedding", None),
    ({**FULL_EVIDENCE, "embedding_version": 4}, "embedding", None),
    # Older layouts' contrast, cepstrum and onsets are of another kind: their
    # embedding comes from the audio; scalar features still come from them.
    ({**FULL_EVIDENCE, "provenance": {"schema_version": 7}}, "embedding",
     f"schema version mismatch (record 7, current {SCHEMA})"),
    ({**FULL_EVIDENCE, "provenance": {"schema_version": 6}}, "vocalness", None),
]


@pytest.mark.parametrize("cached, feature, blocker", BLOCKERS)
def test_blockers(cached, feature, blocker):
    assert _tavren.augment_blocker(cached, feature) == blocker
    assert _tavren.can_augment(cached, feature) is (blocker is None)


def test_dict_subclasses_are_read_as_dicts():
    class Stored(dict):
        pass

    cached = Stored(provenance=Stored(schema_version=SCHEMA), spectral_bandwidth_mean=1.0,
                    **BASE_EVIDENCE)
    assert _tavren.can_augment(cached, "energy") is True
    ordered = collections.OrderedDict(provenance={"schema_version": SCHEMA}, **BASE_EVIDENCE)
    assert _tavren.augment_blocker(ordered, "energy") == "missing evidence: spectral_bandwidth_mean"
    # A defaultdict must not invent values for missing keys, nor grow.
    invented = collections.defaultdict(lambda: "junk", {"provenance": {"schema_version": SCHEMA}})
    assert _tavren.augment_blocker(invented, "tempo_curve") == "missing evidence: beats"
    assert list(invented) == ["provenance"]


@pytest.mark.parametrize(
    "args, argument",
    [
        (([], "energy"), "cached"),
        ((None, "energy"), "cached"),
        ((types.MappingProxyType(stored()), "energy"), "cached"),
        ((json.dumps(stored()), "energy"), "cached"),
        ((stored(), None), "feature"),
        ((stored(), b"energy"), "feature"),
    ],
)
@pytest.mark.parametrize("fn", [_tavren.can_augment, _tavren.augment_blocker])
def test_argument_types(fn, args, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        fn(*args)


# ---- the written dict ----


def is_in_dict_order(keys):
    positions = [DICT_ORDER.index(k) for k in keys]
    return positions == sorted(positions)


@needs_analyze_signal
def test_compact_signal_writes_base_keys_in_order():
    d = _tavren.analyze_signal(np.zeros(22050, np.float32))
    assert list(d) == BASE_KEYS
    assert list(d["provenance"]) == ["schema_version", "sample_rate", "hop_length", "mode"]
    assert d["provenance"]["schema_version"] == SCHEMA
    assert d["provenance"]["mode"] == "compact"
    assert d["n_beats"] == len(d["beats"])
    assert all(isinstance(b, tuple) and len(b) == 2 for b in d["bpm_candidates"])


@needs_analyze_signal
@pytest.mark.parametrize(
    "kwargs",
    [
        {"mode": "full"},
        {"features": ["fingerprint", "silence", "key_candidates", "mood", "beatgrid"]},
        {"features": ["embedding", "structure", "vocalness"], "bpm_min": 60.0, "bpm_max": 200.0},
    ],
)
def test_signal_dict_order_and_read_back(kwargs):
    y = (0.1 * np.sin(2 * np.pi * 440 * np.arange(66150) / 22050)).astype(np.float32)
    d = _tavren.analyze_signal(y, **kwargs)
    assert is_in_dict_order(list(d))
    if "fingerprint" in d:
        keys = list(d)
        assert keys[keys.index("fingerprint") + 1] == "fingerprint_version"
        assert d["fingerprint_version"] == 1
    if "features" in kwargs:
        assert d["provenance"]["requested_features"] == sorted(kwargs["features"])
    # The stored form (JSON turns tuples into lists) reads back with the same answers.
    restored = json.loads(json.dumps(d))
    for feature in REGISTRY:
        assert _tavren.augment_blocker(restored, feature) == _tavren.augment_blocker(d, feature)


@needs_analyze_signal
def test_unknown_mode_message():
    with pytest.raises(ValueError) as e:
        _tavren.analyze_signal(np.zeros(22050, np.float32), mode="fast")
    assert str(e.value) == "Invalid mode 'fast'. Valid modes: 'compact', 'playlist', 'full'"


@needs_analyze_signal
@pytest.mark.parametrize("kw", ["genre_model", "vocalness_model"])
def test_model_path_failure_is_a_model_error(kw, tmp_path):
    # A model path is never silently ignored: this one does not exist.
    path = str(tmp_path / "model.json")
    with pytest.raises(ValueError, match="^Genre model error: ") as e:
        _tavren.analyze_signal(np.zeros(22050, np.float32), **{kw: path})
    assert path in str(e.value)


@needs_analyze_signal
@needs_augment_analysis
def test_signal_dict_survives_a_round_trip():
    d = _tavren.analyze_signal(np.zeros(44100, np.float32), mode="full")
    again = _tavren.augment_analysis(json.loads(json.dumps(d)))
    assert list(again) == list(d)
    assert again == d


@needs_augment_analysis
def test_minimal_dict_gains_the_always_present_keys():
    d = _tavren.augment_analysis(stored())
    assert list(d) == BASE_KEYS
    assert d == {
        "provenance": {
            "schema_version": SCHEMA,
            "sample_rate": 22050,
            "hop_length": 512,
            "mode": "compact",
        },
        **{k: 0.0 for k in BASE_KEYS[1:5]},
        "bpm_candidates": [],
        "n_beats": 0,
        "beats": [],
        "onset_frames": [],
        **{k: 0.0 for k in BASE_KEYS[9:]},
    }


REWRITES = [
    # (stored fields, key, value written back)
    (
        with_provenance(mode="PLAYLIST", bpm_min=90),
        "provenance",
        {
            "schema_version": SCHEMA,
            "sample_rate": 22050,
            "hop_length": 512,
            "mode": "playlist",
            "bpm_min": 90.0,
        },
    ),
    (stored(beats=[1, 5, 9], n_beats=99), "n_beats", 3),
    (stored(bpm=120), "bpm", 120.0),
    (stored(bpm_candidates=[[120, 0.5]]), "bpm_candidates", [(120.0, 0.5)]),
    (stored(key_candidates=[["A minor", "8A", 1]]), "key_candidates", [("A minor", "8A", 1.0)]),
    (stored(aggression_confidence=0.5), "aggression_score", None),
    (stored(aggression_confidence=0.5, aggression_score=0.25), "aggression_rhythm", None),
    (stored(fingerprint=" AQAAAA==\n"), "fingerprint", FP_TEXT),
    (stored(fingerprint=FP_TEXT), "fingerprint_version", 1),
    (stored(tags={}), "tags", {}),
    (stored(tags={"year": 1999, "title": "T"}), "tags", {"title": "T", "year": 1999}),
    (stored(energy_level=3), "energy_level", 3),
    (stored(decode_warnings=("skipped 2 damaged packets",)), "decode_warnings",
     ["skipped 2 damaged packets"]),
    (
        stored(chord_events=[Events(end_sec=2, label="C", start_sec=0)]),
        "chord_events",
        [{"label": "C", "start_sec": 0.0, "end_sec": 2.0}],
    ),
    (
        stored(segments=[{"energy": 0.5, "end_sec": 1, "start_sec": 0}]),
        "segments",
        [{"start_sec": 0.0, "end_sec": 1.0, "energy": 0.5}],
    ),
]


@needs_augment_analysis
@pytest.mark.parametrize("cached, key, value", REWRITES)
def test_rewritten_values(cached, key, value):
    d = _tavren.augment_analysis(cached)
    assert d[key] == value
    assert type(d[key]) is type(value)
    if isinstance(value, list) and value and isinstance(value[0], dict):
        assert list(d[key][0]) == list(value[0])
    assert is_in_dict_order(list(d))


@needs_augment_analysis
def test_aggression_block_only_with_confidence():
    d = _tavren.augment_analysis(stored(aggression_score=0.5, aggression_tension=0.25))
    assert not any(k.startswith("aggression") for k in d)
    d = _tavren.augment_analysis(stored(aggression_confidence=0.75, aggression_tension=0.25))
    block = [k for k in d if k.startswith("aggression")]
    start, end = DICT_ORDER.index("aggression_score"), DICT_ORDER.index("mood_happy")
    assert block == DICT_ORDER[start:end]
    assert [d[k] for k in block] == [None, 0.75, None, None, 0.25, None]


@needs_augment_analysis
def test_empty_decode_warnings_are_not_written_back():
    # Present only when there is something to say.
    assert "decode_warnings" not in _tavren.augment_analysis(stored(decode_warnings=[]))


@needs_augment_analysis
def test_fingerprint_version_without_fingerprint_is_dropped():
    d = _tavren.augment_analysis(stored(fingerprint_version=2))
    assert "fingerprint" not in d and "fingerprint_version" not in d
