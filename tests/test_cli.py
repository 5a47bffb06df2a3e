"""The command line (`python -m tavren`) on generated files, and the type stubs
against the module they describe."""

import ast
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tavren
from tavren import _tavren
from tavren.cli import record_line

from conftest import write_wav

SR = 22050


def run(*args, env=None, timeout=300):
    return subprocess.run([sys.executable, "-m", "tavren", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, env=env)


def _no_nan(token):
    raise AssertionError(f"{token} is not JSON")


def read_jsonl(path):
    """Every line of a JSON Lines file, parsed strictly (no NaN tokens); the
    file must end with a newline."""
    data = pathlib.Path(path).read_bytes()
    assert data.endswith(b"\n"), "the last line is not complete"
    return [json.loads(line, parse_constant=_no_nan) for line in data.decode().splitlines()]


def click_track(seconds=2.0, bpm=120.0):
    """Mono 16-bit samples: short decaying clicks on every beat."""
    y = np.zeros(int(seconds * SR))
    click = np.exp(-np.arange(400) / 60.0) * np.sin(np.arange(400) * 0.9)
    for start in np.arange(0, len(y) - 400, 60.0 / bpm * SR).astype(int):
        y[start:start + 400] += click
    return np.round(20000 * y)


@pytest.fixture(scope="module")
def library(audio_files, tmp_path_factory):
    """A small music folder: three good files, two bad ones (an empty WAV and
    text named .mp3), and entries a folder walk must skip (a text file, a
    hidden file, a hidden folder). Returns (folder, the audio paths in the
    order `analyze` reports them, the bad ones)."""
    root = tmp_path_factory.mktemp("library")
    (root / "sub").mkdir()
    (root / ".cache").mkdir()
    write_wav(root / "a_clicks.wav", click_track(), SR)
    shutil.copy(audio_files.encoded("cli_song.mp3", "-c:a", "libmp3lame", seconds=2.0,
                                    metadata=[("title", "Song Title")]), root / "b_song.mp3")
    (root / "e_empty.wav").write_bytes(b"")
    shutil.copy(audio_files.encoded("cli_song.flac", "-c:a", "flac", seconds=2.0),
                root / "sub" / "c_song.flac")
    (root / "sub" / "d_broken.mp3").write_text("this is not audio\n" * 50)
    (root / "notes.txt").write_text("not audio")
    (root / ".hidden.mp3").write_text("not audio")
    write_wav(root / ".cache" / "skip.wav", click_track(), SR)
    order = [root / "a_clicks.wav", root / "b_song.mp3", root / "e_empty.wav",
             root / "sub" / "c_song.flac", root / "sub" / "d_broken.mp3"]
    bad = {str(root / "e_empty.wav"), str(root / "sub" / "d_broken.mp3")}
    return root, [str(p) for p in order], bad


@pytest.fixture()
def wav_folder(tmp_path):
    """A folder holding one valid WAV file (no ffmpeg needed)."""
    write_wav(tmp_path / "one.wav", click_track(), SR)
    return tmp_path


# ---------------------------------------------------------------------------
# tavren analyze


def test_folder_with_bad_files_keeps_every_other_record(library, tmp_path):
    root, order, bad = library
    out = tmp_path / "out.jsonl"
    r = run("analyze", root, "--output", out)
    assert r.returncode == 1, r.stderr
    assert r.stdout == ""
    assert "\r" not in r.stderr  # no progress bar when stderr is not a terminal
    assert "3 analysed, 2 failed" in r.stderr

    records = read_jsonl(out)
    assert [rec["path"] for rec in records] == order  # sorted walk, hidden and .txt skipped
    for rec in records:
        if rec["path"] in bad:
            assert list(rec) == ["path", "error", "error_kind"]
            assert rec["error_kind"] in {"io", "unsupported_format", "decode", "invalid_audio"}
            assert rec["path"] in rec["error"]
        else:
            assert "error" not in rec
            assert rec["provenance"]["mode"] == "compact"
            assert rec["duration_sec"] == pytest.approx(2.0, abs=0.1)
            assert rec["bpm"] > 0
    kinds = sorted(rec["error_kind"] for rec in records if "error_kind" in rec)
    for kind in set(kinds):
        assert f"{kind}: {kinds.count(kind)}" in r.stderr

    # Without --output the same records go to stdout, one line each.
    r2 = run("analyze", root, "--quiet")
    assert r2.returncode == 1
    assert r2.stderr == ""
    lines = r2.stdout.splitlines()
    assert [json.loads(line)["path"] for line in lines] == order
    assert [sorted(json.loads(line)) for line in lines] == [sorted(rec) for rec in records]


@pytest.mark.parametrize("names, failing", [
    (["a_clicks.wav", "b_song.mp3"], []),                 # all good: exit 0
    (["a_clicks.wav", "notes.txt"], ["notes.txt"]),       # named, so analysed, and failed
    (["missing.flac", "a_clicks.wav"], ["missing.flac"]),  # a path that does not exist
    (["a_clicks.wav", "a_clicks.wav"], []),               # a duplicate is analysed once
])
def test_exit_status_of_explicit_files(library, names, failing):
    root = library[0]
    r = run("analyze", *[root / n for n in names], "--quiet")
    assert r.returncode == (1 if failing else 0), r.stderr
    records = [json.loads(line) for line in r.stdout.splitlines()]
    unique = list(dict.fromkeys(names))
    assert [rec["path"] for rec in records] == [str(root / n) for n in unique]
    assert [("error_kind" in rec) for rec in records] == [n in failing for n in unique]


@pytest.mark.parametrize("args, present, absent, requested", [
    (["--features", "BPM, key"], ["bpm", "key", "key_camelot"],
     ["energy", "danceability", "valence"], ["bpm", "key"]),
    (["--features", ""], ["bpm", "rms_mean"], ["key", "mfcc_mean", "spectral_bandwidth_mean"], []),
    (["--mode", "playlist", "--features", "energy"], ["energy"], ["key", "danceability"],
     ["energy"]),
    (["--mode", "PLAYLIST"], ["key", "mfcc_mean", "danceability"], ["tempo_curve"], None),
    (["--mode", "full"], ["key", "tempo_curve"], [], None),
])
def test_feature_selection(wav_folder, args, present, absent, requested):
    r = run("analyze", wav_folder / "one.wav", *args, "--quiet")
    assert r.returncode == 0, r.stderr
    (rec,) = [json.loads(line) for line in r.stdout.splitlines()]
    for key in present:
        assert key in rec
    for key in absent:
        assert key not in rec
    assert rec["provenance"].get("requested_features") == requested


def test_sample_rate_option(wav_folder):
    r = run("analyze", wav_folder, "--sr", 0, "--quiet")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["provenance"]["sample_rate"] == SR
    r = run("analyze", wav_folder, "--sr", 16000, "--quiet")
    assert json.loads(r.stdout)["provenance"]["sample_rate"] == 16000


@pytest.mark.parametrize("args, named", [
    (["--features", "bpm,zeta,Alpha"], ["zeta", "Alpha"]),
    (["--frobnicate"], ["--frobnicate"]),
    (["--mode", "fast"], ["fast"]),
    (["--bpm-min", "60"], ["--bpm-max"]),
    (["--bpm-min", "80", "--bpm-max", "150"], ["--bpm-max"]),
    (["--sr", "-1"], ["--sr"]),
    (["--skip-existing"], ["--output"]),
    (["--genre-model", "/nonexistent/model.bin"], ["/nonexistent/model.bin"]),
])
def test_usage_errors_name_the_problem(wav_folder, tmp_path, args, named):
    out = tmp_path / "never.jsonl"
    extra = [] if "--skip-existing" in args else ["--output", out]
    r = run("analyze", wav_folder, *args, *extra)
    assert r.returncode == 2
    assert r.stdout == ""
    assert "usage:" in r.stderr
    for text in named:
        assert text in r.stderr
    assert not out.exists()  # nothing is analysed or written


def test_unknown_feature_is_case_insensitive_but_reported_as_typed(wav_folder):
    ok = run("analyze", wav_folder, "--features", "Energy,DANCEABILITY", "--quiet")
    assert ok.returncode == 0
    r = run("analyze", wav_folder, "--features", "Energy,Dancability")
    assert r.returncode == 2
    assert "Dancability" in r.stderr and "Energy" not in r.stderr.split("error:")[1]


def test_skip_existing_resumes_a_cut_off_run(library, tmp_path):
    root, order, _ = library
    full = tmp_path / "full.jsonl"
    run("analyze", root, "--output", full, "--quiet")
    lines = full.read_bytes().splitlines(keepends=True)
    assert len(lines) == len(order)

    # A run cut off while writing its third line: two whole lines and half.
    partial = tmp_path / "partial.jsonl"
    partial.write_bytes(lines[0] + lines[1] + lines[2][: len(lines[2]) // 2])
    r = run("analyze", root, "--output", partial, "--skip-existing")
    assert r.returncode == 1, r.stderr  # the bad files were among those left to do
    assert "2 skipped" in r.stderr
    records = read_jsonl(partial)
    assert sorted(rec["path"] for rec in records) == sorted(order)
    # The finished lines were kept as they were, not analysed again.
    assert partial.read_bytes().startswith(lines[0] + lines[1])

    # Everything recorded: nothing is analysed and the file is unchanged.
    before = partial.read_bytes()
    again = run("analyze", root, "--output", partial, "--skip-existing")
    assert again.returncode == 0, again.stderr
    assert "0 analysed, 0 failed, 5 skipped" in again.stderr
    assert partial.read_bytes() == before

    # A complete last line missing only its newline counts as recorded.
    whole = tmp_path / "whole.jsonl"
    whole.write_bytes(b"".join(lines)[:-1])
    assert run("analyze", root, "-o", whole, "--skip-existing", "-q").returncode == 0
    assert [rec["path"] for rec in read_jsonl(whole)] == order


def test_skip_existing_refuses_a_foreign_file(wav_folder, tmp_path):
    out = tmp_path / "notes.jsonl"
    out.write_text('{"path": "x.wav"}\nthis line is not JSON\n{"path": "y.wav"}\n')
    before = out.read_bytes()
    r = run("analyze", wav_folder, "--output", out, "--skip-existing")
    assert r.returncode == 2
    assert "line 2" in r.stderr
    assert out.read_bytes() == before


def test_records_are_valid_json_lines():
    line, nulls = record_line({"path": "x.wav", "bpm": float("nan"),
                               "curve": [1.0, float("inf"), (2.0, float("-inf"))],
                               "tags": {"title": "Caf\u00e9"}})
    assert nulls == 3
    assert line.endswith(b"\n") and line.count(b"\n") == 1
    assert json.loads(line, parse_constant=_no_nan) == {
        "path": "x.wav", "bpm": None, "curve": [1.0, None, [2.0, None]],
        "tags": {"title": "Caf\u00e9"}}
    # A path with bytes that are not UTF-8 still gives one valid line.
    odd = os.fsdecode(b"bad\xff.wav")
    line, _ = record_line({"path": odd, "error": "x", "error_kind": "io"})
    assert json.loads(line)["path"] == odd


def test_ctrl_c_leaves_whole_lines_and_the_run_resumes(tmp_path):
    # Many links to one 20 s file, one file per batch: a run long enough to
    # be interrupted after its first records are written.
    src = write_wav(tmp_path / "src.wav", np.tile(click_track(), 10), SR)
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(80):
        (folder / f"track{i:02d}.wav").symlink_to(src)
    out = tmp_path / "out.jsonl"
    args = [sys.executable, "-m", "tavren", "analyze", folder, "--mode", "playlist",
            "--chunk-size", "1", "--output", out]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while not (out.exists() and out.stat().st_size) and time.monotonic() < deadline:
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 130, err
    assert "interrupted" in err
    done = read_jsonl(out)
    assert 1 <= len(done) < 80
    assert all("bpm" in rec for rec in done)

    r = run("analyze", folder, "--mode", "playlist", "--output", out, "--skip-existing")
    assert r.returncode == 0, r.stderr
    paths = [rec["path"] for rec in read_jsonl(out)]
    assert sorted(paths) == sorted(str(p) for p in folder.iterdir())


@pytest.mark.skipif(not hasattr(os, "openpty"), reason="needs a pseudo-terminal")
def test_progress_bar_on_a_terminal(wav_folder, tmp_path):
    for i in range(3):
        shutil.copy(wav_folder / "one.wav", wav_folder / f"copy{i}.wav")
    master, slave = os.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "tavren", "analyze", wav_folder,
                             "--output", tmp_path / "out.jsonl"], stderr=slave)
    os.close(slave)
    shown = b""
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:  # the terminal closed with the process
            break
        if not data:
            break
        shown += data
    os.close(master)
    assert proc.wait(timeout=60) == 0
    text = shown.decode()
    assert "4/4" in text and "files/s" in text and "ETA" in text
    assert "4 analysed, 0 failed" in text
    assert len(read_jsonl(tmp_path / "out.jsonl")) == 4


# ---------------------------------------------------------------------------
# tavren features and tavren info


def test_features_table_and_json():
    registry = _tavren.feature_dependencies()
    r = run("features")
    assert r.returncode == 0, r.stderr
    rows = {line.split()[0]: line for line in r.stdout.splitlines() if line.strip()}
    for f in registry:
        assert f["name"] in rows
    assert "every mode" in rows["bpm"]
    assert "playlist, full" in rows["key"] and "chroma_mean" in rows["key"]
    assert "full" in rows["tempo_curve"] and "playlist" not in rows["tempo_curve"]
    assert "--features only" in rows["tags"]

    r = run("features", "--json")
    assert json.loads(r.stdout) == registry


@pytest.fixture(scope="module")
def info_files(audio_files, tmp_path_factory):
    root = tmp_path_factory.mktemp("info")
    stereo = write_wav(root / "stereo.wav", np.zeros((44100, 2)), 44100)
    return {
        "wav": (stereo, 2, 44100),
        "aiff": (audio_files.encoded("cli_mono.aiff", "-c:a", "pcm_s16be", channels=1), 1, 44100),
        "flac": (audio_files.encoded("cli_info.flac", "-c:a", "flac", rate=48000), 2, 48000),
        "caf": (audio_files.encoded("cli_info.caf", "-c:a", "pcm_s16le", channels=1), 1, 44100),
        "mp3": (audio_files.encoded("cli_info.mp3", "-c:a", "libmp3lame",
                                    metadata=[("title", "Info Title"), ("artist", "Someone")]),
                2, 44100),
    }


def test_info_reads_channels_from_headers_without_ffprobe(info_files, tmp_path):
    # With nothing on PATH only the header reader can give channel counts:
    # MP3 has no such header, so its count is unknown.
    env = {**os.environ, "PATH": str(tmp_path)}
    names = ["wav", "aiff", "flac", "caf", "mp3"]
    r = run("info", "--json", *[info_files[n][0] for n in names], env=env)
    assert r.returncode == 0, r.stderr
    got = [json.loads(line) for line in r.stdout.splitlines()]
    assert [g["path"] for g in got] == [str(info_files[n][0]) for n in names]
    for name, g in zip(names, got):
        _, channels, rate = info_files[name]
        assert g["sample_rate"] == rate
        assert g["duration_sec"] == pytest.approx(2.0 if name != "wav" else 1.0, abs=0.06)
        assert g["channels"] == (None if name == "mp3" else channels)
    assert got[-1]["tags"] == {"title": "Info Title", "artist": "Someone"}
    assert got[0]["tags"] == {}


def test_info_text_output_and_a_missing_file(info_files, tmp_path):
    mp3 = info_files["mp3"][0]
    missing = tmp_path / "missing.mp3"
    r = run("info", missing, mp3)
    assert r.returncode == 1
    assert str(missing) in r.stderr
    text = r.stdout
    assert str(mp3) in text and str(missing) not in text
    assert "44100 Hz" in text and "Info Title" in text and "Someone" in text
    channels = "2" if shutil.which("ffprobe") else "?"
    assert any(line.split() == ["channels", channels] for line in text.splitlines())


# ---------------------------------------------------------------------------
# Type stubs


STUB = pathlib.Path(tavren.__file__).with_name("_tavren.pyi")


def _stub_tree():
    tree = ast.parse(STUB.read_text())
    names, classes = {}, {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
            if isinstance(node, ast.ClassDef):
                classes[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                names[target.id] = node
    return names, classes


def _text_signature(fn):
    """"(a, *, b=1.0)" from a stub function, as __text_signature__ writes it."""
    a = fn.args
    parts = []
    defaults = [None] * (len(a.args) - len(a.defaults)) + a.defaults
    for arg, default in zip(a.args, defaults):
        parts.append(arg.arg + ("" if default is None else "=" + ast.unparse(default)))
    if a.kwonlyargs:
        parts.append("*")
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        parts.append(arg.arg + ("" if default is None else "=" + ast.unparse(default)))
    return "(" + ", ".join(parts) + ")"


def _public(names):
    return {n for n in names if not n.startswith("_")}


def test_stub_names_match_the_module():
    names, classes = _stub_tree()
    module = _public(vars(_tavren))
    stub = _public(names)
    # Listed with their signatures, ready to be written into the stub.
    missing = [name + (getattr(getattr(_tavren, name), "__text_signature__", None) or "")
               for name in sorted(module - stub)]
    assert missing == [], "in the module but not in _tavren.pyi"
    assert sorted(stub - module) == [], "in _tavren.pyi but not in the module"
    assert STUB.with_name("py.typed").exists()

    for sub in ("core", "effects", "feature", "util"):
        cls = classes[names[sub].annotation.id]
        in_stub = {n.name for n in cls.body if isinstance(n, ast.FunctionDef)}
        in_module = _public(vars(getattr(_tavren, sub)))
        assert sorted(in_module - in_stub) == [], f"{sub}: missing from the stub"
        assert sorted(in_stub - in_module) == [], f"{sub}: not in the module"


def test_stub_signatures_match_the_module():
    names, classes = _stub_tree()
    functions = [(name, node, getattr(_tavren, name)) for name, node in names.items()
                 if isinstance(node, ast.FunctionDef) and hasattr(_tavren, name)]
    for sub in ("core", "feature"):
        cls = classes[names[sub].annotation.id]
        functions += [(f"{sub}.{n.name}", n, getattr(getattr(_tavren, sub), n.name))
                      for n in cls.body
                      if isinstance(n, ast.FunctionDef) and hasattr(getattr(_tavren, sub), n.name)]
    assert len(functions) > 50
    wrong = [(name, _text_signature(node), fn.__text_signature__)
             for name, node, fn in functions if _text_signature(node) != fn.__text_signature__]
    assert wrong == []
