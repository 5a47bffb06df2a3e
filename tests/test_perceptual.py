"""Key, Camelot code, key candidates and the perceptual scores (energy,
danceability, valence, acousticness, mood, vocalness and instrumentalness)
in the analysis record, end to end through analyze_signal.

Signals are synthetic: block-chord cadences of pure tones in a known key,
a quiet sparse tone against loud dense noise bursts. Where a score is checked
against a number, the number comes from a NumPy transcription of the formulas
below evaluated on the record's own summary values, so these tests also catch
a stage that feeds a formula the wrong record value.
"""

import math

import numpy as np
import pytest

from tavren import _tavren

SR = 22050


def _key_stage_connected():
    return "key" in _tavren.analyze_signal(np.zeros(SR, np.float32), mode="playlist")


pytestmark = pytest.mark.skipif(not _key_stage_connected(), reason="key stage not wired yet")


# ---- signals ----

def midi_hz(m):
    return 440.0 * 2.0 ** ((m - 69) / 12.0)


def chord(midis, seconds, amp=0.15):
    """Pure tones of equal level with 10 ms fades at both ends."""
    t = np.arange(int(seconds * SR)) / SR
    y = sum(np.sin(2 * np.pi * midi_hz(m) * t) for m in midis) * amp
    return y * np.minimum(1.0, np.minimum(t / 0.01, (seconds - t) / 0.01))


def progression(chords, seconds=0.5, repeats=2):
    return np.concatenate([chord(c, seconds) for _ in range(repeats) for c in chords]).astype(
        np.float32)


# Cadences written out note by note (MIDI numbers, C4 = 60), with the key
# and the Camelot wheel code they should be read as.
CADENCES = {
    # I-IV-V-I: C-E-G, F-A-C, G-B-D, C-E-G
    "C major": ([[60, 64, 67], [65, 69, 72], [67, 71, 74], [60, 64, 67]], "8B"),
    # i-iv-V-i with the raised leading tone: A-C-E, D-F-A, E-G#-B, A-C-E
    "A minor": ([[57, 60, 64], [62, 65, 69], [64, 68, 71], [57, 60, 64]], "8A"),
    # G-B-D, C-E-G, D-F#-A, G-B-D
    "G major": ([[55, 59, 62], [60, 64, 67], [62, 66, 69], [55, 59, 62]], "9B"),
    # F#-A-C#, B-D-F#, C#-E#-G#, F#-A-C#
    "F# minor": ([[54, 57, 61], [59, 62, 66], [61, 65, 68], [54, 57, 61]], "11A"),
    # Eb-G-Bb, Ab-C-Eb, Bb-D-F, Eb-G-Bb; sharps name the tonic
    "D# major": ([[63, 67, 70], [68, 72, 75], [70, 74, 77], [63, 67, 70]], "5B"),
}


def cadence(name):
    return progression(CADENCES[name][0])


def quiet_sparse(seconds=6.0):
    """Two soft 220 Hz notes with slow swells: little level, few onsets, dark."""
    t = np.arange(int(seconds * SR)) / SR
    y = np.zeros_like(t)
    for start in (0.5, 3.0):
        m = (t >= start) & (t < start + 1.5)
        u = t[m] - start
        y[m] += 0.02 * np.sin(2 * np.pi * 220 * u) * np.sin(np.pi * u / 1.5)
    return y.astype(np.float32)


def loud_dense(seconds=6.0, rate=8.0):
    """Loud decaying white-noise bursts, eight a second: bright and busy."""
    rng = np.random.default_rng(7)
    n = int(seconds * SR)
    y = np.zeros(n)
    step, length = int(SR / rate), int(0.06 * SR)
    env = np.exp(-np.arange(length) / (0.015 * SR))
    for s in range(0, n - length, step):
        y[s:s + length] += 0.9 * rng.standard_normal(length) * env
    return np.clip(y, -1, 1).astype(np.float32)


# ---- reference formulas (double precision) ----

MAJOR = np.array([0.748, 0.060, 0.488, 0.082, 0.670, 0.460,
                  0.096, 0.715, 0.104, 0.366, 0.057, 0.400])
MINOR = np.array([0.712, 0.084, 0.474, 0.618, 0.049, 0.460,
                  0.105, 0.747, 0.404, 0.067, 0.133, 0.330])
NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
WHEEL = {  # tonic: (major code, minor code)
    "C": ("8B", "5A"), "C#": ("3B", "12A"), "D": ("10B", "7A"), "D#": ("5B", "2A"),
    "E": ("12B", "9A"), "F": ("7B", "4A"), "F#": ("2B", "11A"), "G": ("9B", "6A"),
    "G#": ("4B", "1A"), "A": ("11B", "8A"), "A#": ("6B", "3A"), "B": ("1B", "10A"),
}


def camelot_of(key_text):
    tonic, mode = key_text.split(" ")
    return WHEEL[tonic][0 if mode == "major" else 1]


def correlations(profile):
    """(correlation, "tonic mode") for the 24 keys in C major, C minor, ... order."""
    p = np.asarray(profile, float)
    out = []
    for s in range(12):
        rotated = np.roll(p, -s)
        for ref, mode in ((MAJOR, "major"), (MINOR, "minor")):
            r = 0.0 if np.std(rotated) == 0 else float(np.corrcoef(rotated, ref)[0, 1])
            out.append((r, f"{NAMES[s]} {mode}"))
    return out


def reference_key(profile):
    ranked = sorted(correlations(profile), key=lambda c: -c[0])  # stable
    (best, name), (second, _) = ranked[0], ranked[1]
    conf = min(max((best - second) / max(abs(best), 0.001), 0.0), 1.0) if best > -1 else 0.0
    return name, conf


def clamp(x):
    return min(max(x, 0.0), 1.0)


def ref_energy(d):
    z = (0.35 * clamp(2 * d["rms_mean"]) + 0.25 * clamp((d["spectral_centroid_mean"] - 500) / 4500)
         + 0.25 * min(d["onset_density"] / 10, 1.0)
         + 0.15 * clamp((d.get("spectral_bandwidth_mean", 0.0) - 500) / 3500) - 0.45)
    return 1 / (1 + math.exp(-4 * z))


def ref_danceability(d):
    beats = np.asarray(d["beats"], float)
    reg = 0.0
    if len(beats) >= 3:
        iv = np.diff(beats)
        if iv.mean() > 0:
            reg = 0.4 * (1 - min(iv.std() / iv.mean(), 1.0))
    tempo_fit = math.exp(-0.5 * ((d["bpm"] - 120) / 30) ** 2)
    density_fit = math.exp(-0.5 * ((d["onset_density"] - 4) * 0.5) ** 2)
    return min(1 / (1 + math.exp(-12.3 * (0.25 * density_fit + 0.35 * tempo_fit + reg - 0.804))),
               1.0)


def ref_valence(d, key_text, conf):
    mode = 0.225 if conf < 0.05 else (0.315 if key_text.endswith("major") else 0.135)
    return (mode + 0.25 * clamp((d["spectral_centroid_mean"] - 1000) / 3000)
            + 0.3 * clamp((d["bpm"] - 60) / 120))


def ref_acousticness(d):
    return clamp(0.3 * (1 - clamp(16 * d["spectral_flatness_mean"]))
                 + 0.3 * (1 - clamp((d["spectral_rolloff_mean"] - 1800) / 4000))
                 + 0.2 * (1 - clamp((d["spectral_centroid_mean"] - 1050) / 2300))
                 + 0.2 * (1 - min(d["onset_density"] / 5.2, 1.0)))


def ref_mood(d, key_text, conf, dissonance):
    e, dance = ref_energy(d), ref_danceability(d)
    t = clamp((d["bpm"] - 60) / 120)
    a0 = clamp(d["onset_density"] / 8)
    a1 = clamp((d["spectral_centroid_mean"] - 1000) / 3000)
    m = clamp(1 - d["dynamic_range_db"] / 20)
    x = 0.2 * clamp(dissonance) if dissonance is not None else 0.0
    if conf < 0.05:
        h, a, s = 0.175, 0.5, 0.5
    elif key_text.endswith("major"):
        h, a, s = 0.35, 0.0, 0.0
    else:
        h, a, s = 0.0, 1.0, 1.0
    return [clamp(h + 0.25 * t + 0.2 * a1 + 0.2 * dance),
            clamp(0.35 * e + 0.3 * a0 + x + 0.15 * a),
            clamp(0.3 * (1 - e) + 0.25 * (1 - t) + 0.25 * (1 - a0) + 0.2 * m),
            clamp(0.25 * (1 - t) + 0.35 * s + 0.2 * (1 - a1) + 0.2 * (1 - e))]


