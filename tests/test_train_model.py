"""`tavren train-model`: models fitted on a small generated library of two
"genres" (slow dark pads, fast bright percussion) load in the module and
tell new tracks of the two apart; the written weights compute what the
fitted model computes; the same input gives the same file; bad input is a
usage error naming what is missing."""

import json
import sys
from types import SimpleNamespace

import numpy as np
import pytest

from tavren import _tavren, cli
from tavren.cli import train

from conftest import write_wav

SR = 22050
SECONDS = 4.0


def dark_pad(seed):
    """A low chord held with slow swells: no attacks, little treble."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(SECONDS * SR)) / SR
    root = 55.0 * 2 ** (rng.integers(0, 12) / 12)
    y = np.zeros_like(t)
    for ratio in (1.0, 1.2, 1.5, 2.0):
        y += np.sin(2 * np.pi * root * ratio * t + rng.uniform(0, 2 * np.pi))
    return 0.2 * y * (0.6 + 0.4 * np.sin(2 * np.pi * rng.uniform(0.1, 0.3) * t))


def bright_beat(seed):
    """Noise hits and high plucks on every eighth note at 150 to 180 BPM."""
    rng = np.random.default_rng(seed)
    n = int(SECONDS * SR)
    y = np.zeros(n)
    step = int(SR * 60 / rng.uniform(150, 180) / 2)
    for start in range(0, n, step):
        m = min(1500, n - start)
        env = np.exp(-np.arange(m) / 200.0)
        f = 1500 * 2 ** (rng.integers(0, 24) / 12)
        y[start:start + m] += env * (0.4 * rng.standard_normal(m)
                                     + 0.3 * np.sin(2 * np.pi * f * np.arange(m) / SR))
    return np.clip(y, -1, 1)


GENRES = {"dark": dark_pad, "bright": bright_beat}


def run_cli(*args):
    try:
        return cli.main([str(a) for a in args])
    except SystemExit as exc:  # argparse's usage errors
        return exc.code


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    """12 files of each genre sorted into genre folders, and 4 new files of
    each (other seeds) to predict; the library analysed with embeddings."""
    root = tmp_path_factory.mktemp("train")
    music, new = root / "music", root / "new"
    truth = {}
    for genre, make in GENRES.items():
        (music / genre).mkdir(parents=True)
        (new / genre).mkdir(parents=True)
        for seed in range(12):
            write_wav(music / genre / f"{genre}{seed:02d}.wav",
                      (make(100 + seed) * 32000).astype(np.int16), SR)
        for seed in range(4):
            path = new / genre / f"new_{genre}{seed}.wav"
            write_wav(path, (make(500 + seed) * 32000).astype(np.int16), SR)
            truth[str(path)] = genre
    records = root / "records.jsonl"
    assert run_cli("analyze", music, "--add", "embedding", "-o", records, "-q") == 0
    return SimpleNamespace(root=root, music=music, new=new, records=records, truth=truth)


def analyze_new(library, tmp_path, *model_args):
    out = tmp_path / "new.jsonl"
    assert run_cli("analyze", library.new, *model_args, "-o", out, "-q") == 0
    return [json.loads(line) for line in out.read_text().splitlines()]


@pytest.mark.parametrize("hidden", [None, 8])
def test_genre_model_tells_new_tracks_apart(library, tmp_path, capsys, hidden):
    model = tmp_path / "genre.json"
    extra = [] if hidden is None else ["--hidden", hidden]
    assert run_cli("train-model", library.records, "--label-from-folder", "-o", model,
                   *extra) == 0
    out = capsys.readouterr().out
    # 2 of each genre's 12 held out, a two-by-two table of them, a refit.
    assert "on 24 files: bright 12, dark 12" in out
    assert "held out 4 files" in out and "validation accuracy: " in out
    table = [line.split() for line in out.splitlines() if line.startswith(("  bright",
                                                                            "  dark"))]
    assert len(table) == 2 and sum(int(v) for row in table for v in row[1:]) == 4
    assert "refitted on all 24 files" in out

    written = json.loads(model.read_text())
    assert (written["format_version"], written["embedding_version"]) == (1, _tavren.SIMILARITY_VERSION)
    assert written["labels"] == ["bright", "dark"]
    assert written["id"].startswith("genre-records-") and len(written["id"]) == 22
    assert [layer["activation"] for layer in written["layers"]] == (
        ["softmax"] if hidden is None else ["relu", "softmax"])

    _tavren.analyze_batch([], genre_model=str(model))  # loads, or raises
    records = analyze_new(library, tmp_path, "--genre-model", model)
    assert all(r["provenance"]["genre_model_id"] == written["id"] for r in records)
    right = sum(r["genre"] == library.truth[r["path"]] for r in records)
    assert right >= 7, [(r["path"], r["genre"], r["genre_confidence"]) for r in records]


def test_vocalness_model_from_a_label_csv(library, tmp_path, monkeypatch, capsys):
    # Paths in the CSV as the user may write them: relative to the current
    # folder and absolute, under a header row.
    monkeypatch.chdir(library.root)
    rows = ["path,label"]
    for path in sorted(library.music.rglob("*.wav")):
        label = "Vocal" if path.parent.name == "dark" else "instrumental"
        shown = path.relative_to(library.root) if "0" in path.stem[-1:] else path
        rows.append(f"{shown},{label}")
    labels = tmp_path / "labels.csv"
    labels.write_text("\n".join(rows) + "\n")
    model = tmp_path / "vocal.json"
    assert run_cli("train-model", library.records, "--labels", labels, "--kind", "vocalness",
                   "-o", model) == 0
    assert "on 24 files: Vocal 12, instrumental 12" in capsys.readouterr().out
    written = json.loads(model.read_text())
    assert written["labels"] == ["Vocal", "instrumental"]
    assert written["id"].startswith("vocalness-records-")

    records = analyze_new(library, tmp_path, "--vocalness-model", model)
    for r in records:
        vocal = library.truth[r["path"]] == "dark"
        assert (r["vocalness"] > 0.5) == vocal, (r["path"], r["vocalness"])
        assert r["instrumentalness"] == pytest.approx(1 - r["vocalness"], abs=1e-6)


def test_same_records_give_the_same_file(library, tmp_path):
    # `analyze` writes records in the order files finish; the model must not
    # depend on it.
    lines = library.records.read_text().splitlines()
    shuffled = tmp_path / "records.jsonl"
    shuffled.write_text("\n".join(reversed(lines)) + "\n")
    made = []
    for i, records in enumerate((library.records, library.records, shuffled)):
        model = tmp_path / f"m{i}.json"
        assert run_cli("train-model", records, "--label-from-folder", "--hidden", 4,
                       "--id", "fixed", "-o", model) == 0
        made.append(model.read_bytes())
    assert made[0] == made[1] == made[2]


def forward(layers, x):
    """The model file's network on the rows of x, in 32-bit floats."""
    x = x.astype(np.float32)
    for layer in layers:
        w = np.array(layer["weights"], dtype=np.float32)
        y = x @ w.T + np.array(layer["bias"], dtype=np.float32)
        if layer["activation"] == "relu":
            x = np.maximum(y, 0)
        else:
            e = np.exp(y - y.max(axis=1, keepdims=True))
            x = e / e.sum(axis=1, keepdims=True)
    return x


