"""tavren train-model: fits a small genre or vocalness network on the
embeddings of analysed, labelled tracks and writes it as a model file that
`tavren analyze --genre-model` / `--vocalness-model` reads.

scikit-learn does the fitting (a softmax regression, or a network with one
ReLU hidden layer); this module chooses the examples, holds some out to
measure the model, and writes the fitted weights in the model-file layout.
scikit-learn is an optional dependency (`tavren[train]`), imported only here
and only when the command runs."""

import csv
import datetime
import json
import math
import os
import tempfile
import warnings

import numpy as np

from .. import _tavren
from ..paths import path_from_stored
from .common import EXIT_FAILED, EXIT_OK, same_file, warn
from .library import missing_field_message, read_records

KINDS = ("genre", "vocalness")
EMBEDDING_DIM = 48
# Fewer examples than this in a class cannot be both fitted and checked.
MIN_PER_CLASS = 5
# Components of the embedding are scaled by their spread in the training
# data; a component that barely varies there (silence in one chroma bin, say)
# keeps at least this spread, so that it cannot get a huge weight from noise.
MIN_SCALE = 0.02
INSTALL_HINT = "pip install 'tavren[train]'"


# ---------------------------------------------------------------------------
# Examples: (path, label, embedding) from the records and the labels


def _embedding(record):
    """The record's embedding as 48 finite floats, or None when it has none
    of the version this build computes."""
    e = record.get("embedding")
    if record.get("embedding_version") != _tavren.SIMILARITY_VERSION:
        return None
    if not isinstance(e, list) or len(e) != EMBEDDING_DIM:
        return None
    if not all(isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)
               for v in e):
        return None
    return [float(v) for v in e]


def _read_label_csv(parser, path):
    """[(line number, path, label)] of a path,label CSV file (a header row
    "path,label" is allowed)."""
    rows = []
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            for number, row in enumerate(csv.reader(f), 1):
                if not row or all(not cell.strip() for cell in row):
                    continue
                if len(row) != 2:
                    parser.error(f"{path} line {number}: expected two columns, path,label; "
                                 f"got {len(row)}")
                track, label = row[0], row[1].strip()
                if not rows and number == 1 and (track.strip().lower(), label.lower()) == (
                        "path", "label"):
                    continue
                if not track or not label:
                    parser.error(f"{path} line {number}: empty "
                                 f"{'path' if not track else 'label'}")
                rows.append((number, track, label))
    except OSError as exc:
        parser.error(f"cannot read {path}: {exc.strerror or exc}")
    except (UnicodeDecodeError, csv.Error) as exc:
        parser.error(f"cannot read {path}: {exc}")
    return rows


def _labelled_path(track, labels_folder):
    """The absolute paths a label's path may name: a path as a library
    stores it (a file:// URI for a name that is not UTF-8) or a plain one;
    a relative one counts from the current folder, else from the labels
    file's folder."""
    path = path_from_stored(track)
    if os.path.isabs(path):
        return [os.path.abspath(path)]
    return [os.path.abspath(path), os.path.abspath(os.path.join(labels_folder, path))]


def _labelled_from_csv(parser, labels_path, analysed):
    """[(record, label)] for the CSV's rows, matched to records by absolute
    path (records carry absolute paths; see _labelled_path for the labels')."""
    by_abs = {}
    for r in analysed:
        by_abs.setdefault(r["path"], r)
    labels_folder = os.path.dirname(os.path.abspath(labels_path))
    chosen = {}  # absolute path -> (line, label, record)
    unmatched = []
    for number, track, label in _read_label_csv(parser, labels_path):
        record = next((by_abs[p] for p in _labelled_path(track, labels_folder) if p in by_abs),
                      None)
        if record is None:
            unmatched.append(track)
            continue
        key = record["path"]
        if key in chosen and chosen[key][1] != label:
            parser.error(f"{labels_path} line {number} labels {track} {label!r}, but line "
                         f"{chosen[key][0]} labels it {chosen[key][1]!r}")
        chosen.setdefault(key, (number, label, record))
    if unmatched:
        warn(f"{len(unmatched)} labelled file(s) have no analysis in the records and are left "
             f"out (the first: {unmatched[0]})")
    return [(record, label) for _, label, record in chosen.values()]


