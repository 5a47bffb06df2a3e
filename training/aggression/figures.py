"""Held-out figures of a scoring: AUC, the order of pairs of grades, exact
zeros, the spread over the stored files of one clip, and the breakdowns by
stored format and by style that the training report lists."""

from __future__ import annotations

import numpy as np
from sklearn.metrics import roc_auc_score

import recipes as rec
import storage


def auc(y, s) -> float | None:
    y = np.asarray(y)
    if len(np.unique(y)) < 2:
        return None
    return float(roc_auc_score(y, s))


def pair_order(scores, grades) -> dict:
    """Fraction of pairs of files of different grades (from different clips)
    in which the higher grade scores higher (ties count half), over all such
    pairs and per grade pair."""
    s = np.asarray(scores, dtype=np.float64)
    g = np.asarray(grades)
    out = {}
    total, good = 0, 0.0
    for lo, hi in ((0, 1), (1, 2), (0, 2)):
        a, b = s[g == lo], s[g == hi]
        if not len(a) or not len(b):
            continue
        diff = b[:, None] - a[None, :]
        n = diff.size
        right = float(np.sum(diff > 0) + 0.5 * np.sum(diff == 0))
        out[f"{rec.GRADE_NAMES[lo]}<{rec.GRADE_NAMES[hi]}"] = right / n
        total += n
        good += right
    out["all"] = good / total if total else None
    return out


def score_figures(scores, rows_idx, rows, recipes) -> dict:
    """Held-out figures of one scoring of the files `rows_idx`."""
    s = np.asarray(scores, dtype=np.float64)
    clips = np.array([rows[k]["clip"] for k in rows_idx])
    grades = np.array([recipes[c].grade for c in clips])
    spreads = []
    for c in np.unique(clips):
        v = s[clips == c]
        spreads.append(float(v.max() - v.min()))
    spreads = np.array(spreads)
    calm_aggr = grades != 1
    return {
        "pairwise_order_accuracy": pair_order(s, grades),
        "auc_aggressive_vs_calm": auc((grades[calm_aggr] == 2).astype(int), s[calm_aggr]),
        "exact_zero_fraction": float(np.mean(s == 0.0)),
        "mean_score": {name: float(np.mean(s[grades == k])) for k, name in
                       enumerate(rec.GRADE_NAMES) if np.any(grades == k)},
        "spread_over_files_of_a_clip": {"max": float(spreads.max()),
                                        "mean": float(spreads.mean()),
                                        "fraction_within_0_05": float(np.mean(spreads <= 0.05))},
    }


def by_format(scores, rank_idx, rows) -> dict:
    """Per stored format: how far the files' scores lie from their clip's
    lossless file's."""
    lossless = {}
    for k, i in enumerate(rank_idx):
        if rows[i]["fmt"] in ("flac", "wav"):
            lossless[rows[i]["clip"]] = scores[k]
    out = {}
    for fmt in ("flac", "wav") + storage.LOSSY:
        sel = [k for k, i in enumerate(rank_idx) if rows[i]["fmt"] == fmt]
        if sel:
            dev = [abs(scores[k] - lossless[rows[rank_idx[k]]["clip"]]) for k in sel]
            out[fmt] = {"files": len(sel), "mean_abs_diff_to_lossless": float(np.mean(dev)),
                        "max_abs_diff_to_lossless": float(np.max(dev))}
    return out


def by_style(scores, rank_idx, rows, recipes) -> dict:
    """Per style (and grade, for the continuum styles): the mean score."""
    out = {}
    for style in rec.AGGRESSIVE_STYLES + rec.CALM_STYLES + rec.CONTINUUM_STYLES:
        for g, gname in enumerate(rec.GRADE_NAMES):
            sel = [k for k, i in enumerate(rank_idx)
                   if recipes[rows[i]["clip"]].style == style
                   and recipes[rows[i]["clip"]].grade == g]
            if sel:
                name = style if style not in rec.CONTINUUM_STYLES else f"{style} ({gname})"
                out[name] = {"files": len(sel), "mean_blended_score": float(np.mean(scores[sel]))}
    return out
