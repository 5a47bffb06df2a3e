"""Library files as people keep them: a file name that is not UTF-8 in every
output, paths that name the same file from any folder, every library format
read by what it holds, an interrupted `augment` that continues, and lines
that are not records, which no command stops on."""

import errno
import json
import os
import pathlib
import shutil
from types import SimpleNamespace

import numpy as np
import pytest

from tavren import _tavren, cli, path_from_stored, path_to_stored
from tavren import dataset as ds
from tavren.cli.libfile import Library, LibraryError, detect_format

from conftest import write_wav

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pd = pytest.importorskip("pandas")

SR = 22050
LATIN = b"caf\xe9.wav"  # "café.wav" as Latin-1: not UTF-8


def clicks(seed, seconds=3.0):
    """A tone under clicks on the beat, its pitch and tempo set by the seed."""
    t = np.arange(int(seconds * SR)) / SR
    beat = (t * (100 + 15 * seed) / 60.0) % 1.0
    y = 0.2 * np.sin(2 * np.pi * (200 + 70 * seed) * t) + \
        0.6 * np.exp(-beat * 30) * np.sin(2 * np.pi * 1500 * t)
    return np.round(12000 * y)


def run(*args):
    try:
        return cli.main([str(a) for a in args])
    except SystemExit as exc:
        return exc.code


def fs(path):
    return pathlib.Path(os.fsdecode(path))


@pytest.fixture(scope="module")
def music(tmp_path_factory):
    """Three WAV files, one of them named with a byte that is not UTF-8."""
    folder = tmp_path_factory.mktemp("lib") / "music"
    folder.mkdir()
    names = [b"a.wav", LATIN, b"b.wav"]
    for seed, name in enumerate(names):
        write_wav(fs(os.path.join(os.fsencode(folder), name)), clicks(seed), SR)
    on_disk = {os.path.join(os.fsencode(folder), n) for n in names}
    return SimpleNamespace(folder=folder, on_disk=on_disk,
                           a=str(folder / "a.wav"), latin=os.fsdecode(
                               os.path.join(os.fsencode(folder), LATIN)))


@pytest.fixture(scope="module")
def library(music):
    """The files analysed with embeddings and fingerprints, as JSON Lines."""
    out = music.folder.parent / "library.jsonl"
    assert run("analyze", music.folder, "--add", "embedding,fingerprint", "-o", out,
               "-q") == 0
    return out


def library_paths(path):
    """The bytes of every path a library records, read by tavren's reader."""
    return {os.fsencode(r["path"]) for _, r in Library(path).records(print)}


def strict(token):
    raise AssertionError(f"{token} is not JSON")


def no_traceback(result):
    assert "Traceback" not in result.stderr, result.stderr
    return result


# ---- Stored paths ---------------------------------------------------------------


@pytest.mark.parametrize("raw, stored", [
    (b"/music/a.wav", "/music/a.wav"),
    ("/music/Beyoncé/é.flac".encode(), "/music/Beyoncé/é.flac"),
    (b"/music/caf\xe9 50%+~.wav", "file:///music/caf%E9%2050%25%2B~.wav"),
    (b"/m/\xff\xfe/x", "file:///m/%FF%FE/x"),
])
def test_stored_paths_give_the_bytes_back(raw, stored):
    assert path_to_stored(raw) == path_to_stored(os.fsdecode(raw)) == stored
    assert stored.encode("utf-8").decode("utf-8") == stored  # always text
    assert os.fsencode(path_from_stored(stored)) == raw
    assert path_from_stored("file://localhost/m/%FF") == os.fsdecode(b"/m/\xff")
    # A relative name that is not UTF-8 is stored by its absolute path.
    assert path_from_stored(path_to_stored(b"x\xe9")) == os.fsdecode(
        os.path.join(os.fsencode(os.getcwd()), b"x\xe9"))


