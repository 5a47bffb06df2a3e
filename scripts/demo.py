"""The tavren demo: makes a few short tracks, analyses them from the command
line and prints what came out.

Each track is synthesised with NumPy (kick, snare, hi-hat, a bass line and
chords at a known tempo and key), encoded to MP3 or FLAC with the ffmpeg
tool, and the folder is analysed with

    python -m tavren analyze --mode playlist FOLDER --output FOLDER/analysis.jsonl

exactly as a user would run `tavren analyze`. The table at the end sets the
measured tempo and key beside the ones the tracks were made with.

    python scripts/demo.py               tracks in a temporary folder, removed afterwards
    python scripts/demo.py --keep DIR    keep the tracks and analysis.jsonl in DIR
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 44100
SECONDS = 16.0

NOTE = {"C": 0, "C#": 1, "D": 2, "D#": 3, "E": 4, "F": 5, "F#": 6, "G": 7, "G#": 8, "A": 9,
        "A#": 10, "B": 11}

# name, tempo, key, chords (one a bar), format. The progressions lean on the
# tonic, subdominant and dominant so that each key is unambiguous.
TRACKS = [
    ("house_a_minor", 124.0, "A minor", ["Am", "Dm", "E", "Am"], "mp3"),
    ("pop_d_major", 100.0, "D major", ["D", "G", "A", "D"], "flac"),
    ("drive_g_major", 140.0, "G major", ["G", "C", "D", "G"], "mp3"),
    ("groove_e_minor", 112.0, "E minor", ["Em", "Am", "B", "Em"], "flac"),
]


def midi_hz(note):
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


def chord_notes(name, octave=4):
    """MIDI notes of a major or minor triad ("Am", "D") in the given octave."""
    minor = name.endswith("m")
    root = NOTE[name[:-1] if minor else name] + 12 * (octave + 1)
    return [root, root + (3 if minor else 4), root + 7]


def envelope(n, attack, decay):
    t = np.arange(n) / RATE
    return np.minimum(t / attack, 1.0) * np.exp(-t / decay) if attack else np.exp(-t / decay)


def add(track, start, sound, gain=(1.0, 1.0)):
    """Mixes a mono sound into the stereo track at sample `start`."""
    end = min(start + len(sound), track.shape[0])
    if start < end:
        track[start:end, 0] += gain[0] * sound[: end - start]
        track[start:end, 1] += gain[1] * sound[: end - start]


def synthesise(bpm, chords, seed):
    rng = np.random.default_rng(seed)
    n = int(SECONDS * RATE)
    track = np.zeros((n, 2))
    beat = 60.0 / bpm
    bar = 4 * beat

    t = np.arange(int(0.3 * RATE)) / RATE
    kick = np.sin(2 * np.pi * np.cumsum(45.0 + 80.0 * np.exp(-t * 25.0)) / RATE) * np.exp(-t * 9.0)
    snare = (rng.standard_normal(t.size) * 0.6 + np.sin(2 * np.pi * 185.0 * t)) * np.exp(-t * 22.0)
    hat = np.diff(rng.standard_normal(int(0.06 * RATE) + 1)) * envelope(int(0.06 * RATE), 0, 0.012)

    for k in range(int(SECONDS / beat) + 1):
        start = int(round(k * beat * RATE))
        add(track, start, 0.9 * kick)
        if k % 2 == 1:
            add(track, start, 0.35 * snare)
        for half in (0, 1):
            add(track, start + int(round(half * beat / 2 * RATE)), 0.12 * hat, (0.7, 1.0))

    for b in range(int(SECONDS / bar) + 1):
        name = chords[b % len(chords)]
        notes = chord_notes(name)
        start = int(round(b * bar * RATE))
        length = int(bar * RATE)
        tt = np.arange(length) / RATE
        pad = np.zeros(length)
        for note in notes:
            f = midi_hz(note)
            for h, a in ((1, 1.0), (2, 0.4), (3, 0.2), (4, 0.1)):
                pad += a * np.sin(2 * np.pi * f * h * tt)
        pad *= envelope(length, 0.05, bar * 1.5) * 0.08
        add(track, start, pad, (1.0, 0.8))
        # Bass: the chord's root two octaves down, on each beat of the bar.
        root = midi_hz(notes[0] - 24)
        for k in range(4):
            s = start + int(round(k * beat * RATE))
            m = int(beat * 0.9 * RATE)
            tb = np.arange(m) / RATE
            tone = sum(a * np.sin(2 * np.pi * root * h * tb)
                       for h, a in ((1, 1.0), (2, 0.5), (3, 0.25)))
            add(track, s, 0.25 * tone * envelope(m, 0.005, beat * 0.6))

    return (track / np.max(np.abs(track)) * 0.89).astype(np.float32)  # about -1 dBFS


def encode(samples, path, fmt, title):
    codec = ["-c:a", "libmp3lame", "-b:a", "192k"] if fmt == "mp3" else ["-c:a", "flac"]
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-f", "f32le", "-ar", str(RATE), "-ac", "2", "-i", "-",
         *codec, "-metadata", f"title={title}", "-metadata", "artist=tavren demo", str(path)],
        input=samples.tobytes(), check=True)


def write_wav(samples, path):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((samples * 32767).astype("<i2").tobytes())


def make_tracks(folder):
    """Writes the demo tracks; returns {file name: (tempo, key)}."""
    have_ffmpeg = shutil.which("ffmpeg") is not None
    if not have_ffmpeg:
        print("the ffmpeg tool is not installed: writing WAV files instead of MP3 and FLAC")
    expected = {}
    for seed, (name, bpm, key, chords, fmt) in enumerate(TRACKS):
        samples = synthesise(bpm, chords, seed)
        fmt = fmt if have_ffmpeg else "wav"
        path = os.path.join(folder, f"{name}.{fmt}")
        if fmt == "wav":
            write_wav(samples, path)
        else:
            encode(samples, path, fmt, name.replace("_", " "))
        expected[os.path.basename(path)] = (bpm, key)
    return expected


def num(value, fmt):
    return format(value, fmt) if isinstance(value, (int, float)) else "-"


def print_table(records, expected):
    header = ("file", "duration", "BPM", "key", "Camelot", "LUFS", "energy", "dance",
              "made with")
    rows = []
    # Records arrive in the order the files finished; the table follows the names.
    for rec in sorted(records, key=lambda r: r["path"]):
        name = os.path.basename(rec["path"])
        bpm, key = expected.get(name, (None, None))
        made = f"{bpm:.0f} bpm, {key}" if bpm else ""
        if "error" in rec:
            rows.append((name, f"error ({rec['error_kind']}): {rec['error']}", "", "", "", "", "",
                         "", made))
            continue
        rows.append((name, num(rec.get("duration_sec"), ".1f") + " s", num(rec.get("bpm"), ".1f"),
                     rec.get("key", "-"), rec.get("key_camelot", "-"),
                     num(rec.get("loudness_lufs"), ".1f"), num(rec.get("energy"), ".2f"),
                     num(rec.get("danceability"), ".2f"), made))
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    for i, row in enumerate([header] + rows):
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))


def main():
    parser = argparse.ArgumentParser(description="Analyse a few generated tracks with tavren.")
    parser.add_argument("--keep", metavar="DIR",
                        help="write the tracks and analysis.jsonl to DIR and keep them")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tavren-demo-") as tmp:
        folder = args.keep or tmp
        os.makedirs(folder, exist_ok=True)
        print(f"Making {len(TRACKS)} demo tracks of {SECONDS:.0f} s in {folder} ...")
        expected = make_tracks(folder)
        out = os.path.join(folder, "analysis.jsonl")
        # --overwrite: a kept folder may hold the records of an earlier demo.
        command = [sys.executable, "-m", "tavren", "analyze", "--mode", "playlist", folder,
                   "--output", out, "--overwrite"]
        print(f"$ tavren analyze --mode playlist {folder} --output {out} --overwrite", flush=True)
        status = subprocess.run(command).returncode
        with open(out) as f:
            records = [json.loads(line) for line in f]
        print()
        print_table(records, expected)
        print()
        first = sorted(expected)[0]
        print(f"$ tavren info {first}", flush=True)
        subprocess.run([sys.executable, "-m", "tavren", "info", os.path.join(folder, first)])
        print()
        print(f"$ tavren loudness --album {folder}", flush=True)
        subprocess.run([sys.executable, "-m", "tavren", "loudness", "--album", folder])
        print()
        print("`tavren features` lists what --features can ask for; docs/record.md gives "
              "every key of a record with its unit.")
        if args.keep:
            print(f"The tracks and {out} (one full record per line) are kept in {folder}.")
        else:
            print("The tracks and their records were made in a temporary folder, which is "
                  "removed now;")
            print("to keep them, run: .venv/bin/python scripts/demo.py --keep DIR")
    return status


if __name__ == "__main__":
    sys.exit(main())
