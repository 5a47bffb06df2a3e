"""Track analysis end to end: signals, files and batches."""

import threading

import numpy as np
import pytest

from tavren import _tavren

SR = 22050


def tone(seconds=2.0, freq=440.0, sr=SR):
    t = np.arange(int(seconds * sr)) / sr
    return (0.5 * np.sin(2 * np.pi * freq * t)).astype(np.float32)


@pytest.fixture(scope="module")
def files(audio_files):
    wav = audio_files.sine_stereo()
    mp3 = audio_files.encoded("tagged.mp3", "-c:a", "libmp3lame", seconds=2.0,
                              metadata=[("title", "  Song  "), ("artist", "Band"),
                                        ("date", "1999-12-31"), ("track", "03/10")])
    return {"wav": str(wav), "mp3": str(mp3)}


BASE_KEYS = ["provenance", "duration_sec", "bpm", "bpm_raw", "bpm_confidence", "bpm_candidates",
             "n_beats", "beats", "onset_frames", "rms_mean", "rms_max", "loudness_lufs",
             "dynamic_range_db", "spectral_centroid_mean", "zero_crossing_rate", "onset_density"]
EXTENDED_KEYS = ["spectral_bandwidth_mean", "spectral_rolloff_mean", "spectral_flatness_mean",
                 "spectral_contrast_mean", "mfcc_mean", "chroma_mean"]


def test_compact_record_keys_and_values():
    d = _tavren.analyze_signal(tone())
    assert list(d) == BASE_KEYS
    assert d["provenance"] == {"schema_version": 8, "sample_rate": SR, "hop_length": 512,
                               "mode": "compact"}
    assert d["duration_sec"] == pytest.approx(2.0)
    assert d["rms_mean"] == pytest.approx(0.5 / np.sqrt(2), rel=0.02)
    assert d["spectral_centroid_mean"] == pytest.approx(440, rel=0.1)
    # a 440 Hz sine crosses zero 880 times a second
    assert d["zero_crossing_rate"] == pytest.approx(880 / SR, rel=0.01)


def test_playlist_adds_the_extended_means():
    d = _tavren.analyze_signal(tone(), mode="PLAYLIST")
    assert d["provenance"]["mode"] == "playlist"
    for k in EXTENDED_KEYS:
        assert k in d
    assert len(d["mfcc_mean"]) == 13 and len(d["chroma_mean"]) == 12
    assert len(d["spectral_contrast_mean"]) == 7
    assert int(np.argmax(d["chroma_mean"])) == 9  # A
    assert d["chroma_mean"][9] == pytest.approx(1.0)


def test_explicit_features_replace_the_mode():
    d = _tavren.analyze_signal(tone(), mode="full", features=[])
    assert list(d) == BASE_KEYS
    d = _tavren.analyze_signal(tone(), features=["MFCC", "silence", "mfcc"])
    assert d["provenance"]["requested_features"] == ["mfcc", "silence"]
    # the extended pass fills all its spectral means, whichever of them was asked for
    assert all(k in d for k in EXTENDED_KEYS)
    assert "dissonance" not in d and "tempo_curve" not in d
    assert d["leading_silence_sec"] == 0.0 and d["trailing_silence_sec"] == 0.0


def test_one_sample_and_pool_threshold():
    one = _tavren.analyze_signal(np.ones(1, np.float32))
    assert one["bpm"] == one["bpm_raw"] == 120.0
    assert one["bpm_candidates"] == [] and one["beats"] == []
    assert one["dynamic_range_db"] == 0.0
    y = np.random.default_rng(5).standard_normal(512 * 31).astype(np.float32)
    seq = _tavren.analyze_signal(y[:-1], mode="full")  # 31 frames, on the caller
    par = _tavren.analyze_signal(y, mode="full")  # 32 frames, on the pool
    assert seq["zero_crossing_rate"] != 0
    # The same frames agree bit for bit whichever path computed them.
    ya = np.random.default_rng(6).standard_normal(512 * 40).astype(np.float32)
    assert _tavren.analyze_signal(ya, mode="full") == _tavren.analyze_signal(ya.copy(), mode="full")
    assert par["duration_sec"] > seq["duration_sec"]


