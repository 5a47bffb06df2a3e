"""Library questions from the command line: `tavren analyze --add`,
`tavren similar` and `tavren duplicates` on a small generated library with
one planted duplicate (re-encoded and trimmed) and one near-identical
arrangement at another tempo."""

import json
from types import SimpleNamespace

import numpy as np
import pytest

from tavren import _tavren, cli
from tavren.cli.duplicates import candidate_pairs, decode_fingerprint, group_matches

from conftest import ffmpeg, write_wav

SR = 22050


def piece(seed, beat_sec=0.5, seconds=24.0):
    """A melody of random notes of one minor scale (its tonic set by the
    seed) over a kick on every beat and a hi-hat between: a stand-in for a track, the same notes
    for the same seed whatever the tempo."""
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    y = np.zeros(n)
    scale = 57 + 5 * seed + np.array([0, 2, 3, 5, 7, 8, 10, 12, 14, 15])
    notes = scale[rng.choice([0, 0, 2, 4, 4, 1, 3, 5, 6, 7, 9], size=int(seconds / beat_sec) + 1)]
    for k, note in enumerate(notes):
        start = int(k * beat_sec * SR)
        length = min(int(beat_sec * SR), n - start)
        if length <= 0:
            break
        t = np.arange(length) / SR
        f = 440.0 * 2 ** ((note - 69) / 12)
        env = np.exp(-3.0 * t)
        y[start:start + length] += 0.25 * env * (np.sin(2 * np.pi * f * t)
                                                + 0.4 * np.sin(4 * np.pi * f * t))
        # A hi-hat between the beats fills the top of the spectrum, as in
        # real music, where an encoder leaves it in place.
        hat_at, hat = start + length // 2, min(800, length - length // 2)
        y[hat_at:hat_at + hat] += 0.15 * np.exp(-np.arange(hat) / 150.0) * rng.standard_normal(hat)
        kick = min(2000, length)
        y[start:start + kick] += 0.5 * np.exp(-np.arange(kick) / 300.0) * np.sin(
            2 * np.pi * 60 * np.arange(kick) / SR)
    return np.clip(y, -1, 1)


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    root = tmp_path_factory.mktemp("library")
    music = root / "music"
    music.mkdir()
    wav = root / "a.wav"
    write_wav(wav, (piece(1) * 32000).astype(np.int16), SR)
    ffmpeg("-i", wav, "-ar", 44100, music / "a.flac")
    # The planted duplicate: the same recording as MP3, its first 1.5 s cut.
    # Files are at 44.1 kHz as in a real library (MP3 at 22.05 kHz is a
    # low-rate format whose band limit alters the spectral contrast).
    ffmpeg("-ss", "1.5", "-i", wav, "-ar", 44100, "-b:a", "128k", music / "a_copy.mp3")
    # The same notes played faster: similar music, not the same recording.
    write_wav(root / "a_fast.wav", (piece(1, beat_sec=0.42) * 32000).astype(np.int16), SR)
    ffmpeg("-i", root / "a_fast.wav", "-ar", 44100, music / "a_faster.flac")
    for seed in (2, 3):
        write_wav(root / f"p{seed}.wav", (piece(seed, beat_sec=0.35 + 0.1 * seed) * 32000)
                  .astype(np.int16), SR)
        ffmpeg("-i", root / f"p{seed}.wav", "-ar", 44100, music / f"other{seed}.flac")
    records = root / "records.jsonl"
    assert run_cli("analyze", music, "--mode", "playlist", "--add", "embedding,fingerprint",
                   "-o", records, "-q") == 0
    return SimpleNamespace(root=root, music=music, records=records, wav=wav)


def run_cli(*args):
    """cli.main in this process; (returncode, stdout, stderr) as captured by
    pytest, which the caller reads."""
    try:
        return cli.main([str(a) for a in args])
    except SystemExit as exc:  # argparse's usage errors
        return exc.code


def test_add_extends_the_modes_features(library, tavren_cli):
    records = [json.loads(line) for line in library.records.read_text().splitlines()]
    assert len(records) == 5
    for r in records:
        assert "error" not in r, r
        assert len(r["embedding"]) == 48 and r["embedding_version"] == _tavren.SIMILARITY_VERSION
        assert r["fingerprint_version"] == 1 and decode_fingerprint(r["fingerprint"]).size > 100
        assert "key" in r  # a playlist feature the mode brings
    requested = records[0]["provenance"]["requested_features"]
    assert {"embedding", "fingerprint", "key"} <= {n.lower() for n in requested}


