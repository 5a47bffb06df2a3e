"""Parquet datasets and analysis on a Dask cluster: the record layout and its
round trip, analyze_dataset on a local cluster of two worker processes (a
complete dataset, a worker killed mid-run, resuming an interrupted run,
refused folders, absolute paths), the README's example run as a script, and
the command line (`analyze --output DIR.parquet`, Ctrl-C, `convert`)."""

import argparse
import json
import math
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import ffmpeg, write_wav

pytest.importorskip("pyarrow")
pytest.importorskip("pandas")
distributed = pytest.importorskip("distributed")

from tavren import _tavren  # noqa: E402
from tavren import dataset as ds  # noqa: E402
from tavren.cli import convert as convert_cli  # noqa: E402
from tavren.cli.output import record_line  # noqa: E402
from tavren.distributed import _local_client, analyze_dataset  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The tavren package these tests import, for scripts run in a process of their own.
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(ds.__file__)))

ALL_FEATURES = [f["name"] for f in _tavren.feature_dependencies()]
BAD = ("bad_text.wav", "bad_empty.mp3", "bad_cut.flac")


def _clicks(seconds, bpm, pitch, rate=22050):
    t = np.arange(int(seconds * rate)) / rate
    beat = (t * bpm / 60.0) % 1.0
    y = 0.2 * np.sin(2 * np.pi * pitch * t) + 0.6 * np.exp(-beat * 30) * np.sin(2 * np.pi * 1500 * t)
    return np.round(12000 * y)


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    """40 short files (WAV, MP3, FLAC; 2 to 4 s) and 3 that cannot be read.
    Returns (paths in order, bad paths)."""
    root = tmp_path_factory.mktemp("library")
    paths = []
    for i in range(40):
        seconds = 2.0 + (i % 5) * 0.5
        wav = root / f"track{i:02d}.wav"
        write_wav(wav, _clicks(seconds, 80 + 3 * i, 220 + 20 * i), 22050)
        if i % 4 == 1:
            ffmpeg("-i", wav, "-b:a", "96k", wav.with_suffix(".mp3"))
            wav.unlink()
            wav = wav.with_suffix(".mp3")
        elif i % 4 == 2:
            ffmpeg("-i", wav, wav.with_suffix(".flac"))
            wav.unlink()
            wav = wav.with_suffix(".flac")
        paths.append(str(wav))
    (root / BAD[0]).write_text("not audio at all\n")
    (root / BAD[1]).write_bytes(b"")
    flac = (root / "track02.flac").read_bytes()
    (root / BAD[2]).write_bytes(flac[:200])
    bad = [str(root / name) for name in BAD]
    return paths + bad, bad


@pytest.fixture(scope="module")
def expected(library):
    """The batch record of every file, by path: what every row must equal."""
    paths, _ = library
    return {r["path"]: r for r in _tavren.analyze_batch(paths)}


@pytest.fixture(scope="module")
def client():
    # The cluster of worker processes that analyze_dataset(processes=True)
    # starts: a worker can be killed without ending the test run.
    c, cluster = _local_client(2, processes=True, dashboard_address=None)
    yield c
    c.close()
    cluster.close()


def _parts(folder):
    """{partition file name: (inode, mtime_ns)}."""
    out = {}
    for name in ds.partition_files(folder):
        st = os.stat(os.path.join(folder, name))
        out[name] = (st.st_ino, st.st_mtime_ns)
    return out


def _check_complete(folder, expected):
    records = ds.read_dataset(folder, as_records=True)
    paths = [r["path"] for r in records]
    assert len(paths) == len(set(paths)), "a file has more than one row"
    assert sorted(paths) == sorted(expected)
    for record in records:
        assert record == expected[record["path"]]
        assert list(record) == list(expected[record["path"]])
    return records


# ---- The record layout ---------------------------------------------------------


@pytest.fixture(scope="module")
def rich_records(audio_files):
    """Records with every feature and tags, a compact one, one with an empty
    feature list and a tempo range, the aggression members the module leaves
    None, a non-finite value, and an error record."""
    mp3 = audio_files.encoded("dataset_tags.mp3", "-b:a", "128k", seconds=3.0,
                              metadata=(("title", "Tïtle"), ("artist", "A"), ("date", "2001"),
                                        ("track", "3")))
    records = _tavren.analyze_batch([str(mp3)], mode="full", features=ALL_FEATURES,
                                    bpm_min=60.1, bpm_max=140.0)
    records += _tavren.analyze_batch([str(mp3)], features=[], bpm_min=70.0, bpm_max=180.0)
    records += _tavren.analyze_batch([str(mp3), "/no/such/file.wav"])
    records[0]["path"], records[1]["path"] = "full.mp3", "base.mp3"
    quiet = dict(records[0], path="quiet.mp3")
    for key in ("aggression_score", "aggression_harshness", "aggression_rhythm"):
        quiet[key] = None
    quiet["bpm"] = math.nan
    quiet["loudness_curve"] = [math.nan, -20.0]
    return records + [quiet]