@pytest.mark.parametrize("output", ["out.jsonl", "out.csv", "out.parquet"])
def test_a_name_that_is_not_utf8_in_every_output(music, tmp_path, tavren_cli, output):
    out = tmp_path / output
    first = no_traceback(tavren_cli("analyze", music.folder, "-o", out, "-j", "2"))
    assert first.returncode == 0, first.stderr
    # Every output is valid for its readers, and the names come back.
    if output.endswith(".jsonl"):
        text = out.read_bytes().decode("utf-8")
        paths = [json.loads(line, parse_constant=strict)["path"] for line in text.splitlines()]
    elif output.endswith(".csv"):
        out.read_bytes().decode("utf-8")
        paths = list(pd.read_csv(out)["path"])
    else:
        paths = pq.read_table(out).column("path").to_pylist()
        records = ds.read_dataset(out, as_records=True)
        assert {os.fsencode(r["path"]) for r in records} == music.on_disk
    assert {os.fsencode(path_from_stored(p)) for p in paths} == music.on_disk
    assert library_paths(out) == music.on_disk
    # A resume recognises every file, the one with the odd name included.
    again = no_traceback(tavren_cli("analyze", music.folder, "-o", out, "--skip-existing"))
    assert again.returncode == 0, again.stderr
    assert "0 analysed, 0 failed, 3 skipped" in again.stderr
    assert library_paths(out) == music.on_disk


def test_older_libraries_stay_readable(music, library, tmp_path, monkeypatch, tavren_cli):
    """JSON Lines with \\udcXX escapes and relative paths, CSV with the raw
    bytes of the name: resumed and converted from another folder."""
    root = tmp_path / "old"
    root.mkdir()
    shutil.copytree(music.folder, root / "music")
    old_jsonl = root / "old.jsonl"
    lines = []
    for line in library.read_text().splitlines():
        record = json.loads(line)
        name = os.fsencode(path_from_stored(record["path"]))
        record["path"] = os.fsdecode(b"music/" + os.path.basename(name))
        lines.append(json.dumps(record))  # ASCII with \udce9 for the odd byte
    old_jsonl.write_text("\n".join(lines) + "\n")
    old_csv = root / "old.csv"
    assert run("convert", library, old_csv) == 0
    data = old_csv.read_bytes()
    latin_cell = path_to_stored(music.latin).encode()
    old_csv.write_bytes(data.replace(latin_cell, os.fsencode(root) + b"/music/" + LATIN)
                        .replace(os.fsencode(music.folder.parent), os.fsencode(root)))
    assert b"\xe9" in old_csv.read_bytes()

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    disk = {os.path.join(os.fsencode(root / "music"), os.path.basename(p))
            for p in music.on_disk}
    for old in (old_jsonl, old_csv):
        assert library_paths(old) == disk
        r = no_traceback(tavren_cli("analyze", root / "music", "-o", old, "--skip-existing",
                                    "--add", "embedding,fingerprint"))
        assert r.returncode == 0 and "3 skipped" in r.stderr, r.stderr
        converted = tmp_path / f"{old.suffix[1:]}.parquet"
        assert tavren_cli("convert", old, converted).returncode == 0
        assert {os.fsencode(r["path"]) for r in ds.read_dataset(converted, as_records=True)} \
            == disk


# ---- Paths that stay valid --------------------------------------------------------


def test_a_relative_library_from_another_folder(music, library, tmp_path, monkeypatch,
                                                tavren_cli):
    root = tmp_path / "rel"
    shutil.copytree(music.folder, root / "music")
    lib = root / "lib.jsonl"
    records = [json.loads(line) for line in library.read_text().splitlines()]
    for r in records:
        r["path"] = os.fsdecode(b"music/" + os.path.basename(
            os.fsencode(path_from_stored(r["path"]))))
    lib.write_text("".join(json.dumps(r) + "\n" for r in records))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)

    resumed = no_traceback(tavren_cli("analyze", root / "music", "-o", lib, "--skip-existing",
                                      "--add", "embedding,fingerprint"))
    assert resumed.returncode == 0 and "3 skipped" in resumed.stderr, resumed.stderr
    assert len(lib.read_text().splitlines()) == 3

    similar = tavren_cli("similar", lib, root / "music" / "a.wav", "--json")
    assert similar.returncode == 0, similar.stderr
    hits = [os.path.basename(path_from_stored(json.loads(x)["path"]))
            for x in similar.stdout.splitlines()]
    assert sorted(hits) == sorted(["b.wav", os.fsdecode(LATIN)])  # not a.wav itself

    picture = tmp_path / "a.png"
    plot = no_traceback(tavren_cli("plot", lib, "--track", "../rel/music/a.wav", "-o", picture))
    assert plot.returncode == 0, plot.stderr
    assert picture.stat().st_size > 0


