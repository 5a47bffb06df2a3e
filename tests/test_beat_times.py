"""Beat and downbeat times at their attacks: accuracy on clicks, the record
fields through every stored form, old records, silence and short signals."""

import json

import numpy as np
import pytest

import tavren
from tavren import _tavren

from conftest import write_wav

SR = 22050
TIME_KEYS = ("beat_times_sec", "downbeat_times_sec")


def click_track(sr, bpm, start, seconds=20.0, seed=0):
    """Noise-burst clicks (1 ms rise) at start + k * 60 / bpm over a quiet
    tone; returns the signal and the click times."""
    rng = np.random.default_rng(seed)
    n = int(seconds * sr)
    y = 0.02 * np.sin(2 * np.pi * 220 * np.arange(n) / sr)
    times = np.arange(start, seconds - 0.3, 60.0 / bpm)
    k = np.arange(int(0.03 * sr))
    burst = np.minimum(1.0, k / (0.001 * sr)) * np.exp(-k / (0.004 * sr))
    for i, t in enumerate(times):
        at = int(round(t * sr))
        y[at:at + len(k)] += (1.0 if i % 4 == 0 else 0.6) * burst * rng.standard_normal(len(k))
    return y.astype(np.float32), times


@pytest.mark.parametrize("sr, bpm, start", [
    (22050, 120.0, 0.5234),   # clicks between analysis frames
    (22050, 97.0, 1.3711),
    (44100, 137.0, 0.0917),   # a rate with frames half as long
    (22050, 174.0, 0.0),      # the first click at the very start
])
def test_beat_times_of_a_click_track_are_the_clicks(sr, bpm, start):
    y, clicks = click_track(sr, bpm, start)
    r = tavren.analyze_signal(y, sr=sr, features=["beatgrid"])
    beats, times = r["beats"], np.array(r["beat_times_sec"])
    assert len(times) == len(beats) >= 0.9 * len(clicks)
    # Every click has a beat within 2 ms (the tracker may add a beat past
    # the last click, where there is no attack to find).
    nearest = np.abs(clicks[:, None] - times[None, :]).min(axis=1)
    assert np.mean(nearest <= 0.002) >= 0.9 and np.median(nearest) <= 0.002, nearest
    # The frames themselves lag the clicks by about a frame: the refinement
    # is what puts the beats on them.
    frames_sec = np.array(beats) * 512 / sr
    assert np.median(frames_sec - times) > 0.5 * 512 / sr
    assert r["grid_offset_sec"] == times[0]
    # Downbeats take the times of their beats.
    by_frame = dict(zip(beats, r["beat_times_sec"]))
    assert r["downbeat_times_sec"] == [by_frame[f] for f in r["downbeats"]]


@pytest.mark.parametrize("y", [
    np.zeros(SR * 5, np.float32),            # silence
    np.zeros(1, np.float32),                 # one sample
    np.full(100, 0.5, np.float32),           # shorter than a frame
    np.zeros(SR * 3, np.float32) + 1e-7,     # a floor far below hearing
], ids=["silence", "one-sample", "100-samples", "near-silence"])
def test_silence_and_short_signals_keep_defined_values(y):
    r = tavren.analyze_signal(y, sr=SR, features=["beatgrid"])
    assert len(r["beat_times_sec"]) == len(r["beats"])
    assert len(r["downbeat_times_sec"]) == len(r["downbeats"])
    assert r["grid_offset_sec"] == (r["beat_times_sec"][0] if r["beats"] else 0.0)
    assert all(0.0 <= t <= len(y) / SR for t in r["beat_times_sec"])
    # Not requested, not written.
    plain = tavren.analyze_signal(y, sr=SR, mode="full")
    assert not any(k in plain for k in TIME_KEYS)


@pytest.fixture(scope="module")
def click_file(tmp_path_factory):
    y, _ = click_track(SR, 118.0, 0.61, seconds=12.0)
    path = tmp_path_factory.mktemp("beat_times") / "clicks.wav"
    write_wav(path, np.round(y * 20000).astype(np.int16), SR)
    return path


def test_times_survive_every_stored_form(click_file, tmp_path, tavren_cli):
    pytest.importorskip("pyarrow")
    from tavren import dataset as ds
    from tavren.cli.libfile import Library

    fresh = tavren.analyze_file(str(click_file), features=["beatgrid"])
    assert fresh["beat_times_sec"] and fresh["downbeat_times_sec"]
    # The dict reader keeps them as they are (float32 values, written back).
    again = _tavren.augment_analysis(json.loads(json.dumps(fresh)))
    assert [again[k] for k in TIME_KEYS] == [fresh[k] for k in TIME_KEYS]

    jsonl = tmp_path / "lib.jsonl"
    assert tavren_cli("analyze", click_file, "--features", "beatgrid", "-o", jsonl,
                      "-q").returncode == 0
    parquet = tmp_path / "lib.parquet"
    csv = tmp_path / "lib.csv"
    assert tavren_cli("convert", jsonl, parquet).returncode == 0
    assert tavren_cli("convert", jsonl, csv).returncode == 0
    for lib in (jsonl, parquet):
        (record,) = [r for _, r in Library(lib).records(print)]
        for k in TIME_KEYS:
            assert record[k] == pytest.approx(fresh[k], abs=1e-6), (lib, k)
    assert "beat_times_sec" in ds.RECORD_KEYS
    assert not any(k in Library(csv).csv_header() for k in TIME_KEYS)  # lists have no cell


def test_an_old_record_is_read_and_augmented(click_file, tmp_path, tavren_cli):
    fresh = tavren.analyze_file(str(click_file), features=["beatgrid"])
    old = {k: v for k, v in fresh.items() if k not in TIME_KEYS}
    # Read and written back as it is: nothing invented.
    assert not any(k in _tavren.augment_analysis(old) for k in TIME_KEYS)
    # Adding the beat grid again (from the audio) fills the times.
    added = _tavren.augment_analysis(old, ["beatgrid"], audio_path=str(click_file))
    assert added["beat_times_sec"] == fresh["beat_times_sec"]
    assert added["grid_offset_sec"] == fresh["beat_times_sec"][0]

    lib = tmp_path / "old.jsonl"
    lib.write_text(json.dumps({**old, "path": str(click_file)}) + "\n")
    r = tavren_cli("augment", lib, "--add", "beatgrid")
    assert r.returncode == 0, r.stderr
    (record,) = [json.loads(line) for line in lib.read_text().splitlines()]
    assert record["downbeat_times_sec"] == pytest.approx(fresh["downbeat_times_sec"], abs=1e-6)