def test_record_layout_covers_every_key_in_order(rich_records):
    full = rich_records[0]
    assert "tags" in full and "aggression_score" in full and "key_candidates" in full
    keys = [k for k in full if k != "path"]
    assert keys == [k for k in ds.RECORD_KEYS if k in full]
    schema = ds.record_schema()
    assert schema.names[:3] == ["path", "error", "error_kind"]
    assert str(schema.field("bpm_candidates").type) == "list<item: struct<bpm: float, score: float>>"


def test_rows_round_trip_to_the_records(rich_records):
    back = ds.table_to_records(ds.records_to_table(rich_records))
    for original, row in zip(rich_records, back):
        assert list(row) == list(original)
        for key, value in original.items():
            got = row[key]
            if isinstance(value, float) and math.isnan(value):
                assert math.isnan(got)
            elif key == "loudness_curve":
                assert math.isnan(got[0]) == math.isnan(value[0]) and got[1:] == value[1:]
            else:
                assert got == value, key
                assert type(got) is type(value), key
    full = back[0]
    assert all(type(c) is tuple for c in full["bpm_candidates"] + full["key_candidates"])
    assert type(full["n_beats"]) is int and type(full["duration_sec"]) is float
    assert back[-1]["aggression_score"] is None and "aggression_score" in back[-1]
    assert "aggression_score" not in back[1]  # absent keys stay absent
    assert back[3] == {"path": "/no/such/file.wav", "error": rich_records[3]["error"],
                       "error_kind": "io"}


def test_rows_are_accepted_by_augment(rich_records):
    compact = ds.table_to_records(ds.records_to_table(rich_records[2:3]))[0]
    augmented = _tavren.augment_analysis(compact, ["energy", "mood"], audio_path=compact["path"])
    assert 0.0 <= augmented["mood_happy"] <= 1.0


@pytest.mark.parametrize("record, message", [
    ({"path": "a", "provenance": {}, "colour": "red"}, "colour"),
    ({"path": "a", "provenance": {"mode": "compact", "flavour": 1}}, "provenance.flavour"),
    ({"path": "a", "provenance": {}, "bpm": "fast"}, "bpm"),
])
def test_records_outside_the_layout_are_refused(record, message):
    with pytest.raises(ValueError, match=message):
        ds.records_to_table([record])


# ---- JSON Lines <-> Parquet --------------------------------------------------


def _convert(source, target, *, overwrite=False, partition_size=None):
    parser = argparse.ArgumentParser(prog="tavren convert")
    args = argparse.Namespace(source=str(source), target=str(target), overwrite=overwrite,
                              partition_size=partition_size, quiet=True)
    return convert_cli.cmd_convert(parser, args)


def test_jsonl_parquet_round_trip(rich_records, tmp_path):
    jsonl = tmp_path / "library.jsonl"
    text = b"".join(record_line(r)[0] for r in rich_records[1:])  # one row per path
    jsonl.write_bytes(text)
    assert _convert(jsonl, tmp_path / "lib.parquet", partition_size=2) == 0
    assert len(ds.partition_files(tmp_path / "lib.parquet")) == 2
    records = ds.read_dataset(tmp_path / "lib.parquet", as_records=True)
    # The JSON text of a float is its shortest 32-bit text and the columns are
    # 32-bit: the records come back as the module gave them, NaN for null,
    # relative paths made absolute against the library's folder.
    absolute = [{**r, "path": os.path.join(tmp_path, r["path"])} for r in rich_records[1:]]
    by_path = {r["path"]: r for r in records}
    assert by_path[str(tmp_path / "base.mp3")] == absolute[0]
    assert by_path["/no/such/file.wav"] == rich_records[3]
    quiet = by_path[str(tmp_path / "quiet.mp3")]
    assert math.isnan(quiet["bpm"]) and quiet["aggression_score"] is None
    assert _convert(tmp_path / "lib.parquet", tmp_path / "back.jsonl") == 0
    assert sorted((tmp_path / "back.jsonl").read_bytes().splitlines()) == sorted(
        record_line(r)[0].rstrip(b"\n") for r in absolute)
    frame = ds.read_dataset(tmp_path / "lib.parquet")
    assert len(frame) == 4 and list(frame.columns) == list(ds.COLUMNS)


