"""The fits: rank centers, the two logistic stages and the boosted trees,
plus the scoring formulas used to evaluate what was fitted.

Pinned values (the transforms the module's scorer was designed around, the
first five centers, the legacy model's intercept and first four weights) are
held fixed; only the remaining numbers are fitted. All pinned and stored
numbers are float32, and the fits use those float32 values, so the shipped
model is exactly the model that was evaluated.

Logistic fits minimise the L2-penalised log-loss in scikit-learn's
convention, C * sum(loss) + 0.5 * ||w||^2, divided by C * n as scikit-learn
does before handing it to L-BFGS (which makes `tol` a bound on the projected
gradient of the mean loss, as in `LogisticRegression(tol=...)`).
scikit-learn's own estimator has no fixed offset per sample, which both
stages need, so the objective is written out and minimised with SciPy's
L-BFGS-B (deterministic, no random start: w starts at 0).
"""

from __future__ import annotations

import dataclasses

import numpy as np
from scipy.optimize import minimize
from scipy.special import expit
from sklearn.ensemble import GradientBoostingRegressor

from formats import LEAF_FEATURE, Node

F32 = np.float32

# The rank stage's pinned transforms.
RANK_SCALE = F32(4.088078)
RANK_OFFSET = F32(-0.11956828)
RANK_INTERCEPT = F32(0.0)
ONSET_DELTA = F32(0.07)
HARSHNESS_WEIGHT = F32(0.1)
LOGISTIC_BLEND = F32(0.2)
TREE_BLEND = F32(0.8)
PINNED_CENTERS = np.array([0.5035, 0.6018, 0.0736, 0.1135, 0.7343], dtype=F32)
HARSHNESS_FEATURE = 26

RANK_C, RANK_TOL, RANK_MAX_ITER = 0.1, 1e-6, 100

# The legacy embedding model's pinned values.
LEGACY_INTERCEPT = F32(-2.2555532)
LEGACY_FIXED = np.array([0.5761, -0.0231, -0.2105, 0.0987], dtype=F32)
LEGACY_C, LEGACY_TOL, LEGACY_MAX_ITER = 0.01, 1e-4, 100

# Trees: 16 boosted depth-4 regression trees on a graded target in [0.1, 1]
# (train.tree_target), from a zero start. Each tree closes the fraction
# LEARNING_RATE of what is left to the target, so along any path the 16
# leaves sum to at most 1 - (1 - LEARNING_RATE)^16 = 0.95 of the largest
# target. Every leaf is at most LEARNING_RATE (residuals lie in [-1, 1]);
# stored leaf values are clipped to that in case rounding would exceed it.
# A 0/1 target does not give depth-4 trees on data this separable: once a
# node's files are all of one label its residuals are all equal, so no split
# lowers the error and growth stops (at depth 2 here), and every calm clip
# ends on a leaf sum of exactly 0. A graded target keeps the residuals
# distinct, so the trees grow to depth 4 and order clips within a class.
# A split must lower the squared error by more than MIN_SPLIT_GAIN: where a
# node's residuals are all equal, rounding can leave a variance of a few ulps
# that would otherwise be "split" on an arbitrary feature, and such splits
# would depend on the last bits of the arithmetic.
# Every leaf holds at least MIN_LEAF_FILES training files (a clip has three),
# so no leaf is shaped around one file's codec.
MIN_LEAF_FILES = 6
N_TREES = 16
TREE_DEPTH = 4
LEARNING_RATE = 1.0 - 0.05 ** (1.0 / N_TREES)  # 0.1707
LEAF_LIMIT = F32(LEARNING_RATE)
MIN_SPLIT_GAIN = 1e-9

DECIMALS = 4


def round_features(a) -> np.ndarray:
    """Features as fitted: rounded to 4 decimals, so that a last-bit
    difference in a feature rarely changes a fitted byte."""
    return np.round(np.asarray(a, dtype=np.float64), DECIMALS)


@dataclasses.dataclass
class LogisticFit:
    coefficients: np.ndarray  # float32
    n_iter: int
    converged: bool
    message: str