MOODS = ["mood_happy", "mood_aggressive", "mood_relaxed", "mood_sad"]
PLAYLIST_SCORES = ["energy", "danceability", "valence", "acousticness"]


def analyze(y, **kw):
    return _tavren.analyze_signal(np.asarray(y, np.float32), sr=SR, **kw)


def all_finite(d):
    for k, v in d.items():
        if isinstance(v, float):
            assert math.isfinite(v), k
        elif isinstance(v, list):
            for item in v:
                if isinstance(item, float):
                    assert math.isfinite(item), k


# ---- key ----

@pytest.mark.parametrize("name", list(CADENCES))
def test_cadence_gives_its_key_and_camelot_code(name):
    d = analyze(cadence(name), features=["key"])
    assert d["key"] == name
    assert d["key_camelot"] == CADENCES[name][1]
    assert 0.1 < d["key_confidence"] <= 1.0


@pytest.mark.parametrize("name", ["C major", "F# minor"])
def test_key_and_confidence_follow_the_records_chroma(name):
    d = analyze(cadence(name), features=["key", "chroma"])
    key_text, conf = reference_key(d["chroma_mean"])
    assert d["key"] == key_text
    assert d["key_confidence"] == pytest.approx(conf, abs=1e-4)


def test_key_candidates_are_ranked_triples():
    for name in CADENCES:
        d = analyze(cadence(name), features=["key_candidates", "key", "chroma"])
        cands = d["key_candidates"]
        assert len(cands) == 3
        for c in cands:
            assert isinstance(c, tuple) and len(c) == 3
            key_text, code, score = c
            assert isinstance(key_text, str) and isinstance(code, str)
            assert isinstance(score, float) and 0.0 <= score <= 1.0
            assert code == camelot_of(key_text)
        scores = [c[2] for c in cands]
        assert scores == sorted(scores, reverse=True)
        assert cands[0][0] == d["key"] == name
        assert cands[0][1] == d["key_camelot"]
        # The three best of the reference ranking over the record's chroma.
        ranked = sorted(correlations(d["chroma_mean"]), key=lambda c: -c[0])[:3]
        assert [c[0] for c in cands] == [r[1] for r in ranked]
        assert scores == pytest.approx([clamp(r[0]) for r in ranked], abs=1e-4)


def test_key_candidates_alone_do_not_add_the_key():
    d = analyze(cadence("A minor"), features=["key_candidates"])
    assert d["key_candidates"][0][:2] == ("A minor", "8A")
    assert "key" not in d and "key_camelot" not in d


# ---- playlist scores ----

def test_playlist_fills_the_perceptual_fields():
    d = analyze(cadence("C major"), mode="playlist")
    for k in PLAYLIST_SCORES + ["key", "key_confidence", "key_camelot"]:
        assert k in d, k
    for k in PLAYLIST_SCORES:
        assert 0.0 <= d[k] <= 1.0, k
    assert 0.135 <= d["valence"] <= 0.865
    assert d["key"] == "C major" and d["key_camelot"] == "8B"
    # Opt-in features stay out of the mode.
    for k in MOODS + ["key_candidates", "vocalness", "instrumentalness"]:
        assert k not in d, k


@pytest.mark.parametrize("name", ["C major", "A minor"])
def test_playlist_scores_follow_the_records_values(name):
    d = analyze(cadence(name), mode="playlist")
    assert d["energy"] == pytest.approx(ref_energy(d), abs=1e-4)
    assert d["danceability"] == pytest.approx(ref_danceability(d), abs=1e-4)
    assert d["acousticness"] == pytest.approx(ref_acousticness(d), abs=1e-4)
    assert d["valence"] == pytest.approx(ref_valence(d, d["key"], d["key_confidence"]), abs=1e-4)


def test_energy_and_acousticness_move_with_loudness_and_density():
    feats = ["energy", "acousticness", "danceability", "valence"]
    quiet = analyze(quiet_sparse(), features=feats)
    loud = analyze(loud_dense(), features=feats)
    assert quiet["energy"] < 0.3 < 0.6 < loud["energy"]
    assert quiet["acousticness"] > loud["acousticness"]
    for d in (quiet, loud):
        for k in feats:
            assert 0.0 <= d[k] <= 1.0, k