def test_convert_keeps_one_row_per_file_and_skips_broken_lines(rich_records, tmp_path, capsys):
    jsonl = tmp_path / "library.jsonl"
    error = record_line({"path": rich_records[2]["path"], "error": "x", "error_kind": "io"})[0]
    jsonl.write_bytes(error + record_line(rich_records[2])[0] + b'{"path": "cut')
    assert _convert(jsonl, tmp_path / "lib.parquet") == 1
    assert "line 3" in capsys.readouterr().err
    assert ds.read_dataset(tmp_path / "lib.parquet", as_records=True) == [rich_records[2]]


def test_convert_refuses_to_replace(tmp_path, rich_records):
    jsonl = tmp_path / "library.jsonl"
    jsonl.write_bytes(record_line(rich_records[2])[0])
    (tmp_path / "taken.parquet").mkdir()
    (tmp_path / "taken.parquet" / "notes.txt").write_text("mine")
    for overwrite in (False, True):  # --overwrite replaces a dataset only
        with pytest.raises(SystemExit):
            _convert(jsonl, tmp_path / "taken.parquet", overwrite=overwrite)
    assert (tmp_path / "taken.parquet" / "notes.txt").read_text() == "mine"


# ---- Folders that are refused --------------------------------------------------


def _other_version(folder):
    folder.mkdir()
    meta = ds.write_metadata(str(folder))
    meta["version"] = ds.DATASET_VERSION + 1
    meta["columns"] = meta["columns"][:-1]
    (folder / ds.METADATA_NAME).write_text(json.dumps(meta))


def _other_mode(folder):
    folder.mkdir()
    ds.write_metadata(str(folder), {"mode": "full", "requested_features": None,
                                    "bpm_min": None, "bpm_max": None, "genre_model_id": None,
                                    "vocalness_model_id": None, "sr": 22050})


def _other_content(folder):
    folder.mkdir()
    (folder / "holiday.jpg").write_bytes(b"\xff\xd8")


def _a_file(folder):
    folder.write_text("x")


@pytest.mark.parametrize("make, message", [
    (_other_version, "another layout"),
    (_other_mode, "mode='full' there, mode='compact' now"),
    (_other_content, "not a tavren dataset"),
    (_a_file, "not a folder"),
])
def test_other_folders_are_refused(tmp_path, library, make, message):
    folder = tmp_path / "out.parquet"
    make(folder)
    before = sorted(os.listdir(folder)) if folder.is_dir() else None
    with pytest.raises(ds.DatasetError, match=message):
        analyze_dataset(library[0][:2], folder)  # refused before any cluster starts
    if before is not None:
        assert sorted(os.listdir(folder)) == before


# ---- On a cluster ------------------------------------------------------------------


def test_library_becomes_a_complete_dataset(library, expected, client, tmp_path, monkeypatch):
    paths, bad = library
    monkeypatch.chdir(os.path.dirname(paths[0]))
    # The same files again, by another spelling, and a folder holding them.
    given = paths + [os.path.basename(paths[3]), paths[0]]
    out = tmp_path / "lib.parquet"
    run = analyze_dataset(given, out, client=client, partition_size=6)
    assert (run.analysed, run.failed, run.skipped) == (40, 3, 0)
    assert run.partitions == 8
    records = _check_complete(out, expected)
    errors = {r["path"]: r for r in records if "error" in r}
    assert sorted(errors) == sorted(bad)
    assert all(set(r) == {"path", "error", "error_kind"} for r in errors.values())
    one = paths[5]
    assert {**_tavren.analyze_file(one), "path": one} == expected[one]
    frame = ds.read_dataset(out)
    assert frame["path"].is_unique and frame["error"].notna().sum() == 3
    assert str(frame["bpm"].dtype) == "float32"
    # A rerun, with the folder itself as the input, finds nothing to do.
    again = analyze_dataset(os.path.dirname(paths[0]), out, client=client, partition_size=6)
    assert (again.analysed, again.failed, again.skipped, again.partitions) == (0, 0, 43, 0)


async def _exit_now():
    os._exit(1)  # a worker process killed in the middle of its task