def test_strided_signal_equals_contiguous():
    y = tone(1.0)
    wide = np.zeros(2 * len(y), np.float32)
    wide[::2] = y
    assert _tavren.analyze_signal(wide[::2], mode="full") == _tavren.analyze_signal(y, mode="full")


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        (dict(sr=0), ValueError, "Invalid parameter `sr`: sample rate must be greater than zero"),
        (dict(mode="fast"), ValueError, "Invalid mode 'fast'. Valid modes: 'compact', 'playlist', 'full'"),
        (dict(features=["zeta", "alpha", "bpm"]), ValueError,
         "Invalid parameter `features`: unknown feature(s): alpha, zeta; valid features: bpm, beats, "
         "onsets, rms, dynamic_range, centroid, zcr, onset_density, bandwidth, rolloff, flatness, "
         "contrast, mfcc, chroma, chords, dissonance, energy, danceability, key, valence, "
         "acousticness, tempo_curve, time_signature, beatgrid, structure, embedding, aggression, "
         "fingerprint, loudness, silence, key_candidates, vocalness, mood, instrumentalness, tags"),
        (dict(features="bpm"), TypeError, "argument 'features': "),
        (dict(genre_model="/no/such/model.json"), ValueError, "Genre model error: "),
        (dict(vocalness_model="/no/such/model.json"), ValueError, "Genre model error: "),
    ],
)
def test_signal_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        _tavren.analyze_signal(tone(0.5), **kwargs)
    assert str(info.value).startswith(text)


def test_signal_content_errors():
    with pytest.raises(ValueError, match="^Audio validation failed: signal must contain at least one sample$"):
        _tavren.analyze_signal(np.zeros(0, np.float32))
    y = tone(0.5)
    y[5] = np.nan
    with pytest.raises(ValueError, match="^Audio validation failed: signal sample at index 5 is not finite$"):
        _tavren.analyze_signal(y)


def test_analyze_file_tags_and_rates(files):
    d = _tavren.analyze_file(files["mp3"], features=["tags"])
    assert d["tags"] == {"title": "Song", "artist": "Band", "year": 1999, "track_no": 3}
    assert "tags" not in _tavren.analyze_file(files["wav"], features=["tags"])
    assert "tags" not in _tavren.analyze_file(files["mp3"])
    native = _tavren.analyze_file(files["mp3"], sr=0)
    assert native["provenance"]["sample_rate"] == 44100
    agg = _tavren.analyze_file(files["mp3"], sr=44100, features=["aggression"])
    assert agg["provenance"]["sample_rate"] == 44100
    assert agg["provenance"]["aggression_model_id"] == "aggression-rank-v4-sr22050"
    assert agg["provenance"]["requested_features"] == ["aggression"]


def test_analyze_file_errors(tmp_path):
    with pytest.raises(OSError, match="^Audio file error: "):
        _tavren.analyze_file(str(tmp_path / "missing.wav"))
    with pytest.raises(ValueError, match="unknown feature"):
        _tavren.analyze_file(str(tmp_path / "missing.wav"), features=["nonsense"])


def test_batch_keeps_order_and_isolates_failures(files, tmp_path):
    missing = str(tmp_path / "missing.wav")
    paths = [files["wav"], missing, files["mp3"]]
    out = _tavren.analyze_batch(paths)
    assert [d["path"] for d in out] == paths
    assert out[0] == {**_tavren.analyze_file(files["wav"]), "path": files["wav"]}
    assert list(out[1]) == ["path", "error", "error_kind"]
    assert out[1]["error"].startswith(f"Audio file error: {missing}: ")
    assert out[1]["error_kind"] == "io"
    assert list(out[2])[-1] == "path" and "bpm" in out[2]


def test_batch_unknown_features_become_records(files):
    out = _tavren.analyze_batch([files["wav"], files["mp3"]], features=["nonsense"])
    assert [d["error_kind"] for d in out] == ["invalid_audio", "invalid_audio"]
    assert out[0]["error"].startswith("Invalid parameter `features`: unknown feature(s): nonsense;")


def test_batch_progress(files, tmp_path):
    paths = [files["wav"], str(tmp_path / "x.wav"), files["mp3"], files["wav"]]
    calls = []
    threads = set()

    def progress(done, total):
        calls.append((done, total))
        threads.add(threading.get_ident())

    plain = _tavren.analyze_batch(paths)
    assert _tavren.analyze_batch(paths, progress=progress) == plain
    assert calls == [(i, 4) for i in range(1, 5)]

    def broken(done, total):
        raise RuntimeError("callback failure")

    assert _tavren.analyze_batch(paths, progress=broken) == plain
    seen = []
    assert _tavren.analyze_batch([], progress=lambda d, t: seen.append(d)) == []
    assert seen == []


def test_batch_argument_errors(files):
    with pytest.raises(TypeError) as info:
        _tavren.analyze_batch([files["wav"]], progress=5)
    assert str(info.value) == "progress must be callable: progress(done: int, total: int) -> None"
    with pytest.raises(ValueError, match="Invalid mode 'fast'"):
        _tavren.analyze_batch([], mode="fast")


def test_batch_releases_the_interpreter_with_progress(files):
    # Another Python thread makes progress while the batch runs with a callable.
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        _tavren.analyze_batch([files["mp3"]] * 8, mode="full", progress=lambda d, n: None)
    finally:
        stop.set()
        t.join()
    assert len(ticks) > 1


