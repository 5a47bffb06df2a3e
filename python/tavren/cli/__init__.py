"""The tavren command line: the argument parser and main().

    tavren analyze PATH... [options]   analyse files and folders into JSON Lines or CSV
    tavren features [--json]           the feature registry as a table
    tavren info PATH... [--json]       container, codec, duration, rate, channels, tags
    tavren formats [--json]            the containers and codecs this build decodes
    tavren loudness PATH... [--album] [--json|--csv]
                                       standard loudness, loudness range, peaks, ReplayGain
    tavren similar RECORDS TRACK [--profile P] [--top N] [--json]
                                       the recorded tracks most similar to TRACK
    tavren duplicates RECORDS [--threshold X] [--json]
                                       groups of recorded files that are the same recording
    tavren train-model RECORDS (--labels CSV|--label-from-folder) --output FILE
                                       fit a genre or vocalness model on the records
    tavren plot AUDIO_OR_RECORD [--output FILE]
                                       one picture of a track's analysis
    tavren augment RECORDS --add A,B,... [--output FILE]
                                       add features to a stored library
    tavren convert RECORDS OUT         move a library between JSON Lines, CSV and Parquet

Each command lives in the module of its name; common.py holds what they
share, output.py the text of values and the line writers, workers.py the
thread pool and the progress bar, layout.py and resume.py the record layout
of `analyze` and the reading of an earlier output for --skip-existing,
libfile.py and libwrite.py the one reader and writer of library files (JSON
Lines, CSV, Parquet datasets), library.py the records of a library for
`similar`, `duplicates` and `train-model`, dataset_cli.py the Parquet
analysis run.

Exit status: 0 when every file succeeded, 1 when any failed, no audio file
was found or an output could not be written, 2 for usage errors (argparse's
own status), 128 + the signal number after Ctrl-C (130) or SIGTERM (143).
"""

import argparse
import math
import os
import sys

from .. import _tavren
from .analyze import cmd_analyze
from .augment import add_augment_parser, cmd_augment
from .convert import add_convert_parser, cmd_convert
from .dataset_cli import add_analyze_options
from .common import (EXIT_FAILED, EXIT_INTERRUPTED, EXIT_OK, MAX_JOBS, default_jobs,
                     implausible_rate_text, integer_option, plausible_rate)
from .duplicates import cmd_duplicates
from .features import cmd_features
from .formats import cmd_formats
from .info import cmd_info
from .loudness import cmd_loudness
from .plot import add_plot_parser, cmd_plot
from .similar import cmd_similar
from .train import KINDS, cmd_train
from .workers import workers_running

__all__ = ["EXIT_FAILED", "EXIT_INTERRUPTED", "EXIT_OK", "build_parser", "main"]

MODES = ("compact", "playlist", "full")
FORMATS = ("jsonl", "csv")


# ---------------------------------------------------------------------------
# Argument parsing


_positive_int = integer_option(1)
_jobs = integer_option(1, MAX_JOBS)
# scikit-learn takes seeds of 32 bits; a hidden layer wider than this fits
# no library of embeddings better and only exhausts memory.
_seed = integer_option(0, 2**32 - 1)
_hidden_units = integer_option(1, 4096)


def _sample_rate(allow_zero):
    """An argparse type for --sr: a rate the module reads and resamples to
    (its plausible-rate bounds, in its words), or 0 where that means each
    file's own rate."""
    zero = " (0 analyses at each file's own rate)" if allow_zero else ""

    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a sample rate in Hz, got {text!r}") \
                from None
        if not (plausible_rate(value) or (allow_zero and value == 0)):
            raise argparse.ArgumentTypeError(implausible_rate_text(value) + zero)
        return value

    return parse


def _finite_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"expected a finite number, got {text!r}")
    return value


def _feature_list(text):
    # "a, b,c" -> ["a", "b", "c"]; "" -> [] (the base features only).
    return [name.strip() for name in text.split(",") if name.strip()]


def _unit_float(text):
    value = _finite_float(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"expected a number from 0 to 1, got {text}")
    return value


def _share(text):
    value = _finite_float(text)
    if not 0.0 <= value < 1.0:
        raise argparse.ArgumentTypeError(f"expected a number from 0 up to (not including) 1, "
                                         f"got {text}")
    return value


def _add_jobs(parser, what):
    parser.add_argument("-j", "--jobs", type=_jobs, default=None, metavar="N",
                        help=f"{what} at once (default: the number of cores, {default_jobs()})")


