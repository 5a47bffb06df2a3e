"""The command line (`tavren`, `python -m tavren`) on generated files, and the
type stubs against the module they describe. Commands run in this process
through cli.main, except where signals or a terminal are involved."""

import ast
import csv
import errno
import io
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import tavren
from tavren import _tavren, cli
from tavren.cli.loudness import LOUDNESS_KEYS
from tavren.cli.output import float_text, record_line

from conftest import write_wav

SR = 22050


def run(*args, timeout=300):
    """The command line in a process of its own."""
    return subprocess.run([sys.executable, "-m", "tavren", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)


def _no_nan(token):
    raise AssertionError(f"{token} is not JSON")


def read_jsonl(path):
    """Every line of a JSON Lines file, parsed strictly (no NaN tokens); the
    file must end with a newline."""
    data = pathlib.Path(path).read_bytes()
    assert data.endswith(b"\n"), "the last line is not complete"
    return [json.loads(line, parse_constant=_no_nan) for line in data.decode().splitlines()]


def read_csv(path_or_text):
    text = path_or_text if isinstance(path_or_text, str) else path_or_text.read_text()
    rows = list(csv.reader(io.StringIO(text)))
    return rows[0], [dict(zip(rows[0], row)) for row in rows[1:]]


def by_path(records):
    """{path: record}, checking that no path is recorded twice."""
    records = list(records)
    paths = [rec["path"] for rec in records]
    assert len(paths) == len(set(paths)), "a file is recorded twice"
    return dict(zip(paths, records))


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
    hidden file, a hidden folder). Returns (folder, the audio paths, the bad
    ones)."""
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
    """A folder holding one valid 44.1 kHz WAV file (no ffmpeg needed)."""
    folder = tmp_path / "music"
    folder.mkdir()
    y = np.repeat(click_track(), 2)  # the 22050 Hz clicks at 44100 Hz
    write_wav(folder / "one.wav", y, 44100)
    return folder


# ---------------------------------------------------------------------------
# tavren analyze: records, options, exit status


def test_folder_with_bad_files_keeps_every_other_record(library, tmp_path, tavren_cli):
    root, order, bad = library
    out = tmp_path / "out.jsonl"
    r = tavren_cli("analyze", root, "--output", out, "--jobs", 3)
    assert r.returncode == 1, r.stderr
    assert r.stdout == ""
    assert "\r" not in r.stderr  # no progress bar when stderr is not a terminal
    assert "3 analysed, 2 failed" in r.stderr

    records = by_path(read_jsonl(out))  # in completion order
    assert sorted(records) == sorted(order)  # hidden files and .txt skipped
    for path, rec in records.items():
        if path in bad:
            assert list(rec) == ["path", "error", "error_kind"]
            assert rec["error_kind"] in {"io", "unsupported_format", "decode", "invalid_audio"}
            assert path in rec["error"]
        else:
            assert "error" not in rec
            assert rec["provenance"]["mode"] == "compact"
            assert rec["duration_sec"] == pytest.approx(2.0, abs=0.1)
            assert rec["bpm"] > 0
    kinds = sorted(rec["error_kind"] for rec in records.values() if "error_kind" in rec)
    for kind in set(kinds):
        assert f"{kind}: {kinds.count(kind)}" in r.stderr

    # Without --output the same records go to stdout, one line each.
    r2 = tavren_cli("analyze", root, "--quiet", "--jobs", 1)
    assert r2.returncode == 1
    assert r2.stderr == ""
    again = by_path(json.loads(line) for line in r2.stdout.splitlines())
    assert {p: sorted(rec) for p, rec in again.items()} == {
        p: sorted(rec) for p, rec in records.items()}


@pytest.mark.parametrize("names, failing", [
    (["a_clicks.wav", "b_song.mp3"], []),                 # all good: exit 0
    (["a_clicks.wav", "notes.txt"], ["notes.txt"]),       # named, so analysed, and failed
    (["missing.flac", "a_clicks.wav"], ["missing.flac"]),  # a path that does not exist
    (["a_clicks.wav", "a_clicks.wav"], []),               # a duplicate is analysed once
])
def test_exit_status_of_explicit_files(library, tavren_cli, names, failing):
    root = library[0]
    r = tavren_cli("analyze", *[root / n for n in names], "--quiet")
    assert r.returncode == (1 if failing else 0), r.stderr
    records = by_path(json.loads(line) for line in r.stdout.splitlines())
    assert {p: "error_kind" in rec for p, rec in records.items()} == {
        str(root / n): n in failing for n in names}


@pytest.mark.parametrize("args, present, absent, requested", [
    (["--features", "BPM, key"], ["bpm", "key", "key_camelot"],
     ["energy", "danceability", "valence"], ["bpm", "key"]),
    (["--features", ""], ["bpm", "rms_mean"], ["key", "mfcc_mean", "spectral_bandwidth_mean"], []),
    (["--mode", "playlist", "--features", "energy"], ["energy"], ["key", "danceability"],
     ["energy"]),
    (["--mode", "PLAYLIST"], ["key", "mfcc_mean", "danceability"], ["tempo_curve"], None),
    (["--mode", "full"], ["key", "tempo_curve"], [], None),
])
def test_feature_selection(wav_folder, tavren_cli, args, present, absent, requested):
    r = tavren_cli("analyze", wav_folder / "one.wav", *args, "--quiet")
    assert r.returncode == 0, r.stderr
    (rec,) = [json.loads(line) for line in r.stdout.splitlines()]
    for key in present:
        assert key in rec
    for key in absent:
        assert key not in rec
    assert rec["provenance"].get("requested_features") == requested


def test_sample_rate_option(wav_folder, tavren_cli):
    r = tavren_cli("analyze", wav_folder, "--sr", 0, "--quiet")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["provenance"]["sample_rate"] == 44100
    r = tavren_cli("analyze", wav_folder, "--sr", 16000, "--quiet")
    assert json.loads(r.stdout)["provenance"]["sample_rate"] == 16000


@pytest.mark.parametrize("args, named, output", [
    (["--features", "bpm,zeta,Alpha"], ["zeta", "Alpha"], True),
    (["--frobnicate"], ["--frobnicate"], True),
    (["--mode", "fast"], ["fast"], True),
    (["--bpm-min", "60"], ["--bpm-max"], True),
    (["--bpm-min", "80", "--bpm-max", "150"], ["--bpm-max"], True),
    (["--sr", "-1"], ["--sr"], True),
    (["--sr", "100000000000"], ["--sr", "100000000000 Hz"], True),
    (["--sr", "500"], ["--sr", "500 Hz is outside the supported 1000 to 768000 Hz"], True),
    (["--jobs", "0"], ["--jobs"], True),
    (["--bpm-min", "20", "--bpm-max", "100"], ["30 to 320", "--bpm-min 20"], True),
    (["--bpm-min", "100", "--bpm-max", "400"], ["30 to 320", "--bpm-max 400"], True),
    (["--format", "xml"], ["--format", "xml"], True),
    (["--chunk-size", "4"], ["--chunk-size"], True),  # gone: records are written one by one
    (["--skip-existing"], ["--output"], False),
    (["--overwrite"], ["--output"], False),
    (["--skip-existing", "--overwrite"], ["--overwrite", "--skip-existing"], True),
    (["--genre-model", "/nonexistent/model.bin"], ["/nonexistent/model.bin"], True),
])
def test_usage_errors_name_the_problem(wav_folder, tmp_path, tavren_cli, args, named, output):
    out = tmp_path / "never.jsonl"
    r = tavren_cli("analyze", wav_folder, *args, *(["--output", out] if output else []))
    assert r.returncode == 2
    assert r.stdout == ""
    assert "usage:" in r.stderr
    reason = [line for line in r.stderr.splitlines() if "error:" in line]
    assert len(reason) == 1
    for text in named:
        assert text in reason[0]
    assert not out.exists()  # nothing is analysed or written


def test_a_model_of_another_embedding_layout_is_one_usage_error(wav_folder, tmp_path,
                                                                tavren_cli):
    # The model file reads; only an analysis finds its embedding layout
    # wrong. Refused once, before anything is analysed or written.
    model = tmp_path / "old.json"
    model.write_text(json.dumps({
        "format_version": 1, "embedding_version": 1, "id": "old", "labels": ["a", "b"],
        "layers": [{"weights": [[0.0] * 48] * 2, "bias": [0.0, 0.0],
                    "activation": "softmax"}]}))
    out = tmp_path / "lib.jsonl"
    reason = _usage_reason(tavren_cli("analyze", wav_folder, "--genre-model", model,
                                      "-o", out))
    assert "embedding_version 1" in reason and not out.exists()
    assert tavren_cli("analyze", wav_folder, "-o", out, "-q").returncode == 0
    before = out.read_bytes()
    reason = _usage_reason(tavren_cli("augment", out, "--add", "energy",
                                      "--genre-model", model))
    assert "embedding_version 1" in reason and out.read_bytes() == before


def _usage_reason(result):
    """The one line of a usage error (exit 2, no traceback)."""
    assert result.returncode == 2, result.stderr
    assert "Traceback" not in result.stderr and result.stdout == ""
    (reason,) = [line for line in result.stderr.splitlines() if "error:" in line]
    return reason


@pytest.mark.parametrize("args, named", [
    (["analyze", "{music}", "-o", "{out}.parquet", "--partition-size", "0"], "--partition-size"),
    (["analyze", "{music}", "-o", "{out}.parquet", "--partition-size", "x"], "--partition-size"),
    (["convert", "{out}.jsonl", "{out}.parquet", "--partition-size", "0"], "--partition-size"),
    (["similar", "{out}.jsonl", "{music}/one.wav", "--top", "0"], "--top"),
    (["similar", "{out}.jsonl", "{music}/one.wav", "--sr", "0"], "0 Hz is outside"),
    (["duplicates", "{out}.jsonl", "--threshold", "1.5"], "--threshold"),
    (["loudness", "{music}", "--jobs", "0"], "--jobs"),
    (["info", "{music}", "--jobs", "-1"], "--jobs"),
    (["augment", "{out}.jsonl", "--add", "mood", "--jobs", "0"], "--jobs"),
    (["augment", "{out}.jsonl", "--add", "bpm", "--bpm-min", "10", "--bpm-max", "100"],
     "30 to 320"),
    (["train-model", "{out}.jsonl", "--label-from-folder", "-o", "{out}.model", "--seed", "-1"],
     "--seed"),
    (["train-model", "{out}.jsonl", "--label-from-folder", "-o", "{out}.model",
      "--seed", str(2**32)], "--seed"),
    (["train-model", "{out}.jsonl", "--label-from-folder", "-o", "{out}.model",
      "--hidden", "100000000"], "--hidden"),
])
def test_numeric_options_of_every_command_are_checked(wav_folder, tmp_path, tavren_cli, args,
                                                      named):
    out = tmp_path / "never"
    r = tavren_cli(*[a.format(music=wav_folder, out=out) for a in args])
    assert named in _usage_reason(r)
    assert os.listdir(tmp_path) == ["music"]  # nothing read or written


def test_jobs_has_one_message_for_every_bad_value(wav_folder, tavren_cli):
    reasons = {value: _usage_reason(tavren_cli("analyze", wav_folder, "--jobs", value))
               for value in ("0", "-1", "many", "100000")}
    assert len({reason.replace(repr(value), "N") for value, reason in reasons.items()}) == 1


def test_option_bounds_are_the_module_s(wav_folder):
    # The command line refuses up front what the module would refuse for
    # every file: the rates load reads, in the module's own words, and the
    # tempo range of the beat tracker.
    from tavren.cli import common

    wav = str(wav_folder / "one.wav")
    low, high = common.MIN_SAMPLE_RATE, common.MAX_SAMPLE_RATE
    for rate in (low - 1, high + 1):
        with pytest.raises(ValueError) as refused:
            _tavren.load(wav, sr=rate)
        assert common.implausible_rate_text(rate) in str(refused.value)
        assert not common.plausible_rate(rate)
    for rate in (low, high):
        assert _tavren.load(wav, sr=rate)[1] == rate and common.plausible_rate(rate)
    y = (click_track() / 32768).astype(np.float32)
    _tavren.analyze_signal(y, sr=SR, bpm_min=common.MIN_BPM, bpm_max=common.MAX_BPM)
    for lo, hi in ((common.MIN_BPM - 0.1, common.MAX_BPM), (common.MIN_BPM, common.MAX_BPM + 0.1)):
        with pytest.raises(ValueError):
            _tavren.analyze_signal(y, sr=SR, bpm_min=lo, bpm_max=hi)


def test_unknown_feature_is_case_insensitive_but_reported_as_typed(wav_folder, tavren_cli):
    ok = tavren_cli("analyze", wav_folder, "--features", "Energy,DANCEABILITY", "--quiet")
    assert ok.returncode == 0
    r = tavren_cli("analyze", wav_folder, "--features", "Energy,Dancability")
    assert r.returncode == 2
    assert "Dancability" in r.stderr and "Energy" not in r.stderr.split("error:")[1]


# ---------------------------------------------------------------------------
# tavren analyze: the output file is never lost


def test_existing_output_is_refused_unless_overwritten(wav_folder, tmp_path, tavren_cli):
    out = tmp_path / "out.jsonl"
    out.write_text("earlier work\n")
    r = tavren_cli("analyze", wav_folder, "--output", out)
    assert r.returncode == 2
    assert "--overwrite" in r.stderr and "--skip-existing" in r.stderr
    assert out.read_text() == "earlier work\n"

    r = tavren_cli("analyze", wav_folder, "--output", out, "--overwrite")
    assert r.returncode == 0, r.stderr
    assert [rec["path"] for rec in read_jsonl(out)] == [str(wav_folder / "one.wav")]

    # An empty file is no earlier work: it is simply written.
    empty = tmp_path / "empty.jsonl"
    empty.touch()
    assert tavren_cli("analyze", wav_folder, "-o", empty, "-q").returncode == 0
    assert len(read_jsonl(empty)) == 1


@pytest.mark.parametrize("fmt", ["jsonl", "csv"])
def test_records_hold_absolute_paths_made_as_text(wav_folder, tmp_path, tavren_cli, monkeypatch,
                                                 fmt):
    # "link" is a symbolic link to the music folder: the files found through
    # it keep its name (never resolved), ".." is removed as text.
    (tmp_path / "link").symlink_to(wav_folder)
    monkeypatch.chdir(tmp_path)
    out = tmp_path / f"out.{fmt}"
    r = tavren_cli("analyze", "link/../music/one.wav", "./link", "-o", out.name, "-q")
    assert r.returncode == 0, r.stderr
    rows = read_jsonl(out) if fmt == "jsonl" else read_csv(out)[1]
    assert sorted(row["path"] for row in rows) == [str(tmp_path / "link" / "one.wav"),
                                                   str(wav_folder / "one.wav")]
    # The same files named from another folder are the ones recorded.
    monkeypatch.chdir(wav_folder)
    again = tavren_cli("analyze", "one.wav", "../link", "-o", out, "--skip-existing")
    assert again.returncode == 0 and "0 analysed, 0 failed, 2 skipped" in again.stderr


def _parquet_available():
    try:
        import distributed  # noqa: F401
        import pyarrow  # noqa: F401
    except ImportError:
        return False
    return True


PARQUET = pytest.mark.skipif(not _parquet_available(), reason="needs pyarrow and distributed")
OUTPUT_KINDS = ["out.jsonl", "out.csv", pytest.param("out.parquet", marks=PARQUET)]


def _read_only(folder):
    folder.mkdir()
    folder.chmod(0o555)
    if os.access(folder, os.W_OK):
        pytest.skip("permissions do not apply to this user (root)")
    return folder


def _full_disk_after_one_partition(monkeypatch):
    from tavren import dataset

    write = dataset.write_partition
    calls = []

    def write_partition(folder, *args):
        calls.append(folder)
        if len(calls) > 1:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), os.path.join(folder, ".x.tmp"))
        return write(folder, *args)

    monkeypatch.setattr(dataset, "write_partition", write_partition)


@pytest.mark.parametrize("name", OUTPUT_KINDS)
@pytest.mark.parametrize("where", ["read-only folder", "under a file", "full disk"])
def test_output_that_cannot_be_written_is_one_line(wav_folder, tmp_path, tavren_cli, monkeypatch,
                                                   name, where):
    partitions = []
    if where == "read-only folder":
        out = _read_only(tmp_path / "locked") / name
    elif where == "under a file":
        (tmp_path / "file").write_text("")
        out = tmp_path / "file" / name
    elif name.endswith(".parquet"):
        # A disk that fills up after the first partition, which is kept.
        _full_disk_after_one_partition(monkeypatch)
        shutil.copy(wav_folder / "one.wav", wav_folder / "two.wav")
        out = tmp_path / name
        partitions = ["--partition-size", "1", "--jobs", "1"]
    else:
        if not os.path.exists("/dev/full"):
            pytest.skip("a full disk is simulated by /dev/full")
        out = "/dev/full"
    fmt = ["--format", "csv"] if name.endswith(".csv") else []
    r = tavren_cli("analyze", wav_folder, "-o", out, *fmt, *partitions)
    assert r.returncode == 1
    (line,) = r.stderr.splitlines()[:1]
    assert line.startswith("tavren: cannot write ") and "Traceback" not in r.stderr
    assert len([x for x in r.stderr.splitlines() if "cannot" in x]) == 1
    if partitions:
        assert line.endswith("written so far are kept: resume with --skip-existing")
        from tavren import dataset

        assert len(dataset.read_dataset(out, as_records=True)) == 1


@pytest.mark.parametrize("name", [None, "earlier.jsonl", "earlier.csv",
                                  pytest.param("earlier.parquet", marks=PARQUET)])
def test_no_audio_files_found_touches_no_output(tmp_path, tavren_cli, name):
    empty = tmp_path / "empty"
    empty.mkdir()
    (empty / "notes.txt").write_text("not audio")
    args = ["analyze", empty]
    if name:
        # An earlier output, which even --overwrite must leave alone.
        out = tmp_path / name
        if name.endswith(".parquet"):
            out.mkdir()
            (out / "keep.txt").write_text("x")
        else:
            out.write_text("earlier work\n")
        args += ["-o", out, "--overwrite"]
    before = sorted(os.walk(tmp_path))
    r = tavren_cli(*args)
    assert r.returncode == 1
    assert r.stderr == "tavren: no audio files found\n" and r.stdout == ""
    assert sorted(os.walk(tmp_path)) == before
    if name and not name.endswith(".parquet"):
        assert out.read_text() == "earlier work\n"
    if not name:
        for command in ("loudness", "info"):
            measured = tavren_cli(command, empty)
            assert (measured.returncode, measured.stderr) == (1, "tavren: no audio files found\n")
    # Nor is a new output created.
    if name:
        new = tmp_path / ("new" + os.path.splitext(name)[1])
        assert tavren_cli("analyze", empty, "-o", new).returncode == 1
        assert not new.exists()


@pytest.mark.parametrize("name", ["out.jsonl", pytest.param("out.parquet", marks=PARQUET)])
def test_summary_counts_files_with_decode_warnings(audio_files, tmp_path, tavren_cli, name):
    intact = audio_files.encoded("cli_whole.mp3", "-b:a", "128k", seconds=8.0)
    folder = tmp_path / "music"
    folder.mkdir()
    shutil.copy(intact, folder / "a_whole.mp3")
    data = intact.read_bytes()
    (folder / "b_cut.mp3").write_bytes(data[:len(data) * 55 // 100])
    if "decode_warnings" not in _tavren.analyze_file(str(folder / "b_cut.mp3")):
        pytest.skip("this build's records carry no decode_warnings")
    r = tavren_cli("analyze", folder, "-o", tmp_path / name)
    assert r.returncode == 0, r.stderr
    assert "2 analysed, 0 failed, 1 with decode warnings (see their decode_warnings)" in r.stderr


def test_skip_existing_resumes_a_cut_off_run_and_retries_failures(library, tmp_path, tavren_cli):
    root, order, bad = library
    full = tmp_path / "full.jsonl"
    assert tavren_cli("analyze", root, "--output", full, "--quiet").returncode == 1
    lines = {json.loads(line)["path"]: line for line in full.read_bytes().splitlines(True)}
    good = [p for p in order if p not in bad]

    # An earlier run cut off while writing a line: one analysis, both
    # failures, half of the next analysis.
    partial = tmp_path / "partial.jsonl"
    kept = lines[good[0]]
    failed_lines = [lines[p] for p in sorted(bad)]
    partial.write_bytes(failed_lines[0] + kept + failed_lines[1] + lines[good[1]][:40])
    r = tavren_cli("analyze", root, "--output", partial, "--skip-existing")
    assert r.returncode == 1, r.stderr  # the bad files fail again
    assert "2 analysed, 2 failed" in r.stderr and "1 skipped" in r.stderr
    assert "2 earlier failure(s) retried" in r.stderr
    data = partial.read_bytes()
    records = by_path(read_jsonl(partial))  # the failures' old lines are gone
    assert sorted(records) == sorted(order)
    assert data.startswith(kept)  # the finished line was kept as it was
    assert sum("error" in rec for rec in records.values()) == 2

    # Everything analysed: only the failures are tried again.
    r = tavren_cli("analyze", root, "--output", partial, "--skip-existing")
    assert "0 analysed, 2 failed" in r.stderr and "3 skipped" in r.stderr
    assert sorted(by_path(read_jsonl(partial))) == sorted(order)

    # A complete last line missing only its newline counts as recorded.
    whole = tmp_path / "whole.jsonl"
    whole.write_bytes(b"".join(lines[p] for p in good)[:-1])
    r = tavren_cli("analyze", *good, "-o", whole, "--skip-existing")
    assert r.returncode == 0 and "0 analysed, 0 failed, 3 skipped" in r.stderr
    assert whole.read_bytes() == b"".join(lines[p] for p in good)


def test_skip_existing_analyses_records_of_an_older_tavren_again(wav_folder, tmp_path,
                                                                  tavren_cli):
    # Records of an older layout or aggression model hold values of another
    # meaning: a resumed library replaces them instead of mixing them in.
    for name in ("two.wav", "three.wav"):
        shutil.copy(wav_folder / "one.wav", wav_folder / name)
    out = tmp_path / "lib.jsonl"
    assert tavren_cli("analyze", wav_folder, "-o", out, "-q").returncode == 0
    records = read_jsonl(out)
    assert len(records) == 3
    records[0]["provenance"]["schema_version"] -= 1
    records[1]["provenance"]["aggression_model_id"] = "aggression-rank-v1-sr22050"
    out.write_text("".join(json.dumps(r) + "\n" for r in records))
    r = tavren_cli("analyze", wav_folder, "-o", out, "--skip-existing")
    assert r.returncode == 0, r.stderr
    assert "2 analysed, 0 failed" in r.stderr
    assert "2 record(s) of an older tavren analysed again" in r.stderr
    again = read_jsonl(out)
    assert sorted(by_path(again)) == sorted(by_path(records)) and len(again) == len(records)
    fresh = records[2]["provenance"]["schema_version"]
    assert all(rec["provenance"]["schema_version"] == fresh for rec in again)
    assert all("aggression_model_id" not in rec["provenance"] for rec in again)


def test_skip_existing_refuses_a_foreign_file(wav_folder, tmp_path, tavren_cli):
    out = tmp_path / "notes.jsonl"
    good = tmp_path / "good.jsonl"
    tavren_cli("analyze", wav_folder, "--output", good)
    out.write_bytes(good.read_bytes() + b"this line is not JSON\n" + good.read_bytes())
    before = out.read_bytes()
    r = tavren_cli("analyze", wav_folder, "--output", out, "--skip-existing")
    assert r.returncode == 2
    assert "line 2" in r.stderr
    assert out.read_bytes() == before


FIRST_RUN = ["--bpm-min", "60.3", "--bpm-max", "180.7", "--features", "Key, bpm"]


@pytest.mark.parametrize("first, second, named", [
    # Accepted: the same settings, however spelled.
    (FIRST_RUN, ["--features", "bpm,KEY", "--bpm-min", "60.3", "--bpm-max", "180.7"], None),
    (["--sr", "0"], ["--sr", "0"], None),
    # Accepted: records holding more features than this run asks for, or
    # the same ones (the compact mode's are the base features).
    (["--features", "bpm,key"], ["--features", "bpm"], None),
    ([], ["--features", ""], None),
    (["--features", ""], [], None),
    # Refused, naming what differs.
    (["--mode", "playlist"], [], ["different mode", "--mode playlist", "--mode compact"]),
    (["--features", "bpm"], ["--features", "bpm,key"],
     ["different features", "--features bpm,", "this run uses --features bpm,key",
      "tavren augment"]),
    (["--features", ""], ["--features", "key"],
     ["different features", "--features ''", "this run uses --features key", "lack key"]),
    (["--sr", "16000"], [], ["different sample rate", "16000 Hz", "--sr 22050"]),
    (["--sr", "0"], [], ["different sample rate", "44100 Hz", "--sr 22050"]),
    ([], ["--sr", "0"], ["different sample rate", "22050 Hz", "--sr 0", "is 44100 Hz"]),
    (FIRST_RUN, ["--features", "bpm,key"],
     ["different tempo range", "--bpm-min 60.3 --bpm-max 180.7", "no tempo range"]),
    (["--bpm-min", "60", "--bpm-max", "180"], ["--bpm-min", "70", "--bpm-max", "180"],
     ["different tempo range", "--bpm-min 60.0", "--bpm-min 70.0"]),
])
def test_resume_refuses_other_settings(wav_folder, tmp_path, tavren_cli, first, second, named):
    out = tmp_path / "out.jsonl"
    assert tavren_cli("analyze", wav_folder, "-o", out, "-q", *first).returncode == 0
    before = out.read_bytes()
    # A second file to do, so that an accepted resume has work.
    shutil.copy(wav_folder / "one.wav", wav_folder / "two.wav")
    r = tavren_cli("analyze", wav_folder, "-o", out, "--skip-existing", *second)
    if named is None:
        assert r.returncode == 0, r.stderr
        assert "1 analysed, 0 failed, 1 skipped" in r.stderr
        return
    assert r.returncode == 2
    (reason,) = [line for line in r.stderr.splitlines() if "error:" in line]
    for text in named:
        assert text in reason
    assert out.read_bytes() == before


# ---------------------------------------------------------------------------
# tavren analyze: CSV and the text of numbers


def test_csv_columns_values_and_resume(library, tmp_path, tavren_cli):
    root, order, bad = library
    jsonl, out = tmp_path / "out.jsonl", tmp_path / "out.csv"
    args = ["--features", "bpm,key,tags", "--bpm-min", "70", "--bpm-max", "180", "-q"]
    tavren_cli("analyze", root, "-o", jsonl, *args)
    r = tavren_cli("analyze", root, "-o", out, *args)  # CSV from the name
    assert r.returncode == 1, r.stderr
    header, rows = read_csv(out)
    records = by_path(read_jsonl(jsonl))
    analysed = next(rec for rec in records.values() if "bpm" in rec)
    scalars = [k for k, v in analysed.items() if not isinstance(v, (list, dict)) and k != "path"]
    assert header == (["path", "error", "error_kind", "mode", "sample_rate",
                       "requested_features", "bpm_min", "bpm_max"] + scalars
                      + ["tag_title", "tag_artist", "tag_album", "tag_genre", "tag_year",
                         "tag_original_year", "tag_track_no"])
    assert "beats" not in header and "bpm_candidates" not in header

    rows = by_path(rows)
    assert sorted(rows) == sorted(order)
    for path, row in rows.items():
        rec = records[path]
        if path in bad:
            assert (row["error"], row["error_kind"]) == (rec["error"], rec["error_kind"])
            assert set(row.values()) - {path, rec["error"], rec["error_kind"]} == {""}
            continue
        assert row["error"] == row["error_kind"] == ""
        assert (row["mode"], row["sample_rate"], row["requested_features"]) == (
            "compact", "22050", "bpm,key,tags")
        assert (row["bpm_min"], row["bpm_max"]) == ("70.0", "180.0")
        for key in scalars:
            assert row[key] == (float_text(rec[key]) if isinstance(rec[key], float)
                                else str(rec[key]))
        assert row["tag_title"] == rec.get("tags", {}).get("title", "")
    assert rows[str(root / "b_song.mp3")]["tag_title"] == "Song Title"

    # Resume: a row cut off and a failure are done again, each file once.
    data = out.read_bytes()
    out.write_bytes(data[:-10])
    r = tavren_cli("analyze", root, "-o", out, "--skip-existing", *args)
    assert r.returncode == 1
    header2, rows2 = read_csv(out)
    assert header2 == header
    rows2 = by_path(rows2)
    assert sorted(rows2) == sorted(order)
    assert {path for path, row in rows2.items() if row["error"]} == bad
    # Other settings are refused for CSV as for JSON Lines.
    r = tavren_cli("analyze", root, "-o", out, "--skip-existing", "--features", "bpm,key,tags")
    assert r.returncode == 2 and "different tempo range" in r.stderr


@pytest.mark.parametrize("value, text", [
    (float(np.float32(162.78494)), "162.78494"),
    (float(np.float32(0.1)), "0.1"),
    (2.0, "2.0"),
    (-0.0, "-0.0"),
    (float(np.float32(1e-5)), "1e-05"),
    (float(np.float32(3.4e38)), "3.4e+38"),
    (1e300, "1e+300"),  # beyond 32 bits: the 64-bit value, not an infinity
    (float("nan"), None),
    (float("-inf"), None),
])
def test_float_text_is_the_shortest_32_bit_text(value, text):
    assert float_text(value) == text


def test_float_text_reads_back_as_the_same_32_bit_value():
    rng = np.random.default_rng(1)
    values = np.concatenate([rng.standard_normal(2000) * 10.0 ** rng.integers(-30, 30, 2000),
                             rng.integers(-10**6, 10**6, 500)]).astype(np.float32)
    for v in values:
        text = float_text(float(v))
        assert np.float32(float(text)) == v
        # The shortest: one significant digit fewer no longer reads back.
        digits = len(text.lstrip("-").split("e")[0].replace(".", "").strip("0")) or 1
        if digits > 1:
            shorter = np.float32(float(f"{float(v):.{digits - 2}e}"))
            assert shorter != v, (text, v)


def test_records_are_valid_json_lines_with_short_floats(wav_folder, tavren_cli):
    line, nulls = record_line({"path": "x.wav", "bpm": float("nan"),
                               "curve": [1.0, float("inf"), (2.0, float("-inf"))],
                               "tags": {"title": "Caf\u00e9"}, "ok": True, "none": None,
                               "x": float(np.float32(162.78494))})
    assert nulls == 3
    assert line.endswith(b"\n") and line.count(b"\n") == 1
    assert b"162.78494," in line or b"162.78494}" in line
    assert json.loads(line, parse_constant=_no_nan) == {
        "path": "x.wav", "bpm": None, "curve": [1.0, None, [2.0, None]],
        "tags": {"title": "Caf\u00e9"}, "ok": True, "none": None, "x": 162.78494}
    # A path with bytes that are not UTF-8 still gives one valid line, which
    # names the file's bytes.
    odd = os.fsdecode(b"bad\xff.wav")
    line, _ = record_line({"path": odd, "error": "x", "error_kind": "io"})
    line.decode("utf-8")
    assert tavren.path_from_stored(json.loads(line)["path"]) == os.path.abspath(odd)

    # A real record: every number is at most 9 significant digits and reads
    # back as the module's 32-bit value.
    r = tavren_cli("analyze", wav_folder, "--mode", "full", "-q")
    numbers = re.findall(r"-?\d+\.\d+(?:e[-+]\d+)?|-?\d+e[-+]\d+", r.stdout)
    assert numbers and max(len(re.sub(r"e.*|\D", "", n).strip("0")) for n in numbers) <= 9
    written = json.loads(r.stdout)
    direct = _tavren.analyze_file(str(wav_folder / "one.wav"), mode="full")
    for key, value in direct.items():
        if isinstance(value, float):
            assert np.float32(written[key]) == np.float32(value), key


# ---------------------------------------------------------------------------
# tavren analyze: interrupted runs and the terminal


@pytest.mark.parametrize("sig, fmt", [(signal.SIGINT, "jsonl"), (signal.SIGTERM, "csv")])
def test_ctrl_c_leaves_whole_lines_and_the_run_resumes(tmp_path, sig, fmt):
    # Many links to one 20 s file, one at a time: a run long enough to be
    # interrupted after its first records are written.
    src = write_wav(tmp_path / "src.wav", np.tile(click_track(), 10), SR)
    folder = tmp_path / "many"
    folder.mkdir()
    for i in range(80):
        (folder / f"track{i:02d}.wav").symlink_to(src)
    out = tmp_path / f"out.{fmt}"
    args = [sys.executable, "-m", "tavren", "analyze", folder, "--mode", "playlist",
            "--jobs", "1", "--output", out]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    deadline = time.monotonic() + 120
    while (not out.exists() or out.read_bytes().count(b"\n") < (2 if fmt == "csv" else 1)) \
            and time.monotonic() < deadline:
        time.sleep(0.01)
    os.killpg(proc.pid, sig)  # the whole process group, as Ctrl-C on a terminal
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 128 + sig, err
    assert "interrupted" in err and "Traceback" not in err

    def recorded():
        if fmt == "jsonl":
            return by_path(read_jsonl(out))  # every line whole
        assert out.read_bytes().endswith(b"\n")
        return by_path(read_csv(out)[1])

    done = recorded()
    assert 1 <= len(done) < 80
    assert all(rec["bpm"] for rec in done.values())
    # Every file reported as finished is in the output.
    assert re.search(r"(\d+) analysed", err).group(1) == str(len(done))

    r = run("analyze", folder, "--mode", "playlist", "--output", out, "--skip-existing")
    assert r.returncode == 0, r.stderr
    assert f"{80 - len(done)} analysed, 0 failed, {len(done)} skipped" in r.stderr
    assert sorted(recorded()) == sorted(str(p) for p in folder.iterdir())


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
# tavren features, info, formats


def test_features_table_and_json(tavren_cli):
    registry = _tavren.feature_dependencies()
    r = tavren_cli("features")
    assert r.returncode == 0, r.stderr
    rows = {line.split()[0]: line for line in r.stdout.splitlines() if line.strip()}
    for f in registry:
        assert f["name"] in rows
    assert "every mode" in rows["bpm"]
    assert "playlist, full" in rows["key"] and "chroma_mean" in rows["key"]
    assert "full" in rows["tempo_curve"] and "playlist" not in rows["tempo_curve"]
    assert "--features only" in rows["tags"]

    r = tavren_cli("features", "--json")
    assert json.loads(r.stdout) == registry


@pytest.fixture(scope="module")
def info_folder(audio_files, tmp_path_factory):
    """Files of several containers, channel counts and rates, and a broken
    one: {name: (path, container, channels, rate, seconds)}."""
    root = tmp_path_factory.mktemp("info")
    write_wav(root / "a_stereo.wav", np.zeros((44100, 2)), 44100)
    files = {
        "wav": (root / "a_stereo.wav", "wav", 2, 44100, 1.0),
        "aiff": (audio_files.encoded("cli_mono.aiff", "-c:a", "pcm_s16be", channels=1),
                 "aiff", 1, 44100, 2.0),
        "flac": (audio_files.encoded("cli_info.flac", "-c:a", "flac", rate=48000),
                 "flac", 2, 48000, 2.0),
        "caf": (audio_files.encoded("cli_info.caf", "-c:a", "pcm_s16le", channels=1),
                "caf", 1, 44100, 2.0),
        "mp3": (audio_files.encoded("cli_info.mp3", "-c:a", "libmp3lame",
                                    metadata=[("title", "Info Title"), ("artist", "Someone")]),
                "mp3", 2, 44100, 2.0),
    }
    for name, (path, *rest) in list(files.items())[1:]:
        shutil.copy(path, root / f"b_{name}.{name}")
        files[name] = (root / f"b_{name}.{name}", *rest)
    (root / "c_broken.flac").write_text("not audio at all\n" * 20)
    return root, files


def test_info_of_a_folder_as_json(info_folder, tavren_cli):
    root, files = info_folder
    r = tavren_cli("info", "--json", root)
    assert r.returncode == 1  # the broken file
    lines = [json.loads(line, parse_constant=_no_nan) for line in r.stdout.splitlines()]
    got = {pathlib.Path(line["path"]).name: line for line in lines}
    assert [line["path"] for line in lines] == sorted(line["path"] for line in lines)
    broken = got.pop("c_broken.flac")
    assert list(broken) == ["path", "error", "error_kind"]
    assert broken["error_kind"] in {"unsupported_format", "decode", "io"}
    assert broken["error"] in r.stderr
    for name, (path, container, channels, rate, seconds) in files.items():
        info = got[path.name]
        assert list(info)[0] == "path"
        assert info["container"] == container
        assert (info["channels"], info["sample_rate"]) == (channels, rate)
        assert info["duration_sec"] == pytest.approx(seconds, abs=0.06)
        assert isinstance(info["codec"], str) and info["codec"]
    assert got["b_mp3.mp3"]["tags"] == {"title": "Info Title", "artist": "Someone"}
    assert got["b_mp3.mp3"]["codec"].startswith("mp3")
    assert got["a_stereo.wav"]["tags"] == {}


def test_info_text_output_and_a_missing_file(info_folder, tmp_path, tavren_cli):
    mp3 = info_folder[1]["mp3"][0]
    missing = tmp_path / "missing.mp3"
    r = tavren_cli("info", missing, mp3)
    assert r.returncode == 1
    assert str(missing) in r.stderr
    text = r.stdout
    assert str(mp3) in text and str(missing) not in text
    assert "44100 Hz" in text and "Info Title" in text and "Someone" in text
    rows = [line.split() for line in text.splitlines()]
    assert ["channels", "2"] in rows and ["container", "mp3"] in rows


def test_formats_lists_what_the_build_decodes(tavren_cli):
    r = tavren_cli("formats", "--json")
    assert r.returncode == 0, r.stderr
    formats = json.loads(r.stdout)
    containers = {c["name"]: c for c in formats["containers"]}
    codecs = {c["name"] for c in formats["codecs"]}
    assert {"mp3", "flac"} <= set(containers)
    assert "flac" in containers["flac"]["extensions"]
    assert "flac" in codecs and any(name.startswith("mp3") for name in codecs)

    text = tavren_cli("formats").stdout
    first_words = {line.split()[0] for line in text.splitlines() if line.startswith("  ")}
    assert {"mp3", "flac"} <= first_words


# ---------------------------------------------------------------------------
# tavren loudness


@pytest.fixture(scope="module")
def loud_files(audio_files, tmp_path_factory):
    """Two stereo tracks at different levels and a missing file."""
    root = tmp_path_factory.mktemp("loud")
    t = np.arange(3 * 48000) / 48000
    for name, amplitude in (("a_loud.wav", 0.5), ("b_quiet.wav", 0.05)):
        tone = amplitude * np.sin(2 * np.pi * 1000 * t)
        write_wav(root / name, np.round(32767 * np.stack([tone, tone * 0.5], axis=1)), 48000)
    flac = audio_files.encoded("cli_loud.flac", "-c:a", "flac", seconds=3.0)
    return [str(root / "a_loud.wav"), str(root / "b_quiet.wav"), str(flac)]


def _same_measure(written, direct):
    """The written numbers are the module's 32-bit values, ints as they are."""
    assert list(written) == list(direct)
    for key, value in direct.items():
        if isinstance(value, float):
            assert np.float32(float(written[key])) == np.float32(value), key
        elif value is None:
            assert written[key] in (None, ""), key
        else:
            assert str(written[key]) == str(value), key


