"""Genre and vocalness model files: loading, refusals and inference in analyses."""

import json
import os
import pathlib

import numpy as np
import pytest

from conftest import write_wav
from tavren import _tavren

SR = 22050
DIM = 48
CENTROID, TEMPO = 31, 35  # embedding components: spectral centroid, tempo position


def layer(rows, activation="softmax", bias=None):
    rows = [list(map(float, r)) for r in rows]
    return {"weights": rows, "bias": bias if bias is not None else [0.0] * len(rows),
            "activation": activation}


def model(labels=("A", "B"), layers=None, **members):
    doc = {"format_version": 1, "embedding_version": 3, "labels": list(labels),
           "layers": layers if layers is not None else [layer([[0] * DIM] * len(labels))]}
    doc.update(members)
    return doc


def bright_fast_model():
    """"A" for bright, fast tracks, "B" for dark, slow ones: the logit of A
    is 4 (centroid + tempo position) - 3, the logit of B is 0."""
    a = [0.0] * DIM
    a[CENTROID] = a[TEMPO] = 4.0
    return model(layers=[layer([a, [0.0] * DIM], bias=[-3.0, 0.0])], id="bright-fast-v1")


def vocal_model(labels=("instrumental", "vocal"), **members):
    """p(vocal) = softmax of (0, 2 * centroid component)."""
    v = [0.0] * DIM
    v[CENTROID] = 2.0
    doc = model(labels=labels, layers=[layer([[0.0] * DIM, v])], id="vocal-v1")
    doc.update(members)
    return doc


@pytest.fixture
def write(tmp_path):
    """Writes a model (a dict as JSON, or raw text or bytes) and returns its path."""
    count = iter(range(1000))

    def write_model(content):
        path = tmp_path / f"model{next(count)}.json"
        if isinstance(content, dict):
            content = json.dumps(content)
        if isinstance(content, str):
            content = content.encode()
        path.write_bytes(content)
        return str(path)

    return write_model


def pulses(bpm, bright, seconds=8.0):
    """Decaying bursts at a tempo: differentiated noise (bright) or 80 Hz (dark)."""
    rng = np.random.default_rng(1)
    y = np.zeros(int(seconds * SR), np.float32)
    t = np.arange(int(0.08 * SR)) / SR
    env = np.exp(-t * 40)
    burst = np.diff(rng.standard_normal(t.size), prepend=0) if bright else np.sin(2 * np.pi * 80 * t)
    burst = 0.5 * burst * env / np.abs(burst * env).max()
    for start in range(0, y.size - t.size, int(60 / bpm * SR)):
        y[start:start + t.size] += burst
    return y


@pytest.fixture(scope="module")
def tracks(tmp_path_factory):
    folder = tmp_path_factory.mktemp("model_tracks")
    out = {}
    for name, y in (("bright_fast", pulses(150, True)), ("dark_slow", pulses(70, False))):
        out[name] = str(write_wav(folder / f"{name}.wav", np.round(y * 32000), SR))
    return out


def softmax_probs(doc, embedding):
    """The network of a model dict in NumPy (float64), for comparison."""
    x = np.asarray(embedding, np.float64)
    for lay in doc["layers"]:
        y = np.asarray(lay["weights"]) @ x + np.asarray(lay["bias"])
        if lay["activation"] == "relu":
            y = np.maximum(y, 0)
        elif lay["activation"] == "softmax":
            y = np.exp(y - y.max())
            y /= y.sum()
        x = y
    return x


def refused(**kwargs):
    with pytest.raises(ValueError) as info:
        _tavren.analyze_signal(np.zeros(SR, np.float32), **kwargs)
    return str(info.value)


RAGGED = model(layers=[layer([[0] * 48, [0] * 47])])
RELU_ONLY = model(layers=[layer([[0] * 48] * 2, activation="relu")])
HUGE = model(layers=[layer([[1e300] + [0] * 47, [0] * 48])])
ONE_LABEL_THREE_ROWS = model(labels=("a",), layers=[layer([[0] * 48] * 3)])