def test_train_model_matches_relative_labels_from_another_folder(tmp_path, monkeypatch,
                                                                 tavren_cli):
    pytest.importorskip("sklearn")
    root = tmp_path / "lib"
    root.mkdir()
    rng = np.random.default_rng(0)
    lines, labels = [], ["path,label"]
    for k, label in enumerate(("rock", "jazz")):
        for i in range(6):
            e = np.clip(0.2 + 0.4 * k + 0.05 * rng.standard_normal(48), 0, 1)
            lines.append(json.dumps({"path": f"{label}/{i}.wav", "provenance": {},
                                     "embedding": e.tolist(), "embedding_version": 4}))
            labels.append(f"{label}/{i}.wav,{label}")
    (root / "lib.jsonl").write_text("\n".join(lines) + "\n")
    (root / "labels.csv").write_text("\n".join(labels) + "\n")
    monkeypatch.chdir(tmp_path)
    r = tavren_cli("train-model", root / "lib.jsonl", "--labels", root / "labels.csv",
                   "-o", tmp_path / "m.json", "--validation", "0")
    assert r.returncode == 0, r.stderr
    assert "on 12 files: jazz 6, rock 6" in r.stdout


# ---- Every format, recognised by content ------------------------------------------


@pytest.fixture(scope="module")
def formats(library, tmp_path_factory):
    """The library in each format, under names that do not say which."""
    root = tmp_path_factory.mktemp("formats")
    out = {"jsonl": library}
    assert run("convert", library, root / "lib.csv") == 0
    assert run("convert", library, root / "lib.parquet") == 0
    shutil.copy(root / "lib.csv", root / "csv-library.jsonl")
    shutil.copytree(root / "lib.parquet", root / "dataset")
    out["csv"] = root / "csv-library.jsonl"
    out["parquet"] = root / "dataset"
    # One Parquet file of the record layout, as other tools may write it.
    out["parquet file"] = root / "single.bin"
    pq.write_table(ds.read_dataset(root / "dataset", table=True), out["parquet file"])
    return out


@pytest.mark.parametrize("source", ["jsonl", "csv", "parquet", "parquet file"])
@pytest.mark.parametrize("target", ["out.jsonl", "out.csv", "out.parquet"])
def test_convert_reads_by_content_and_writes_by_name(formats, music, tmp_path, tavren_cli,
                                                     source, target):
    out = tmp_path / target
    r = no_traceback(tavren_cli("convert", formats[source], out))
    assert r.returncode == 0, r.stderr
    assert detect_format(out) == target.split(".")[1]
    assert library_paths(out) == music.on_disk
    before = {r["path"]: r for _, r in Library(formats[source]).records(print)}
    after = {r["path"]: r for _, r in Library(out).records(print)}
    for path, record in after.items():
        # JSON and CSV text is the shortest text of the 32-bit value.
        assert np.float32(record["bpm"]) == np.float32(before[path]["bpm"])
        assert record["provenance"]["mode"] == "compact"
        lists = "embedding" in before[path] and not target.endswith(".csv")
        assert ("embedding" in record) == lists
    if target.endswith(".csv"):
        assert pd.read_csv(out).shape[0] == 3


