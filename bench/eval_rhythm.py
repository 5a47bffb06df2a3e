"""Rhythm accuracy of the record on the rendered evaluation set (not a test).

Renders every piece of bench/rhythm_set.py (known beats, downbeats, metre),
analyses it with tavren.analyze_signal (mode "full" with the time signature
and the beat grid requested) and prints:

* metre: per true metre, how many pieces got the right `time_signature`, and
  which labels were given;
* downbeats: F-measure at +-70 ms;
* beats: F-measure at +-50 ms and +-70 ms, median and mean signed offset of
  the matched beats (estimate minus truth, ms; matched at +-70 ms) and the
  median absolute offset;
* the same for the frames less a constant lag (the simpler alternative to
  refining each beat);
* pieces tracked at another metrical level (tempo about x2, x1/2, x3, x1/3 of
  the truth): counted and named, but scored as they are.

Beats and downbeats are scored twice when the record has both forms: the
frames (`beats`, `downbeats`, frame * hop / sr seconds) and the refined times
(`beat_times_sec`, `downbeat_times_sec`). F-measures use one-to-one matching
within the window (the usual beat-tracking F-measure), with no trimming of the
first seconds: the pieces with leading silence or a pickup are part of the
test.

Usage: python bench/eval_rhythm.py [--seed N] [--verbose] [--only SUBSTR]

Figures (seed 30, 32 pieces at 22050 Hz; the refinement's lag and windows
were chosen on seed 31 and click tracks, so seed 30 is held out):
    before the beat times and the new metre and downbeat detectors: metre
    right 18/32 (4/4 12/20, 3/4 6/6, 5/4, 6/8 and 7/4 all read "3/4"),
    downbeat F 0.165, beat F 0.837 at +-50 and +-70 ms, beat offset median
    +27.1 ms (frames);
    with them: metre 31/32 (one waltz read "6/8"), downbeat F 0.651; beats
    from the frames as before; frames less a constant 1.2-frame lag: median
    -0.8 ms, median |offset| 5.7 ms, 90th percentile 11.4 ms; refined
    beat_times_sec: median +0.0 ms, median |offset| 0.1 ms, 90th percentile
    0.7 ms, beat F 0.837 at +-50 and +-70 ms (0.952 on the 22 pieces
    tracked at the true tempo level; 10 pieces are at another level: 5 at
    x1/2, 2 at x2, 3 at x3/2, which no refinement of beat times changes).
"""

from __future__ import annotations

import argparse
import collections
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import tavren  # noqa: E402
from rhythm_set import SEED, piece_specs, render_piece  # noqa: E402

FEATURES = ["time_signature", "beatgrid"]
# The onset envelope's lag behind an attack, in frames (beatgrid/beat_times.hpp).
LAG_FRAMES = 1.2


def analyse(y, sr):
    return tavren.analyze_signal(y, sr=sr, mode="full", features=FEATURES)


def frames_to_sec(frames, rec, sr):
    hop = rec.get("provenance", {}).get("hop_length", 512)
    return np.asarray(frames, dtype=np.float64) * hop / sr


def match_events(ref, est, window):
    """Index pairs (i, j) of a largest one-to-one matching of sorted times
    with |est[j] - ref[i]| <= window. On a line with one window for all, the
    two-pointer walk finds a largest matching: pairing the earliest
    reference with the earliest estimate it can take never costs a pair."""
    pairs, i, j = [], 0, 0
    while i < len(ref) and j < len(est):
        d = est[j] - ref[i]
        if abs(d) <= window:
            pairs.append((i, j))
            i += 1
            j += 1
        elif d < 0:
            j += 1
        else:
            i += 1
    return pairs


def f_measure(ref, est, window):
    """The harmonic mean of precision and recall of the matched events; 0
    when either list is empty."""
    ref, est = np.sort(np.asarray(ref, float)), np.sort(np.asarray(est, float))
    if len(ref) == 0 or len(est) == 0:
        return 0.0
    hits = len(match_events(ref, est, window))
    if hits == 0:
        return 0.0
    precision, recall = hits / len(est), hits / len(ref)
    return 2 * precision * recall / (precision + recall)


def offsets(ref, est, window=0.07):
    if len(ref) == 0 or len(est) == 0:
        return np.zeros(0)
    pairs = match_events(np.asarray(ref, float), np.asarray(est, float), window)
    return np.array([est[j] - ref[i] for i, j in pairs])


def level(ref, est):
    """Metrical level of the estimate against the truth: 1, 2, 1/2, 3, 1/3 or other."""
    if len(ref) < 2 or len(est) < 2:
        return "none"
    r = np.median(np.diff(ref)) / np.median(np.diff(est))
    for name, v in (("1", 1.0), ("x2", 2.0), ("x1/2", 0.5), ("x3", 3.0), ("x1/3", 1 / 3),
                    ("x3/2", 1.5), ("x2/3", 2 / 3)):
        if abs(r / v - 1) < 0.06:
            return name
    return f"x{r:.2f}"


