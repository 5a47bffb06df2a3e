"""tavren features: the feature registry as a table or as JSON."""

import json
import shutil

from .. import _tavren
from .common import EXIT_OK


def _included_by(row):
    if row["opt_in_only"]:
        return "--features only"
    if row["full_only"]:
        return "full"
    if not row["needs_extended"]:
        return "every mode"
    return "playlist, full"


def mode_feature_names(mode):
    """The features a mode computes besides the base ones, in registry order."""
    rows = _tavren.feature_dependencies()
    if mode == "compact":
        return [r["name"] for r in rows if _included_by(r) == "every mode"]
    if mode == "playlist":
        return [r["name"] for r in rows if _included_by(r) in ("every mode", "playlist, full")]
    return [r["name"] for r in rows if _included_by(r) != "--features only"]


CLASS_TEXT = {
    "audio": "the audio",
    "frame_curves": "frame curves",
    "scalars": "record values",
    "embedding": "record values",
}


def cmd_features(args):
    rows = _tavren.feature_dependencies()
    if args.json:
        print(json.dumps(rows, indent=2))
        return EXIT_OK
    header = ("feature", "in mode", "computed from", "stored values it can be updated from")
    table = [(r["name"], _included_by(r), CLASS_TEXT.get(r["class"], r["class"]),
              ", ".join(r["required_evidence"]) or "-") for r in rows]
    widths = [max(len(row[i]) for row in table + [header]) for i in range(3)]
    indent = sum(widths) + 2 * 3
    room = max(20, shutil.get_terminal_size().columns - 1 - indent)

    def wrap(text):
        # Long evidence lists wrap at ", " under their own column.
        lines, line = [], ""
        for part in text.split(", "):
            candidate = f"{line}, {part}" if line else part
            if line and len(candidate) > room:
                lines.append(line + ",")
                line = part
            else:
                line = candidate
        return lines + [line]

    for i, row in enumerate([header] + table):
        first, *rest = wrap(row[3])
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + first)
        for more in rest:
            print(" " * indent + more)
        if i == 0:
            print("  ".join("-" * w for w in widths) + "  " + "-" * min(room, len(header[3])))
    print()
    print("Base features (every mode) are always in the record. --features a,b replaces the "
          "mode's additions with exactly those names (case does not matter).")
    return EXIT_OK