@pytest.mark.parametrize("source", ["jsonl", "csv", "parquet"])
def test_similar_and_augment_read_every_format(formats, music, tmp_path, tavren_cli, source):
    similar = no_traceback(tavren_cli("similar", formats[source], music.a, "--json"))
    if source == "csv":  # a CSV holds no lists: no embeddings
        assert similar.returncode == 1 and "a CSV library holds no 'embedding'" in similar.stderr
        assert "into JSON Lines or a Parquet dataset" in similar.stderr
    else:
        assert similar.returncode == 0, similar.stderr
        assert len(similar.stdout.splitlines()) == 2

    copy = tmp_path / ("copy.parquet" if source == "parquet" else "copy")
    if os.path.isdir(formats[source]):
        shutil.copytree(formats[source], copy)
    else:
        shutil.copy(formats[source], copy)
    r = no_traceback(tavren_cli("augment", copy, "--add", "zcr,tempo_curve", "-j", "2"))
    assert r.returncode == 0, r.stderr
    assert detect_format(copy) == source  # rewritten in its own format
    records = [rec for _, rec in Library(copy).records(print)]
    assert len(records) == 3
    assert all("zero_crossing_rate" in rec and "zcr" in rec["provenance"]["requested_features"]
               for rec in records)
    if source == "csv":
        header = Library(copy).csv_header()
        assert "tempo_variability" in header  # a new scalar column
    if source == "parquet":
        assert ds.read_metadata(str(copy))["version"] == ds.DATASET_VERSION
    # The original run's resume still accepts the augmented library.
    resumed = tavren_cli("analyze", music.folder, "-o", copy, "--skip-existing",
                         "--add", "embedding,fingerprint",
                         *(["--format", "csv"] if source == "csv" else []))
    assert resumed.returncode == 0 and "3 skipped" in resumed.stderr, resumed.stderr


@pytest.mark.parametrize("content, message", [
    (b"not a library\n", "is not a library"),
    (b"path,bpm\n/x.wav,120\n", "is not a library"),
    (b"PAR1 not really parquet", "cannot read"),
])
def test_files_that_are_no_library_are_one_line(tmp_path, tavren_cli, content, message):
    lib = tmp_path / "lib.jsonl"
    lib.write_bytes(content)
    for command in (("convert", lib, tmp_path / "o.csv"), ("similar", lib, "x.wav"),
                    ("duplicates", lib), ("augment", lib, "--add", "zcr", "-o", tmp_path / "o")):
        r = no_traceback(tavren_cli(*command))
        assert r.returncode in (1, 2) and message in r.stderr, (command, r.stderr)
    assert lib.read_bytes() == content


@pytest.mark.parametrize("version", [1, 2])
def test_a_dataset_of_an_older_layout_is_read_and_upgraded(library, tmp_path, tavren_cli,
                                                           version):
    folder = tmp_path / f"v{version}.parquet"
    assert tavren_cli("convert", library, folder).returncode == 0
    # An older layout: without the columns added since (decode_warnings in
    # version 2, the beat times in version 3).
    added = [n for n in ds.record_schema().names if n not in ds.record_schema(version).names]
    assert "beat_times_sec" in added and ("decode_warnings" in added) == (version == 1)
    for name in ds.partition_files(folder):
        table = pq.read_table(folder / name)
        pq.write_table(table.drop_columns(added), folder / name)
    meta = ds.read_metadata(folder)
    meta.update(version=version, columns=ds.schema_description(version))
    (folder / ds.METADATA_NAME).write_text(json.dumps(meta))

    records = ds.read_dataset(folder, as_records=True)
    assert len(records) == 3 and not any(k in r for r in records for k in added)
    assert all(ds.read_dataset(folder)[k].isna().all() for k in added)
    assert ds.read_metadata(folder)["version"] == version  # reading changes nothing

    def upgraded():
        return ds.read_metadata(folder)["version"] == ds.DATASET_VERSION and all(
            pq.read_schema(folder / n).equals(ds.record_schema())
            for n in ds.partition_files(folder))

    # A run about to write into it (analyze --skip-existing, augment)
    # first brings every partition to this layout.
    other = tmp_path / "copy.parquet"
    shutil.copytree(folder, other)
    r = tavren_cli("augment", folder, "--add", "zcr")
    assert r.returncode == 0, r.stderr
    assert upgraded() and len(ds.read_dataset(folder, as_records=True)) == 3
    folder = other
    ds.check_layout(str(folder), ds.read_metadata(folder))
    assert upgraded()
    assert ds.read_dataset(folder, as_records=True) == records


# ---- augment: interrupted, then continued --------------------------------------------


