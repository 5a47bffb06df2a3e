"""Deterministic mutations of audio files and of stored analysis dicts.

Every mutation is a pure function of its inputs and a `random.Random`, so a
mutant is rebuilt exactly from the run's seed and its index. Mutations
return the new value and a short description of what was done, e.g.
"size@40:4le=0x80000000 trunc@1203".
"""

import copy
import math
import re
import struct

import numpy as np

# ---- files ----

# What a header's size and count fields are set to.
SIZES = {
    1: [0, 1, 0x7F, 0x80, 0xFF],
    2: [0, 1, 0x7FFF, 0x8000, 0xFFFF],
    3: [0, 1, 0x7FFFFF, 0x800000, 0xFFFFFF],
    4: [0, 1, 2, 2**31 - 1, 2**31, 2**32 - 1, 0xFFFF, 0x10000],
    8: [0, 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1],
}
INTERESTING_BYTES = [0x00, 0x01, 0x7F, 0x80, 0xFF]

# A four-character code: chunk names of RIFF, AIFF, CAF and MP4 ("fmt ",
# "data", "COMM", "desc", "moov", ...). Looked for in the head and the tail
# of a file (MP4 may keep its index at the end).
FOURCC = re.compile(rb"(?=[A-Za-z][A-Za-z0-9 ]{3})")
SCAN_HEAD = 65536
SCAN_TAIL = 8192
# Matroska/WebM element IDs whose size (an EBML variable-length integer)
# follows them: EBML header, Segment, SeekHead, Info, Tracks, TrackEntry,
# Audio, Cluster, Cues, Tags, CodecPrivate, SimpleBlock, BlockGroup.
EBML_IDS = [bytes.fromhex(h) for h in (
    "1a45dfa3", "18538067", "114d9b74", "1549a966", "1654ae6b", "ae", "e1", "1f43b675",
    "1c53bb6b", "1254c367", "63a2", "a3", "a0")]


def size_fields(data):
    """Likely size and count fields of `data`: (offset, width, order) with
    order "little", "big" or "ebml"; chunks: (start, end) spans that the
    fields describe consistently."""
    fields, chunks = [], []
    n = len(data)
    spans = [(0, min(n, SCAN_HEAD))]
    if n > SCAN_HEAD:
        spans.append((max(SCAN_HEAD, n - SCAN_TAIL), n))
    for lo, hi in spans:
        for m in FOURCC.finditer(data, lo, hi):
            p = m.start()
            if p + 8 <= n:
                fields.append((p + 4, 4, "little"))  # RIFF chunks
                fields.append((p + 4, 4, "big"))  # AIFF, IFF
                for order in "<>":
                    size = struct.unpack_from(order + "I", data, p + 4)[0]
                    if 0 < size and p + 8 + size <= n:
                        chunks.append((p, p + 8 + size))
            if p + 12 <= n:
                fields.append((p + 4, 8, "big"))  # CAF chunk sizes, MP4 large sizes
            if p >= 4:
                fields.append((p - 4, 4, "big"))  # MP4 atoms: size, then type
                size = struct.unpack_from(">I", data, p - 4)[0]
                if 8 <= size and p - 4 + size <= n:
                    chunks.append((p - 4, p - 4 + size))
    if data.startswith(b"fLaC"):
        # Metadata blocks: last-flag and type, then a 24-bit length.
        p = 4
        while p + 4 <= n:
            fields.append((p + 1, 3, "big"))
            length = int.from_bytes(data[p + 1:p + 4], "big")
            chunks.append((p, min(n, p + 4 + length)))
            if data[p] & 0x80:
                break
            p += 4 + length
    if data.startswith(b"ID3") and n >= 10:
        fields.append((6, 4, "big"))  # the tag's (synchsafe) size
    for m in re.finditer(rb"OggS", data[:SCAN_HEAD]):
        p = m.start()
        if p + 27 <= n:
            fields += [(p + 6, 8, "little"), (p + 26, 1, "big")]  # granule position, segments
    head = data[:SCAN_HEAD]
    if head.startswith(bytes.fromhex("1a45dfa3")):
        for element in EBML_IDS:
            for m in re.finditer(re.escape(element), head):
                q = m.end()
                if q < n and data[q]:
                    width = 8 - data[q].bit_length() + 1
                    if q + width <= n:
                        fields.append((q, width, "ebml"))
    return fields, chunks


