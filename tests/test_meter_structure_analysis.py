"""Time signature, beat grid and structure in the track analysis."""

import json
import math

import numpy as np
import pytest

import tavren

SR = 22050
GRID_KEYS = ["grid_offset_sec", "downbeats", "grid_stability"]
STRUCTURE_KEYS = ["energy_curve", "energy_curve_hop_sec", "segments", "intro_end_sec",
                  "outro_start_sec", "energy_level"]


def accented(seconds=40.0, bpm=120, per_bar=4, quiet_ends=8.0, seed=0):
    """Clicks on every beat, the first of each bar louder, over a low tone;
    the first and last `quiet_ends` seconds much quieter."""
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    y = 0.03 * np.sin(2 * np.pi * 110 * np.arange(n) / SR)
    beat = int(SR * 60 / bpm)
    for i, b in enumerate(range(0, n - 400, beat)):
        amp = 1.0 if i % per_bar == 0 else 0.35
        y[b:b + 400] += amp * np.exp(-np.arange(400) / 80) * rng.standard_normal(400)
    q = int(quiet_ends * SR)
    y[:q] *= 0.05
    y[n - q:] *= 0.05
    return y.astype(np.float32)


def test_full_mode_has_the_time_signature():
    r = tavren.analyze_signal(accented(), sr=SR, mode="full")
    assert r["time_signature"] in {"3/4", "4/4", "5/4", "7/4", "6/8", "12/8"}
    assert 0.0 <= r["time_signature_confidence"] <= 1.0
    for k in GRID_KEYS + STRUCTURE_KEYS:
        assert k not in r, k  # only when named


def test_beat_grid_and_structure_on_request():
    y = accented()
    r = tavren.analyze_signal(y, sr=SR, mode="full", features=["beatgrid", "structure"])
    beats, downbeats = r["beats"], r["downbeats"]
    assert set(downbeats) <= set(beats) and downbeats
    # The offset is the first beat at its attack, shortly before its frame.
    assert r["grid_offset_sec"] == r["beat_times_sec"][0]
    assert 0.0 < beats[0] * 512 / SR - r["grid_offset_sec"] < 2 * 512 / SR
    assert r["grid_stability"] > 0.9  # a metronome
    hop = r["energy_curve_hop_sec"]
    assert hop == pytest.approx(round(0.5 * SR / 512) * 512 / SR)
    assert len(r["energy_curve"]) == pytest.approx(40 / hop, abs=3)
    segs = r["segments"]
    assert segs[0]["start_sec"] == 0.0 and segs[-1]["end_sec"] == pytest.approx(40.0, abs=1e-3)
    for a, b in zip(segs, segs[1:]):
        assert a["end_sec"] == b["start_sec"]
    # The loud middle starts at 8 s and ends at 32 s.
    assert r["intro_end_sec"] == pytest.approx(8.0, abs=1.5)
    assert r["outro_start_sec"] == pytest.approx(32.0, abs=1.5)
    assert 1 <= r["energy_level"] <= 10


def test_downbeats_follow_the_time_signature():
    # The bar comes from the same metre detector whether or not the time
    # signature was asked for: these accented clicks are four to the bar.
    y = accented()
    four = tavren.analyze_signal(y, sr=SR, features=["bpm", "beatgrid"])
    assert "time_signature" not in four
    gaps = np.diff(four["downbeats"])
    beat_gap = np.median(np.diff(four["beats"]))
    assert np.median(gaps) == pytest.approx(4 * beat_gap, rel=0.1)
    r = tavren.analyze_signal(y, sr=SR, features=["bpm", "beatgrid", "time_signature"])
    assert r["time_signature"] == "4/4"
    assert np.median(np.diff(r["downbeats"])) == pytest.approx(4 * beat_gap, rel=0.1)


@pytest.mark.parametrize("seconds", [0.01, 1.0, 10.0])
def test_short_and_silent_tracks_give_defined_values(seconds):
    for y in (np.zeros(int(seconds * SR), np.float32), accented(seconds=seconds, quiet_ends=0)):
        r = tavren.analyze_signal(y, sr=SR, mode="full",
                                  features=["beatgrid", "structure", "time_signature"])
        for k, v in r.items():
            if isinstance(v, float):
                assert math.isfinite(v), k
        assert len(r["segments"]) == 1
        assert r["segments"][0]["start_sec"] == 0.0
        assert r["outro_start_sec"] <= r["duration_sec"] + 1e-6


def test_silent_track_structure():
    r = tavren.analyze_signal(np.zeros(SR * 20, np.float32), sr=SR, features=["structure"])
    assert r["energy_level"] == 1
    assert all(e == pytest.approx(1 / (1 + math.exp(1.8)), abs=1e-5) for e in r["energy_curve"])
    assert r["intro_end_sec"] == 0.0
    last_start = (len(r["energy_curve"]) - 1) * r["energy_curve_hop_sec"]
    assert r["outro_start_sec"] == pytest.approx(min(last_start + r["energy_curve_hop_sec"], 20.0))


def test_stored_records_with_the_new_keys_are_read():
    # A record written as JSON and read back is accepted by the record
    # reader (segments as dicts, downbeats as ints, the level as an int).
    r = tavren.analyze_signal(accented(), sr=SR, mode="full",
                              features=["beatgrid", "structure", "time_signature"])
    stored = json.loads(json.dumps(r))
    assert tavren.augment_blocker(stored, "energy") is None or isinstance(
        tavren.augment_blocker(stored, "energy"), str)
    bad = dict(stored, segments=[{"start_sec": 0.0}])
    with pytest.raises(ValueError, match="segments"):
        tavren.augment_blocker(bad, "energy")
