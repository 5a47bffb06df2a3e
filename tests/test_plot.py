"""tavren plot: pictures of an analysis, drawn from a generated track and from
its record lines (whole, cut down and broken), and the command's failures."""

import json
import struct
import subprocess
import sys

import numpy as np
import pytest
from matplotlib.image import imread

from tavren import _tavren, cli
from tavren.cli import plot_track

from conftest import write_wav

SR = 22050
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# The record keys a picture draws, and the features that record them.
DRAWN = {"duration_sec": None, "bpm": "bpm", "key": "key", "key_camelot": "key",
         "loudness_lufs": None, "time_signature": "time_signature", "beats": "beats",
         "downbeats": "beatgrid", "onset_frames": "onsets", "loudness_curve": "loudness",
         "energy_curve": "structure", "segments": "structure", "intro_end_sec": "structure",
         "outro_start_sec": "structure", "chord_events": "chords"}


# Downbeats every fourth frame-indexed beat, a 4/4 meter and a structure of
# a quiet first bar, a loud middle and a fading end, for a 12 s track.
STRUCTURE = {
    "downbeats": [0, 86, 172, 258, 344, 430],
    "time_signature": "4/4",
    "energy_curve": [0.2, 0.25, 0.6, 0.7, 0.75, 0.7, 0.72, 0.7, 0.68, 0.5, 0.3, 0.2],
    "energy_curve_hop_sec": 1.0,
    "segments": [{"start_sec": 0.0, "end_sec": 2.0, "energy": 0.22},
                 {"start_sec": 2.0, "end_sec": 9.0, "energy": 0.7},
                 {"start_sec": 9.0, "end_sec": 12.0, "energy": 0.33}],
    "intro_end_sec": 2.0,
    "outro_start_sec": 9.0,
}


def song(seconds=12.0, bpm=120.0):
    """Mono 16-bit samples: a quiet first bar of chords alone, then kicks on
    every beat under chords that change each bar (A minor, D minor, E major)."""
    n = int(seconds * SR)
    t = np.arange(n) / SR
    y = np.zeros(n)
    beat = 60.0 / bpm
    bar = 4 * beat
    for b in range(int(seconds / bar) + 1):
        root = (57, 62, 64)[b % 3]
        third = 4 if b % 3 == 2 else 3
        span = (t >= b * bar) & (t < (b + 1) * bar)
        gain = 0.05 if b == 0 else 0.12
        for note in (root, root + third, root + 7):
            y[span] += gain * np.sin(2 * np.pi * 440.0 * 2 ** ((note - 69) / 12) * t[span])
    kick_t = np.arange(int(0.15 * SR)) / SR
    kick = np.sin(2 * np.pi * 60.0 * kick_t) * np.exp(-kick_t * 30.0)
    for start in np.arange(bar, seconds - 0.15, beat):
        i = int(start * SR)
        y[i:i + kick.size] += 0.6 * kick
    return np.round(y / np.max(np.abs(y)) * 26000)


@pytest.fixture(scope="module")
def track(tmp_path_factory):
    """(folder, the song as WAV, its full record with loudness, as written by
    `tavren analyze`)."""
    folder = tmp_path_factory.mktemp("plot")
    wav = write_wav(folder / "song.wav", song(), SR)
    out = folder / "song.jsonl"
    code = cli.main(["analyze", str(wav), "--mode", "full", "--add", "loudness", "-q",
                     "-o", str(out)])
    assert code == 0
    (record,) = [json.loads(line) for line in out.read_text().splitlines()]
    return folder, wav, record


def check_png(path):
    """The file is a whole PNG of the command's size with a drawn picture."""
    data = path.read_bytes()
    assert data.startswith(PNG_SIGNATURE)
    assert data[12:16] == b"IHDR"
    width, height = struct.unpack(">II", data[16:24])
    assert (width, height) == (1200, 840)
    assert data.endswith(b"IEND\xaeB`\x82")
    assert 20_000 < len(data) < 2_000_000
    pixels = imread(str(path))[:, :, :3]
    colours = np.unique((pixels * 255).astype(np.uint8).reshape(-1, 3), axis=0)
    assert len(colours) > 50  # text, curves and chord boxes, not a blank sheet
    return data