def _labelled_from_folders(analysed):
    """[(record, label)]: each record labelled by its file's folder name."""
    return [(r, os.path.basename(os.path.dirname(os.path.abspath(r["path"]))))
            for r in analysed]


def _examples(parser, args):
    """Sorted [(path, label, embedding)] of the labelled records that have an
    embedding, checked to be fit for training."""
    records = read_records(parser, args.records)
    # A file analysed twice counts once: Records keeps its last analysis.
    analysed = records.analysed()
    if not analysed:
        parser.error(f"{args.records} holds no analysed record")
    if not any(_embedding(r) is not None for r in analysed):
        parser.error(missing_field_message(records, "embedding", len(analysed)))

    if args.labels is not None:
        labelled = _labelled_from_csv(parser, args.labels, analysed)
        if not labelled:
            parser.error(f"no file labelled in {args.labels} is analysed in {args.records} "
                         "(paths are matched by absolute path; relative ones count from the "
                         "current folder or the labels file's)")
    else:
        labelled = _labelled_from_folders(analysed)

    examples, without = [], []
    for record, label in labelled:
        e = _embedding(record)
        if e is None:
            without.append(record["path"])
        else:
            examples.append((record["path"], label, e))
    if not examples:
        parser.error(f"none of the {len(labelled)} labelled record(s) in {args.records} has an "
                     "embedding of version "
                     f"{_tavren.SIMILARITY_VERSION}; analyse the files again with "
                     "`tavren analyze --add embedding`")
    if without:
        warn(f"{len(without)} labelled record(s) without an embedding of version "
             f"{_tavren.SIMILARITY_VERSION} are left out (the first: {without[0]}); analyse "
             "them again with `tavren analyze --add embedding`")
    # The records' order is the order files finished analysing, which varies
    # from run to run; sorting makes the split and the fit depend only on
    # the data.
    examples.sort(key=lambda ex: (ex[0], ex[1]))
    return examples


def _check_classes(parser, args, labels, counts):
    for label in labels:
        try:
            label.encode("utf-8")
        except UnicodeEncodeError:
            parser.error(f"label {label!r} is not valid text (a folder name in another "
                         "encoding?); rename it")
    if len(labels) < 2:
        only = f"only {labels[0]!r} ({counts[labels[0]]} record(s))"
        parser.error(f"a model needs at least two labels; found {only}")
    short = [f"{label!r} has {counts[label]}" for label in labels if counts[label] < MIN_PER_CLASS]
    if short:
        parser.error(f"every label needs at least {MIN_PER_CLASS} analysed files with "
                     f"embeddings: {', '.join(short)}")
    if args.kind == "vocalness":
        vocal = [label for label in labels if label.lower() == "vocal"]
        if len(labels) != 2 or len(vocal) != 1:
            parser.error("--kind vocalness needs exactly two labels, one of them \"vocal\" "
                         f"(e.g. folders vocal/ and instrumental/); found {', '.join(labels)}")


# ---------------------------------------------------------------------------
# Fitting


def _split(y, fraction, seed):
    """(training indices, held-out indices): the share `fraction` of each
    label's examples, drawn with the seed, held out (at least one each, and
    at least one left to fit)."""
    rng = np.random.default_rng(seed)
    fit, held = [], []
    for k in range(int(y.max()) + 1):
        members = np.flatnonzero(y == k)
        members = members[rng.permutation(len(members))]
        n_held = 0
        if fraction > 0:
            n_held = min(max(1, round(fraction * len(members))), len(members) - 1)
        held.extend(members[:n_held])
        fit.extend(members[n_held:])
    return np.sort(np.array(fit, dtype=int)), np.sort(np.array(held, dtype=int))


class _Scaling:
    """Centres and scales each embedding component by its mean and spread
    in the training data, so one regularisation strength suits them all."""

    def __init__(self, x):
        self.mean = x.mean(axis=0)
        self.scale = np.maximum(x.std(axis=0), MIN_SCALE)

    def __call__(self, x):
        return (x - self.mean) / self.scale