@pytest.mark.parametrize("classes", [2, 3])
@pytest.mark.parametrize("hidden", [None, 6])
def test_written_weights_compute_the_fitted_probabilities(classes, hidden):
    # Components of very different spread, one constant: the scaling folded
    # into the first layer must undo exactly what the fit saw.
    rng = np.random.default_rng(7)
    y = np.repeat(np.arange(classes), 30)
    spread = np.linspace(0.005, 0.3, train.EMBEDDING_DIM)
    x = np.clip(0.5 + 0.1 * y[:, None] * np.sin(np.arange(train.EMBEDDING_DIM))
                + spread * rng.standard_normal((len(y), train.EMBEDDING_DIM)), 0, 1)
    x[:, 5] = 0.25
    scaling, model, _ = train._fit(train._import_sklearn(), x, y, hidden, seed=0)
    labels = [f"c{k}" for k in range(classes)]
    text = train.model_text("t", "genre", labels, train._layers(scaling, model, hidden), {})
    written = json.loads(text)
    assert written["labels"] == labels
    assert all(len(row) == train.EMBEDDING_DIM for row in written["layers"][0]["weights"])
    got = forward(written["layers"], x)
    np.testing.assert_allclose(got, model.predict_proba(scaling(x)), atol=2e-4)


# ---------------------------------------------------------------------------
# Bad input, on hand-written records