def test_worker_killed_mid_run(library, expected, client, tmp_path):
    paths, _ = library
    out = tmp_path / "lib.parquet"
    victim = []

    def kill_one_worker(done, total):
        if not victim:
            victim.append(sorted(client.scheduler_info()["workers"])[0])
            client.run(_exit_now, workers=victim, wait=False)

    run = analyze_dataset(paths, out, client=client, partition_size=2, progress=kill_one_worker)
    assert run.analysed + run.failed == len(paths)
    _check_complete(out, expected)
    deadline = time.monotonic() + 20
    while victim[0] in client.scheduler_info()["workers"] and time.monotonic() < deadline:
        time.sleep(0.1)
    assert victim[0] not in client.scheduler_info()["workers"], "no worker was killed"
    client.wait_for_workers(2, timeout=30)


def test_resume_writes_only_the_missing_partitions(library, expected, client, tmp_path):
    paths, _ = library
    out = tmp_path / "lib.parquet"

    def interrupt(done, total):
        if done >= 15:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        analyze_dataset(paths, out, client=client, partition_size=5, progress=interrupt)
    first = _parts(out)
    assert 3 <= len(first) < 9
    assert not [n for n in os.listdir(out) if n.endswith(".tmp")]
    run = analyze_dataset(paths, out, client=client, partition_size=5)
    assert run.skipped == 5 * len(first) and run.partitions == 9 - len(first)
    after = _parts(out)
    assert {name: after[name] for name in first} == first  # untouched
    _check_complete(out, expected)
    # Other partition sizes and more paths: what is written is left out.
    extra = analyze_dataset(paths, out, client=client, partition_size=7)
    assert (extra.partitions, extra.skipped) == (0, len(paths))


def test_paths_are_stored_absolute_and_older_relative_rows_are_found(library, expected, client,
                                                                     tmp_path, monkeypatch):
    paths, _ = library
    music = os.path.dirname(paths[0])
    out = tmp_path / "lib.parquet"
    # A dataset written by an older run, from the folder that holds it, with
    # the relative paths that run was given.
    first = analyze_dataset(paths[:2], out, client=client, partition_size=2)
    assert first.partitions == 1
    (name,) = ds.partition_files(out)
    table = ds._read_table(str(out))
    relative = [os.path.relpath(p, tmp_path) for p in paths[:2]]
    assert not os.path.isabs(relative[0])
    table = table.set_column(0, "path", ds._pyarrow().array(relative))
    ds.write_partition(str(out), name[len(ds.PART_PREFIX):-len(ds.PART_SUFFIX)], table)

    # Run from the music folder with its files' bare names: the older rows
    # are recognised (by path: the partitions are cut otherwise now), the
    # new ones are stored under absolute paths.
    monkeypatch.chdir(music)
    run = analyze_dataset([os.path.basename(p) for p in paths[:4]] + ["."], out,
                          client=client, partition_size=3)
    assert (run.skipped, run.analysed + run.failed) == (2, len(paths) - 2)
    stored = ds._read_table(str(out), ["path"]).column("path").to_pylist()
    assert sorted(stored) == sorted(relative + paths[2:])


# ---- The command line (once `convert` and the .parquet output are wired) ----------


def _wired():
    from tavren import cli

    return "convert" in cli.build_parser().subcommands


wired = pytest.mark.skipif(not _wired(), reason="the dataset commands are not registered")


@wired
def test_cli_analyze_into_a_dataset_and_convert(library, expected, tavren_cli, tmp_path):
    paths, _ = library
    folder = os.path.dirname(paths[0])
    out = tmp_path / "lib.parquet"
    done = tavren_cli("analyze", folder, "--output", out, "--partition-size", "10", "-j", "2")
    assert done.returncode == 1, done.stderr  # the three bad files
    assert "40 analysed, 3 failed" in done.stderr
    _check_complete(out, expected)
    refused = tavren_cli("analyze", folder, "--output", out)
    assert refused.returncode == 2 and "--skip-existing" in refused.stderr
    resumed = tavren_cli("analyze", folder, "--output", out, "--skip-existing", "-j", "2")
    assert resumed.returncode == 0 and "43 skipped" in resumed.stderr
    other = tavren_cli("analyze", folder, "--output", out, "--skip-existing", "--mode", "full")
    assert other.returncode == 2 and "other settings" in other.stderr
    # A dataset an older tavren made (its settings name no record layout) is
    # not resumed: its records hold values of another meaning.
    meta_file = out / ds.METADATA_NAME
    meta = json.loads(meta_file.read_text())
    older = {**meta, "settings": {k: v for k, v in meta["settings"].items()
                                  if k != "schema_version"}}
    meta_file.write_text(json.dumps(older))
    stale = tavren_cli("analyze", folder, "--output", out, "--skip-existing")
    assert stale.returncode == 2 and "records of an older tavren there" in stale.stderr
    meta_file.write_text(json.dumps(meta))
    assert tavren_cli("convert", out, tmp_path / "lib.jsonl").returncode == 0
    lines = (tmp_path / "lib.jsonl").read_bytes().splitlines()
    assert sorted(json.loads(x)["path"] for x in lines) == sorted(expected)
    assert tavren_cli("convert", tmp_path / "lib.jsonl", tmp_path / "two.parquet").returncode == 0
    assert sorted(map(str, ds.read_dataset(tmp_path / "two.parquet")["path"])) == sorted(expected)