def fit_offset_logistic(z: np.ndarray, y: np.ndarray, offset: np.ndarray, c: float,
                        tol: float, max_iter: int) -> LogisticFit:
    """Weights w minimising C * sum(log(1 + e^v) - y * v) + 0.5 * ||w||^2 with
    v = offset + z @ w (no intercept)."""
    n = len(y)
    y = y.astype(np.float64)
    norm = 1.0 / (c * n)

    def objective(w):
        v = offset + z @ w
        loss = np.sum(np.logaddexp(0.0, v) - y * v)
        grad = c * (z.T @ (expit(v) - y)) + w
        return (c * loss + 0.5 * (w @ w)) * norm, grad * norm

    res = minimize(objective, np.zeros(z.shape[1]), jac=True, method="L-BFGS-B",
                   options={"maxiter": max_iter, "maxls": 50, "gtol": tol,
                            "ftol": 64 * np.finfo(float).eps})
    n_iter = int(min(max(res.nit, 1), max_iter))
    return LogisticFit(res.x.astype(F32), n_iter, bool(res.success), str(res.message))


def fit_centers(x: np.ndarray) -> np.ndarray:
    """The training means of the features, with the first five pinned."""
    centers = x.mean(axis=0).astype(F32)
    centers[: len(PINNED_CENTERS)] = PINNED_CENTERS
    return centers


def fit_rank_logistic(x: np.ndarray, y: np.ndarray, centers: np.ndarray) -> LogisticFit:
    z = np.float64(RANK_SCALE) * (x - centers.astype(np.float64))
    offset = np.full(len(y), np.float64(RANK_OFFSET) + np.float64(RANK_SCALE) * np.float64(RANK_INTERCEPT))
    return fit_offset_logistic(z, y, offset, RANK_C, RANK_TOL, RANK_MAX_ITER)


def fit_legacy(e: np.ndarray, y: np.ndarray) -> LogisticFit:
    """The 44 free weights of the embedding model; the intercept and the
    first four weights enter as a fixed offset."""
    fixed = LEGACY_FIXED.astype(np.float64)
    offset = np.float64(LEGACY_INTERCEPT) + e[:, :4] @ fixed
    fit = fit_offset_logistic(e[:, 4:], y, offset, LEGACY_C, LEGACY_TOL, LEGACY_MAX_ITER)
    fit.coefficients = np.concatenate([LEGACY_FIXED, fit.coefficients]).astype(F32)
    return fit


def _threshold_f32(threshold: float) -> F32:
    """The largest float32 not above `threshold`: for every float32 v,
    v <= threshold exactly when v <= the result, so the float32 tree sends
    every float32 feature where scikit-learn's float64 threshold does."""
    t = F32(threshold)
    if float(t) > threshold:
        t = np.nextafter(t, F32(-np.inf))
    return t


@dataclasses.dataclass
class TreeFit:
    trees: list          # 16 lists of formats.Node
    model: GradientBoostingRegressor
    clipped_leaves: int


def tree_depth(tree: list) -> int:
    """Depth of a stored tree (a lone leaf has depth 0)."""
    def depth(i: int) -> int:
        n = tree[i]
        return 0 if n.leaf else 1 + max(depth(n.left), depth(n.right))
    return depth(0)