def score(truth, beats, downbeats):
    ref_b, ref_d = truth["beats"], truth["downbeats"]
    off = offsets(ref_b, beats)
    return {
        "f50": f_measure(ref_b, beats, 0.05),
        "f70": f_measure(ref_b, beats, 0.07),
        "df70": f_measure(ref_d, downbeats, 0.07),
        "off": off,
        "level": level(ref_b, beats),
    }


def report(title, rows):
    f50 = np.mean([r["f50"] for r in rows])
    f70 = np.mean([r["f70"] for r in rows])
    df70 = np.mean([r["df70"] for r in rows])
    off = np.concatenate([r["off"] for r in rows]) * 1000 if rows else np.zeros(0)
    print(f"\n{title}")
    print(f"  beat F-measure  +-50 ms {f50:.3f}   +-70 ms {f70:.3f}   (mean over {len(rows)} pieces)")
    if len(off):
        print(f"  beat offset     median {np.median(off):+.1f} ms   mean {np.mean(off):+.1f} ms   "
              f"median |offset| {np.median(np.abs(off)):.1f} ms   90th percentile |offset| "
              f"{np.percentile(np.abs(off), 90):.1f} ms   ({len(off)} matched beats)")
    same = [r for r in rows if r["level"] == "1"]
    if same:
        print(f"  pieces tracked at the true tempo level ({len(same)}): beat F-measure +-50 ms "
              f"{np.mean([r['f50'] for r in same]):.3f}, +-70 ms "
              f"{np.mean([r['f70'] for r in same]):.3f}")
    print(f"  downbeat F-measure +-70 ms {df70:.3f}")
    by_level = collections.Counter(r["level"] for r in rows)
    other = {k: v for k, v in by_level.items() if k != "1"}
    print(f"  tempo level: {by_level.get('1', 0)} at the true level; other levels: "
          + (", ".join(f"{k}: {v}" for k, v in sorted(other.items())) or "none"))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=SEED)
    ap.add_argument("--only", default="", help="only pieces whose name contains this text")
    ap.add_argument("--verbose", action="store_true", help="one line per piece")
    args = ap.parse_args()

    specs = [s for s in piece_specs(args.seed) if args.only in s.name]
    meter = collections.defaultdict(list)
    frame_rows, lag_rows, time_rows = [], [], []
    seconds = 0.0
    for spec in specs:
        y, sr, truth = render_piece(spec)
        t0 = time.perf_counter()
        rec = analyse(y, sr)
        seconds += time.perf_counter() - t0
        meter[truth["meter"]].append(rec.get("time_signature"))
        fr = score(truth, frames_to_sec(rec.get("beats", []), rec, sr),
                   frames_to_sec(rec.get("downbeats", []), rec, sr))
        frame_rows.append(fr)
        # The other way to take the envelope's lag off: a constant shift of
        # the frames (the lag the refinement starts its search from).
        lag = LAG_FRAMES * rec.get("provenance", {}).get("hop_length", 512) / sr
        lag_rows.append(score(truth, frames_to_sec(rec.get("beats", []), rec, sr) - lag,
                              frames_to_sec(rec.get("downbeats", []), rec, sr) - lag))
        tr = None
        if "beat_times_sec" in rec:
            tr = score(truth, np.asarray(rec["beat_times_sec"], dtype=np.float64),
                       np.asarray(rec.get("downbeat_times_sec", []), dtype=np.float64))
            time_rows.append(tr)
        if args.verbose:
            best = tr or fr
            med = np.median(best["off"]) * 1000 if len(best["off"]) else float("nan")
            print(f"{spec.name:28s} {spec.bpm:6.1f} {truth['meter']:4s} -> "
                  f"{str(rec.get('time_signature')):5s} bpm {rec.get('bpm', 0):6.1f} "
                  f"level {best['level']:5s} F50 {best['f50']:.2f} F70 {best['f70']:.2f} "
                  f"off {med:+6.1f} ms  down F {best['df70']:.2f}"
                  f"  (frames: F50 {fr['f50']:.2f} off "
                  f"{(np.median(fr['off']) * 1000 if len(fr['off']) else float('nan')):+.1f} ms)")

    print(f"rhythm set: seed {args.seed}, {len(specs)} pieces, analysis {seconds:.1f} s "
          f"(tavren {tavren.__version__})")
    print("\nmetre (record time_signature): right / pieces, labels given")
    right_total = 0
    for m in sorted(meter):
        labels = meter[m]
        right = sum(1 for x in labels if x == m)
        right_total += right
        counts = ", ".join(f"{k}: {v}" for k, v in collections.Counter(map(str, labels)).most_common())
        print(f"  {m:4s} {right:2d} / {len(labels):2d}  ({counts})")
    odd_on_44 = sum(1 for x in meter.get("4/4", []) if x in ("5/4", "7/4"))
    print(f"  all  {right_total:2d} / {len(specs):2d}; odd metre on 4/4 pieces: {odd_on_44}")
    report("beats and downbeats from the record's frames (beats, downbeats)", frame_rows)
    report(f"the frames less a constant lag of {LAG_FRAMES} frames", lag_rows)
    if time_rows:
        report("beats and downbeats from the refined times (beat_times_sec, downbeat_times_sec)",
               time_rows)
    else:
        print("\n(the record has no beat_times_sec: refined times not scored)")


if __name__ == "__main__":
    main()