def write_size(data, offset, width, order, rng):
    if order == "ebml":
        # An EBML length of `width` bytes: a marker bit, then the value; all
        # ones means "unknown size".
        top = (1 << (7 * width)) - 1
        value = rng.choice([0, 1, top, top - 1, min(top - 1, 2**31), min(top - 1, 2**32 - 1)])
        data[offset:offset + width] = ((1 << (7 * width)) | value).to_bytes(width, "big")
        return f"size@{offset}:ebml{width}={value:#x}"
    value = rng.choice(SIZES[width])
    data[offset:offset + width] = value.to_bytes(width, order)
    return f"size@{offset}:{width}{order[0]}e={value:#x}"


def _position(n, rng):
    """A position in a file of n bytes, most often in its header."""
    if n == 0:
        return 0
    if rng.random() < 0.5:
        return rng.randrange(min(n, 512))
    return rng.randrange(n)


def op_flip(data, rng, others):
    done = []
    for _ in range(rng.randint(1, 8)):
        if not data:
            break
        p = _position(len(data), rng)
        bit = rng.randrange(8)
        data[p] ^= 1 << bit
        done.append(f"{p}.{bit}")
    return "flip@" + ",".join(done)


def op_bytes(data, rng, others):
    done = []
    for _ in range(rng.randint(1, 4)):
        if not data:
            break
        p = _position(len(data), rng)
        data[p] = rng.choice(INTERESTING_BYTES) if rng.random() < 0.8 else rng.randrange(256)
        done.append(f"{p}={data[p]:#x}")
    return "byte@" + ",".join(done)


def op_size(data, rng, others):
    fields, _ = size_fields(bytes(data))
    fields = [f for f in fields if f[0] + f[1] <= len(data)]
    if fields and rng.random() < 0.85:
        offset, width, order = rng.choice(fields)
    elif len(data) >= 4:
        offset, width, order = _position(len(data) - 3, rng), 4, rng.choice(["little", "big"])
    else:
        return op_flip(data, rng, others)
    return write_size(data, offset, width, order, rng)


def op_truncate(data, rng, others):
    n = len(data)
    if n == 0:
        return "trunc@0"
    keep = rng.randrange(min(n, 1024)) if rng.random() < 0.4 else rng.randrange(n)
    del data[keep:]
    return f"trunc@{keep}"


def op_duplicate(data, rng, others):
    """A chunk (or any stretch) repeated right after itself."""
    n = len(data)
    if n < 2:
        return op_flip(data, rng, others)
    _, chunks = size_fields(bytes(data))
    chunks = [c for c in chunks if c[1] - c[0] <= 1 << 20]
    if chunks and rng.random() < 0.7:
        a, b = rng.choice(chunks)
    else:
        a = rng.randrange(n - 1)
        b = min(n, a + 1 + rng.randrange(min(n - a, 4096)))
    times = rng.choice([1, 1, 1, 2, 16])
    data[b:b] = bytes(data[a:b]) * times
    return f"dup[{a}:{b}]x{times}"


def op_splice(data, rng, others):
    """The head of this file, then the tail of another seed (or a piece of
    another seed inserted)."""
    name, other = rng.choice(others)
    a = _position(len(data), rng) if data else 0
    b = rng.randrange(len(other)) if other else 0
    if rng.random() < 0.6:
        data[a:] = other[b:]
        return f"splice@{a}<-{name}@{b}"
    piece = other[b:b + rng.randint(1, 4096)]
    data[a:a] = piece
    return f"insert@{a}<-{name}[{b}:{b + len(piece)}]"


def op_delete(data, rng, others):
    if not data:
        return "del@0"
    a = _position(len(data), rng)
    b = min(len(data), a + rng.randint(1, 256))
    del data[a:b]
    return f"del[{a}:{b}]"


def op_random(data, rng, others):
    a = _position(len(data), rng) if data else 0
    piece = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
    if rng.random() < 0.5:
        data[a:a] = piece
        return f"rand+@{a}:{len(piece)}"
    data[a:a + len(piece)] = piece
    return f"rand@{a}:{len(piece)}"


def op_zero(data, rng, others):
    if not data:
        return "zero@0"
    a = _position(len(data), rng)
    b = min(len(data), a + rng.randint(1, 4096))
    data[a:b] = bytes(b - a)
    return f"zero[{a}:{b}]"


FILE_OPS = [(op_flip, 3), (op_bytes, 2), (op_size, 4), (op_truncate, 2), (op_duplicate, 2),
            (op_splice, 2), (op_delete, 1), (op_random, 1), (op_zero, 1)]