def build_parser():
    parser = argparse.ArgumentParser(
        prog="tavren",
        description="Music audio analysis: tempo, beats, loudness, key, chords, mood and more.",
    )
    parser.add_argument("--version", action="version", version=f"tavren {_tavren.__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    an = sub.add_parser(
        "analyze",
        help="analyse audio files and folders into JSON Lines or CSV",
        description="Analyse audio files, and folders walked recursively for audio files, "
                    "writing one record per file (error records included) as soon as it "
                    "is done.",
    )
    an.add_argument("paths", nargs="+", metavar="PATH", help="audio files or folders")
    an.add_argument("--mode", type=str.lower, choices=MODES, default="compact",
                    help="which feature set to compute (default: compact)")
    an.add_argument("--features", type=_feature_list, metavar="A,B,...",
                    help="comma-separated feature names instead of the mode's set "
                         "(see `tavren features`); an empty list gives the base features only")
    an.add_argument("--add", type=_feature_list, metavar="A,B,...",
                    help="comma-separated feature names computed besides the mode's set, e.g. "
                         "--mode playlist --add embedding,fingerprint for `similar` and "
                         "`duplicates`")
    an.add_argument("--sr", type=_sample_rate(allow_zero=True), default=22050, metavar="N",
                    help="analysis sample rate in Hz; 0 analyses at each file's own rate "
                         "(default: 22050)")
    an.add_argument("--bpm-min", type=_finite_float, metavar="X",
                    help="lowest tempo to report; give --bpm-max with it")
    an.add_argument("--bpm-max", type=_finite_float, metavar="Y",
                    help="highest tempo to report; at least twice --bpm-min")
    an.add_argument("--genre-model", metavar="FILE", help="genre model file")
    an.add_argument("--vocalness-model", metavar="FILE", help="vocalness model file")
    an.add_argument("-o", "--output", metavar="FILE",
                    help="write the records to FILE instead of standard output")
    an.add_argument("--format", type=str.lower, choices=FORMATS, default=None,
                    help="jsonl: one JSON record per line; csv: one row per file with the "
                         "scalar values (default: csv when FILE ends in .csv, else jsonl)")
    existing = an.add_mutually_exclusive_group()
    existing.add_argument("--skip-existing", action="store_true",
                          help="resume --output: skip the files it records as analysed, "
                               "analyse the rest and the failed ones again")
    existing.add_argument("--overwrite", action="store_true",
                          help="replace a non-empty --output (refused otherwise)")
    _add_jobs(an, "files analysed")
    add_analyze_options(an, _positive_int)
    an.add_argument("-q", "--quiet", action="store_true",
                    help="no progress bar and no closing summary")

    fe = sub.add_parser("features", help="list the features that analyze can compute",
                        description="The feature registry: every name accepted by --features.")
    fe.add_argument("--json", action="store_true", help="print the registry as JSON")

    info = sub.add_parser("info", help="show container, codec, duration, rate, channels, tags",
                          description="Show what the container says about audio files: "
                                      "container, codec, duration, sample rate, channels, "
                                      "bit rate and tags (read without decoding).")
    info.add_argument("paths", nargs="+", metavar="PATH", help="audio files or folders")
    info.add_argument("--json", action="store_true", help="one JSON object per file")
    info.add_argument("--check", action="store_true",
                      help="also decode each file in full and report what decoding tolerated "
                           "(damaged packets, lost data, a stream ending early), or that it "
                           "decoded cleanly")
    _add_jobs(info, "files read")

    fo = sub.add_parser("formats", help="list the containers and codecs this build decodes",
                        description="The audio containers and codecs of the FFmpeg libraries "
                                    "this tavren runs on.")
    fo.add_argument("--json", action="store_true", help="print the lists as JSON")

    lo = sub.add_parser("loudness", help="measure standard loudness, range, peaks and ReplayGain",
                        description="Integrated loudness (ITU-R BS.1770-4, EBU R 128), "
                                    "loudness range (EBU Tech 3342), true and sample peak and "
                                    "the ReplayGain 2.0 gain of audio files. Reads the files "
                                    "only; nothing is written to them.")
    lo.add_argument("paths", nargs="+", metavar="PATH", help="audio files or folders")
    lo.add_argument("--album", action="store_true",
                    help="also measure the files as one album (all their gating blocks pooled)")
    as_data = lo.add_mutually_exclusive_group()
    as_data.add_argument("--json", action="store_true", help="one JSON object per line")
    as_data.add_argument("--csv", action="store_true", help="CSV with a header row")
    _add_jobs(lo, "files measured")

    si = sub.add_parser("similar", help="find the recorded tracks most similar to one track",
                        description="The tracks of a library most similar to TRACK, by their "
                                    "embeddings (records written by `tavren analyze` with the "
                                    "embedding feature, e.g. --add embedding).")
    si.add_argument("records", metavar="RECORDS",
                    help="a library written by `tavren analyze` (JSON Lines, CSV or a "
                         "Parquet dataset)")
    si.add_argument("track", metavar="TRACK",
                    help="a path recorded in RECORDS, or an audio file, analysed first")
    si.add_argument("--profile", choices=sorted(getattr(_tavren, "SIMILARITY_PROFILES", {})),
                    default="default", help="weights of the comparison: default (the whole "
                                            "embedding) or timbre (default: default)")
    si.add_argument("--top", type=_positive_int, default=10, metavar="N",
                    help="how many tracks to list (default: 10)")
    si.add_argument("--sr", type=_sample_rate(allow_zero=False), default=22050, metavar="N",
                    help="analysis sample rate of a TRACK that is not recorded (default: 22050)")
    si.add_argument("--json", action="store_true", help="one JSON object per line")

    du = sub.add_parser("duplicates", help="find recorded files that are the same recording",
                        description="Groups of records whose acoustic fingerprints match "
                                    "(records written by `tavren analyze` with the fingerprint "
                                    "feature, e.g. --add fingerprint). Only pairs that share "
                                    "sub-fingerprints are compared, not every pair.")
    du.add_argument("records", metavar="RECORDS",
                    help="a library written by `tavren analyze` (JSON Lines, CSV or a "
                         "Parquet dataset)")
    du.add_argument("--threshold", type=_unit_float, default=0.5, metavar="X",
                    help="lowest match score (0 to 1) that counts as the same recording "
                         "(default: 0.5)")
    du.add_argument("--json", action="store_true", help="one JSON object per group")
    du.add_argument("-q", "--quiet", action="store_true", help="no closing summary")

    tr = sub.add_parser("train-model", help="fit a genre or vocalness model on analysed files",
                        description="Fit a small network (softmax regression, or one ReLU "
                                    "hidden layer with --hidden) on the embeddings of labelled "
                                    "records written by `tavren analyze --add embedding`, "
                                    "report its accuracy on a held-out share, refit on all "
                                    "files and write a model file for `tavren analyze "
                                    "--genre-model` or `--vocalness-model`. Needs scikit-learn "
                                    "(pip install 'tavren[train]').")
    tr.add_argument("records", metavar="RECORDS",
                    help="a library written by `tavren analyze` (JSON Lines, CSV or a "
                         "Parquet dataset)")
    labelling = tr.add_mutually_exclusive_group(required=True)
    labelling.add_argument("--labels", metavar="CSV",
                           help="CSV of path,label rows (paths as recorded, or the same "
                                "absolute path)")
    labelling.add_argument("--label-from-folder", action="store_true",
                           help="label each file by the name of its folder")
    tr.add_argument("--kind", choices=KINDS, default="genre",
                    help="genre, or vocalness: two labels, one of them \"vocal\" "
                         "(default: genre)")
    tr.add_argument("-o", "--output", required=True, metavar="FILE",
                    help="the model file to write (replaced if it exists)")
    tr.add_argument("--hidden", type=_hidden_units, default=None, metavar="N",
                    help="one hidden layer of N ReLU units (default: none, a softmax "
                         "regression)")
    tr.add_argument("--validation", type=_share, default=0.2, metavar="X",
                    help="share of each label's files held out to measure accuracy; 0 holds "
                         "out none (default: 0.2)")
    tr.add_argument("--seed", type=_seed, default=0, metavar="N",
                    help="seed of the held-out draw and of the network's start (default: 0)")
    tr.add_argument("--id", metavar="TEXT",
                    help="the model's id, recorded with every analysis that uses it "
                         "(default: KIND-RECORDS-YYYYMMDD, the records file's name and "
                         "today's date)")

    # Checks made after parsing (feature names, model files, the output
    # file) report through the subcommand's own parser, like argparse's errors.
    parser.subcommands = {"analyze": an, "features": fe, "info": info, "formats": fo,
                          "loudness": lo, "similar": si, "duplicates": du,
                          "train-model": tr, "plot": add_plot_parser(sub),
                          "augment": add_augment_parser(sub, _feature_list, _finite_float,
                                                        _add_jobs),
                          "convert": add_convert_parser(sub)}
    return parser