def _fit(sklearn, x, y, hidden, seed):
    """(scaling, fitted estimator, converged) for examples x, labels y."""
    scaling = _Scaling(x)
    if hidden is None:
        model = sklearn.linear_model.LogisticRegression(C=1.0, max_iter=5000)
    else:
        # L-BFGS suits a few hundred examples: it converges without a
        # learning-rate schedule and, with a fixed seed, repeats exactly.
        model = sklearn.neural_network.MLPClassifier(
            hidden_layer_sizes=(hidden,), activation="relu", solver="lbfgs", alpha=1e-3,
            max_iter=5000, random_state=seed)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", sklearn.exceptions.ConvergenceWarning)
        model.fit(scaling(x), y)
    converged = not any(issubclass(w.category, sklearn.exceptions.ConvergenceWarning)
                        for w in caught)
    return scaling, model, converged


def _layers(scaling, model, hidden):
    """The fitted network as [(weights out x in, bias, activation)], the
    scaling folded into the first layer and a one-output binary classifier
    turned into a two-output softmax."""
    if hidden is None:
        mats = [(model.coef_.T, model.intercept_)]
    else:
        mats = list(zip(model.coefs_, model.intercepts_))
    # w is in x out here, as scikit-learn stores it; (x - m) / s @ w + b
    # equals x @ (w / s) + (b - (m / s) @ w).
    w0, b0 = mats[0]
    mats[0] = (w0 / scaling.scale[:, None], b0 - (scaling.mean / scaling.scale) @ w0)
    w, b = mats[-1]
    if w.shape[1] == 1:
        # A binary model gives one logit z for the second class;
        # softmax(-z/2, z/2) gives that class the same probability 1/(1+e^-z).
        mats[-1] = (np.hstack([-w / 2, w / 2]), np.array([-b[0] / 2, b[0] / 2]))
    activations = ["relu"] * (len(mats) - 1) + ["softmax"]
    return [(np.asarray(w, dtype=np.float64).T, np.asarray(b, dtype=np.float64), act)
            for (w, b), act in zip(mats, activations)]


# ---------------------------------------------------------------------------
# The model file


def _number(value):
    """The shortest text that reads back as the same 32-bit float."""
    text = str(np.float32(value))
    return "0.0" if text == "-0.0" else text


def _vector(values):
    return "[" + ", ".join(_number(v) for v in values) + "]"


def model_text(model_id, kind, labels, layers, training):
    """The model file's JSON text: one line per weight row."""
    out = ["{",
           '  "format_version": 1,',
           f'  "embedding_version": {_tavren.SIMILARITY_VERSION},',
           f'  "id": {json.dumps(model_id, ensure_ascii=False)},',
           f'  "kind": {json.dumps(kind)},',
           f'  "labels": {json.dumps(labels, ensure_ascii=False)},',
           f'  "training": {json.dumps(training, ensure_ascii=False, sort_keys=True)},',
           '  "layers": [']
    for i, (weights, bias, activation) in enumerate(layers):
        rows = ",\n".join("        " + _vector(row) for row in weights)
        out.append("    {")
        out.append(f'      "activation": "{activation}",')
        out.append('      "weights": [\n' + rows + "\n      ],")
        out.append(f'      "bias": {_vector(bias)}')
        out.append("    }" + ("," if i + 1 < len(layers) else ""))
    out.append("  ]")
    out.append("}")
    return "\n".join(out) + "\n"


def _write_atomically(path, text):
    """Writes text to path through a temporary file in the same folder,
    renamed into place: an existing model is never left half-written."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".tavren-model-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


# ---------------------------------------------------------------------------
# Printing


def _confusion(labels, truth, predicted):
    n = len(labels)
    table = np.zeros((n, n), dtype=int)
    for t, p in zip(truth, predicted):
        table[t, p] += 1
    return table


def _print_confusion(labels, table):
    print("confusion on the held-out files (rows: true label, columns: predicted):")
    head = [""] + list(labels)
    rows = [head] + [[label] + [str(v) for v in table[i]] for i, label in enumerate(labels)]
    widths = [max(len(row[c]) for row in rows) for c in range(len(head))]
    for row in rows:
        cells = [row[0].ljust(widths[0])] + [cell.rjust(w) for cell, w in
                                             zip(row[1:], widths[1:])]
        print("  " + "  ".join(cells).rstrip())


def _percent(part, whole):
    return f"{100.0 * part / whole:.1f}%"


# ---------------------------------------------------------------------------
# The command


def _import_sklearn():
    """scikit-learn's modules used here, or None when it is not installed."""
    try:
        import sklearn.exceptions
        import sklearn.linear_model
        import sklearn.neural_network
    except ImportError:
        return None
    return sklearn


