"""Invariance of the embedding on the aggression training set's stored files.

The aggression training (training/aggression/train.py) renders 292 General
MIDI clips with FluidSynth at 44.1, 48 or 96 kHz and stores each as a
lossless file plus several lossy ones (MP3, AAC, Opus, Vorbis at 96 to 320
kbit/s, mono or stereo, mono files mixed down by ffmpeg's "-ac 1", which
keeps the level for MP3 but gives AAC and Vorbis files, whose encoders take
float samples, about 3 dB more: the mix is not normalised then); its
dataset.npz keeps the 48-value embedding of every stored file. This script
compares each lossy file's embedding with its clip's lossless one and
prints, per codec and bitrate: the share of files with similarity >= 0.97
(default profile), the lowest similarity, how often the key or the tempo
position differs (discrete decisions that move the embedding most) and how
often the level does (loudness 2 LU or more apart: a file stored louder,
which the embedding's loudness and first cepstral value read by design),
and the share >= 0.97 among the files with the same key, tempo and level;
then, for the files below 0.97 with the same key, tempo and level, the
components that carry most of the distance. Run the training first (make
aggression-model); nothing here is rendered again.

Usage: python bench/eval_invariance_gm.py [--work DIR]
"""

from __future__ import annotations

import argparse
import collections
import sys
import tempfile
from pathlib import Path

import numpy as np

import tavren

NAMES = (["c0"] + [f"c{k}" for k in range(1, 13)] + [f"chroma{k}" for k in range(12)]
         + [f"contrast{k}" for k in range(6)]
         + ["centroid", "bandwidth", "rolloff", "flatness", "tempo", "onset density",
            "danceability", "beat regularity", "loudness", "dynamic range", "dissonance",
            "chord changes", "key sin", "key cos", "mode", "energy", "valence"])


def component_weights() -> np.ndarray:
    """Each component's share of the default profile's squared distance."""
    zero = [0.0] * tavren.EMBEDDING_DIM
    out = []
    for i in range(tavren.EMBEDDING_DIM):
        v = list(zero)
        v[i] = 0.1
        d = (1.0 - tavren.similarity(zero, v)) * 0.38 / 0.1
        out.append(d * d)
    return np.array(out)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--work", type=Path,
                    default=Path(tempfile.gettempdir()) / "tavren-aggression-work")
    args = ap.parse_args()
    data = args.work / "dataset.npz"
    if not data.exists():
        print(f"{data} is missing: run the aggression training first", file=sys.stderr)
        return 2
    d = np.load(data)
    emb, forms, clips = d["embeddings"].astype(np.float64), d["forms"], d["clip"]
    by_clip = collections.defaultdict(list)
    for i, c in enumerate(clips):
        by_clip[int(c)].append(i)
    weights = component_weights()
    rows = []  # (codec and rate, similarity, key, tempo, level differ, i, ref)
    for idx in by_clip.values():
        lossless = [i for i in idx if str(forms[i]).split()[0] in ("flac", "wav")]
        if not lossless:
            continue
        ref = lossless[0]
        for i in idx:
            if i == ref:
                continue
            words = str(forms[i]).split()
            s = tavren.similarity(emb[ref].tolist(), emb[i].tolist())
            key = bool(np.abs(emb[ref][43:46] - emb[i][43:46]).max() > 1e-3)
            tempo = bool(abs(emb[ref][35] - emb[i][35]) > 0.01)
            level = bool(abs(emb[ref][39] - emb[i][39]) >= 0.05)  # 2 LU
            rows.append((" ".join(words[:2]), s, key, tempo, level, i, ref))

    print(f"{len(rows)} lossy files of {len(by_clip)} clips, each against its clip's "
          "lossless file\n")
    head = f"{'stored as':<14} {'files':>5} {'>= 0.97':>8} {'lowest':>7} {'key differs':>12} " \
           f"{'tempo differs':>14} {'level differs':>14} {'>= 0.97 alike':>14}"
    print(head)
    print("-" * len(head))
    groups = collections.defaultdict(list)
    for row in rows:
        groups[row[0]].append(row)
    for name in sorted(groups, key=lambda n: (n.split()[0], int(n.split()[1][:-1]))):
        g = groups[name]
        sims = np.array([r[1] for r in g])
        alike = np.array([r[1] for r in g if not (r[2] or r[3] or r[4])])
        print(f"{name:<14} {len(g):>5} {np.mean(sims >= 0.97):>8.1%} {sims.min():>7.3f} "
              f"{sum(r[2] for r in g):>12} {sum(r[3] for r in g):>14} "
              f"{sum(r[4] for r in g):>14} "
              f"{np.mean(alike >= 0.97) if alike.size else float('nan'):>14.1%}")
    alike = np.array([r[1] for r in rows if not (r[2] or r[3] or r[4])])
    print(f"{'all':<14} {len(rows):>5} {np.mean(np.array([r[1] for r in rows]) >= 0.97):>8.1%} "
          f"{min(r[1] for r in rows):>7.3f} {sum(r[2] for r in rows):>12} "
          f"{sum(r[3] for r in rows):>14} {sum(r[4] for r in rows):>14} "
          f"{np.mean(alike >= 0.97):>14.1%}")
    share = collections.defaultdict(lambda: np.zeros(tavren.EMBEDDING_DIM))
    count = collections.Counter()
    for name, s, key, tempo, level, i, ref in rows:
        if s >= 0.97 or key or tempo or level:
            continue
        c = weights * (emb[ref] - emb[i]) ** 2
        codec = name.split()[0]
        share[codec] += c / c.sum()
        count[codec] += 1
    print("\nBelow 0.97 with the same key, tempo and level: the components carrying most "
          "of the distance (mean share)")
    for codec in sorted(share):
        mean = share[codec] / count[codec]
        top = np.argsort(-mean)[:4]
        print(f"{codec:<7} {count[codec]:>3} files: "
              + ", ".join(f"{NAMES[j]} {mean[j]:.2f}" for j in top))
    return 0


if __name__ == "__main__":
    sys.exit(main())