@pytest.mark.parametrize("content, message", [
    (" \n\t ", "invalid model JSON: unexpected end of input"),
    ('{"a": [1,]}', "invalid model JSON: unexpected character ']' at byte 9"),
    ('{"a": "\\uD83C"}', "invalid model JSON: invalid \\u escape at byte 7"),
    ("[" * 1_000_000, "invalid model JSON: nesting too deep at byte 256"),
    ("[]", "model root must be a JSON object"),
    (model(format_version=2), "unsupported model format_version 2; this build understands version 1"),
    (model(format_version=1.5), "missing/invalid `format_version` (expected integer)"),
    (model(embedding_version="2"), "missing/invalid `embedding_version` (expected integer)"),
    (RELU_ONLY, "last layer activation must be `softmax`"),
    (RAGGED, "layer 0 weight rows are ragged: row 1 has 47 cols, expected 48"),
    (HUGE, "layer 0 weights must be finite numbers"),
    (ONE_LABEL_THREE_ROWS, "last layer out_dim 3 must equal labels.len() 1"),
    (model(id=7), "`id` must be a string when present"),
], ids=["whitespace", "trailing-comma", "lone-surrogate", "deep", "root", "format-2",
        "format-1.5", "embedding-text", "relu-only", "ragged", "1e300", "labels", "id"])
def test_genre_model_refusals(write, content, message):
    assert refused(genre_model=write(content)) == "Genre model error: " + message


def test_a_later_duplicate_format_version_is_ignored(write):
    text = json.dumps(model())[:-1] + ', "format_version": 2}'
    d = _tavren.analyze_signal(np.zeros(SR, np.float32), genre_model=write(text))
    assert d["genre"] == "A"


@pytest.mark.parametrize("labels, members, message", [
    (("instrumental", "vocal", "other"), {}, "exactly two labels required (vocal + instrumental)"),
    (("voice", "music"), {}, 'one label must be "vocal"'),
    (("instrumental", "vocal"), {"id": None},
     "`id` is required (non-empty) \u2014 it identifies the model in analysis provenance"),
    (("instrumental", "vocal"), {"id": " \t"},
     "`id` is required (non-empty) \u2014 it identifies the model in analysis provenance"),
])
def test_vocalness_rules(write, labels, members, message):
    doc = model(labels=labels, **members)
    doc.setdefault("id", "v1")
    assert refused(vocalness_model=write(doc)) == "Genre model error: vocalness model: " + message


def test_vocalness_file_errors_carry_no_vocalness_prefix(write):
    assert refused(vocalness_model=write("")) == (
        "Genre model error: invalid model JSON: unexpected end of input")


@pytest.mark.parametrize("make", [
    lambda p: os.truncate(p, 64 * 2**20 + 1),  # sparse: refused by its size
    lambda p: None,
], ids=["sparse-file", "dev-zero"])
def test_model_files_are_read_with_a_size_cap(tmp_path, make):
    path = tmp_path / "big.json"
    path.write_bytes(b"")
    make(path)
    name = str(path) if path.stat().st_size else "/dev/zero"
    assert refused(genre_model=name) == (
        f"Genre model error: could not read model file {name}: "
        "file is larger than the limit of 64 MiB for model files")


@pytest.mark.parametrize("content, message", [
    (b'{"id": "caf\xe9"}', "file is not valid UTF-8 (byte 11)"),
    (None, "No such file or directory"),
])
def test_unreadable_model_files(write, tmp_path, content, message):
    path = write(content) if content is not None else str(tmp_path / "missing.json")
    assert refused(genre_model=path) == f"Genre model error: could not read model file {path}: {message}"


def test_byte_order_mark_is_skipped(write):
    path = write(b"\xef\xbb\xbf" + json.dumps(model()).encode())
    assert _tavren.analyze_signal(np.zeros(SR, np.float32), genre_model=path)["genre"] == "A"


def test_path_forms(write):
    path = write(model(id="g"))
    y = np.zeros(SR, np.float32)
    for form in (path, pathlib.Path(path), os.fsencode(path)):
        assert _tavren.analyze_signal(y, genre_model=form)["provenance"]["genre_model_id"] == "g"


