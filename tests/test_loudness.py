"""Loudness in the analysis record: integrated loudness, true peak, short-term
curve, momentary maximum, loudness range and replay gain.

Two independent references:
- the ffmpeg tool's ebur128 filter, on continuous signals where its block
  gating changes nothing (integrated loudness and range within 0.1 LU, true
  peak within 0.2 dB);
- a K-weighting built here with SciPy (double precision) and the window,
  gating and percentile rules written out in NumPy, at the default 22050 Hz.
"""

import json
import math
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from tavren import _tavren

FFMPEG = shutil.which("ffmpeg")
FLOOR = -70.0
KEYS = ["loudness_lufs", "true_peak_db", "replaygain_db", "loudness_curve",
        "loudness_momentary_max_db", "loudness_range_lu"]


def _stage_connected():
    d = _tavren.analyze_signal(np.zeros(22050, np.float32), features=["loudness"])
    return "true_peak_db" in d


pytestmark = pytest.mark.skipif(not _stage_connected(),
                                reason="the loudness stage is not yet part of the analysis")


def analyze(y, sr):
    return _tavren.analyze_signal(np.asarray(y, np.float32), sr=sr, features=["loudness"])


# ---- signals (seeded) ----

def white(seconds, sr, sigma=0.1, seed=1):
    return sigma * np.random.default_rng(seed).standard_normal(int(seconds * sr))


def pink(seconds, sr, rms=0.1, seed=2, top=None):
    """Gaussian noise with a 1/f power spectrum, shaped in the frequency
    domain; with `top` (Hz), nothing above that frequency."""
    n = int(seconds * sr)
    spectrum = np.fft.rfft(np.random.default_rng(seed).standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / sr)
    spectrum /= np.sqrt(np.maximum(f, f[1]))
    if top is not None:
        spectrum[f > top] = 0
    y = np.fft.irfft(spectrum, n)
    return rms * y / np.std(y)


def band_limited(seconds, sr):
    """Pink noise without content above 35% of the rate: away from Nyquist,
    where oversampling filters of different lengths part ways."""
    return pink(seconds, sr, rms=0.15, seed=4, top=0.35 * sr)


def tone(seconds, sr, freq=997.0, amp=0.1):
    return amp * np.sin(2 * np.pi * freq * np.arange(int(seconds * sr)) / sr)


def multitone(seconds, sr):
    """Band-limited tones well below Nyquist: a clear inter-sample peak."""
    t = np.arange(int(seconds * sr)) / sr
    return (0.3 * np.sin(2 * np.pi * 997 * t + 0.1) + 0.25 * np.sin(2 * np.pi * 3150 * t + 1.3)
            + 0.2 * np.sin(2 * np.pi * 7300 * t + 2.2))


