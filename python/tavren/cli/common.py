"""What every command shares: exit codes, the bounds the module puts on
option values, the library errors that belong to one file and their error
records, finding the audio files of the paths given on the command line,
warnings on stderr and the text of a duration, and the up-front check of
the analysis options."""

import argparse
import contextlib
import os
import signal
import sys
import threading

import numpy as np

from .. import _tavren

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_INTERRUPTED = 128 + signal.SIGINT  # the shell's convention: 130

# The module's own bounds, checked when the command line is read so that a
# bad value is one usage error instead of an error record for every file.
# Sample rates the module reads and resamples to (its plausible-rate rule):
MIN_SAMPLE_RATE = 1000
MAX_SAMPLE_RATE = 768000
# The tempo range a beat tracker may be given: its tempo is clamped to this.
MIN_BPM = 30.0
MAX_BPM = 320.0
# --jobs: far more than the cores of any machine, but few enough that every
# thread may hold a decoded file at once.
MAX_JOBS = 1024

# Extensions picked up when walking folders: containers and codecs that the
# FFmpeg decoder behind the module reads. A file named explicitly on the
# command line is read whatever its name; a bad one becomes an error record.
AUDIO_EXTENSIONS = frozenset(
    """
    wav wave bwf rf64 w64 aif aiff aifc caf au snd
    flac mp3 mp2 m4a m4b mp4 aac alac ogg oga opus spx
    mka mkv webm wma wv ape ac3 amr 3gp
    """.split()
)

# Library errors, as the module raises them for one file.
LIBRARY_ERRORS = (OSError, NotImplementedError, ValueError, RuntimeError)
# error_kind by exception type, for the few errors raised before the library
# runs (a path holding a NUL character, say), which carry no error_kind.
_KIND_OF_TYPE = ((NotImplementedError, "unsupported_format"), (OSError, "io"),
                 (RuntimeError, "compute"), (ValueError, "invalid_audio"))


def check_analysis_options(options):
    """Reads the analysis options and model files as a run will, before any
    file is touched, and raises what every file's analysis would raise
    (ValueError, OSError, NotImplementedError): a bad option is then one
    error, not one failure per file. An empty batch reads the options and
    loads the models; a model made for an embedding of another layout is
    refused only when something is analysed, so a short silent signal is
    analysed with the models too."""
    _tavren.analyze_batch([], **options)
    models = {key: options[key] for key in ("genre_model", "vocalness_model")
              if options.get(key) is not None}
    if models:
        _tavren.analyze_signal(np.zeros(2048, np.float32), sr=22050, features=[], **models)


def default_jobs():
    return os.cpu_count() or 1


def integer_option(low, high=None):
    """An argparse type: an integer from low to high (no upper bound when
    high is None). Every bad value, text or number, gets the same message."""
    wanted = (f"an integer from {low} to {high}" if high is not None
              else f"an integer of {low} or more")

    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError(f"expected {wanted}, got {text!r}")
        return value

    return parse


def tempo_range_problem(bpm_min, bpm_max):
    """Why --bpm-min/--bpm-max cannot be used as the beat tracker's tempo
    range (its own rules), or None when they can (or neither is given)."""
    if (bpm_min is None) != (bpm_max is None):
        return "--bpm-min and --bpm-max must be given together"
    if bpm_min is None:
        return None
    if not 0 < bpm_min < bpm_max:
        return "expected 0 < --bpm-min < --bpm-max"
    if bpm_max < 2 * bpm_min:
        return "--bpm-max must be at least twice --bpm-min (tempos are folded by octaves into " \
               "the range)"
    if bpm_min < MIN_BPM or bpm_max > MAX_BPM:
        return (f"expected a tempo range within {MIN_BPM:g} to {MAX_BPM:g} BPM, got "
                f"--bpm-min {bpm_min:g} --bpm-max {bpm_max:g}")
    return None


def plausible_rate(rate):
    return MIN_SAMPLE_RATE <= rate <= MAX_SAMPLE_RATE


def implausible_rate_text(rate):
    """The module's words for a rate outside its bounds."""
    return (f"sample rate {rate} Hz is outside the supported {MIN_SAMPLE_RATE} to "
            f"{MAX_SAMPLE_RATE} Hz")


def collect_paths(arguments, warn, *, absolute=False):
    """The files to read, in command-line order, each folder's audio files
    sorted; duplicates (by absolute path) are kept once. Returns (paths,
    number of folders that could not be read).

    With absolute=True each path is made absolute as text (os.path.abspath:
    "." and ".." are removed, symbolic links are never followed), as records
    store them: a stored path then names the same file from any folder.
    Otherwise paths are kept as given, for commands that only show them."""
    out, seen = [], set()
    unreadable = 0

    def on_walk_error(err):
        nonlocal unreadable
        unreadable += 1
        warn(f"cannot read folder {err.filename}: {err.strerror}")

    for arg in arguments:
        if os.path.isdir(arg):
            found = []
            for root, dirs, files in os.walk(arg, onerror=on_walk_error):
                # Hidden entries are skipped: "._song.mp3" files that macOS
                # leaves on shared drives carry audio names but no audio.
                dirs[:] = [d for d in dirs if not d.startswith(".")]
                for name in files:
                    ext = os.path.splitext(name)[1][1:].lower()
                    if not name.startswith(".") and ext in AUDIO_EXTENSIONS:
                        found.append(os.path.join(root, name))
            found.sort()
        else:
            found = [arg]
        for path in found:
            key = os.path.abspath(path)
            if key not in seen:
                seen.add(key)
                out.append(key if absolute else path)
    return out, unreadable


def error_record(path, exc):
    """The per-file error record of a library exception."""
    kind = getattr(exc, "error_kind", None)
    if not isinstance(kind, str):
        kind = next(k for t, k in _KIND_OF_TYPE if isinstance(exc, t))
    return {"path": path, "error": str(exc), "error_kind": kind}


def clock_text(seconds):
    """A duration as M:SS, or H:MM:SS from an hour on."""
    seconds = int(round(seconds))
    h, rest = divmod(seconds, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m}:{s:02d}"


def warn(message):
    """Writes "tavren: message" to stderr, after flushing stdout so that the
    two streams stay in order on a terminal."""
    sys.stdout.flush()
    sys.stderr.write(f"tavren: {message}\n")
    sys.stderr.flush()


def signal_flags():
    """Makes Ctrl-C and SIGTERM only append their number to a list, which a
    command looks at between records so that nothing is left half-written.
    Returns (the list, a function that puts the old handlers back). Handlers
    can only be set on the main thread; elsewhere (main() called from a
    worker thread) the signals keep their handlers."""
    received = []
    old = {}
    if threading.current_thread() is threading.main_thread():
        for sig in (signal.SIGINT, signal.SIGTERM):
            old[sig] = signal.signal(sig, lambda signum, frame: received.append(signum))

    def restore():
        for sig, handler in old.items():
            signal.signal(sig, handler)

    return received, restore


@contextlib.contextmanager
def deferred_signals():
    """signal_flags() for the length of a with block, which gets the list."""
    received, restore = signal_flags()
    try:
        yield received
    finally:
        restore()


def same_file(a, b):
    """Whether two paths name one file (False when either cannot be read)."""
    try:
        return os.path.samefile(a, b)
    except (OSError, ValueError):
        return False