def named_missing(stderr):
    """The keys the "so not drawn" line of stderr names; [] without that line."""
    lines = [ln for ln in stderr.splitlines() if "so not drawn: " in ln]
    if not lines:
        return []
    assert len(lines) == 1
    text = lines[0].split("so not drawn: ", 1)[1].split("; analyse with", 1)[0]
    keys = []
    for group in text.split("; "):
        keys += [k.strip() for k in group.split(" (feature")[0].split(",")]
    return keys


def write_record(path, record):
    path.write_text(json.dumps(record) + "\n")
    return path


# ---------------------------------------------------------------------------
# Pictures


def test_plot_of_an_audio_file(track, tmp_path, tavren_cli):
    _, wav, _ = track
    out = tmp_path / "picture.png"
    r = tavren_cli("plot", wav, "--output", out)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""
    first = check_png(out)
    # The keys this analysis fills today are drawn; the beat grid, meter and
    # structure keys are named only while the analysis leaves them out.
    missing = named_missing(r.stderr)
    assert set(missing) <= {"downbeats", "time_signature", "energy_curve", "segments",
                            "intro_end_sec", "outro_start_sec"}, r.stderr
    assert "--add" not in r.stderr  # nothing a user could add to an audio input
    # The same audio gives the same picture, byte for byte.
    again = tmp_path / "again.png"
    assert tavren_cli("plot", wav, "-o", again).returncode == 0
    assert again.read_bytes() == first


def test_plot_of_a_record_line_names_what_it_lacks(track, tmp_path, tavren_cli):
    folder, wav, record = track
    out = tmp_path / "record.png"
    r = tavren_cli("plot", folder / "song.jsonl", "--output", out)
    assert r.returncode == 0, r.stderr
    check_png(out)
    absent = [k for k in DRAWN if k not in record]
    assert named_missing(r.stderr) == absent
    # A feature that full mode already asked for gets no --add hint.
    hinted = {DRAWN[k] for k in absent} - {"time_signature"}
    if hinted:
        assert f"--add {','.join(sorted(hinted))} " in r.stderr
    assert "time_signature" not in r.stderr.split("--add", 1)[-1]


@pytest.mark.parametrize("change, named", [
    # Only what every record has: a picture of the header and empty panels.
    ({k: None for k in DRAWN if k not in ("duration_sec", "loudness_lufs")}
     | {"chord_sequence": None},
     [k for k in DRAWN if k not in ("duration_sec", "loudness_lufs")]),
    # Without its provenance no frame index can be placed in time.
    ({"provenance": None}, ["provenance"]),
    # Chords from the per-beat sequence when the events are gone.
    ({"chord_events": None}, []),
    ({"chord_events": None, "chord_sequence": None}, ["chord_events"]),
    # Values of the wrong type are left out, not drawn wrongly or crashed on.
    ({"beats": "many", "loudness_curve": [1.0, "loud"], "key": 7, "bpm": True,
      "chord_events": [{"label": "Am"}], "chord_sequence": None},
     ["bpm", "key", "beats", "loudness_curve", "chord_events"]),
    ({"duration_sec": -1.0, "segments": [{"start_sec": 0.0}]}, ["duration_sec", "segments"]),
    # Non-finite curve values (written as null) are gaps, not missing curves.
    ({"loudness_curve": [None, -20.0, None, -21.0]}, []),
    # Empty curves (a track shorter than one window) are there, with nothing
    # to draw; without a duration the length comes from the other times.
    (STRUCTURE | {"loudness_curve": [], "energy_curve": [], "segments": [], "chord_events": [],
                  "duration_sec": None}, ["duration_sec"]),
    # The beat grid, meter and structure keys, as the analysis records them.
    (STRUCTURE, []),
])
def test_records_lacking_fields_draw_what_is_there(track, tmp_path, tavren_cli, change, named):
    _, _, record = track
    record = dict(record)
    for key, value in change.items():
        if value is None:
            record.pop(key, None)
        else:
            record[key] = value
    out = tmp_path / "part.png"
    r = tavren_cli("plot", write_record(tmp_path / "one.jsonl", record), "-o", out)
    assert r.returncode == 0, r.stderr
    check_png(out)
    # Keys the analysis leaves out (today: beat grid, meter, structure) stay
    # missing unless the case supplies them.
    left_out = [k for k in DRAWN if k not in track[2] and change.get(k) is None]
    expected = [k for k in ["provenance", *DRAWN] if k in named or k in left_out]
    assert named_missing(r.stderr) == expected