@wired
def test_cli_options_that_need_a_dataset(tavren_cli, tmp_path, library):
    bad = tavren_cli("analyze", library[0][0], "--scheduler", "tcp://127.0.0.1:1")
    assert bad.returncode == 2 and ".parquet" in bad.stderr
    both = tavren_cli("convert", tmp_path / "a.jsonl", tmp_path / "b.jsonl")
    assert both.returncode == 2


def test_read_dataset_is_exported():
    import tavren

    if not hasattr(tavren, "read_dataset"):
        pytest.skip("read_dataset is not exported from the package yet")
    assert tavren.read_dataset is ds.read_dataset


# ---- As a user runs it -------------------------------------------------------------


def _readme_example():
    """The README's Python example of a library analysed into a dataset,
    without its paragraph that needs a remote scheduler."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Large libraries\n", 1)[1]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    kept = [part for part in code.split("\n\n") if "tcp://" not in part]
    assert any("analyze_dataset(" in part for part in kept), code
    return "\n\n".join(kept)


@pytest.fixture()
def port_8787_taken():
    """Holds the dashboard's usual port, as another cluster on the machine
    would, so that a scheduler asking for it would warn."""
    sock = socket.socket()
    try:
        sock.bind(("127.0.0.1", 8787))
        sock.listen()
    except OSError:
        pass  # already taken: the same situation
    yield
    sock.close()


def test_readme_example_runs_as_a_plain_script(library, tmp_path, port_8787_taken):
    # Pasted into a script as it is: no `if __name__ == "__main__":` guard.
    paths, _ = library
    home = tmp_path / "home"
    (home / "Music").mkdir(parents=True)
    for path in paths[:3]:
        os.symlink(path, home / "Music" / os.path.basename(path))
    script = tmp_path / "example.py"
    script.write_text(_readme_example())
    env = dict(os.environ, HOME=str(home),
               PYTHONPATH=os.pathsep.join([PACKAGE_PARENT, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "3 0 0"
    # Nothing on stderr: no dashboard port warning, no worker noise.
    assert done.stderr == ""
    stored = ds.read_dataset(tmp_path / "library.parquet", columns=["path"])["path"]
    assert sorted(stored) == sorted(str(home / "Music" / os.path.basename(p))
                                    for p in paths[:3])


@pytest.fixture(scope="module")
def long_library(tmp_path_factory):
    """60 names of one 20 s file: a run long enough to interrupt after its
    first partition is written."""
    root = tmp_path_factory.mktemp("long")
    source = write_wav(root / "source.wav", _clicks(20.0, 120, 330), 22050)
    folder = root / "music"
    folder.mkdir()
    for i in range(60):
        (folder / f"track{i:02d}.wav").symlink_to(source)
    return folder


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_cli_interrupted_dataset_exits_quietly_and_resumes(long_library, tmp_path, sig):
    out = tmp_path / "lib.parquet"
    command = [sys.executable, "-m", "tavren", "analyze", str(long_library), "--output",
               str(out), "--partition-size", "2", "--jobs", "1"]
    # A session of its own: the signal goes to the whole process group, as
    # Ctrl-C on a terminal does.
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    deadline = time.monotonic() + 120
    while not ds.partition_files(out) and time.monotonic() < deadline:
        time.sleep(0.01)
    os.killpg(proc.pid, sig)
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 128 + sig, stderr
    assert stdout == "" and "Traceback" not in stderr
    assert stderr.splitlines() == [f"tavren: interrupted: the partitions written so far are "
                                   f"kept; resume with --skip-existing --output {out}"]
    written = len(ds.partition_files(out))
    assert 1 <= written < 30
    assert not [n for n in os.listdir(out) if n.endswith(ds.TEMP_SUFFIX)]

    resumed = subprocess.run(command + ["--skip-existing"], capture_output=True, text=True,
                             timeout=300)
    assert resumed.returncode == 0, resumed.stderr
    assert f"{60 - 2 * written} analysed, 0 failed, {2 * written} skipped" in resumed.stderr
    stored = ds.read_dataset(out, columns=["path"])["path"]
    assert stored.is_unique and sorted(stored) == sorted(map(str, long_library.iterdir()))