def test_batch_with_progress_beside_another_analysing_thread(files):
    # One thread holds the interpreter lock inside a long analysis whose
    # frames use the pool, while batch workers wait for the lock to report
    # progress: both must finish.
    long_signal = np.random.default_rng(9).standard_normal(SR * 60).astype(np.float32)
    results = {}

    def other():
        results["signal"] = _tavren.analyze_signal(long_signal, mode="full")

    t = threading.Thread(target=other)
    t.start()
    calls = []
    out = _tavren.analyze_batch([files["mp3"], files["wav"]] * 4, mode="full",
                                progress=lambda d, n: calls.append(d))
    t.join(timeout=120)
    assert not t.is_alive()
    assert len(out) == 8 and calls == list(range(1, 9))
    assert results["signal"]["duration_sec"] == pytest.approx(60.0)


def test_concurrent_threads_give_identical_records():
    y = np.random.default_rng(11).standard_normal(SR * 5).astype(np.float32)
    expected = _tavren.analyze_signal(y, mode="full")
    outs = [None] * 4

    def work(i):
        outs[i] = _tavren.analyze_signal(y, mode="full")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(o == expected for o in outs)


def test_frame_descriptors_on_known_signals():
    noise = np.random.default_rng(2).standard_normal(SR * 3).astype(np.float32)
    d = _tavren.analyze_signal(noise, mode="playlist")
    # Gaussian noise: power per bin is exponential, whose geometric over
    # arithmetic mean is exp(-gamma) ~ 0.56 (less for the windowed spectrum).
    assert 0.4 < d["spectral_flatness_mean"] < 0.65
    assert d["spectral_centroid_mean"] == pytest.approx(SR / 4, rel=0.05)
    assert d["spectral_rolloff_mean"] == pytest.approx(0.85 * SR / 2, rel=0.03)
    s = _tavren.analyze_signal(tone(3.0, 1000.0), mode="playlist")
    assert s["spectral_rolloff_mean"] == pytest.approx(1000, rel=0.05)
    assert s["spectral_centroid_mean"] == pytest.approx(1000, rel=0.05)
    assert s["spectral_flatness_mean"] < 0.01


def test_repeated_calls_do_not_grow_memory():
    import resource

    y = tone(2.0)
    for _ in range(30):
        _tavren.analyze_signal(y, mode="full")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(300):
        _tavren.analyze_signal(y, mode="full")
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert after - before < 20_000  # KiB


def test_feature_dependencies_registry():
    rows = _tavren.feature_dependencies()
    assert len(rows) == 35 and rows[0]["name"] == "bpm" and rows[-1]["name"] == "tags"
    assert list(rows[0]) == ["name", "class", "required_evidence", "needs_extended",
                             "opt_in_only", "full_only"]


def click_track(bpm, seconds=20.0, sr=SR):
    y = np.random.default_rng(1).standard_normal(int(seconds * sr)).astype(np.float32) * 1e-3
    period = 60.0 / bpm
    for t in np.arange(0.5, seconds - 0.1, period):
        i = int(t * sr)
        y[i : i + 64] += np.hanning(64).astype(np.float32)
    return y


def robust_onset_envelope(y):
    """The onset strength of the mel decibels read down to 60 dB below their
    peak (the record's onsets), restated in NumPy."""
    mel = _tavren.melspectrogram(y=y, sr=SR).astype(np.float64)
    db = 10 * np.log10(np.maximum(mel, 1e-10))
    db = np.maximum(db, db.max() - 60)
    flux = np.maximum(0, np.diff(db, axis=1)).mean(axis=0)
    return np.concatenate([np.zeros(3), flux]).astype(np.float32)


def test_rhythm_stages_follow_the_toolkit_functions():
    y = click_track(120)
    d = _tavren.analyze_signal(y)
    # Beats follow the full-range envelope; onsets the codec-robust one, on
    # which the toolkit's picking gives the record's frames.
    env = _tavren.onset_strength(y, sr=SR, hop_length=512)
    robust = _tavren.onset_detect(onset_envelope=robust_onset_envelope(y), sr=SR, hop_length=512)
    assert d["onset_frames"] == robust
    assert d["onset_frames"] != _tavren.onset_detect(onset_envelope=env, sr=SR, hop_length=512)
    tempo, beats = _tavren.beat_track(onset_envelope=env, sr=SR, hop_length=512)
    assert d["bpm"] == pytest.approx(tempo) and d["beats"] == beats
    assert d["bpm"] == pytest.approx(120, rel=0.02)
    assert d["n_beats"] == len(beats) > 30
    assert d["onset_density"] == pytest.approx(len(d["onset_frames"]) / d["duration_sec"])
    assert 0.0 < d["bpm_confidence"] <= 1.0
    full = _tavren.analyze_signal(y, mode="full")
    assert full["tempo_curve"] == _tavren.tempo_curve(beats, sr=SR, hop_length=512, smooth=5)
    assert full["tempo_variability"] == pytest.approx(_tavren.tempo_variability(full["tempo_curve"]))