# ---------------------------------------------------------------------------
# Running a command


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        if args.command == "analyze":
            return cmd_analyze(parser.subcommands["analyze"], args)
        if args.command == "features":
            return cmd_features(args)
        if args.command == "formats":
            return cmd_formats(args)
        if args.command == "loudness":
            return cmd_loudness(parser.subcommands["loudness"], args)
        if args.command == "similar":
            return cmd_similar(parser.subcommands["similar"], args)
        if args.command == "duplicates":
            return cmd_duplicates(parser.subcommands["duplicates"], args)
        if args.command == "train-model":
            return cmd_train(parser.subcommands["train-model"], args)
        if args.command == "plot":
            return cmd_plot(parser.subcommands["plot"], args)
        if args.command == "convert":
            return cmd_convert(parser.subcommands["convert"], args)
        if args.command == "augment":
            return cmd_augment(parser.subcommands["augment"], args)
        return cmd_info(parser.subcommands["info"], args)
    except KeyboardInterrupt:
        # features, formats, info and loudness hold no partial output worth
        # a message. A file still being read in native code would hold up
        # the interpreter's exit, so leave at once once stdout is flushed.
        if workers_running():
            try:
                sys.stdout.flush()
            except OSError:
                pass
            os._exit(EXIT_INTERRUPTED)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # Quietly stop when the reader of our output goes away; point stdout
        # at nothing so the interpreter's final flush does not complain.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILED
