"""Byte writers (and checking readers) for the aggression model files.

Two formats, both little-endian and packed:

* the BREVANIX model artifact, format version 1, holding one logistic
  regression: magic "BREVANIX", u16 version 1, u16 kind 1, the 32-byte
  feature-schema identifier, u32 n_features, u32 fit_intercept,
  f32 inverse_regularization, u32 max_iter, f32 tol, u32 n_iter,
  f32 intercept, u32 coefficient count, the f32 coefficients, and the
  SHA-256 of all preceding bytes (108 + 4 * count bytes in all);

* the rank blob (magic "TVRAGGR2"): u32 format version 2, u32 feature count
  39, u32 tree count 16, u32 model version 3, the 32-byte schema identifier
  of the logistic stage, f32 tree base 0, f32 blend weights 0.2 and 0.8,
  f32 scale, offset, onset delta and harshness weight, 39 f32 centers, then
  16 trees of a u16 node count and 14-byte nodes (u8 feature, 255 for a
  leaf; u8 leaf flag; u16 left; u16 right; f32 threshold; f32 value).

Every f32 is written from a value that already is a float32 (callers round
on purpose, e.g. tree thresholds downwards), so nothing here rounds.
"""

from __future__ import annotations

import dataclasses
import hashlib
import struct

import numpy as np

RANK_FEATURE_NAMES = (
    "crest_median", "crest_p90", "dissonance_median", "dissonance_p90", "timbre_c0",
    "timbre_c2", "contrast_0", "contrast_1", "contrast_2", "contrast_3", "contrast_4",
    "centroid", "bandwidth", "tempo_position", "onset_density", "danceability",
    "grid_regularity", "rms_range", "energy", "hf_ratio_median", "hf_ratio_p90",
    "hf_flatness", "hf_flux_p90", "forcefulness", "forcefulness_harshness",
    "tension_forcefulness", "harshness", "calm_groove", "tension", "strong_onset_rate",
    "strong_onset_interval_cv", "onset_median", "onset_p90", "rms_spread",
    "peak_concentration", "window_force", "window_harsh", "window_hot_fraction",
    "window_product",
)
assert len(RANK_FEATURE_NAMES) == 39

RANK_SCHEMA_TEXT = "tavren aggression rank features v3: " + ",".join(RANK_FEATURE_NAMES)
LEGACY_SCHEMA_TEXT = "tavren embedding v2 default layout: 48 values"

ARTIFACT_MAGIC = b"BREVANIX"
RANK_MAGIC = b"TVRAGGR2"
RANK_FORMAT_VERSION = 2
RANK_FEATURES = 39
RANK_TREES = 16
RANK_MAX_NODES = 32
MODEL_VERSION = 3
LEAF_FEATURE = 255


def schema_id(text: str) -> bytes:
    """A feature-schema identifier: the SHA-256 of the schema's UTF-8 text."""
    return hashlib.sha256(text.encode("utf-8")).digest()


def _f32(value) -> bytes:
    v = np.float32(value)
    if not np.isfinite(v):
        raise ValueError(f"non-finite value {value!r}")
    if float(v) != float(value):
        raise ValueError(f"{value!r} is not a float32 value; round it first")
    return struct.pack("<f", float(v))


@dataclasses.dataclass(frozen=True)
class LogisticArtifact:
    schema: bytes
    fit_intercept: bool
    inverse_regularization: float
    max_iter: int
    tol: float
    n_iter: int
    intercept: float
    coefficients: tuple  # float32 values


def write_artifact_v1(a: LogisticArtifact) -> bytes:
    n = len(a.coefficients)
    if len(a.schema) != 32:
        raise ValueError("the schema identifier must have 32 bytes")
    if not 1 <= a.n_iter <= a.max_iter:
        raise ValueError(f"n_iter must be in 1..{a.max_iter}, got {a.n_iter}")
    body = bytearray()
    body += ARTIFACT_MAGIC + struct.pack("<HH", 1, 1) + a.schema
    body += struct.pack("<II", n, 1 if a.fit_intercept else 0)
    body += _f32(a.inverse_regularization) + struct.pack("<I", a.max_iter)
    body += _f32(a.tol) + struct.pack("<I", a.n_iter) + _f32(a.intercept)
    body += struct.pack("<I", n)
    for c in a.coefficients:
        body += _f32(c)
    body += hashlib.sha256(body).digest()
    assert len(body) == 108 + 4 * n
    return bytes(body)


def read_artifact_v1(data: bytes, expected_schema: bytes) -> LogisticArtifact:
    """Reads back a version-1 artifact, checking what the module checks."""
    if len(data) < 108 or hashlib.sha256(data[:-32]).digest() != data[-32:]:
        raise ValueError("artifact checksum mismatch or truncated")
    if data[:8] != ARTIFACT_MAGIC or struct.unpack_from("<HH", data, 8) != (1, 1):
        raise ValueError("not a version-1 logistic artifact")
    if data[12:44] != expected_schema:
        raise ValueError("artifact feature schema mismatch")
    n, fit, c, max_iter, tol, n_iter, intercept, count = struct.unpack_from("<IIfIfIfI", data, 44)
    if count != n or len(data) != 108 + 4 * n or fit not in (0, 1) or not 1 <= n_iter <= max_iter:
        raise ValueError("artifact payload is invalid")
    coefs = struct.unpack_from(f"<{n}f", data, 76)
    return LogisticArtifact(data[12:44], bool(fit), c, max_iter, tol, n_iter, intercept, coefs)


@dataclasses.dataclass(frozen=True)
class Node:
    feature: int      # LEAF_FEATURE for a leaf
    leaf: bool
    left: int
    right: int
    threshold: float  # float32; x goes left when threshold >= x[feature]
    value: float      # float32 leaf value (0 for a branch)


def check_tree(nodes: list[Node]) -> None:
    """The structural rules the module's decoder enforces."""
    n = len(nodes)
    if not 1 <= n <= RANK_MAX_NODES:
        raise ValueError(f"a tree needs 1..{RANK_MAX_NODES} nodes, got {n}")
    for i, node in enumerate(nodes):
        if node.leaf:
            if node.feature != LEAF_FEATURE or node.left or node.right or node.threshold:
                raise ValueError(f"leaf {i} is malformed: {node}")
        elif not (node.feature < RANK_FEATURES and i < node.left < n and i < node.right < n
                  and node.value == 0.0):
            raise ValueError(f"branch {i} is malformed: {node}")


@dataclasses.dataclass(frozen=True)
class RankBlob:
    schema: bytes
    scale: float
    offset: float
    onset_delta: float
    harshness_weight: float
    centers: tuple            # 39 float32
    trees: tuple              # 16 lists of Node
    logistic_weight: float = float(np.float32(0.2))
    tree_weight: float = float(np.float32(0.8))
    tree_base: float = 0.0


def write_rank_blob(b: RankBlob) -> bytes:
    if len(b.centers) != RANK_FEATURES or len(b.trees) != RANK_TREES or len(b.schema) != 32:
        raise ValueError("a rank blob needs 39 centers, 16 trees and a 32-byte schema")
    out = bytearray(RANK_MAGIC)
    out += struct.pack("<IIII", RANK_FORMAT_VERSION, RANK_FEATURES, RANK_TREES, MODEL_VERSION)
    out += b.schema
    for v in (b.tree_base, b.logistic_weight, b.tree_weight, b.scale, b.offset,
              b.onset_delta, b.harshness_weight, *b.centers):
        out += _f32(v)
    for tree in b.trees:
        check_tree(tree)
        out += struct.pack("<H", len(tree))
        for node in tree:
            out += struct.pack("<BBHH", node.feature, 1 if node.leaf else 0, node.left, node.right)
            out += _f32(node.threshold) + _f32(node.value)
    return bytes(out)


def read_rank_blob(data: bytes) -> RankBlob:
    """Reads a rank blob back, enforcing the decoder's structural rules."""
    if data[:8] != RANK_MAGIC:
        raise ValueError("not a rank blob")
    header = struct.unpack_from("<IIII", data, 8)
    if header != (RANK_FORMAT_VERSION, RANK_FEATURES, RANK_TREES, MODEL_VERSION):
        raise ValueError(f"unexpected rank blob header {header}")
    schema = data[24:56]
    floats = struct.unpack_from("<7f", data, 56)
    centers = struct.unpack_from("<39f", data, 84)
    pos = 240
    trees = []
    for _ in range(RANK_TREES):
        (n,) = struct.unpack_from("<H", data, pos)
        pos += 2
        nodes = []
        for _ in range(n):
            f, leaf, left, right, thr, val = struct.unpack_from("<BBHHff", data, pos)
            if leaf not in (0, 1):
                raise ValueError("invalid node flag")
            nodes.append(Node(f, bool(leaf), left, right, thr, val))
            pos += 14
        check_tree(nodes)
        trees.append(nodes)
    if pos != len(data):
        raise ValueError("rank blob has trailing bytes")
    base, wl, wt, scale, offset, delta, harsh = floats
    return RankBlob(schema, scale, offset, delta, harsh, centers, tuple(trees), wl, wt, base)