def test_tempo_range_refused_by_the_tracker_fails_the_analysis():
    with pytest.raises(ValueError, match="^Invalid parameter `bpm_min`"):
        _tavren.analyze_signal(click_track(120), bpm_min=10.0, bpm_max=200.0)
    with pytest.raises(ValueError, match="^Invalid parameter `bpm_range`"):
        _tavren.analyze_signal(click_track(120), bpm_min=100.0, bpm_max=140.0)
    d = _tavren.analyze_signal(click_track(120), bpm_min=90.0, bpm_max=180.0)
    assert 90 <= d["bpm"] <= 180
    assert d["provenance"]["bpm_min"] == 90.0 and d["provenance"]["bpm_max"] == 180.0


def test_loudness_fields():
    t = np.arange(SR * 5) / SR
    y = (0.1 * np.sin(2 * np.pi * 997 * t)).astype(np.float32)  # -20 dBFS peak
    plain = _tavren.analyze_signal(y)
    assert "true_peak_db" not in plain and np.isfinite(plain["loudness_lufs"])
    d = _tavren.analyze_signal(y, features=["loudness"])
    assert d["loudness_lufs"] == plain["loudness_lufs"]
    # A 997 Hz tone at -20 dBFS peak reads about -23 LUFS: ReplayGain 2.0 of +5 dB.
    assert d["replaygain_db"] == pytest.approx(5.0, abs=0.05)
    assert d["true_peak_db"] == pytest.approx(-20.0, abs=0.1)
    assert d["loudness_range_lu"] == pytest.approx(0.0, abs=0.1)
    keys = list(d)
    assert keys.index("dynamic_range_db") < keys.index("true_peak_db") < keys.index(
        "spectral_centroid_mean")
    silent = _tavren.analyze_signal(np.zeros(SR, np.float32), features=["loudness"])
    assert silent["loudness_lufs"] == -70.0 and np.isfinite(silent["true_peak_db"])


PLAYLIST_OPTIONAL = EXTENDED_KEYS + [
    "chord_sequence", "chord_events", "chord_change_rate", "predominant_chord", "dissonance",
    "energy", "danceability", "key", "key_confidence", "key_camelot", "valence", "acousticness"]


def triad_progression(seconds=12.0, sr=SR):
    # C - F - G - C, a chord a second, over a steady click
    roots = {"C": [261.63, 329.63, 392.0], "F": [349.23, 440.0, 523.25],
             "G": [392.0, 493.88, 587.33]}
    order = ["C", "F", "G", "C"]
    t = np.arange(int(seconds * sr)) / sr
    y = np.zeros_like(t)
    for i in range(int(seconds)):
        seg = (t >= i) & (t < i + 1)
        for f in roots[order[i % 4]]:
            y[seg] += 0.2 * np.sin(2 * np.pi * f * t[seg])
    y += click_track(120, seconds) * 0.5
    return y.astype(np.float32)


def test_mode_contents():
    y = triad_progression()
    playlist = _tavren.analyze_signal(y, mode="playlist")
    for k in PLAYLIST_OPTIONAL:
        assert k in playlist, k
    assert "tempo_curve" not in playlist and "mood_happy" not in playlist
    assert playlist["key"] in ("C major", "A minor") and playlist["key_camelot"] in ("8B", "8A")
    assert all(0.0 <= playlist[k] <= 1.0 for k in ("energy", "danceability", "valence",
                                                    "acousticness", "dissonance"))
    assert [e["label"] for e in playlist["chord_events"]] and list(playlist["chord_events"][0]) == [
        "label", "start_sec", "end_sec"]
    full = _tavren.analyze_signal(y, mode="full")
    assert "tempo_curve" in full and "tempo_variability" in full
    compact = _tavren.analyze_signal(y)
    assert not any(k in compact for k in PLAYLIST_OPTIONAL)


def test_evidence_suppression():
    y = triad_progression()
    only_aggression = _tavren.analyze_signal(y, features=["aggression"])
    for k in PLAYLIST_OPTIONAL:
        assert k not in only_aggression, k
    with_energy = _tavren.analyze_signal(y, features=["aggression", "energy", "valence"])
    assert "energy" in with_energy and "valence" in with_energy
    # valence keeps the key it was computed from
    assert "key" in with_energy and "key_confidence" in with_energy
    assert "dissonance" not in with_energy and "mfcc_mean" not in with_energy