def test_loudness_json_csv_and_table(loud_files, tmp_path, tavren_cli):
    missing = str(tmp_path / "missing.flac")
    paths = loud_files + [missing]
    direct = {p: _tavren.loudness_r128(p) for p in loud_files}

    r = tavren_cli("loudness", "--json", *paths)
    assert r.returncode == 1 and missing in r.stderr
    lines = [json.loads(line, parse_constant=_no_nan) for line in r.stdout.splitlines()]
    assert [line["path"] for line in lines] == paths  # input order
    for line in lines[:-1]:
        _same_measure(line, {"path": line["path"], **direct[line["path"]]})
    assert lines[-1]["error_kind"] == "io"

    r = tavren_cli("loudness", "--csv", *paths)
    header, rows = read_csv(r.stdout)
    assert header == ["path", "error", "error_kind", *LOUDNESS_KEYS]
    for row in rows[:-1]:
        _same_measure({k: row[k] for k in ["path", *LOUDNESS_KEYS]},
                      {"path": row["path"], **direct[row["path"]]})
    assert rows[-1]["error_kind"] == "io" and rows[-1]["integrated_lufs"] == ""

    r = tavren_cli("loudness", *loud_files)
    assert r.returncode == 0, r.stderr
    table = r.stdout.splitlines()
    assert "LUFS" in table[1] and "dBTP" in table[1]
    for line, path in zip(table[2:], loud_files):
        assert line.endswith(path)
        assert float(line.split()[0]) == pytest.approx(direct[path]["integrated_lufs"], abs=0.05)


