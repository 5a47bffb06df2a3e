"""Writes docs/record.md: the keys of an analysis record with their types and
units, and the feature registry that decides which keys a record carries.

The registry part comes from the installed module (`feature_dependencies()`),
the key table from KEYS below. The script fails when the two disagree (a
registry feature with no keys here, or a key naming an unknown feature), so
a feature added to the module cannot go undocumented unnoticed.

    .venv/bin/python scripts/gen_record_doc.py            write docs/record.md
    .venv/bin/python scripts/gen_record_doc.py --check    exit 1 if it is out of date
"""

import argparse
import pathlib
import sys

import tavren

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "docs" / "record.md"

# key, JSON type, unit or range, feature that fills it ("base": every record;
# "batch": added by analyze_batch and `tavren analyze`), meaning.
KEYS = [
    ("provenance", "object", "", "base", "how the record was made (below)"),
    ("duration_sec", "number", "s", "base", "length of the decoded audio"),
    ("bpm", "number", "beats/min", "bpm", "tempo, folded into --bpm-min..--bpm-max when given"),
    ("bpm_raw", "number", "beats/min", "bpm", "tempo before folding into the range"),
    ("bpm_confidence", "number", "0..1", "bpm", "agreement of tempo, beat count and onsets"),
    ("bpm_candidates", "[[bpm, score], ...]", "beats/min, score", "bpm",
     "the tempo tracker's best alternatives, best first"),
    ("n_beats", "integer", "count", "beats", "number of entries of `beats`"),
    ("beats", "[integer, ...]", "frame index", "beats", "beat positions"),
    ("onset_frames", "[integer, ...]", "frame index", "onsets",
     "note onset positions, picked from the mel decibels down to 60 dB below their peak "
     "(layout 7 and before: the full 80 dB)"),
    ("rms_mean", "number", "full scale (1.0 = 0 dBFS)", "rms", "mean frame RMS amplitude"),
    ("rms_max", "number", "full scale", "rms", "largest frame RMS amplitude"),
    ("loudness_lufs", "number", "LUFS", "base",
     "integrated loudness of the mono analysis signal, ungated (an analysis descriptor, "
     "read by the embedding and the models; not the standard programme loudness)"),
    ("dynamic_range_db", "number", "dB", "dynamic_range",
     "95th over 5th percentile of the frame RMS"),
    ("true_peak_db", "number", "dBTP", "loudness",
     "true (inter-sample) peak: of every channel at the file's own rate (the peak that goes "
     "with replaygain_db); for a signal given without a file, of that signal. Records of "
     "schema_version 6 stored the peak of the mono analysis signal here"),
    ("replaygain_db", "number", "dB", "loudness",
     "ReplayGain 2.0 track gain: -18 LUFS minus the file's gated ITU-R BS.1770 integrated "
     "loudness (every channel at the file's own rate, as `tavren loudness` measures it; for "
     "a signal given without a file, of that signal); absent for silence (nothing above "
     "the -70 LUFS gate). Records of schema_version 6 stored -loudness_lufs - 18 here"),
    ("loudness_curve", "[number, ...]", "LUFS", "loudness",
     "short-term loudness of 3 s windows, one a second"),
    ("loudness_momentary_max_db", "number", "LUFS", "loudness",
     "loudest 400 ms momentary loudness"),
    ("loudness_range_lu", "number", "LU", "loudness", "loudness range (LRA)"),
    ("spectral_centroid_mean", "number", "Hz", "centroid", "mean spectral centroid (brightness)"),
    ("zero_crossing_rate", "number", "crossings/sample", "zcr",
     "sign changes divided by the number of samples"),
    ("onset_density", "number", "onsets/s", "onset_density", "onsets per second"),
    ("spectral_bandwidth_mean", "number", "Hz", "bandwidth", "mean spread around the centroid"),
    ("spectral_rolloff_mean", "number", "Hz", "rolloff",
     "mean frequency below which 85 % of the magnitude lies"),
    ("spectral_flatness_mean", "number", "0..1", "flatness",
     "mean flatness (1 = noise-like, 0 = tonal)"),
    ("spectral_contrast_mean", "[number x 7]", "log10 ratio", "contrast",
     "peak/valley contrast of 6 bands (a valley never below 30 dB under its band's RMS "
     "level; layout 7 and before: as deep as the spectrum went), then the overall log10 "
     "magnitude"),
    ("mfcc_mean", "[number x 13]", "cepstral coefficients", "mfcc",
     "mean MFCCs of the mel decibel spectrum, read down to 60 dB below its peak (layout 7 "
     "and before: the full 80 dB)"),
    ("chroma_mean", "[number x 12]", "0..1, C to B", "chroma",
     "mean per-frame-normalised pitch-class energy"),
    ("tempo_curve", "[number, ...]", "beats/min", "tempo_curve",
     "tempo of each interval between beats"),
    ("tempo_variability", "number", "ratio", "tempo_curve",
     "coefficient of variation (std/mean) of the tempo curve"),
    ("time_signature", "string", "", "time_signature",
     'meter from what repeats across the tracked beats: "3/4", "4/4", "5/4", "7/4" (only on '
     'strong evidence), "6/8" or "12/8" (beats divided in three); duple bars and weak evidence '
     'read "4/4"'),
    ("time_signature_confidence", "number", "0..1", "time_signature",
     'confidence of the meter (low when "4/4" stands for weak evidence)'),
    ("chord_sequence", "[string, ...]", "chord names", "chords", "one chord per beat segment"),
    ("chord_events", "[{label, start_sec, end_sec}, ...]", "s", "chords",
     "chords with their time spans"),
    ("chord_change_rate", "number", "changes/s", "chords", "chord changes per second"),
    ("predominant_chord", "string", "", "chords", "the most frequent chord"),
    ("dissonance", "number", "0..1", "dissonance", "mean sensory dissonance"),
    ("energy", "number", "0..1", "energy", "perceived intensity"),
    ("danceability", "number", "0..1", "danceability", "beat strength and regularity"),
    ("key", "string", "", "key", 'tonic and mode, e.g. "A minor"'),
    ("key_confidence", "number", "0..1", "key", "confidence of the key"),
    ("key_camelot", "string", "", "key", 'Camelot wheel code, e.g. "8A"'),
    ("valence", "number", "0..1", "valence", "musical positiveness"),
    ("acousticness", "number", "0..1", "acousticness", "likelihood of acoustic instruments"),
    ("embedding", "[number x 48]", "0..1 each", "embedding", "vector for similarity search"),
    ("embedding_version", "integer", "", "embedding", "layout version of the embedding"),
    ("aggression_score", "number or null", "0..1", "aggression",
     "how forceful, harsh and tense it sounds (a ranking; null when the confidence is below 0.1)"),
    ("aggression_confidence", "number", "0..1", "aggression",
     "presence: share of loud frames weighted by tonality; 0 for silence"),
    ("aggression_forcefulness", "number or null", "0..1", "aggression",
     "strong onsets, low crest factor, onset strength"),
    ("aggression_harshness", "number or null", "0..1", "aggression",
     "high-frequency share and noisiness against peaky spectra"),
    ("aggression_tension", "number or null", "0..1", "aggression", "sensory dissonance (0.9 quantile)"),
    ("aggression_rhythm", "number or null", "0..1", "aggression",
     "beat-grid regularity, onset density and danceability"),
    ("mood_happy", "number", "0..1", "mood", "mood score"),
    ("mood_aggressive", "number", "0..1", "mood", "mood score"),
    ("mood_relaxed", "number", "0..1", "mood", "mood score"),
    ("mood_sad", "number", "0..1", "mood", "mood score"),
    ("instrumentalness", "number", "0..1", "instrumentalness", "likelihood of no vocals"),
    ("genre", "string", "", "genre model", "label from --genre-model"),
    ("genre_confidence", "number", "0..1", "genre model", "probability of that label"),
    ("grid_offset_sec", "number", "s", "beatgrid",
     "time of the first beat's attack (beat_times_sec[0]; 0 without beats)"),
    ("downbeats", "[integer, ...]", "frame index", "beatgrid",
     "first beat of each bar: the bar phase with bass onsets and harmony changes, not the "
     "loudest beat; one bar apart whatever level the beats are tracked at (a 6/8 bar holds 2 "
     "beats tracked at the dotted quarter, 3 at the quarter, 6 at the eighth)"),
    ("beat_times_sec", "[number, ...]", "s", "beatgrid",
     "time of each beat's attack, one per beats entry: the times to mix on"),
    ("downbeat_times_sec", "[number, ...]", "s", "beatgrid",
     "time of each downbeat's attack, one per downbeats entry"),
    ("grid_stability", "number", "0..1", "beatgrid", "regularity of the beat grid"),
    ("energy_curve", "[number, ...]", "0..1", "structure", "energy of 1 s blocks"),
    ("energy_curve_hop_sec", "number", "s", "structure", "time between energy_curve blocks"),
    ("segments", "[{start_sec, end_sec, energy}, ...]", "s, 0..1", "structure",
     "sections in time order"),
    ("intro_end_sec", "number", "s", "structure", "end of the intro"),
    ("outro_start_sec", "number", "s", "structure", "start of the outro"),
    ("energy_level", "integer", "1..10", "structure", "overall energy level"),
    ("leading_silence_sec", "number", "s", "silence", "silence before the music starts"),
    ("trailing_silence_sec", "number", "s", "silence", "silence after it ends"),
    ("key_candidates", "[[key, camelot, score], ...]", "score 0..1", "key_candidates",
     "likely keys, best first"),
    ("vocalness", "number", "0..1", "vocalness", "likelihood of vocals"),
    ("fingerprint", "string", "base64", "fingerprint", "acoustic fingerprint words"),
    ("fingerprint_version", "integer", "", "fingerprint", "fingerprint format (1)"),
    ("tags", "object", "", "tags",
     "container tags: title, artist, album, genre, year, original_year, track_no "
     "(each only when present; WAV files carry none)"),
    ("decode_warnings", "[string, ...]", "", "decoding",
     "only when decoding the file met damage it read past, one short text each: "
     '"ended at 18.70 s of a declared 34.01 s" (the audio ends more than 0.25 s, and more '
     "than 0.5 %, before the length the file's header states: a cut or damaged file), "
     '"skipped 6528 bytes of damaged data" (garbage between MP3 frames), '
     '"skipped 2 damaged packets", "decoder reset 2 times"; `tavren info --check` shows '
     "the same for any file"),
    ("path", "string", "", "batch", "the input path (analyze_batch and `tavren analyze`)"),
]