@pytest.mark.parametrize("fmt", ["jsonl", "csv", "parquet"])
def test_augment_interrupted_continues_where_it_stopped(formats, tmp_path, monkeypatch,
                                                        tavren_cli, fmt):
    lib = tmp_path / "lib"
    fresh = tmp_path / "fresh"
    for copy in (lib, fresh):
        if os.path.isdir(formats[fmt]):
            shutil.copytree(formats[fmt], copy)
        else:
            shutil.copy(formats[fmt], copy)
    assert tavren_cli("augment", fresh, "--add", "zcr", "-q").returncode == 0

    def snapshot(path):
        if path.is_dir():
            return {p.name: p.read_bytes() for p in path.iterdir()}
        return path.read_bytes()

    before = snapshot(lib)
    real = _tavren.augment_analysis
    calls = []

    def interrupted(*args, **kwargs):
        calls.append(args[0]["path"])
        if len(calls) == 3:
            raise KeyboardInterrupt
        return real(*args, **kwargs)

    monkeypatch.setattr(_tavren, "augment_analysis", interrupted)
    r = tavren_cli("augment", lib, "--add", "zcr", "-j", "1", "-q")
    assert r.returncode == 130
    assert snapshot(lib) == before
    partial = [p for p in tmp_path.iterdir() if p.name.startswith(".lib")]
    assert len(partial) == 1

    # What a killed writer left beside the library (a process long gone,
    # and an older version's name) is removed by the next run.
    stale = [tmp_path / ".lib.999999999.0000.tmp", tmp_path / ".tavren-augment-x1.jsonl"]
    for path in stale:
        path.write_text("left over")
    calls.clear()
    monkeypatch.setattr(_tavren, "augment_analysis", lambda *a, **k: (
        calls.append(a[0]["path"]), real(*a, **k))[1])
    r = no_traceback(tavren_cli("augment", lib, "--add", "zcr", "-j", "1"))
    assert r.returncode == 0, r.stderr
    assert len(calls) == 1  # the two finished records were not done again
    assert "2 line(s) done by an earlier, interrupted run" in r.stderr
    assert not any(p.exists() for p in stale + partial)
    assert {r["path"]: r for _, r in Library(lib).records(print)} == \
        {r["path"]: r for _, r in Library(fresh).records(print)}