@pytest.mark.parametrize("change, from_times", [
    ({"downbeat_times_sec": [0.47, 2.47, 4.47], "beat_times_sec": [0.47, 0.97, 1.47]}, True),
    ({}, False),  # a record without the refined times: the frames
    ({"downbeat_times_sec": [0.47, "late"], "beat_times_sec": None}, False),  # not times
    ({"downbeat_times_sec": [0.47, 2.47], "provenance": None}, True),  # frames unplaceable
])
def test_bar_lines_come_from_the_downbeat_times(track, change, from_times):
    record = dict(track[2]) | STRUCTURE
    for key, value in change.items():
        if value is None:
            record.pop(key, None)
        else:
            record[key] = value
    t = plot_track.track_from_record(record)
    if from_times:
        assert list(t.downbeats) == record["downbeat_times_sec"]
        assert "downbeats" not in t.missing
    else:
        per_frame = 512 / SR
        assert list(t.downbeats) == pytest.approx([f * per_frame for f in STRUCTURE["downbeats"]])
    if "beat_times_sec" in record:
        assert list(t.beats) == record["beat_times_sec"]


def test_chords_from_the_beat_sequence_match_the_events(track):
    _, _, record = track
    per_frame = record["provenance"]["hop_length"] / record["provenance"]["sample_rate"]
    beats = np.array(record["beats"]) * per_frame
    spans = plot_track.chords_from_sequence(record["chord_sequence"], beats, record["duration_sec"])
    events = record["chord_events"]
    assert [s[2] for s in spans] == [e["label"] for e in events]
    np.testing.assert_allclose([s[:2] for s in spans],
                               [(e["start_sec"], e["end_sec"]) for e in events], atol=1e-3)
    # A sequence that does not fit the beats is not placed at all.
    assert plot_track.chords_from_sequence(record["chord_sequence"] + ["C", "C"], beats,
                                     record["duration_sec"]) is None


def test_waveform_columns_of_a_sine():
    sr, seconds = 8000, 3.0
    y = (0.5 * np.sin(2 * np.pi * 100.0 * np.arange(int(sr * seconds)) / sr)).astype(np.float32)
    times, low, high, rms = plot_track.waveform_columns(y, sr, columns=300)
    assert len(times) == 300
    assert times[0] > 0 and times[-1] < seconds and np.all(np.diff(times) > 0)
    np.testing.assert_allclose(high, 0.5, atol=1e-3)
    np.testing.assert_allclose(low, -0.5, atol=1e-3)
    np.testing.assert_allclose(rms, 0.5 / np.sqrt(2), rtol=1e-2)


# ---------------------------------------------------------------------------
# Choosing the record, the output, and failures


def test_record_selection_and_default_output(track, tmp_path, tavren_cli, monkeypatch):
    _, wav, record = track
    failed = {"path": str(tmp_path / "broken.mp3"), "error": "cannot decode it",
              "error_kind": "decode"}
    records = tmp_path / "library.jsonl"
    records.write_text(json.dumps(failed) + "\nnot a record\n" + json.dumps(record) + "\n")
    monkeypatch.chdir(tmp_path)

    r = tavren_cli("plot", records)
    assert r.returncode == 2
    assert "holds 2 records: choose one with --track" in r.stderr
    assert "line 2 is not an analysis record" in r.stderr

    r = tavren_cli("plot", records, "--track", wav)
    assert r.returncode == 0, r.stderr
    check_png(tmp_path / "song.png")  # the track's name, in the current folder

    r = tavren_cli("plot", records, "--track", failed["path"])
    assert r.returncode == 1
    assert "broken.mp3: no analysis to draw: cannot decode it (decode)" in r.stderr

    r = tavren_cli("plot", records, "--track", tmp_path / "other.wav")
    assert r.returncode == 2
    assert "no record of" in r.stderr


