"""Trains the aggression models and writes the files the module ships.

    python training/aggression/train.py [--out DIR] [--work DIR] [--jobs N]
    python training/aggression/train.py --check DIR

Steps: build the clip recipes (recipes.py), render them with FluidSynth at
their studio rate and post-process them (render.py), store each clip as a
16-bit master and the FLAC/WAV/MP3/AAC/Opus/Vorbis files users would have of
it (storage.py; renders, masters and files are cached under --work), decode
and analyse every file with the tavren module as it analyses users' files
(features.py), hold out a stratified quarter of the clips, fit the rank
centers, the rank logistic stage, 16 boosted trees on a graded target and
the legacy embedding model on the files of the rest (fit.py), write the
files (formats.py) and evaluate the held-out files.

Outputs in --out: aggression_rank.bin (the rank blob),
aggression_rank_linear.bnx and aggression_legacy.bnx (version-1 model
artifacts), model_ids.txt (the blob's SHA-256 and the two feature-schema
identifiers) and training_report.json. Everything is seeded and iterated in
a fixed order; the same machine rebuilds the same bytes. --check rebuilds
into a temporary folder and compares with DIR (exit status 1 and the names
of the differing files on any difference).

--stand-in computes crude NumPy evidence instead of the module's (only for
working on this script while the module lacks `_aggression_features`);
its outputs are refused for models/aggression.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import scipy
import sklearn
from sklearn.model_selection import train_test_split

import features as feat
import figures
import fit
import formats
import recipes as rec
import render
import storage

SEED = 1504
PER_STYLE = 14            # 14 clips of each of 14 contrasting styles: 196
PER_CONTINUUM = 16        # 16 of each grade in each of 2 continuum styles: 96
HOLDOUT = 0.25
MIN_CONFIDENCE = 0.1      # the scorer gives no score below this

REPO = Path(__file__).resolve().parents[2]
DEFAULT_OUT = REPO / "models" / "aggression"
DEFAULT_WORK = Path(tempfile.gettempdir()) / "tavren-aggression-work"

RANK_BLOB = "aggression_rank.bin"
RANK_LINEAR = "aggression_rank_linear.bnx"
LEGACY = "aggression_legacy.bnx"
MODEL_IDS = "model_ids.txt"
REPORT = "training_report.json"
OUTPUTS = (RANK_BLOB, RANK_LINEAR, LEGACY, MODEL_IDS, REPORT)

F32 = np.float32


def log(msg: str) -> None:
    print(f"[train] {msg}", file=sys.stderr, flush=True)


def _f32(v) -> float:
    return float(F32(v))


def _round(v, digits: int = 6):
    """Report numbers: `digits` significant digits, so the report is stable
    text."""
    if isinstance(v, dict):
        return {k: _round(x, digits) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_round(x, digits) for x in v]
    if isinstance(v, (float, np.floating)):
        return float(f"{float(v):.{digits}g}")
    if isinstance(v, np.integer):
        return int(v)
    return v


# ----------------------------------------------------------------------------
# Data


def tree_target(r: rec.Recipe) -> float:
    """What the trees are fitted to: a grade of aggression in [0.1, 1].
    Calm styles 0.1 to 0.3 and aggressive styles 0.75 to 1 by their
    intensity, continuum clips 0.1 to 0.95 along theirs, so calm music is
    ordered among itself and sits above zero, and moderate music between."""
    if r.style in rec.CONTINUUM_STYLES:
        return 0.1 + 0.85 * r.intensity
    if r.label:
        return 0.75 + 0.25 * r.intensity
    return 0.1 + 0.2 * r.intensity


def prepare_clips(recipes: list, held_out: set, work: Path, jobs: int,
                  stand_in: bool) -> tuple[list, dict, dict]:
    """Renders, stores and analyses every clip: one row per stored file, in
    clip order and then the order of the clip's files."""
    tool = render.fluidsynth_version()
    font = render.soundfont_digest()
    ffmpeg = storage.ffmpeg_version()
    rates = [storage.studio_rate(SEED, r.index) for r in recipes]
    midis = [rec.build_song(r).to_smf() for r in recipes]
    samples = [render.clip_samples(r, rate) for r, rate in zip(recipes, rates)]
    keys = [render.render_key(m, n, rate, tool, font)
            for m, n, rate in zip(midis, samples, rates)]
    cache = work / "render"

    # The renderer must be repeatable for the outputs to be: render the first
    # clip twice afresh and compare with each other and with the cache.
    first = render.render_raw(midis[0], samples[0], rates[0], cache, keys[0], use_cache=False)
    again = render.render_raw(midis[0], samples[0], rates[0], cache, keys[0], use_cache=False)
    if first.tobytes() != again.tobytes():
        raise RuntimeError("fluidsynth rendered the same MIDI file to different bytes")
    cached = cache / f"{keys[0]}.npy"
    if cached.is_file() and np.load(cached).tobytes() != first.tobytes():
        raise RuntimeError(f"cached render {cached} differs from a fresh render; clear {cache}")

    todo = sum(not (cache / f"{k}.npy").is_file() for k in keys)
    log(f"rendering {todo} of {len(recipes)} clips, storing and analysing every clip "
        f"({jobs} at a time)")
    timing = {"render": 0.0, "finish": 0.0, "encode": 0.0, "analyse": 0.0}

    def one_clip(i: int):
        r = recipes[i]
        t = time.monotonic()
        raw = render.render_raw(midis[i], samples[i], rates[i], cache, keys[i])
        t_render = time.monotonic() - t
        t = time.monotonic()
        clip, limited = render.finish(raw, r, rates[i])
        pcm = storage.master_pcm(clip)
        pcm_sha = storage.master_digest(pcm, rates[i])
        master = work / "master" / f"{pcm_sha[:32]}.wav"
        if not master.is_file():
            storage.write_master(master, pcm, rates[i])
        t_finish = time.monotonic() - t
        t = time.monotonic()
        forms = storage.stored_forms(SEED, r.index, rates[i], i in held_out)
        files = [storage.encode(master, pcm_sha, f, work / "encoded", ffmpeg) for f in forms]
        t_encode = time.monotonic() - t
        t = time.monotonic()
        rows = [dict(feat.file_features(p, stand_in), clip=i, form=f.name, fmt=f.fmt)
                for f, p in zip(forms, files)]
        t_analyse = time.monotonic() - t
        return rows, limited, (t_render, t_finish, t_encode, t_analyse)

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        done = list(pool.map(one_clip, range(len(recipes))))
    rows = [row for clip_rows, _, _ in done for row in clip_rows]
    limited = [lim for _, lim, _ in done]
    for _, _, times in done:
        for name, sec in zip(timing, times):
            timing[name] += sec
    info = {"fluidsynth": tool, "soundfont": str(render.SOUNDFONT), "soundfont_sha256": font,
            "render_settings": render.RENDER_SETTINGS, "ffmpeg": ffmpeg,
            "codec_libraries": storage.codec_library_versions()}
    return rows, {"limited": limited, "rates": rates}, (info, timing)