def test_silence_gives_finite_defaults():
    d = analyze(np.zeros(2 * SR), mode="playlist",
                features=PLAYLIST_SCORES + ["key", "key_candidates", "mood", "vocalness",
                                            "instrumentalness"])
    all_finite(d)
    assert d["key"] == "C major" and d["key_confidence"] == 0.0 and d["key_camelot"] == "8B"
    assert [c[0] for c in d["key_candidates"]] == ["C major", "C minor", "C# major"]
    assert [c[2] for c in d["key_candidates"]] == [0.0, 0.0, 0.0]
    # Nothing sounds: z = -0.45 gives 1 / (1 + e^1.8).
    assert d["energy"] == pytest.approx(1 / (1 + math.exp(1.8)), abs=1e-6)
    assert d["vocalness"] == 0.0 and d["instrumentalness"] == 1.0
    for k in MOODS + PLAYLIST_SCORES:
        assert 0.0 <= d[k] <= 1.0, k


# ---- mood ----

def test_mood_fills_four_scores_without_the_key_text():
    d = analyze(cadence("C major"), features=["mood"])
    for k in MOODS:
        assert 0.0 <= d[k] <= 1.0, k
    assert "key" not in d and "key_confidence" not in d


@pytest.mark.parametrize("name", ["C major", "A minor"])
def test_mood_follows_the_records_values(name):
    # Bandwidth and chroma are requested only to read them back; dissonance
    # is left out, so it adds nothing.
    d = analyze(cadence(name), features=["mood", "chroma", "bandwidth"])
    key_text, conf = reference_key(d["chroma_mean"])
    got = [d[k] for k in MOODS]
    assert got == pytest.approx(ref_mood(d, key_text, conf, None), abs=1e-4)


def test_mood_adds_dissonance_only_when_it_is_requested():
    y = cadence("A minor")
    plain = analyze(y, features=["mood"])
    with_d = analyze(y, features=["mood", "dissonance"])
    assert with_d["dissonance"] > 0
    assert with_d["mood_aggressive"] == pytest.approx(
        min(plain["mood_aggressive"] + 0.2 * clamp(with_d["dissonance"]), 1.0), abs=1e-5)
    for k in ["mood_happy", "mood_relaxed", "mood_sad"]:
        assert with_d[k] == pytest.approx(plain[k], abs=1e-6), k


def test_major_cadence_is_happier_and_minor_cadence_sadder():
    major = analyze(cadence("C major"), features=["mood"])
    minor = analyze(cadence("A minor"), features=["mood"])
    assert major["mood_happy"] > minor["mood_happy"] + 0.2
    assert minor["mood_sad"] > major["mood_sad"] + 0.2
    assert minor["mood_aggressive"] > major["mood_aggressive"]


def test_quiet_sparse_is_more_relaxed_than_loud_dense():
    quiet = analyze(quiet_sparse(), features=["mood"])
    loud = analyze(loud_dense(), features=["mood"])
    assert quiet["mood_relaxed"] > loud["mood_relaxed"]
    assert quiet["mood_aggressive"] < loud["mood_aggressive"]


# ---- vocalness ----

@pytest.mark.parametrize("signal", [cadence("G major"), quiet_sparse(), loud_dense()],
                         ids=["cadence", "quiet", "loud"])
def test_vocalness_and_instrumentalness_are_complements(signal):
    d = analyze(signal, features=["vocalness", "instrumentalness"])
    v, i = d["vocalness"], d["instrumentalness"]
    assert 0.0 <= v <= 1.0 and 0.0 <= i <= 1.0
    assert v + i == pytest.approx(1.0, abs=1e-6)


def test_vocalness_follows_the_records_contrast():
    d = analyze(cadence("G major"), features=["vocalness", "contrast", "flatness"])
    c = d["spectral_contrast_mean"]
    a = clamp(((c[2] + c[3] + c[4]) / -3 + 2.05) / 0.6999999)
    b = clamp((d["spectral_flatness_mean"] - 0.02) / 0.05)
    assert d["vocalness"] == pytest.approx(min(a + 0.15 * b, 1.0), abs=1e-4)


def test_each_of_vocalness_and_instrumentalness_alone():
    y = cadence("G major")
    only_i = analyze(y, features=["instrumentalness"])
    only_v = analyze(y, features=["vocalness"])
    assert "instrumentalness" in only_i and "vocalness" not in only_i
    assert "vocalness" in only_v and "instrumentalness" not in only_v
    assert only_v["vocalness"] + only_i["instrumentalness"] == pytest.approx(1.0, abs=1e-6)