PROVENANCE = [
    ("schema_version", "integer", "version of the record layout (8; 7 before the contrast, "
     "cepstrum and onsets became codec-robust; 6 before replaygain_db and true_peak_db "
     "became the file's standard gain and peak)"),
    ("sample_rate", "integer", "rate the audio was analysed at, Hz"),
    ("hop_length", "integer", "samples between analysis frames"),
    ("mode", "string", '"compact", "playlist" or "full"'),
    ("requested_features", "[string, ...]", "the --features list, when one was given"),
    ("bpm_min, bpm_max", "number", "the tempo range, when one was given"),
    ("genre_model_id, vocalness_model_id", "string", "ids of the models used"),
    ("aggression_model_id", "string", "id of the aggression model, when it filled the aggression keys"),
]

NOT_REGISTRY = {"base", "batch", "genre model", "decoding"}


def included_by(row):
    if row["opt_in_only"]:
        return "only when named"
    if row["full_only"]:
        return "full"
    if not row["needs_extended"]:
        return "every mode"
    return "playlist, full"


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for row in rows:
        out.append("| " + " | ".join(str(c).replace("|", "\\|") for c in row) + " |")
    return "\n".join(out)


def render(registry):
    names = [r["name"] for r in registry]
    undocumented = [n for n in names if not any(k[3] == n for k in KEYS)]
    unknown = sorted({k[3] for k in KEYS} - set(names) - NOT_REGISTRY)
    if undocumented or unknown:
        raise SystemExit(f"KEYS is out of step with the registry: undocumented features "
                         f"{undocumented}, unknown features {unknown}")

    def code(text):
        return f"`{text}`" if text else ""

    parts = [
        "# The analysis record",
        "",
        "<!-- Generated by scripts/gen_record_doc.py from the feature registry; do not edit. -->",
        "",
        "`analyze_file`, `analyze_signal` and `analyze_batch` return one plain dict per track, "
        "and `tavren analyze` writes the same dict as one JSON line. Keys appear in the order "
        "below. The keys marked *base* are in every record; the others only when their feature "
        "is computed, which the mode or `--features` decides (see the feature table).",
        "",
        "Positions given as a *frame index* count analysis frames: "
        "`seconds = frame * provenance.hop_length / provenance.sample_rate` "
        "(`tavren.frames_to_time` does it for a list).",
        "",
        "Beat frames (`beats`, `downbeats`) are where the tracker placed each beat on the "
        "onset envelope, about 1.2 frames (27 ms at 22050 Hz) after the beat's attack. "
        "`beat_times_sec` and `downbeat_times_sec` (feature `beatgrid`) hold the same beats "
        "refined to their attacks at sub-frame resolution, in seconds: use them to line "
        "tracks up by beats and bars. On the rendered pieces of `bench/eval_rhythm.py` their "
        "median distance to the true attack is below 1 ms.",
        "",
        "## Keys",
        "",
        table(["key", "type", "unit / range", "feature", "meaning"],
              [(code(k), t, u, f if f in NOT_REGISTRY else code(f), m)
               for k, t, u, f, m in KEYS]),
        "",
        "### provenance",
        "",
        table(["key", "type", "meaning"],
              [(", ".join(code(part) for part in k.split(", ")), t, m) for k, t, m in PROVENANCE]),
        "",
        "## Features",
        "",
        "Names accepted by `features=[...]` and `tavren analyze --features` (any letter case). "
        "The base features (*every mode*) are always computed. `compact` adds nothing to them, "
        "`playlist` adds the *playlist, full* rows, `full` also the *full* rows; the rest are "
        "computed only when named. An explicit list replaces the mode's additions: the record "
        "holds the base features and exactly the ones named (some keys of the spectral "
        "summary come along whenever a named feature needs the extended analysis).",
        "",
        "*Stored evidence* lists the record keys from which `can_augment` can recompute a "
        "feature without decoding the audio again.",
        "",
        table(["feature", "included in", "keys", "stored evidence"],
              [(code(r["name"]), included_by(r),
                ", ".join(code(k[0]) for k in KEYS if k[3] == r["name"]),
                ", ".join(code(e) for e in r["required_evidence"]) or "-")
               for r in registry]),
        "",
        "## Error records",
        "",
        "In `analyze_batch` (and so in `tavren analyze` output) a file that cannot be analysed "
        "becomes `{\"path\", \"error\", \"error_kind\"}`: the input path, a one-line message, "
        "and one of `io`, `unsupported_format`, `decode`, `invalid_audio`, `compute`, `model`, "
        "`insufficient_data`. `io` is a file that cannot be read (missing, no permission); "
        "`decode` is data that is no audio or damaged audio, whatever the file is called "
        "(an empty file, text, noise, a header that does not hold); `unsupported_format` is "
        "a format recognised but not decoded (a codec without a decoder, a compressed WAV).",
        "",
    ]
    return "\n".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="exit 1 when docs/record.md differs from what would be written")
    args = parser.parse_args()
    text = render(tavren.feature_dependencies())
    if args.check:
        current = OUT.read_text() if OUT.exists() else ""
        if current != text:
            print(f"{OUT.relative_to(ROOT)} is out of date: run scripts/gen_record_doc.py")
            return 1
        return 0
    OUT.parent.mkdir(exist_ok=True)
    OUT.write_text(text)
    print(f"wrote {OUT.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