# ----------------------------------------------------------------------------
# Figures


# ----------------------------------------------------------------------------
# Training


def build(out: Path, work: Path, jobs: int, stand_in: bool) -> dict:
    t0 = time.monotonic()
    if not stand_in and not feat.module_has_aggression_features():
        raise SystemExit("the installed tavren module has no _aggression_features; "
                         "reinstall it, or develop with --stand-in")
    recipes = rec.make_recipes(SEED, PER_STYLE, PER_CONTINUUM)
    recipe_text = json.dumps([r.to_json() for r in recipes], indent=1) + "\n"
    y_clip = np.array([r.label for r in recipes], dtype=np.int64)
    grade_clip = np.array([r.grade for r in recipes], dtype=np.int64)

    # The held-out quarter is chosen by clip, stratified by style and grade,
    # so every file of a held-out clip is held out.
    all_idx = np.arange(len(recipes))
    strata = np.array([f"{r.style}/{r.grade}" for r in recipes])
    train_clips, test_clips = train_test_split(all_idx, test_size=HOLDOUT, stratify=strata,
                                               random_state=SEED)
    train_clips, test_clips = np.sort(train_clips), np.sort(test_clips)

    rows, clip_info, (tool_info, timing) = prepare_clips(
        recipes, set(int(i) for i in test_clips), work, jobs, stand_in)
    log(f"{len(rows)} files of {len(recipes)} clips rendered, stored and analysed after "
        f"{time.monotonic() - t0:.1f} s (summed over workers: render {timing['render']:.0f} s, "
        f"master {timing['finish']:.0f} s, encode {timing['encode']:.0f} s, "
        f"analysis {timing['analyse']:.0f} s)")
    x32 = np.stack([r["features"] for r in rows]).astype(F32)
    ev32 = np.stack([r["evidence"] for r in rows]).astype(F32)
    e32 = np.stack([r["embedding"] for r in rows]).astype(F32)
    conf = np.array([r["confidence"] for r in rows])
    rms = np.array([r["rms"] for r in rows])
    row_clip = np.array([r["clip"] for r in rows])
    y = y_clip[row_clip]
    grade = grade_clip[row_clip]
    target = np.array([tree_target(recipes[c]) for c in row_clip])
    if not (np.isfinite(x32).all() and np.isfinite(e32).all() and np.isfinite(conf).all()):
        raise RuntimeError("non-finite features")
    mapped = np.stack([feat.rank_features_from_evidence(e) for e in ev32])
    mapping_diff = float(np.max(np.abs(mapped.astype(np.float64) - x32)))
    if mapping_diff > 1e-4:
        log(f"WARNING: the module's features differ from the evidence table by up to {mapping_diff:.3g}")

    is_test = np.isin(row_clip, test_clips)
    train_idx = np.flatnonzero(~is_test)
    test_idx = np.flatnonzero(is_test)
    usable = conf >= MIN_CONFIDENCE
    rank_train = train_idx[usable[train_idx]]
    rank_test = test_idx[usable[test_idx]]

    # Fits on the training clips' files only; the held-out clips measure them.
    xr = fit.round_features(x32[rank_train])
    yr = y[rank_train]
    centers = fit.fit_centers(xr)
    linear = fit.fit_rank_logistic(xr, yr, centers)
    trees = fit.fit_trees(xr, target[rank_train], SEED)
    fit.check_trees_match_sklearn(trees, xr)
    legacy = fit.fit_legacy(fit.round_features(e32[train_idx]), y[train_idx])
    log(f"fitted after {time.monotonic() - t0:.1f} s "
        f"(logistic {linear.n_iter} iterations, legacy {legacy.n_iter})")

    rank_schema = formats.schema_id(formats.RANK_SCHEMA_TEXT)
    legacy_schema = formats.schema_id(formats.LEGACY_SCHEMA_TEXT)
    linear_bytes = formats.write_artifact_v1(formats.LogisticArtifact(
        schema=rank_schema, fit_intercept=False, inverse_regularization=_f32(fit.RANK_C),
        max_iter=fit.RANK_MAX_ITER, tol=_f32(fit.RANK_TOL), n_iter=linear.n_iter,
        intercept=float(fit.RANK_INTERCEPT),
        coefficients=tuple(float(c) for c in linear.coefficients)))
    legacy_bytes = formats.write_artifact_v1(formats.LogisticArtifact(
        schema=legacy_schema, fit_intercept=True, inverse_regularization=_f32(fit.LEGACY_C),
        max_iter=fit.LEGACY_MAX_ITER, tol=_f32(fit.LEGACY_TOL), n_iter=legacy.n_iter,
        intercept=float(fit.LEGACY_INTERCEPT),
        coefficients=tuple(float(c) for c in legacy.coefficients)))
    blob = formats.write_rank_blob(formats.RankBlob(
        schema=rank_schema, scale=float(fit.RANK_SCALE), offset=float(fit.RANK_OFFSET),
        onset_delta=float(fit.ONSET_DELTA), harshness_weight=float(fit.HARSHNESS_WEIGHT),
        centers=tuple(float(c) for c in centers), trees=tuple(trees.trees)))

    # Read everything back and score with what was read, not what was meant.
    back_blob = formats.read_rank_blob(blob)
    back_linear = formats.read_artifact_v1(linear_bytes, rank_schema)
    back_legacy = formats.read_artifact_v1(legacy_bytes, legacy_schema)
    assert len(linear_bytes) == 264 and len(legacy_bytes) == 300, (len(linear_bytes), len(legacy_bytes))
    assert back_blob.schema == rank_schema and back_linear.intercept == 0.0
    assert back_legacy.intercept == float(fit.LEGACY_INTERCEPT)
    assert np.array_equal(np.array(back_legacy.coefficients[:4], dtype=F32), fit.LEGACY_FIXED)
    assert np.array_equal(np.array(back_blob.centers[:5], dtype=F32), fit.PINNED_CENTERS)
    b_centers = np.array(back_blob.centers, dtype=F32)
    b_w = np.array(back_linear.coefficients, dtype=F32)
    b_legacy = np.array(back_legacy.coefficients, dtype=F32)
    b_trees = list(back_blob.trees)
    zero_score = float(fit.legacy_proba(np.zeros((1, 48)), b_legacy)[0])
    assert abs(zero_score - 1 / (1 + np.exp(2.2555532))) < 1e-6, zero_score
    leaf_values = [n.value for t in b_trees for n in t if n.leaf]
    max_tree_sum = sum(max(n.value for n in t if n.leaf) for t in b_trees)

    # Evaluation on the module's own (unrounded) features, file by file.
    def stage_figures(idx, rank_idx):
        xs = x32[rank_idx]
        ys = y[rank_idx]
        p = fit.rank_logistic(xs.astype(np.float64), b_centers, b_w)
        t = fit.tree_sum(xs, b_trees)
        s = fit.blended_score(xs, b_centers, b_w, b_trees)
        lp = fit.legacy_proba(e32[idx].astype(np.float64), b_legacy)
        return {
            "clips": int(len(np.unique(row_clip[idx]))),
            "files": int(len(idx)),
            "scored_files": int(len(rank_idx)),
            "auc_rms_alone": figures.auc(y[idx], rms[idx]),
            "auc_harshness_alone": figures.auc(ys, xs[:, fit.HARSHNESS_FEATURE]),
            "auc_logistic_stage": figures.auc(ys, p),
            "auc_trees": figures.auc(ys, t),
            "auc_blended_score": figures.auc(ys, s),
            "accuracy_blended_score_at_0_5": float(np.mean((s >= 0.5) == (ys == 1))),
            "auc_legacy_embedding_model": figures.auc(y[idx], lp),
            "accuracy_legacy_at_0_5": float(np.mean((lp >= 0.5) == (y[idx] == 1))),
            "grades": figures.score_figures(s, rank_idx, rows, recipes),
        }, s

    train_fig, _ = stage_figures(train_idx, rank_train)
    test_fig, test_scores = stage_figures(test_idx, rank_test)
    by_format = figures.by_format(test_scores, rank_test, rows)
    styles = figures.by_style(test_scores, rank_test, rows, recipes)
    g_fig = test_fig["grades"]
    log(f"held-out: order {g_fig['pairwise_order_accuracy']['all']:.4f}, "
        f"AUC aggressive/calm {g_fig['auc_aggressive_vs_calm']:.4f}, "
        f"zeros {g_fig['exact_zero_fraction']:.3f}, spread max "
        f"{g_fig['spread_over_files_of_a_clip']['max']:.4f} mean "
        f"{g_fig['spread_over_files_of_a_clip']['mean']:.4f}, means {g_fig['mean_score']}")

    files = {RANK_BLOB: blob, RANK_LINEAR: linear_bytes, LEGACY: legacy_bytes}
    ids = (f"rank_blob_sha256 {hashlib.sha256(blob).hexdigest()}\n"
           f"rank_linear_schema {rank_schema.hex()}\n"
           f"legacy_schema {legacy_schema.hex()}\n")
    files[MODEL_IDS] = ids.encode()

    feature_digest = hashlib.sha256(
        fit.round_features(np.concatenate([x32, e32], axis=1)).tobytes()).hexdigest()
    limited = clip_info["limited"]
    forms_count = {}
    for r in rows:
        forms_count[r["fmt"]] = forms_count.get(r["fmt"], 0) + 1
    report = {
        "features_source": "stand-in (not for shipping)" if stand_in else "tavren module",
        "seed": SEED,
        "data": {
            "clips": len(recipes),
            "grades": {name: int(np.sum(grade_clip == k)) for k, name in enumerate(rec.GRADE_NAMES)},
            "aggressive_label": int(y_clip.sum()), "calm_label": int((1 - y_clip).sum()),
            "styles": {"aggressive": list(rec.AGGRESSIVE_STYLES), "calm": list(rec.CALM_STYLES),
                       "continuum": list(rec.CONTINUUM_STYLES)},
            "clips_per_contrasting_style": PER_STYLE,
            "clips_per_continuum_style_and_grade": PER_CONTINUUM,
            "seconds": {"min": min(r.duration for r in recipes),
                        "max": max(r.duration for r in recipes),
                        "total": sum(r.duration for r in recipes)},
            "tempo_bpm": {s: list(rec.TEMPO[s]) for s in rec.TEMPO},
            "final_rms_dbfs_range": list(rec.RMS_DB_RANGE),
            "studio_rates": {str(r): int(clip_info["rates"].count(r)) for r in storage.RATES},
            "files": len(rows),
            "files_by_format": forms_count,
            "peak_limited_clips": {"aggressive": int(sum(l for l, c in zip(limited, y_clip) if c)),
                                   "calm": int(sum(l for l, c in zip(limited, y_clip) if not c))},
            "train_clips": int(len(train_clips)), "held_out_clips": int(len(test_clips)),
            "train_files": int(len(train_idx)), "held_out_files": int(len(test_idx)),
            "left_out_low_confidence": {"train": int(len(train_idx) - len(rank_train)),
                                        "held_out": int(len(test_idx) - len(rank_test))},
            "recipes_sha256": hashlib.sha256(recipe_text.encode()).hexdigest(),
            "features_sha256": feature_digest,
            "feature_table_max_abs_diff": mapping_diff,
        },
        "fits": {
            "rank_logistic": {"n_iter": linear.n_iter, "converged": linear.converged,
                              "C": fit.RANK_C, "tol": fit.RANK_TOL},
            "legacy": {"n_iter": legacy.n_iter, "converged": legacy.converged,
                       "C": fit.LEGACY_C, "tol": fit.LEGACY_TOL},
            "trees": {"count": fit.N_TREES, "max_depth": fit.TREE_DEPTH,
                      "learning_rate": fit.LEARNING_RATE,
                      "min_samples_leaf": fit.MIN_LEAF_FILES,
                      "min_impurity_decrease": fit.MIN_SPLIT_GAIN,
                      "target": "graded: calm styles 0.1-0.3, continuum 0.1-0.95, "
                                "aggressive styles 0.75-1.0, each by intensity",
                      "node_counts": [len(t) for t in b_trees],
                      "depths": [fit.tree_depth(t) for t in b_trees],
                      "clipped_leaves": trees.clipped_leaves,
                      "leaf_value_min": min(leaf_values), "leaf_value_max": max(leaf_values),
                      "max_possible_sum": max_tree_sum},
            "legacy_score_of_zero_embedding": zero_score,
        },
        "train": train_fig,
        "held_out": test_fig,
        "held_out_by_format": by_format,
        "held_out_by_style": styles,
        "files": {name: {"bytes": len(b), "sha256": hashlib.sha256(b).hexdigest()}
                  for name, b in files.items() if name != MODEL_IDS},
        "schemas": {"rank_linear": formats.RANK_SCHEMA_TEXT, "legacy": formats.LEGACY_SCHEMA_TEXT},
        "tools": {"numpy": np.__version__,
                  "scipy": scipy.__version__, "scikit-learn": sklearn.__version__, **tool_info},
    }
    files[REPORT] = (json.dumps(_round(report), indent=2) + "\n").encode()

    # The data behind the figures, for inspection (outside the repository).
    work.mkdir(parents=True, exist_ok=True)
    (work / "recipes.json").write_text(recipe_text)
    np.savez(work / "dataset.npz", labels=y, grades=grade, target=target, clip=row_clip,
             forms=np.array([r["form"] for r in rows]),
             styles=np.array([recipes[c].style for c in row_clip]),
             evidence=ev32, features=x32, embeddings=e32, confidence=conf, rms=rms,
             train=train_idx, held_out=test_idx,
             blended_score=fit.blended_score(x32, b_centers, b_w, b_trees),
             legacy_score=fit.legacy_proba(e32.astype(np.float64), b_legacy))

    out.mkdir(parents=True, exist_ok=True)
    for name in OUTPUTS:
        tmp = out / f".{name}.tmp"
        tmp.write_bytes(files[name])
        os.replace(tmp, out / name)
    log(f"wrote {', '.join(OUTPUTS)} to {out} in {time.monotonic() - t0:.1f} s")
    return report


