"""`tavren duplicates` on synthetic libraries of 1,000 and 10,000
fingerprints of 3 minutes (1,440 random sub-fingerprints each) with 50
planted noisy copies (5% of the bits flipped, shifted by up to 3 s). The
command runs in this process on a JSON Lines file written beforehand; the
time covers reading the records, indexing, and scoring the candidate pairs.
The ratio column compares 10,000 with 10 times 1,000: close to 1 means the
work grows linearly. Every planted copy must be found.
"""

import base64
import contextlib
import io
import json
import os
import pathlib
import sys
import tempfile

import numpy as np

from common import median_seconds, print_table

from tavren import cli

WORDS = 1440  # 3 minutes at about 8 sub-fingerprints per second
PLANTED = 50


def library(path, count, seed=0):
    """Writes `count` records, the last PLANTED of them noisy copies of
    earlier ones; returns the planted (original, copy) path pairs."""
    rng = np.random.default_rng(seed)
    originals = count - PLANTED
    prints = [rng.integers(0, 2**32, size=WORDS, dtype=np.uint64).astype(np.uint32)
              for _ in range(originals)]
    planted = []
    for k in range(PLANTED):
        src = int(rng.integers(0, originals))
        flips = rng.random((WORDS, 32)) < 0.05
        noise = (flips * (1 << np.arange(32, dtype=np.uint64))).sum(axis=1).astype(np.uint32)
        shift = int(rng.integers(0, 24))
        prints.append((prints[src] ^ noise)[shift:])
        planted.append((f"track{src:05d}.flac", f"track{len(prints) - 1:05d}.flac"))
    with open(path, "w") as f:
        for i, p in enumerate(prints):
            text = base64.b64encode(p.astype("<u4").tobytes()).decode()
            f.write(json.dumps({"path": f"track{i:05d}.flac", "fingerprint": text,
                                "fingerprint_version": 1}) + "\n")
    return planted


def run(records):
    """The command in this process, its standard output caught in a file
    (it writes bytes to the real standard output)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as out:
        os.dup2(out.fileno(), 1)
        try:
            with contextlib.redirect_stderr(io.StringIO()):
                code = cli.main(["duplicates", str(records), "--json", "-q"])
            sys.stdout.flush()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        assert code == 0
        out.seek(0)
        return [json.loads(line) for line in out.read().decode().splitlines()]


def main():
    rows, times = [], {}
    with tempfile.TemporaryDirectory() as tmp:
        for count in (1000, 10000):
            records = pathlib.Path(tmp) / f"lib{count}.jsonl"
            planted = library(records, count)
            groups = run(records)
            # The records name their files relative to the library's folder;
            # the command reports them made absolute.
            group_of = {os.path.basename(path): n for n, g in enumerate(groups)
                        for path in g["paths"]}
            missing = [(a, b) for a, b in planted
                       if a not in group_of or group_of[a] != group_of.get(b)]
            assert not missing, f"planted copies not found: {missing[:3]}"
            times[count] = median_seconds(lambda: run(records), runs=3, warmup=0)
            base = 10 * times[1000] if count == 10000 else None
            rows.append((f"tavren duplicates ({len(groups)} groups)",
                         f"{count} x 3 min fingerprints", times[count], count * 180.0, base))
    print_table(rows)
    print(f"10,000 / 1,000 records: {times[10000] / times[1000]:.1f}x the time for 10x the "
          "records; every planted copy found")


if __name__ == "__main__":
    main()