def fit_trees(x: np.ndarray, y: np.ndarray, seed: int) -> TreeFit:
    """16 boosted trees fitted to the graded target `y` (in [0, 1])."""
    gbr = GradientBoostingRegressor(
        loss="squared_error", n_estimators=N_TREES, max_depth=TREE_DEPTH,
        learning_rate=LEARNING_RATE, init="zero", subsample=1.0,
        min_samples_leaf=MIN_LEAF_FILES, min_impurity_decrease=MIN_SPLIT_GAIN,
        random_state=seed)
    gbr.fit(x, y.astype(np.float64))
    trees, clipped = [], 0
    for est in gbr.estimators_[:, 0]:
        t = est.tree_
        n = t.node_count
        assert t.max_depth <= TREE_DEPTH and n <= 2 ** (TREE_DEPTH + 1) - 1, (t.max_depth, n)
        nodes = []
        for i in range(n):
            left, right = int(t.children_left[i]), int(t.children_right[i])
            if left == -1:
                value = F32(LEARNING_RATE * t.value[i, 0, 0])
                if abs(value) > LEAF_LIMIT:
                    clipped += 1
                    value = np.clip(value, -LEAF_LIMIT, LEAF_LIMIT)
                nodes.append(Node(LEAF_FEATURE, True, 0, 0, 0.0, float(value)))
            else:
                # scikit-learn numbers nodes depth first, children after
                # their parent; the blob format relies on it.
                assert i < left < n and i < right < n, (i, left, right, n)
                nodes.append(Node(int(t.feature[i]), False, left, right,
                                  float(_threshold_f32(t.threshold[i])), 0.0))
        trees.append(nodes)
    return TreeFit(trees, gbr, clipped)


# ----------------------------------------------------------------------------
# Scoring, as the module computes it (float64 arithmetic on the stored
# float32 numbers; tree comparisons on float32 features).


def tree_leaves(x32: np.ndarray, tree: list) -> np.ndarray:
    """Index of the leaf each row of float32 features reaches."""
    node = np.zeros(len(x32), dtype=np.int64)
    rows = np.arange(len(x32))
    for _ in range(len(tree)):
        feature = np.array([tree[k].feature if not tree[k].leaf else 0 for k in node])
        is_leaf = np.array([tree[k].leaf for k in node])
        if is_leaf.all():
            break
        thr = np.array([tree[k].threshold for k in node], dtype=F32)
        go_left = thr >= x32[rows, feature]
        nxt = np.where(go_left, [tree[k].left for k in node], [tree[k].right for k in node])
        node = np.where(is_leaf, node, nxt)
    return node


def tree_sum(x32: np.ndarray, trees: list) -> np.ndarray:
    total = np.zeros(len(x32))
    for tree in trees:
        values = np.array([n.value for n in tree])
        total += values[tree_leaves(x32, tree)]
    return total


def rank_logistic(x: np.ndarray, centers: np.ndarray, w: np.ndarray) -> np.ndarray:
    u = np.float64(RANK_INTERCEPT) + (x - centers.astype(np.float64)) @ w.astype(np.float64)
    return expit(np.float64(RANK_OFFSET) + np.float64(RANK_SCALE) * u)


def blended_score(x32: np.ndarray, centers, w, trees) -> np.ndarray:
    p = rank_logistic(x32.astype(np.float64), centers, w)
    t = np.clip(tree_sum(x32, trees), 0.0, 1.0)
    harsh = x32[:, HARSHNESS_FEATURE].astype(np.float64)
    s = (np.float64(LOGISTIC_BLEND) * p + np.float64(TREE_BLEND) * t
         + np.float64(HARSHNESS_WEIGHT) * (harsh - 0.5))
    return np.clip(s, 0.0, 1.0)


def legacy_proba(e: np.ndarray, coefficients: np.ndarray) -> np.ndarray:
    return expit(np.float64(LEGACY_INTERCEPT) + e @ coefficients.astype(np.float64))


def check_trees_match_sklearn(fit: TreeFit, x: np.ndarray) -> None:
    """The written trees route every row to scikit-learn's leaf, and their
    unclipped sum equals scikit-learn's prediction."""
    x32 = x.astype(F32)
    for k, (est, tree) in enumerate(zip(fit.model.estimators_[:, 0], fit.trees)):
        ours = tree_leaves(x32, tree)
        theirs = est.apply(x32)
        if not np.array_equal(ours, theirs):
            bad = int(np.sum(ours != theirs))
            raise AssertionError(f"tree {k}: {bad} rows reach another leaf than in scikit-learn")
    if fit.clipped_leaves == 0:
        ours = tree_sum(x32, fit.trees)
        theirs = fit.model.predict(x32)
        # Leaf values are stored as float32: 16 roundings of values < 0.06.
        assert np.max(np.abs(ours - theirs)) < 1e-7, np.max(np.abs(ours - theirs))