def fake_records(path, counts, embedding=True):
    """Records of files /music/LABEL/N.wav with embeddings clustered by label."""
    rng = np.random.default_rng(1)
    with open(path, "w") as f:
        for k, (label, n) in enumerate(counts.items()):
            for i in range(n):
                record = {"path": f"/music/{label}/{i}.wav", "bpm": 120.0}
                if embedding is True or (embedding == "half" and i % 2):
                    e = np.clip(0.2 + 0.3 * k + 0.05 * rng.standard_normal(48), 0, 1)
                    record.update(embedding=[float(v) for v in e], embedding_version=_tavren.SIMILARITY_VERSION)
                f.write(json.dumps(record) + "\n")
    return path


TWO = {"rock": 8, "jazz": 8}


@pytest.mark.parametrize("counts, embedding, csv_rows, args, message", [
    ({"rock": 10}, True, None, [], "a model needs at least two labels; found only 'rock'"),
    ({"rock": 10, "jazz": 3}, True, None, [], "at least 5 analysed files with embeddings: "
                                              "'jazz' has 3"),
    (TWO, False, None, [], "none has 'embedding'; analyse the files again with "
                           "`tavren analyze --add embedding`"),
    (TWO, True, None, ["--kind", "vocalness"], "--kind vocalness needs exactly two labels, "
                                               "one of them \"vocal\""),
    ({"vocal": 6, "instrumental": 6, "spoken": 6}, True, None, ["--kind", "vocalness"],
     "found instrumental, spoken, vocal"),
    (TWO, True, ["/music/rock/1.wav,rock", "/music/jazz/1.wav,jazz", "/music/rock/1.wav,pop"],
     [], "line 3 labels /music/rock/1.wav 'pop', but line 1 labels it 'rock'"),
    (TWO, True, ["/elsewhere/a.wav,rock"], [], "no file labelled in"),
    (TWO, True, ["/music/rock/1.wav,rock,extra"], [], "line 1: expected two columns"),
    (TWO, True, None, ["--id", " "], "--id must not be empty"),
], ids=["one-label", "too-few", "no-embeddings", "vocal-missing", "vocal-three-labels",
        "csv-conflict", "csv-unmatched", "csv-columns", "empty-id"])
def test_bad_input_is_a_usage_error(tmp_path, capsys, counts, embedding, csv_rows, args,
                                    message):
    records = fake_records(tmp_path / "r.jsonl", counts, embedding)
    if csv_rows is None:
        labelling = ["--label-from-folder"]
    else:
        (tmp_path / "l.csv").write_text("\n".join(csv_rows) + "\n")
        labelling = ["--labels", tmp_path / "l.csv"]
    model = tmp_path / "m.json"
    assert run_cli("train-model", records, *labelling, "-o", model, *args) == 2
    assert message in capsys.readouterr().err
    assert not model.exists()


@pytest.mark.parametrize("output, message", [
    ("r.jsonl", "would replace the input"),
    ("missing/m.json", "no folder"),
    (".", "it is a folder"),
])
def test_unwritable_output_is_refused_before_fitting(tmp_path, capsys, output, message):
    records = fake_records(tmp_path / "r.jsonl", TWO)
    before = records.read_bytes()
    assert run_cli("train-model", records, "--label-from-folder", "-o", tmp_path / output) == 2
    captured = capsys.readouterr()
    assert message in captured.err and "training" not in captured.out
    assert records.read_bytes() == before


def test_records_without_embeddings_are_left_out_with_a_warning(tmp_path, capsys):
    records = fake_records(tmp_path / "r.jsonl", {"rock": 12, "jazz": 12}, embedding="half")
    model = tmp_path / "m.json"
    assert run_cli("train-model", records, "--label-from-folder", "-o", model) == 0
    captured = capsys.readouterr()
    assert "12 labelled record(s) without an embedding of version 4 are left out" in \
        captured.err
    assert "on 12 files: jazz 6, rock 6" in captured.out
    assert json.loads(model.read_text())["labels"] == ["jazz", "rock"]


def test_without_scikit_learn_the_message_says_what_to_install(tmp_path, capsys, monkeypatch):
    for name in ("sklearn", "sklearn.exceptions", "sklearn.linear_model",
                 "sklearn.neural_network"):
        monkeypatch.setitem(sys.modules, name, None)  # import raises ImportError
    records = fake_records(tmp_path / "r.jsonl", TWO)
    assert run_cli("train-model", records, "--label-from-folder", "-o", tmp_path / "m.json") == 1
    assert "pip install 'tavren[train]'" in capsys.readouterr().err