@pytest.mark.parametrize("kw, which", [("genre_model", "genre"), ("vocalness_model", "vocalness")])
def test_embedding_version_must_match(write, tracks, kw, which):
    doc = vocal_model(embedding_version=1)
    message = (f"Genre model error: {which} model embedding_version 1 does not match this build's "
               "embedding version 4; re-export the model against the current embedding")
    assert refused(**{kw: write(doc)}) == message
    out = _tavren.analyze_batch(list(tracks.values()), **{kw: write(doc)})
    assert [r["error"] for r in out] == [message, message]
    assert {r["error_kind"] for r in out} == {"model"}


def test_equal_probabilities_give_the_first_label(write):
    d = _tavren.analyze_signal(np.zeros(SR, np.float32), genre_model=write(model(labels=("x", "y"))))
    assert (d["genre"], d["genre_confidence"]) == ("x", 0.5)
    assert "genre_model_id" not in d["provenance"]


def test_genre_of_files_and_batches(write, tracks):
    doc = bright_fast_model()
    path = write(doc)
    bright = _tavren.analyze_file(tracks["bright_fast"], genre_model=path)
    dark = _tavren.analyze_file(tracks["dark_slow"], genre_model=path)
    assert bright["genre"] == "A" and dark["genre"] == "B"
    assert bright["genre_confidence"] > 0.8 and dark["genre_confidence"] > 0.8
    assert bright["provenance"]["genre_model_id"] == "bright-fast-v1"
    # The model's evidence is computed but only the genre reaches the record.
    for key in ("embedding", "mfcc_mean", "chroma_mean", "key", "energy", "vocalness"):
        assert key not in bright

    batch = _tavren.analyze_batch([tracks["bright_fast"], tracks["dark_slow"]], genre_model=path,
                                  progress=lambda done, total: None)
    assert batch == [dict(bright, path=tracks["bright_fast"]), dict(dark, path=tracks["dark_slow"])]

    # The confidence is the network's output on the record's own embedding.
    with_embedding = _tavren.analyze_file(tracks["bright_fast"], features=["embedding"],
                                          genre_model=path)
    probs = softmax_probs(doc, with_embedding["embedding"])
    assert with_embedding["genre_confidence"] == pytest.approx(probs[0], abs=1e-6)
    assert with_embedding["genre"] == bright["genre"]


def test_learned_vocalness_replaces_the_heuristic(write, tracks):
    doc = vocal_model(labels=("Instrumental", "VOCAL"))
    path = write(doc)
    heuristic = _tavren.analyze_file(tracks["bright_fast"], features=["vocalness", "embedding"])
    learned = _tavren.analyze_file(tracks["bright_fast"], features=["vocalness", "embedding"],
                                   vocalness_model=path)
    p = softmax_probs(doc, learned["embedding"])[1]
    assert learned["vocalness"] == pytest.approx(p, abs=1e-6)
    assert learned["vocalness"] != pytest.approx(heuristic["vocalness"], abs=1e-3)
    assert learned["instrumentalness"] == pytest.approx(1 - p, abs=1e-6)
    assert learned["provenance"]["vocalness_model_id"] == "vocal-v1"
    # Without a request the pair is still written: the model asked for it.
    plain = _tavren.analyze_file(tracks["bright_fast"], vocalness_model=path)
    assert plain["vocalness"] == learned["vocalness"]
    assert "embedding" not in plain


def test_inference_error_fails_that_track(write, tracks):
    # Valid parameters whose sum overflows a 32-bit float for any track
    # with a non-zero tempo position.
    a = [0.0] * DIM
    a[TEMPO] = 3e38
    path = write(model(layers=[layer([a, [0.0] * DIM], bias=[3e38, 0.0])]))
    message = "Genre model error: inference produced a non-finite layer output"
    with pytest.raises(ValueError, match="^" + message + "$"):
        _tavren.analyze_file(tracks["bright_fast"], genre_model=path)
    out = _tavren.analyze_batch([tracks["bright_fast"], "/no/such/file.wav"], genre_model=path)
    assert out[0] == {"path": tracks["bright_fast"], "error": message, "error_kind": "model"}
    assert out[1]["error_kind"] == "io"