def mutate_file(data, rng, others):
    """A mutant of the file `data`; `others` are (name, bytes) of the other
    seeds to splice from. Returns (bytes, description)."""
    out = bytearray(data)
    ops, weights = zip(*FILE_OPS)
    steps = []
    for _ in range(min(6, 1 + _geometric(rng))):
        op = rng.choices(ops, weights)[0]
        steps.append(op(out, rng, others))
    return bytes(out), " ".join(steps)


def _geometric(rng, p=0.5):
    k = 0
    while rng.random() > p:
        k += 1
    return k


# ---- stored analysis dicts ----


class DictSub(dict):
    """A dict subclass, which the reader must take as a plain mapping."""

    def __getitem__(self, key):
        raise KeyError(key)

    def get(self, key, default=None):
        return default


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class ListSub(list):
    def __len__(self):
        return 2**40


class EndlessSeq:
    """A sequence (not a list) that claims 2^62 items and makes up each one
    it is asked for: the reader must be bounded by what it reads, never loop
    or reserve by the length claimed."""

    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return 0.5


def _nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def _value(rng):
    """A value of any type the reader may meet, edge values first."""
    pick = rng.randrange(12)
    if pick == 0:
        return rng.choice([None, True, False, ..., b"bytes", bytearray(b"\x00\xff"), 1 + 2j,
                           frozenset({1}), range(3)])
    if pick == 1:
        return rng.choice([0, -1, 1, 2, 4, 255, 256, 65535, 2**31 - 1, 2**31, 2**32 - 1, 2**32,
                           2**63 - 1, 2**63, 2**64, -2**63, -2**64, 10**40, IntSub(7)])
    if pick == 2:
        return rng.choice([0.0, -0.0, 0.5, -1.5, 1e-45, 5e-324, 3.4028235e38, 3.5e38, 1e300,
                           -1e300, math.nan, math.inf, -math.inf, FloatSub(1.5)])
    if pick == 3:
        return rng.choice(["", " ", "x", "A minor", "C# major", "8A", "13B", "compact", "full",
                           "Am", "N", "\ud800", "\x00", "é" * 3, "AAAA", "AAAAAAAAAAA=", "====",
                           "A===", "AA==AA==", StrSub("energy"), "A" * 4 * rng.randint(1, 4096),
                           "/" * rng.randint(1, 9)])
    if pick == 4:
        return [_value(rng) for _ in range(rng.randint(0, 4))]
    if pick == 5:
        return tuple(_value(rng) for _ in range(rng.randint(0, 4)))
    if pick == 6:
        return {rng.choice(["label", "start_sec", "end_sec", "energy", "x", 1, None]): _value(rng)
                for _ in range(rng.randint(0, 4))}
    if pick == 7:
        return rng.choice([np.float32(1.5), np.float64(math.nan), np.int64(-3),
                           np.uint64(2**64 - 1),
                           np.bool_(True), np.zeros(3, np.float32), np.arange(4), np.str_("Am")])
    if pick == 8:
        return _nested(rng.randint(1, 200))
    if pick == 9:
        return [rng.random() for _ in range(rng.choice([0, 1, 7, 12, 13, 64, 10000]))]
    if pick == 10:
        return list(range(rng.choice([0, 1, 3, 100, 100000])))
    return rng.choice([DictSub(a=1), ListSub([1.0, 2.0]), EndlessSeq(), ("A minor", "8A", 0.5),
                       [("A minor", "8A", 0.5)], [(120.0, 0.5)], [{"label": "C", "start_sec": 0.0,
                                                                   "end_sec": 1e40}]])


def _slots(obj, out, depth=0):
    """Every (container, key) in a nested dict/list structure, read as the
    plain types (a subclass's own lookups are not called)."""
    if depth > 6 or len(out) > 5000:
        return
    if isinstance(obj, dict):
        for k, v in list(dict.items(obj)):
            out.append((obj, k))
            _slots(v, out, depth + 1)
    elif isinstance(obj, list):
        # Items by iteration (a list subclass may lie about its length); of
        # a long list the first few and the last.
        items = [(i, item) for i, item in enumerate(obj)]
        for i, item in items[:8] + items[8:][-1:]:
            out.append((obj, i))
            _slots(item, out, depth + 1)


def _get(container, key):
    return dict.__getitem__(container, key) if isinstance(container, dict) else container[key]


