"""tavren duplicates: groups of records whose fingerprints match, found
without comparing every pair.

Every sub-fingerprint (a 32-bit word, about 8 per second of audio) of every
record goes into one index, sorted by value. Two records become a candidate
pair when they share a word at positions whose distance lies within the
offsets the match searches (+-24 words, about 3 s): a re-encoded copy keeps
many words bit for bit, while unrelated fingerprints share a word only by
chance. Words that occur in very many records (silence, a constant tone)
identify nothing and are left out of the index. Only candidate pairs are
scored with fingerprint_match; pairs scoring at least --threshold are joined
into groups. The work grows with the number of words (one sort) plus the
candidates, close to linearly with the size of the library.
"""

import base64
import binascii

import numpy as np

from .. import _tavren
from .common import EXIT_FAILED, EXIT_OK, warn
from .library import missing_field_message, read_records
from .output import emit_json, shown_path, with_stored_path

# The offsets fingerprint_match searches, in sub-fingerprints.
MAX_OFFSET = 24
# A word shared by more records than this says nothing about any of them.
MIN_COMMON_RECORDS = 64


def decode_fingerprint(text):
    """The sub-fingerprints of a stored fingerprint text, or None."""
    if not isinstance(text, str):
        return None
    try:
        data = base64.b64decode(text.strip(), validate=True)
    except (binascii.Error, ValueError):
        return None
    if len(data) % 4:
        return None
    return np.frombuffer(data, dtype="<u4")


def candidate_pairs(fingerprints):
    """Pairs (i, j), i < j, of indexes into `fingerprints` (arrays of uint32)
    that share a word at positions at most MAX_OFFSET apart."""
    sizes = np.fromiter((len(f) for f in fingerprints), dtype=np.int64, count=len(fingerprints))
    if sizes.sum() == 0:
        return set()
    starts_of = np.cumsum(sizes) - sizes
    words = np.concatenate([np.asarray(f, dtype=np.uint32) for f in fingerprints])
    # One sort of (word, index) keys brings equal words together.
    keys = (words.astype(np.uint64) << np.uint64(32)) | np.arange(len(words), dtype=np.uint64)
    keys.sort()
    sorted_words = keys >> np.uint64(32)
    same = sorted_words[1:] == sorted_words[:-1]
    if not same.any():
        return set()
    # Runs of equal words: only these can pair records.
    edge = np.diff(np.concatenate(([False], same, [False])).astype(np.int8))
    run_starts, run_ends = np.flatnonzero(edge == 1), np.flatnonzero(edge == -1) + 1
    index = (keys & np.uint64(0xFFFFFFFF)).astype(np.int64)
    common_limit = max(MIN_COMMON_RECORDS, len(fingerprints) // 100)
    pairs = set()

    def add(ia, ib):
        ra = np.searchsorted(starts_of, ia, side="right") - 1
        rb = np.searchsorted(starts_of, ib, side="right") - 1
        near = (ra != rb) & (np.abs((ia - starts_of[ra]) - (ib - starts_of[rb])) <= MAX_OFFSET)
        for a, b in zip(ra[near].tolist(), rb[near].tolist()):
            pairs.add((a, b) if a < b else (b, a))

    # Runs of two, nearly all of them, at once; longer runs one by one.
    two = run_ends - run_starts == 2
    add(index[run_starts[two]], index[run_starts[two] + 1])
    for s, e in zip(run_starts[~two].tolist(), run_ends[~two].tolist()):
        if e - s > 4 * common_limit:
            continue  # a word this common is no evidence (checked cheaply first)
        members = index[s:e]
        owners = np.searchsorted(starts_of, members, side="right") - 1
        if len(np.unique(owners)) > common_limit:
            continue
        a, b = np.triu_indices(e - s, k=1)
        add(members[a], members[b])
    return pairs


def group_matches(count, matches):
    """Connected groups of `count` items joined by `matches` [(i, j, score)]:
    each group as (sorted members, its matches), groups by first member."""
    parent = list(range(count))

    def root(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    for i, j, _ in matches:
        a, b = root(i), root(j)
        if a != b:
            parent[max(a, b)] = min(a, b)
    groups = {}
    for i, j, score in matches:
        groups.setdefault(root(i), []).append((i, j, score))
    out = []
    for edges in groups.values():
        members = sorted({i for i, _, _ in edges} | {j for _, j, _ in edges})
        out.append((members, sorted(edges)))
    return sorted(out)


def _stored(path):
    """A path as JSON output carries it: as library files store it."""
    return with_stored_path({"path": path})["path"]


def cmd_duplicates(parser, args):
    records = read_records(parser, args.records)
    analysed = records.analysed_numbered()
    texts, prints, paths = [], [], []
    unreadable = 0
    for number, r in analysed:
        if r.get("fingerprint") is None:
            continue
        words = decode_fingerprint(r["fingerprint"])
        if words is None or not words.size:
            unreadable += 1
            warn(f"{records.where(number)}: the fingerprint is not a valid Base64 fingerprint; "
                 "left out")
            continue
        texts.append(r["fingerprint"])
        prints.append(words)
        paths.append(r["path"])
    if not prints:
        warn(missing_field_message(records, "fingerprint", len(analysed)))
        return EXIT_FAILED
    if len(prints) < len(analysed) - unreadable:
        warn(f"{len(analysed) - unreadable - len(prints)} record(s) without a fingerprint "
             "are left out")

    candidates = sorted(candidate_pairs(prints))
    matches = []
    for i, j in candidates:
        try:
            score = _tavren.fingerprint_match(texts[i], texts[j])
        except ValueError as exc:  # a stored fingerprint the module refuses
            warn(f"cannot compare {shown_path(paths[i])} with {shown_path(paths[j])}: {exc}")
            continue
        if score >= args.threshold:
            matches.append((i, j, score))
    groups = group_matches(len(prints), matches)

    stored = [_stored(p) for p in paths] if args.json else [shown_path(p) for p in paths]
    for n, (members, edges) in enumerate(groups, 1):
        if args.json:
            emit_json({"group": n, "paths": [stored[i] for i in members],
                       "matches": [{"a": stored[i], "b": stored[j], "score": s}
                                   for i, j, s in edges]})
            continue
        print(f"group {n}: {len(members)} files")
        for i in members:
            print(f"  {stored[i]}")
        for i, j, s in edges:
            print(f"    {s:.3f}  {stored[i]}  ~  {stored[j]}")
    if not args.quiet:
        warn(f"{len(prints)} fingerprints, {len(candidates)} candidate pairs scored, "
             f"{len(groups)} group(s) of duplicates at threshold {args.threshold:g}")
    return EXIT_OK