def cmd_train(parser, args):
    sklearn = _import_sklearn()
    if sklearn is None:
        warn(f"train-model fits models with scikit-learn, which is not installed: "
             f"{INSTALL_HINT}")
        return EXIT_FAILED
    folder = os.path.dirname(os.path.abspath(args.output))
    if not os.path.isdir(folder):
        parser.error(f"cannot write {args.output}: no folder {folder}")
    if os.path.isdir(args.output):
        parser.error(f"cannot write {args.output}: it is a folder")
    for given in (args.records, args.labels):
        if given is not None and same_file(args.output, given):
            parser.error(f"--output {args.output} would replace the input {given}")
    if args.id is not None:
        if not args.id.strip():
            parser.error("--id must not be empty")
        try:
            args.id.encode("utf-8")
        except UnicodeEncodeError:
            parser.error(f"--id {args.id!r} is not valid text")

    examples = _examples(parser, args)
    counts = {}
    for _, label, _ in examples:
        counts[label] = counts.get(label, 0) + 1
    labels = sorted(counts)
    _check_classes(parser, args, labels, counts)

    index = {label: k for k, label in enumerate(labels)}
    x = np.array([e for _, _, e in examples], dtype=np.float64)
    y = np.array([index[label] for _, label, _ in examples], dtype=int)
    shape = "softmax regression" if args.hidden is None else \
        f"network with {args.hidden} ReLU hidden units"
    print(f"training a {args.kind} model ({shape}) on {len(examples)} files: "
          + ", ".join(f"{label} {counts[label]}" for label in labels))

    training = {"files": len(examples), "hidden": args.hidden or 0, "seed": args.seed,
                "validation": args.validation}
    fit, held = _split(y, args.validation, args.seed)
    if len(held):
        scaling, model, converged = _fit(sklearn, x[fit], y[fit], args.hidden, args.seed)
        if not converged:
            warn("the fit on the training share stopped before converging")
        predicted = model.predict(scaling(x[held]))
        right = int(np.sum(predicted == y[held]))
        commonest = int(np.bincount(y[held]).max())
        print(f"held out {len(held)} files ({_percent(len(held), len(examples))}, "
              f"seed {args.seed}), fitted on the other {len(fit)}")
        print(f"validation accuracy: {_percent(right, len(held))} ({right} of {len(held)}); "
              f"always guessing the commonest label: {_percent(commonest, len(held))}")
        _print_confusion(labels, _confusion(labels, y[held], predicted))
        training["validation_accuracy"] = round(right / len(held), 4)
    else:
        print("no files held out (--validation 0): no accuracy estimate")

    scaling, model, converged = _fit(sklearn, x, y, args.hidden, args.seed)
    if not converged:
        warn("the final fit stopped before converging")
    layers = _layers(scaling, model, args.hidden)
    for weights, bias, _ in layers:
        if not (np.all(np.isfinite(weights.astype(np.float32)))
                and np.all(np.isfinite(bias.astype(np.float32)))):
            warn("the fit produced weights too large to store; try without --hidden or "
                 "with more files")
            return EXIT_FAILED

    model_id = args.id
    if model_id is None:
        stem = os.path.splitext(os.path.basename(args.records.rstrip("/")))[0] or "records"
        # A file name in another encoding holds undecodable bytes; keep the rest.
        stem = stem.encode("utf-8", "replace").decode("utf-8")
        model_id = f"{args.kind}-{stem}-{datetime.date.today():%Y%m%d}"
    text = model_text(model_id, args.kind, labels, layers, training)
    try:
        _write_atomically(args.output, text)
    except OSError as exc:
        warn(f"cannot write {args.output}: {exc.strerror or exc}")
        return EXIT_FAILED
    flag = "--genre-model" if args.kind == "genre" else "--vocalness-model"
    print(f"refitted on all {len(examples)} files; wrote {args.output} (id {model_id})")
    print(f"use it with: tavren analyze PATH... {flag} {args.output}")
    return EXIT_OK