def _tweak(value, rng):
    """A value near `value`, of its own type where possible."""
    if isinstance(value, bool):
        return rng.choice([not value, int(value), None])
    if isinstance(value, int):
        return rng.choice([-value, value + 1, value - 1, value * 2**32, float(value), str(value)])
    if isinstance(value, float):
        return rng.choice([-value, value * 1e30, math.nextafter(value, math.inf), int(value)
                           if math.isfinite(value) else 0, str(value), math.nan])
    if isinstance(value, str):
        if not value:
            return "x"
        p = rng.randrange(len(value))
        return rng.choice([value[:p], value + value, value[:p] + chr(rng.randrange(0x20, 0x3000))
                           + value[p + 1:], value.upper(), " " + value + "\n",
                           value.encode("utf-8", "surrogatepass")])
    if isinstance(value, (list, tuple)):
        items = [item for item in value]  # not list(): it trusts a lying __len__
        op = rng.randrange(5)
        if op == 0:
            items = items[:rng.randrange(len(items) + 1)]
        elif op == 1:
            items = items * rng.choice([2, 3, 100])
        elif op == 2 and items:
            items[rng.randrange(len(items))] = _value(rng)
        elif op == 3:
            items.reverse()
        else:
            items.append(_value(rng))
        return tuple(items) if isinstance(value, tuple) and rng.random() < 0.7 else items
    if isinstance(value, dict):
        d = dict(dict.items(value))
        if d and rng.random() < 0.5:
            del d[rng.choice(list(d))]
        else:
            d[rng.choice(["x", "label", "energy", "schema_version", 0])] = _value(rng)
        return d
    return _value(rng)


def mutate_dict(bases, rng):
    """A mutant of one of the stored analysis dicts `bases`: keys removed,
    values replaced by edge values, values of other keys or near values,
    keys added. Returns (dict, description)."""
    which = rng.randrange(len(bases))
    d = copy.deepcopy(bases[which])
    steps = [f"base{which}"]
    for _ in range(min(8, 1 + _geometric(rng, 0.4))):
        slots = []
        _slots(d, slots)
        op = rng.randrange(10)
        if op == 0 or not slots:
            key = rng.choice(["unknown", "n_beats", "fingerprint_version", "provenance", "x" * 300])
            d[key] = _value(rng)
            steps.append(f"add:{key[:20]}")
            continue
        container, key = rng.choice(slots)
        label = f"{key}" if isinstance(container, dict) else f"[{key}]"
        if op == 1:
            del container[key]
            steps.append(f"del:{label}")
        elif op in (2, 3, 4):
            container[key] = _value(rng)
            steps.append(f"set:{label}")
        elif op == 5:
            other, other_key = rng.choice(slots)
            value = _get(other, other_key) if other is not container else None
            container[key] = copy.deepcopy(value)
            steps.append(f"swap:{label}")
        else:
            container[key] = _tweak(_get(container, key), rng)
            steps.append(f"tweak:{label}")
    return d, " ".join(steps)


# Values of the stored form for the optional keys that an analysis may not
# fill, so that mutations reach every part of the reader.
EXTRA_VALUES = [
    ("time_signature", "4/4"), ("time_signature_confidence", 0.5),
    ("embedding", [0.125 * i for i in range(48)]), ("embedding_version", 1),
    ("aggression_score", 0.25), ("aggression_confidence", 0.25),
    ("aggression_forcefulness", 0.25), ("aggression_harshness", 0.25),
    ("aggression_tension", 0.25), ("aggression_rhythm", 0.25),
    ("genre", "rock"), ("genre_confidence", 0.5), ("grid_offset_sec", 0.01),
    ("downbeats", [0, 40, 80]), ("beat_times_sec", [0.01, 0.47, 0.93]),
    ("downbeat_times_sec", [0.01, 1.86]), ("grid_stability", 0.75), ("energy_curve", [0.5, 0.25]),
    ("energy_curve_hop_sec", 0.5),
    ("segments", [{"start_sec": 0.0, "end_sec": 0.5, "energy": 0.5},
                  {"start_sec": 0.5, "end_sec": 1.0, "energy": 0.25}]),
    ("intro_end_sec", 0.25), ("outro_start_sec", 0.75), ("energy_level", 3),
    ("fingerprint", "AAAAAAAAAAA="), ("fingerprint_version", 1),
]


def full_record(record, reads):
    """`record` (a dict made by analyze_file) with each absent key of
    EXTRA_VALUES added, as long as the stored dict still reads back
    (`reads(d)` says whether it does)."""
    d = copy.deepcopy(record)
    for key, value in EXTRA_VALUES:
        if key not in d:
            trial = dict(d, **{key: copy.deepcopy(value)})
            if reads(trial):
                d = trial
    return d