def test_a_record_on_standard_input(track, tmp_path):
    _, _, record = track
    out = tmp_path / "stdin.png"
    r = subprocess.run([sys.executable, "-m", "tavren", "plot", "-", "-o", str(out)],
                       input=json.dumps(record, indent=2), capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    check_png(out)


@pytest.mark.parametrize("make_input, options, status, message", [
    (lambda d, wav: wav, ["--track", "x.wav"], 2, "--track needs a records file"),
    (lambda d, wav: wav, ["-o", "{d}/picture.xyz"], 2, "cannot write a .xyz picture"),
    (lambda d, wav: wav, ["-o", "{d}/no/such/folder/p.png"], 1, "cannot write"),
    (lambda d, wav: d / "missing.wav", [], 1, "cannot analyse"),
    (lambda d, wav: (d / "text.mp3").write_text("not audio") and d / "text.mp3", [], 1,
     "cannot analyse"),
    (lambda d, wav: (d / "empty.jsonl").write_text("\n") and d / "empty.jsonl", [], 1,
     "no analysis record"),
    (lambda d, wav: d / "missing.jsonl", [], 1, "cannot read"),
])
def test_failures(track, tmp_path, tavren_cli, make_input, options, status, message):
    _, wav, _ = track
    source = make_input(tmp_path, wav)
    options = [o.format(d=tmp_path) for o in options]
    r = tavren_cli("plot", source, *options)
    assert r.returncode == status
    assert message in r.stderr
    assert not list(tmp_path.rglob("*.png")) and not list(tmp_path.rglob(".tavren-plot-*"))


def test_an_existing_picture_is_replaced_whole(track, tmp_path, tavren_cli):
    _, wav, _ = track
    out = tmp_path / "picture.png"
    out.write_bytes(b"old picture")
    assert tavren_cli("plot", wav, "-o", out).returncode == 0
    check_png(out)
    assert [p.name for p in tmp_path.iterdir()] == ["picture.png"]


def test_without_matplotlib_it_says_how_to_install_it(track, tmp_path, tavren_cli,
                                                      monkeypatch):
    _, wav, _ = track
    monkeypatch.setitem(sys.modules, "matplotlib.backends.backend_agg", None)
    r = tavren_cli("plot", wav, "-o", tmp_path / "p.png")
    assert r.returncode == 2
    assert r.stderr.count("\n") == 1
    assert "pip install 'tavren[plot]'" in r.stderr
    assert not (tmp_path / "p.png").exists()


def _header_of(record):
    from tavren.cli.plot_draw import _header
    return _header(plot_track.track_from_record(record))


@pytest.mark.parametrize("fields, shown, not_shown", [
    # Layout 7: the gain is ReplayGain 2.0, so -18 - gain is the standard loudness.
    ({"schema_version": 7, "replaygain_db": -6.4, "true_peak_db": 0.2}, "-11.6 LUFS", "mono"),
    ({"schema_version": 7, "true_peak_db": -70.0}, "silent (below -70 LUFS)", "-30.0"),
    # Older records stored a gain of the mono analysis signal: not the standard loudness.
    ({"schema_version": 6, "replaygain_db": 12.0, "true_peak_db": 0.2},
     "-30.0 LUFS (mono, ungated)", "-11.6"),
    ({"schema_version": 7}, "-30.0 LUFS (mono, ungated)", "silent"),
])
def test_header_shows_the_standard_loudness(fields, shown, not_shown):
    version = fields.pop("schema_version")
    record = {"provenance": {"schema_version": version, "sample_rate": SR, "hop_length": 512},
              "duration_sec": 10.0, "loudness_lufs": -30.0, **fields}
    header = _header_of(record)
    assert shown in header and not_shown not in header


def test_audio_input_gets_the_files_own_gain(tmp_path):
    # Wide stereo: the mono mix the picture analyses nearly cancels, the
    # file's standard loudness does not.
    from tavren.cli.plot import _analyse_audio
    t = np.arange(6 * SR) / SR
    left = np.round(12000 * np.sin(2 * np.pi * 330 * t))
    path = write_wav(tmp_path / "wide.wav", np.stack([left, -left], axis=1), SR)
    record, _ = _analyse_audio(str(path))
    standard = _tavren.loudness_r128(str(path))
    assert record["replaygain_db"] == pytest.approx(standard["replaygain_db"], abs=1e-4)
    header = _header_of(record)
    assert f"{standard['integrated_lufs']:.1f} LUFS" in header and "mono" not in header