def test_duplicates_finds_the_planted_copy_only(library, tavren_cli):
    result = tavren_cli("duplicates", library.records, "--json")
    assert result.returncode == 0, result.stderr
    groups = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(groups) == 1
    [group] = groups
    assert sorted(p.rsplit("/", 1)[-1] for p in group["paths"]) == ["a.flac", "a_copy.mp3"]
    [match] = group["matches"]
    assert match["score"] > 0.6
    text = tavren_cli("duplicates", library.records)
    assert "group 1: 2 files" in text.stdout and "a_copy.mp3" in text.stdout
    assert "1 group(s)" in text.stderr


def test_similar_ranks_the_same_music_first(library, tavren_cli):
    a = library.music / "a.flac"
    result = tavren_cli("similar", library.records, a, "--json", "--top", "4")
    assert result.returncode == 0, result.stderr
    hits = [json.loads(line) for line in result.stdout.splitlines()]
    names = [h["path"].rsplit("/", 1)[-1] for h in hits]
    assert len(hits) == 4 and "a.flac" not in names  # the track itself is left out
    assert names[0] == "a_copy.mp3"
    scores = [h["similarity"] for h in hits]
    assert scores == sorted(scores, reverse=True) and all(0 <= s <= 1 for s in scores)
    assert hits[0]["bpm"] > 0 and hits[0]["key"]

    # An audio file that is not recorded is analysed first.
    table = tavren_cli("similar", library.records, library.wav, "--top", "2")
    assert table.returncode == 0, table.stderr
    assert "a.flac" in table.stdout.splitlines()[2]


def test_records_without_the_fields_or_with_broken_lines(library, tmp_path, tavren_cli):
    plain = tmp_path / "plain.jsonl"
    assert run_cli("analyze", library.music / "a.flac", "-o", plain, "-q") == 0
    for command in (("similar", plain, library.music / "a.flac"), ("duplicates", plain)):
        result = tavren_cli(*command)
        assert result.returncode == 1
        field = "embedding" if command[0] == "similar" else "fingerprint"
        assert f"--add {field}" in result.stderr

    broken = tmp_path / "broken.jsonl"
    lines = library.records.read_text().splitlines()
    broken.write_text("\n".join(lines[:2] + ['{"path": "cut', "not json"] + lines[2:]) + "\n")
    result = tavren_cli("duplicates", broken, "--json")
    assert result.returncode == 0
    assert "line 3 is not an analysis record" in result.stderr
    assert "line 4 is not an analysis record" in result.stderr
    assert len(result.stdout.splitlines()) == 1  # nothing else was lost

    assert tavren_cli("similar", library.records, library.music / "a.flac",
                   "--profile", "nonsense").returncode == 2
    assert tavren_cli("duplicates", library.records, "--threshold", "1.5").returncode == 2


def test_a_file_recorded_twice_counts_once(library, tmp_path, tavren_cli):
    # Libraries joined, or a file analysed again and appended: the file must
    # not match itself, and its last record is the one used.
    joined = tmp_path / "joined.jsonl"
    lines = library.records.read_text().splitlines()
    joined.write_text("\n".join(lines + lines[:1]) + "\n")
    result = tavren_cli("duplicates", joined, "--json")
    assert result.returncode == 0, result.stderr
    [group] = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(set(group["paths"])) == len(group["paths"]) == 2
    assert "1 record(s) of files recorded again later" in result.stderr
    first = json.loads(lines[0])["path"]
    hits = tavren_cli("similar", joined, first, "--json")
    assert first not in [json.loads(line)["path"] for line in hits.stdout.splitlines()]


def test_candidates_come_from_shared_words_not_from_every_pair():
    rng = np.random.default_rng(0)
    prints = [rng.integers(0, 2**32, size=400, dtype=np.uint64).astype(np.uint32)
              for _ in range(300)]
    planted = {}
    for k, src in enumerate(range(0, 40, 4)):
        # A noisy copy: 3% of the bits flipped, shifted by a few words.
        flips = rng.random((400, 32)) < 0.03
        noise = (flips * (1 << np.arange(32, dtype=np.uint64))).sum(axis=1).astype(np.uint32)
        copy = (prints[src] ^ noise)[k % 5:]
        planted[(src, len(prints))] = True
        prints.append(copy)
    # Silence-like words shared by every fingerprint must not make candidates.
    for p in prints:
        p[:20] = 0
    pairs = candidate_pairs(prints)
    assert set(planted) <= pairs
    assert len(pairs) < 3 * len(planted)


def test_groups_join_matches_transitively():
    groups = group_matches(6, [(0, 3, 0.9), (3, 5, 0.8), (1, 2, 0.7)])
    assert groups == [([0, 3, 5], [(0, 3, 0.9), (3, 5, 0.8)]), ([1, 2], [(1, 2, 0.7)])]
