"""tavren loudness: standard loudness, loudness range, peaks and ReplayGain
of each file (and of the files as one album), as a table, JSON lines or CSV."""

import sys

from .. import _tavren
from .common import EXIT_FAILED, EXIT_OK, collect_paths, default_jobs, warn
from .output import CsvRows, cell_text, emit_json
from .workers import Pool, per_file


LOUDNESS_KEYS = ("integrated_lufs", "loudness_range_lu", "true_peak_dbtp", "sample_peak_dbfs",
                 "replaygain_db", "replaygain_peak", "channels", "sample_rate", "duration_sec")

LOUDNESS_HEADER = (("integrated", "LUFS", 10), ("range", "LU", 6), ("true peak", "dBTP", 9),
                   ("sample peak", "dBFS", 11), ("gain", "dB", 6), ("peak", "", 7))


def _loudness_row(m, name):
    gain = m.get("replaygain_db")
    cells = (f"{m['integrated_lufs']:.1f}", f"{m['loudness_range_lu']:.1f}",
             f"{m['true_peak_dbtp']:.1f}", f"{m['sample_peak_dbfs']:.1f}",
             "-" if gain is None else f"{gain:.2f}", f"{m['replaygain_peak']:.4f}")
    return "  ".join(c.rjust(w) for c, (_, _, w) in zip(cells, LOUDNESS_HEADER)) + "  " + name


class _LoudnessOutput:
    """Prints measurements as a table, JSON lines or CSV rows."""

    def __init__(self, args):
        self.kind = "json" if args.json else "csv" if args.csv else "table"
        self.nulls = [0]
        self.failed = 0
        self._csv = CsvRows()
        if self.kind == "csv":
            self._print_csv(("path", "error", "error_kind") + LOUDNESS_KEYS)
        elif self.kind == "table":
            for i in (0, 1):
                print(("  ".join(h[i].rjust(h[2]) for h in LOUDNESS_HEADER) + "  "
                       + ("file" if i == 0 else "")).rstrip())

    def _print_csv(self, cells):
        sys.stdout.flush()
        sys.stdout.buffer.write(self._csv.row(cells))
        sys.stdout.buffer.flush()

    def _csv_cells(self, record):
        return [cell_text(record.get(k), self.nulls)
                for k in ("path", "error", "error_kind") + LOUDNESS_KEYS]

    def track(self, record):
        failed = "error_kind" in record
        if failed:
            self.failed += 1
            warn(record["error"])
        if self.kind == "json":
            self.nulls[0] += emit_json(record)
        elif self.kind == "csv":
            self._print_csv(self._csv_cells(record))
        elif not failed:
            print(_loudness_row(record, record["path"]))
        sys.stdout.flush()

    def album(self, album, count):
        if self.kind == "json":
            self.nulls[0] += emit_json({"album": True, **album})
        elif self.kind == "csv":
            self._print_csv(self._csv_cells({**album, "path": ""}))
        else:
            print(_loudness_row(album, f"album ({count} file{'s' if count != 1 else ''})"))
        sys.stdout.flush()


def cmd_loudness(parser, args):
    paths, unreadable = collect_paths(args.paths, warn)
    if not paths:
        warn("no audio files found")
        return EXIT_FAILED
    output = _LoudnessOutput(args)
    if args.album:
        # One call measures every file (in parallel) and pools their blocks;
        # it runs on a pool thread so that the main thread sees Ctrl-C at once.
        pool = Pool(_tavren.loudness_r128_album, [paths], 1)
        try:
            got = None
            while got is None:
                got = pool.get(timeout=0.2)
        finally:
            if not pool.stop():
                pool.close()
        result = got[1]
        for record in result["tracks"]:
            output.track(record)
        if result["album"] is not None:
            measured = sum("error_kind" not in r for r in result["tracks"])
            output.album(result["album"], measured)
    else:
        for _, record in per_file(paths, args.jobs or default_jobs(), _tavren.loudness_r128):
            output.track(record)
    if output.nulls[0]:
        warn(f"{output.nulls[0]} non-finite value(s) written as null or left empty")
    return EXIT_FAILED if output.failed or unreadable else EXIT_OK