def test_loudness_of_an_album(loud_files, tavren_cli):
    expected = _tavren.loudness_r128_album(loud_files)
    r = tavren_cli("loudness", "--album", "--json", *loud_files)
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    assert len(lines) == len(loud_files) + 1
    for line, track in zip(lines, expected["tracks"]):
        _same_measure(line, track)
    assert lines[-1]["album"] is True
    _same_measure({k: v for k, v in lines[-1].items() if k != "album"}, expected["album"])
    # The album is louder than its quiet track and quieter than its loud one.
    lufs = [t["integrated_lufs"] for t in expected["tracks"]]
    assert min(lufs) < expected["album"]["integrated_lufs"] < max(lufs)

    header, rows = read_csv(tavren_cli("loudness", "--album", "--csv", *loud_files).stdout)
    assert rows[-1]["path"] == "" and rows[-1]["integrated_lufs"] == float_text(
        expected["album"]["integrated_lufs"])

    table = tavren_cli("loudness", "--album", *loud_files).stdout.splitlines()
    assert table[-1].endswith("album (3 files)")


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
    for sub in ("core", "effects", "feature"):
        cls = classes[names[sub].annotation.id]
        functions += [(f"{sub}.{n.name}", n, getattr(getattr(_tavren, sub), n.name))
                      for n in cls.body
                      if isinstance(n, ast.FunctionDef) and hasattr(getattr(_tavren, sub), n.name)]
    assert len(functions) > 50
    wrong = [(name, _text_signature(node), fn.__text_signature__)
             for name, node, fn in functions if _text_signature(node) != fn.__text_signature__]
    assert wrong == []