def check(reference: Path, work: Path, jobs: int, stand_in: bool) -> int:
    with tempfile.TemporaryDirectory(prefix="tavren-aggression-check-") as tmp:
        build(Path(tmp), work, jobs, stand_in)
        differing = []
        for name in OUTPUTS:
            ours, theirs = Path(tmp) / name, reference / name
            if not theirs.is_file() or ours.read_bytes() != theirs.read_bytes():
                differing.append(name)
    if differing:
        print("differing files: " + " ".join(differing))
        return 1
    print(f"all {len(OUTPUTS)} files in {reference} rebuilt byte for byte")
    return 0


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", type=Path, default=DEFAULT_OUT, help="output folder")
    ap.add_argument("--work", type=Path, default=DEFAULT_WORK,
                    help="work folder for cached renders (outside the repository)")
    ap.add_argument("--jobs", type=int, default=2, help="parallel renders and analyses")
    ap.add_argument("--check", type=Path, metavar="DIR",
                    help="rebuild into a temporary folder and compare with DIR")
    ap.add_argument("--stand-in", action="store_true",
                    help="NumPy stand-in evidence (development only; never shipped)")
    args = ap.parse_args(argv)
    if args.jobs < 1:
        ap.error("--jobs must be at least 1")
    if args.check is not None:
        return check(args.check, args.work, args.jobs, args.stand_in)
    if args.stand_in and args.out.resolve() == DEFAULT_OUT.resolve():
        ap.error("--stand-in outputs are not for models/aggression; pass another --out")
    build(args.out, args.work, args.jobs, args.stand_in)
    return 0


if __name__ == "__main__":
    sys.exit(main())