def test_augment_starts_over_when_the_library_changed(library, tmp_path, monkeypatch,
                                                      tavren_cli):
    lib = tmp_path / "lib.jsonl"
    shutil.copy(library, lib)
    real = _tavren.augment_analysis
    calls = []

    def interrupted(*args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            raise KeyboardInterrupt
        return real(*args, **kwargs)

    monkeypatch.setattr(_tavren, "augment_analysis", interrupted)
    assert tavren_cli("augment", lib, "--add", "zcr", "-j", "1", "-q").returncode == 130
    with open(lib, "a") as f:
        f.write(library.read_text().splitlines()[0] + "\n")  # the library moved on
    monkeypatch.setattr(_tavren, "augment_analysis", real)
    other_options = tavren_cli("augment", lib, "--add", "zcr,tempo_curve", "-q")
    assert other_options.returncode == 0
    records = [r for _, r in Library(lib).records(print)]
    assert len(records) == 4 and all("tempo_variability" in r for r in records)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


# ---- Errors writing an output ---------------------------------------------------------


@pytest.mark.parametrize("command", [
    ("convert", "{lib}", "{dir}/out.parquet"),
    ("convert", "{lib}", "{dir}/out.csv"),
    ("augment", "{lib}", "--add", "zcr"),
    ("augment", "{lib}", "--add", "zcr", "-o", "{dir}/out.parquet"),
])
def test_a_full_disk_is_one_line_and_leaves_the_library(library, tmp_path, monkeypatch,
                                                        tavren_cli, command):
    lib = tmp_path / "lib.jsonl"
    shutil.copy(library, lib)
    before = lib.read_bytes()
    args = [a.format(lib=lib, dir=tmp_path) for a in command]
    real_fsync = os.fsync

    def full(fd):
        real_fsync(fd)
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(os, "fsync", full)
    r = no_traceback(tavren_cli(*args))
    assert r.returncode == 1
    assert "No space left on device" in r.stderr and "cannot write" in r.stderr
    assert lib.read_bytes() == before
    assert not (tmp_path / "out.parquet").exists() and not (tmp_path / "out.csv").exists()
    left = [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")]
    assert left == []


@pytest.fixture()
def read_only(tmp_path):
    """A folder nobody may write into (for root, who writes anywhere, the
    kernel's /sys)."""
    if os.geteuid() != 0:
        folder = tmp_path / "ro"
        folder.mkdir()
        folder.chmod(0o555)
        yield folder
        folder.chmod(0o755)
    elif os.path.isdir("/sys"):
        yield pathlib.Path("/sys")
    else:
        pytest.skip("no read-only folder for root")


@pytest.mark.parametrize("command", [
    ("convert", "{lib}", "{ro}/out.parquet"),
    ("convert", "{lib}", "{ro}/out.csv"),
    ("augment", "{lib}", "--add", "zcr", "-o", "{ro}/out.jsonl"),
    ("augment", "{lib}", "--add", "zcr", "-o", "{ro}/out.parquet"),
])
def test_a_read_only_folder_is_one_line(library, tmp_path, read_only, tavren_cli, command):
    lib = tmp_path / "lib.jsonl"
    shutil.copy(library, lib)
    r = no_traceback(tavren_cli(*[a.format(lib=lib, ro=read_only) for a in command]))
    assert r.returncode == 1 and "cannot write" in r.stderr, r.stderr
    assert len(r.stderr.strip().splitlines()) <= 2  # the line, and augment's summary
    assert lib.read_bytes() == library.read_bytes()
    assert not any(p.name.startswith("out.") for p in read_only.iterdir())


# ---- Lines that are not records ---------------------------------------------------


def bad_lines(good):
    """(name, line) of every kind of line a library command must survive."""
    record = json.loads(good)
    odd_embedding = dict(record, path="/elsewhere/null.wav")
    odd_embedding["embedding"] = record["embedding"][:3] + [None] + record["embedding"][4:]
    return [
        ("nested", "[" * 100_000 + "]" * 100_000),
        ("long integer", json.dumps(dict(record, path="/elsewhere/int.wav"))
         .replace('"bpm": ', '"bpm": ' + "9" * 5000 + ", \"x\": ", 1)),
        ("NaN", json.dumps(dict(record, path="/elsewhere/nan.wav", bpm=float("nan")))),
        ("key list", json.dumps(dict(record, path="/elsewhere/key.wav", key=["C"]))),
        ("path number", json.dumps(dict(record, path=5))),
        ("cut", good[:60]),
        ("null in embedding", json.dumps(odd_embedding)),
    ]


@pytest.fixture()
def bad_library(library, tmp_path):
    lines = library.read_text().splitlines()
    bad = bad_lines(lines[0])
    text = [lines[0]] + [line for _, line in bad] + lines[1:]
    lib = tmp_path / "bad.jsonl"
    lib.write_text("\n".join(text) + "\n")
    numbers = {name: i + 2 for i, (name, _) in enumerate(bad)}
    return lib, numbers


NOT_RECORDS = ["nested", "long integer", "NaN", "key list", "path number", "cut"]


@pytest.mark.parametrize("command, status, named", [
    (("similar", "{lib}", "{a}"), 0, NOT_RECORDS + ["null in embedding"]),
    (("duplicates", "{lib}"), 0, NOT_RECORDS),
    (("convert", "{lib}", "{dir}/o.jsonl"), 1, NOT_RECORDS),
    (("convert", "{lib}", "{dir}/o.csv"), 1, NOT_RECORDS),
    (("convert", "{lib}", "{dir}/o.parquet"), 1, NOT_RECORDS),
    (("augment", "{lib}", "--add", "zcr", "-j", "2"), 1, NOT_RECORDS),
    # plot checks each value it draws itself: only lines that are no record.
    (("plot", "{lib}", "--track", "{a}", "-o", "{dir}/a.png"), 0,
     ["nested", "long integer", "NaN", "path number", "cut"]),
])
def test_lines_that_are_not_records_never_stop_a_command(bad_library, music, tmp_path,
                                                         tavren_cli, command, status, named):
    lib, numbers = bad_library
    before = lib.read_bytes()
    args = [a.format(lib=lib, a=music.a, dir=tmp_path) for a in command]
    r = no_traceback(tavren_cli(*args))
    assert r.returncode == status, r.stderr
    for name in named:
        assert f"line {numbers[name]}" in r.stderr, (name, r.stderr)
    if command[0] != "augment":
        assert lib.read_bytes() == before
        return
    # augment keeps every line that is not a record as it was.
    after = lib.read_bytes().splitlines()
    assert len(after) == len(before.splitlines())
    for name in NOT_RECORDS:
        assert after[numbers[name] - 1] == before.splitlines()[numbers[name] - 1]


def test_resume_of_a_library_with_bad_lines_is_refused_in_one_line(bad_library, music,
                                                                   tavren_cli):
    lib, numbers = bad_library
    before = lib.read_bytes()
    r = no_traceback(tavren_cli("analyze", music.folder, "-o", lib, "--skip-existing",
                                "--add", "embedding,fingerprint"))
    assert r.returncode == 2 and f"line {numbers['nested']}" in r.stderr
    assert lib.read_bytes() == before


def test_train_model_survives_bad_lines(tmp_path, tavren_cli):
    pytest.importorskip("sklearn")
    rng = np.random.default_rng(0)
    lines = []
    for k, label in enumerate(("rock", "jazz")):
        for i in range(6):
            e = np.clip(0.2 + 0.4 * k + 0.05 * rng.standard_normal(48), 0, 1).tolist()
            lines.append(json.dumps({"path": f"/music/{label}/{i}.wav", "provenance": {},
                                     "embedding": e, "embedding_version": 4}))
    good = json.loads(lines[0])
    bad = ["[" * 100_000 + "]" * 100_000, '{"path": "/x.wav", "bpm": ' + "1" * 5000 + "}",
           json.dumps(dict(good, path="/music/pop/1.wav", embedding=[None] * 48)),
           json.dumps(dict(good, path="/music/pop/2.wav", key=["C"]))]
    lib = tmp_path / "lib.jsonl"
    lib.write_text("\n".join(lines + bad) + "\n")
    r = no_traceback(tavren_cli("train-model", lib, "--label-from-folder", "-o",
                                tmp_path / "m.json", "--validation", "0"))
    assert r.returncode == 0, r.stderr
    for number in (13, 14, 16):
        assert f"line {number}" in r.stderr
    assert "on 12 files: jazz 6, rock 6" in r.stdout


@pytest.mark.parametrize("fmt", ["jsonl", "csv"])
def test_resume_after_augment(music, tmp_path, tavren_cli, fmt):
    """The original command resumes a library that augment extended; new
    rows of a CSV follow its header, the added columns left empty."""
    folder = tmp_path / "music"
    folder.mkdir()
    shutil.copy(music.a, folder / "a.wav")
    lib = tmp_path / f"lib.{fmt}"
    assert tavren_cli("analyze", folder, "-o", lib, "-q").returncode == 0
    assert tavren_cli("augment", lib, "--add", "mood", "-q").returncode == 0
    shutil.copy(music.latin, folder / "second.wav")
    r = no_traceback(tavren_cli("analyze", folder, "-o", lib, "--skip-existing"))
    assert r.returncode == 0 and "1 analysed, 0 failed, 1 skipped" in r.stderr, r.stderr
    records = {os.path.basename(r["path"]): r for _, r in Library(lib).records(print)}
    assert "mood_happy" in records["a.wav"] and "mood_happy" not in records["second.wav"]
    if fmt == "csv":
        frame = pd.read_csv(lib)
        assert list(frame.columns) == Library(lib).csv_header() and len(frame) == 2
        assert "mood_happy" in frame.columns
    # Records lacking what a run asks for are refused, naming what to add;
    # so is a library of another format than the run writes.
    more = tavren_cli("analyze", folder, "-o", lib, "--skip-existing", "--add", "energy")
    assert more.returncode == 2 and "--add energy" in more.stderr
    other = "csv" if fmt == "jsonl" else "jsonl"
    wrong = tavren_cli("analyze", folder, "-o", lib, "--skip-existing", "--format", other)
    assert wrong.returncode == 2 and f"give --format {fmt}" in wrong.stderr


def test_keys_of_a_newer_tavren_are_left_out_of_a_dataset_by_name(library, tmp_path,
                                                                   tavren_cli):
    lines = library.read_text().splitlines()
    newer = json.loads(lines[0])
    newer["sparkle"] = 0.5
    newer["provenance"]["engine"] = "next"
    lib = tmp_path / "newer.jsonl"
    lib.write_text("\n".join([json.dumps(newer)] + lines[1:]) + "\n")
    r = no_traceback(tavren_cli("convert", lib, tmp_path / "out.parquet"))
    assert r.returncode == 0, r.stderr
    assert "so left out: provenance.engine, sparkle" in r.stderr
    assert len(ds.read_dataset(tmp_path / "out.parquet", as_records=True)) == 3


def test_decode_warnings_travel_through_the_formats(library, tmp_path, tavren_cli):
    lines = library.read_text().splitlines()
    damaged = json.loads(lines[0])
    damaged["decode_warnings"] = ["ended at 1.50 s of a declared 3.00 s"]
    lib = tmp_path / "lib.jsonl"
    lib.write_text("\n".join([json.dumps(damaged)] + lines[1:]) + "\n")
    assert tavren_cli("convert", lib, tmp_path / "lib.parquet").returncode == 0
    assert tavren_cli("convert", tmp_path / "lib.parquet", tmp_path / "back.jsonl").returncode == 0
    back = {r["path"]: r for _, r in Library(tmp_path / "back.jsonl").records(print)}
    path = path_from_stored(damaged["path"])
    assert back[path]["decode_warnings"] == damaged["decode_warnings"]
    assert list(back[path])[-2:] == ["decode_warnings", "path"]
    assert sum("decode_warnings" in r for r in back.values()) == 1


def test_a_record_the_module_refuses_by_type_is_a_failed_line(library, tmp_path, monkeypatch,
                                                              tavren_cli):
    lib = tmp_path / "lib.jsonl"
    shutil.copy(library, lib)
    before = lib.read_text().splitlines()
    real = _tavren.augment_analysis

    def picky(record, *args, **kwargs):
        if record["path"].endswith("b.wav"):
            raise TypeError("argument 'cached': expected a dict of the record's values")
        return real(record, *args, **kwargs)

    monkeypatch.setattr(_tavren, "augment_analysis", picky)
    r = no_traceback(tavren_cli("augment", lib, "--add", "zcr"))
    assert r.returncode == 1 and "2 augmented, 1 failed" in r.stderr
    after = lib.read_text().splitlines()
    kept = [i for i, line in enumerate(before) if "b.wav" in line]
    assert [after[i] for i in kept] == [before[i] for i in kept]
    assert f"line {kept[0] + 1}: kept unchanged: argument 'cached'" in r.stderr


@pytest.mark.parametrize("add, layout", [("zcr", 6), ("loudness", 7)])
def test_a_csv_rows_gain_is_never_relabelled_as_the_standard_one(music, tmp_path, tavren_cli,
                                                                add, layout):
    # A CSV keeps no record layout: an older one's replaygain_db is the mono,
    # ungated measure. Written elsewhere, the gain keeps the older layout's
    # label unless loudness is measured again (layout 7: the gain is then
    # the standard one; what else the row holds stays of unknown kind).
    lib = tmp_path / "lib.csv"
    assert run("analyze", music.a, "--features", "loudness", "-o", lib, "-q") == 0
    out = tmp_path / "out.jsonl"
    r = no_traceback(tavren_cli("augment", lib, "--add", add, "-o", out, "-q"))
    assert r.returncode == 0, r.stderr
    [record] = [json.loads(line) for line in out.read_text().splitlines()]
    assert record["provenance"]["schema_version"] == layout
    assert "replaygain_db" in record