def level_step(seconds, sr, step_db=20.0):
    """Pink noise whose first half is step_db quieter than its second half."""
    y = pink(seconds, sr, rms=0.2, seed=3)
    y[: y.size // 2] *= 10 ** (-step_db / 20)
    return y


# ---- the ffmpeg reference ----

def ffmpeg_ebur128(tmp_path, y, sr):
    """Integrated loudness (LUFS), loudness range (LU) and true peak (dBTP).

    The samples go to ffmpeg as raw 32-bit floats, so it reads exactly what
    the analysis reads. The filter's per-frame metadata carries three
    decimals (the printed summary only one); its last frame covers the whole
    signal. The summary is the fallback.
    """
    if FFMPEG is None:
        pytest.skip("the ffmpeg tool is not installed")
    raw = tmp_path / "x.f32"
    meta = tmp_path / "r128.txt"
    np.asarray(y, "<f4").tofile(raw)
    run = subprocess.run(
        [FFMPEG, "-nostats", "-hide_banner", "-f", "f32le", "-ar", str(sr), "-ac", "1",
         "-i", str(raw), "-af",
         f"ebur128=peak=true:metadata=1,ametadata=mode=print:file={meta}",
         "-f", "null", "-"],
        capture_output=True, text=True, check=True)
    summary = {k: float(v) for k, v in re.findall(r"\b(I|LRA|Peak):\s+(-?[\d.]+)", run.stderr)}
    last = {}
    if meta.exists():
        for line in meta.read_text().splitlines():
            m = re.match(r"lavfi\.r128\.(I|LRA|true_peak)=(\S+)$", line)
            if m:
                last[m.group(1)] = float(m.group(2))
    peak = 20 * math.log10(last["true_peak"]) if last.get("true_peak", 0) > 0 else summary["Peak"]
    return last.get("I", summary["I"]), last.get("LRA", summary["LRA"]), peak


# ---- the SciPy / NumPy reference ----

def k_weighting_sos(sr):
    """BS.1770 pre-filter for sr: high shelf then high pass, bilinear designs
    from the published analog parameters; the high pass has unity gain at
    Nyquist."""
    K = math.tan(math.pi * 1681.974450955533 / sr)
    Q, vh, vb = 0.7071752369554196, 1.584864701057791, 1.2587209302035667
    a0 = 1 + K / Q + K * K
    shelf = [(vh + vb * K / Q + K * K) / a0, 2 * (K * K - vh) / a0,
             (vh - vb * K / Q + K * K) / a0, 1.0, 2 * (K * K - 1) / a0, (1 - K / Q + K * K) / a0]
    K = math.tan(math.pi * 38.13547087602444 / sr)
    Q = 0.5003270373238773
    a0 = 1 + K / Q + K * K
    high_pass = [1 / a0, -2 / a0, 1 / a0, 1.0, 2 * (K * K - 1) / a0, (1 - K / Q + K * K) / a0]
    return np.array([shelf, high_pass])


def loudness_of(ms):
    return FLOOR if ms <= 1e-20 else 10 * math.log10(ms) - 0.691


def reference(y, sr):
    """Integrated loudness, short-term curve, momentary maximum and range."""
    from scipy.signal import sosfilt

    z = sosfilt(k_weighting_sos(sr), np.asarray(y, np.float32).astype(np.float64))
    energy = np.concatenate([[0.0], np.cumsum(z * z)])
    n = z.size
    lufs = loudness_of(energy[-1] / n)
    P, H = 3 * sr, sr
    M, S = round(0.4 * sr), round(0.1 * sr)
    curve = [loudness_of((energy[s + P] - energy[s]) / P) for s in range(0, n - P + 1, H)]
    momentary, s = FLOOR, 0
    while True:
        e = min(n, s + M)
        momentary = max(momentary, loudness_of((energy[e] - energy[s]) / (e - s)))
        if e >= n:
            break
        s += S
    return lufs, np.array(curve), momentary, loudness_range(curve)


def loudness_range(curve):
    v = np.array([x for x in curve if x > FLOOR])
    if v.size < 2:
        return 0.0
    mean = 10 * np.log10(np.mean(10 ** ((v + 0.691) / 10))) - 0.691
    v = np.sort(v[v >= mean - 20])
    if v.size < 2:
        return 0.0

    def percentile(q):
        pos = q * (v.size - 1)
        i = int(pos)
        f = pos - i
        return (1 - f) * v[i] + f * v[min(v.size - 1, i + 1)]

    return max(0.0, percentile(0.95) - percentile(0.10))


def reference_true_peak(y):
    """Samples and their four-times interpolation by a 48-tap
    Blackman-windowed sinc, each phase at unit DC gain, edges repeated."""
    y = np.asarray(y, np.float32).astype(np.float64)
    h = np.arange(48)
    t = (h - 24) / 4
    blackman = 0.42 - 0.5 * np.cos(2 * np.pi * h / 47) + 0.08 * np.cos(4 * np.pi * h / 47)
    taps = np.sinc(t) * blackman
    idx = np.arange(y.size)
    peak = np.max(np.abs(y))
    for p in (1, 2, 3):
        phase = taps[p::4] / taps[p::4].sum()
        v = sum(y[np.clip(idx + 6 - k, 0, y.size - 1)] * phase[k] for k in range(12))
        peak = max(peak, np.max(np.abs(v)))
    return 20 * math.log10(peak) if peak > 1e-12 else FLOOR


# ---- against ffmpeg ----

CONTINUOUS = {"white": white, "pink": pink, "997 Hz at -20 dBFS": tone, "multitone": multitone,
              "band-limited": band_limited}


@pytest.mark.parametrize("sr", [48000, 44100])
@pytest.mark.parametrize("name", list(CONTINUOUS))
def test_integrated_loudness_and_range_match_ffmpeg(tmp_path, name, sr):
    y = CONTINUOUS[name](20.0, sr).astype(np.float32)
    i_ff, lra_ff, _ = ffmpeg_ebur128(tmp_path, y, sr)
    d = analyze(y, sr)
    assert d["loudness_lufs"] == pytest.approx(i_ff, abs=0.1)
    assert d["loudness_range_lu"] == pytest.approx(lra_ff, abs=0.1)


@pytest.mark.parametrize("sr", [48000, 44100])
@pytest.mark.parametrize("name", ["band-limited", "multitone"])
def test_true_peak_matches_ffmpeg(tmp_path, name, sr):
    y = CONTINUOUS[name](10.0, sr).astype(np.float32)
    _, _, peak_ff = ffmpeg_ebur128(tmp_path, y, sr)
    d = analyze(y, sr)
    assert d["true_peak_db"] == pytest.approx(peak_ff, abs=0.2)
    assert d["true_peak_db"] >= 20 * math.log10(np.max(np.abs(y))) - 1e-4


def test_range_of_a_20_db_level_step_matches_ffmpeg(tmp_path):
    # Both halves pass the range's relative gate (20 LU below the power mean);
    # the integrated value is not compared, since ffmpeg's gate drops the
    # quiet half there.
    sr = 48000
    y = level_step(20.0, sr).astype(np.float32)
    _, lra_ff, _ = ffmpeg_ebur128(tmp_path, y, sr)
    d = analyze(y, sr)
    assert d["loudness_range_lu"] == pytest.approx(20.0, abs=0.1)
    assert d["loudness_range_lu"] == pytest.approx(lra_ff, abs=0.1)


# ---- against the SciPy reference, at the default rate ----

@pytest.mark.parametrize("make", [pink, white, tone, level_step], ids=lambda f: f.__name__)
def test_record_matches_scipy_reference(make):
    sr = 22050
    y = make(12.0, sr).astype(np.float32)
    lufs, curve, momentary, lra = reference(y, sr)
    d = _tavren.analyze_signal(y, features=["loudness"])
    assert d["loudness_lufs"] == pytest.approx(lufs, abs=0.005)
    assert len(d["loudness_curve"]) == curve.size == 10
    np.testing.assert_allclose(d["loudness_curve"], curve, atol=0.005)
    assert d["loudness_momentary_max_db"] == pytest.approx(momentary, abs=0.005)
    assert d["loudness_range_lu"] == pytest.approx(lra, abs=0.01)
    assert d["true_peak_db"] == pytest.approx(reference_true_peak(y), abs=1e-3)


def test_compact_mode_carries_only_the_integrated_loudness():
    y = pink(5.0, 22050).astype(np.float32)
    d = _tavren.analyze_signal(y)
    assert d["loudness_lufs"] == pytest.approx(reference(y, 22050)[0], abs=0.005)
    for key in KEYS[1:]:
        assert key not in d


# ---- edge cases: silence, tiny and short signals, unstable rates ----

def test_silence_reads_the_floor():
    d = analyze(np.zeros(5 * 22050, np.float32), 22050)
    assert d["loudness_lufs"] == FLOOR
    assert d["true_peak_db"] == FLOOR
    assert "replaygain_db" not in d  # silence has no gain to suggest
    assert d["loudness_curve"] == [FLOOR] * 3
    assert d["loudness_momentary_max_db"] == FLOOR
    assert d["loudness_range_lu"] == 0.0


@pytest.mark.parametrize("n", [1, 2, 100, 22050])
def test_short_signals_have_no_curve_and_no_nan(n):
    y = (0.5 * np.cos(np.arange(n))).astype(np.float32)
    d = analyze(y, 22050)
    assert d["loudness_curve"] == []
    assert d["loudness_range_lu"] == 0.0
    # The gain needs one whole 400 ms gating block.
    assert ("replaygain_db" in d) == (n >= 8820)
    for key in KEYS:
        if key != "loudness_curve" and key in d:
            assert math.isfinite(d[key]), key
    # Shorter than 400 ms: one momentary window over the whole signal.
    if n < 8820:
        assert d["loudness_momentary_max_db"] == pytest.approx(d["loudness_lufs"], abs=1e-4)


@pytest.mark.parametrize("sr", [1000, 2000, 3000])
def test_rates_where_the_filter_is_unstable_never_give_nan(sr):
    # Below about 3.4 kHz the K-weighting diverges; a non-finite mean square
    # reads as silence.
    d = analyze(white(8.0, sr), sr)
    values = [d[k] for k in KEYS if k not in ("loudness_curve", "replaygain_db")]
    values += list(d["loudness_curve"])
    assert "replaygain_db" not in d  # below the gated measure's lowest rate
    assert all(math.isfinite(v) for v in values)
    assert d["loudness_lufs"] == FLOOR


def test_strided_signal_equals_contiguous():
    y = pink(4.0, 22050).astype(np.float32)
    wide = np.zeros(2 * y.size, np.float32)
    wide[::2] = y
    a, b = analyze(wide[::2], 22050), analyze(y, 22050)
    assert [a[k] for k in KEYS] == [b[k] for k in KEYS]


def test_ffmpeg_reference_reads_a_known_tone(tmp_path):
    # The reference itself: a 997 Hz sine at -20 dBFS reads about -23 LUFS
    # with its peak at -20 dBTP.
    i_ff, lra_ff, peak_ff = ffmpeg_ebur128(tmp_path, tone(10.0, 48000).astype(np.float32), 48000)
    assert i_ff == pytest.approx(-23.0, abs=0.1)
    assert lra_ff == pytest.approx(0.0, abs=0.1)
    assert peak_ff == pytest.approx(-20.0, abs=0.05)


# ---- replay gain: ReplayGain 2.0 (gated, every channel, the file's rate) ----

def write_f32(tmp_path, name, frames, sr):
    """A float WAV of `frames` (shape (n,) or (n, channels)) made by ffmpeg."""
    if FFMPEG is None:
        pytest.skip("the ffmpeg tool is not installed")
    frames = np.asarray(frames, "<f4")
    channels = 1 if frames.ndim == 1 else frames.shape[1]
    raw, out = tmp_path / f"{name}.f32", tmp_path / name
    frames.tofile(raw)
    subprocess.run([FFMPEG, "-v", "error", "-y", "-f", "f32le", "-ar", str(sr), "-ac",
                    str(channels), "-i", str(raw), *(["-c:a", "pcm_f32le"] if name.endswith(
                        ".wav") else []), str(out)], check=True)
    return out


def wide_stereo(seconds, sr):
    """Music-like stereo whose mono mix nearly cancels: the right channel is
    the left one inverted, plus a quiet tone; a quiet intro below the
    relative gate makes the gated and ungated loudness differ."""
    rng = np.random.default_rng(sr)
    t = np.arange(int(seconds * sr)) / sr
    left = 0.25 * np.sin(2 * np.pi * 220 * t) + 0.08 * rng.standard_normal(t.size)
    right = -left + 0.03 * np.sin(2 * np.pi * 330 * t)
    x = np.stack([left, right], axis=1)
    x[: sr * 2] *= 0.01
    return x


@pytest.mark.parametrize("sr", [44100, 48000])
@pytest.mark.parametrize("ext", ["wav", "flac", "mp3"])
def test_file_replaygain_and_peak_are_the_standard_ones_of_every_channel(tmp_path, tavren_cli, sr, ext):
    path = write_f32(tmp_path, f"wide.{ext}", wide_stereo(8.0, sr), sr)
    standard = _tavren.loudness_r128(str(path))
    want = standard["replaygain_db"]
    assert want < -5.0  # the mono mix would suggest about +20 dB
    records = {
        "alone": _tavren.analyze_file(str(path), features=["loudness"]),
        "with tags": _tavren.analyze_file(str(path), features=["loudness", "tags"]),
        "native rate": _tavren.analyze_file(str(path), sr=0, features=["loudness"]),
        "aggression at the file's rate": _tavren.analyze_file(
            str(path), sr=sr, features=["loudness", "aggression"]),
        "aggression at 22050 Hz": _tavren.analyze_file(
            str(path), features=["loudness", "aggression"]),
    }
    records.update({f"batch {i}": d for i, d in enumerate(
        _tavren.analyze_batch([str(path)] * 2, features=["loudness"]))})
    r = tavren_cli("analyze", path, "--features", "loudness", "--quiet")
    assert r.returncode == 0, r.stderr
    records["cli"] = json.loads(r.stdout)
    for how, d in records.items():
        assert d["replaygain_db"] == pytest.approx(want, abs=0.1), how
        # The peak a player limits the gained signal by: every channel's.
        assert d["true_peak_db"] == pytest.approx(standard["true_peak_dbtp"], abs=0.1), how
        # The integrated loudness keeps its meaning: the mono analysis signal.
        assert d["replaygain_db"] < -d["loudness_lufs"] - 18.0 - 5.0, how


@pytest.mark.parametrize("ext", ["wav", "flac"])
def test_silent_file_has_no_replaygain(tmp_path, ext):
    path = write_f32(tmp_path, f"silence.{ext}", np.zeros((3 * 44100, 2)), 44100)
    assert _tavren.loudness_r128(str(path))["replaygain_db"] is None
    for d in [_tavren.analyze_file(str(path), features=["loudness"]),
              _tavren.analyze_file(str(path), features=["loudness", "tags"]),
              *_tavren.analyze_batch([str(path)], features=["loudness"])]:
        assert "replaygain_db" not in d and "true_peak_db" in d


@pytest.mark.parametrize("make, sr", [(pink, 22050), (level_step, 48000), (tone, 8000)],
                         ids=["pink", "level step", "tone at 8 kHz"])
def test_signal_replaygain_is_the_standard_gain_of_the_signal(tmp_path, make, sr):
    y = make(8.0, sr).astype(np.float32)
    want = _tavren.loudness_r128(str(write_f32(tmp_path, "y.wav", y, sr)))["replaygain_db"]
    d = analyze(y, sr)
    assert d["replaygain_db"] == pytest.approx(want, abs=1e-3)


def test_older_records_regain_the_standard_gain_when_loudness_is_augmented(tmp_path):
    # Records of layout 6 stored -18 - loudness_lufs as their gain: augmenting
    # the loudness feature measures the file again and the record takes
    # layout 7 (its contrast, cepstrum and onsets stay of the older, full-range
    # kind, so never layout 8); augmenting anything else keeps the old gain
    # and says so by keeping layout 6; a record without a gain has nothing of
    # the old kind.
    path = str(write_f32(tmp_path, "wide.flac", wide_stereo(6.0, 44100), 44100))
    fresh = _tavren.analyze_file(path, mode="playlist", features=None)
    assert fresh["provenance"]["schema_version"] == 8
    current = 7
    old = {**fresh, "provenance": {**fresh["provenance"], "schema_version": 6},
           "true_peak_db": -1.0, "replaygain_db": -fresh["loudness_lufs"] - 18.0}
    regained = _tavren.augment_analysis(old, ["loudness"], audio_path=path)
    assert regained["provenance"]["schema_version"] == current
    assert regained["replaygain_db"] == pytest.approx(
        _tavren.loudness_r128(path)["replaygain_db"], abs=0.1)
    kept = _tavren.augment_analysis(old, ["energy"], audio_path=path)
    assert kept["provenance"]["schema_version"] == 6
    assert kept["replaygain_db"] == old["replaygain_db"]
    without_gain = {k: v for k, v in old.items() if k not in ("replaygain_db", "true_peak_db")}
    assert _tavren.augment_analysis(without_gain, ["energy"])["provenance"][
        "schema_version"] == current
    with pytest.raises(ValueError, match="record schema_version 5 does not match"):
        _tavren.augment_analysis({**old, "provenance": {**old["provenance"],
                                                        "schema_version": 5}}, ["loudness"],
                                 audio_path=path)


@pytest.mark.parametrize("channels, sr", [(8, 44100), (2, 6000)], ids=["7.1", "6 kHz"])
def test_files_the_standard_measure_refuses_are_analysed_without_a_gain(tmp_path, channels, sr):
    # More than 5.1 or below 8 kHz: loudness_r128 refuses the file; its
    # analysis keeps the analysis signal's peak and suggests no gain.
    rng = np.random.default_rng(channels)
    path = str(write_f32(tmp_path, "x.wav", 0.1 * rng.standard_normal((4 * sr, channels)), sr))
    with pytest.raises((ValueError, NotImplementedError)):
        _tavren.loudness_r128(path)
    for d in [_tavren.analyze_file(path, features=["loudness"]),
              *_tavren.analyze_batch([path], features=["loudness"])]:
        assert "replaygain_db" not in d
        y, rate = _tavren.load(path, sr=22050)
        assert d["true_peak_db"] == analyze(y, rate)["true_peak_db"]


@pytest.mark.skipif(shutil.which("taskset") is None, reason="needs taskset")
def test_file_analysis_with_loudness_finishes_on_one_core(tmp_path):
    # On one core the pool has no worker thread: the meter of a file decoded
    # on a thread of its own must still get its work done.
    path = write_f32(tmp_path, "wide.flac", wide_stereo(40.0, 44100), 44100)
    code = ("import sys; from tavren import _tavren; "
            "print(_tavren.analyze_file(sys.argv[1], features=['loudness'])['replaygain_db'])")
    r = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", code, str(path)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert float(r.stdout) == pytest.approx(
        _tavren.loudness_r128(str(path))["replaygain_db"], abs=0.1)