def test_names_that_are_not_utf8_are_analysed_recorded_and_resumed(tmp_path, tavren_cli):
    # A Latin-1 "café.wav" and a NUL-free plain name; the records name the
    # bytes of each (tavren.path_from_stored), and a resume reads them back.
    folder = tmp_path / "music"
    folder.mkdir()
    raw = os.path.join(os.fsencode(folder), b"caf\xe9.wav")
    write_wav(pathlib.Path(os.fsdecode(raw)), click_track(), SR)
    write_wav(folder / "plain.wav", click_track(), SR)
    out = tmp_path / "out.jsonl"
    result = tavren_cli("analyze", folder, "-o", out, "-q")
    assert result.returncode == 0, result.stderr
    records = by_path(read_jsonl(out))  # strict UTF-8
    assert all("bpm" in r for r in records.values())
    named = {tavren.path_from_stored(path) for path in records}
    assert named == {os.fsdecode(raw), str(folder / "plain.wav")}
    again = tavren_cli("analyze", folder, "-o", out, "--skip-existing")
    assert again.returncode == 0 and "2 skipped" in again.stderr
    info = tavren_cli("info", folder, "--json")
    assert info.returncode == 0
    assert {tavren.path_from_stored(json.loads(line)["path"])
            for line in info.stdout.splitlines()} == named
