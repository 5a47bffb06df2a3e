#!/usr/bin/env python3
"""Mutation fuzzing of tavren's file readers and of its stored-analysis reader.

Seed files of every container (seeds.py) are mutated (mutate.py: bit flips,
byte values, size fields set to 0/1/2^31/2^32-1..., truncations, duplicated
chunks, splices with other seeds, deletions, random and zeroed stretches).
Mutant i of a run is rebuilt exactly from --seed and i. Each file mutant goes
through load (twice: the analysis rate, and the native rate of one channel
with an offset and a duration), get_duration, file_info, analyze_file
(compact) and loudness_r128; stored analysis dicts, mutated in their
structure, go through can_augment and augment_blocker.

The calls run in worker processes (--jobs of them), each handling many
mutants under an address-space limit (--memory-mb above what the worker
holds after start-up) and a time limit per mutant (--timeout); a worker that
dies or hangs is replaced. What counts as a finding:

  crash      the worker died (a signal: segfault, abort, ...)
  hang       a mutant took longer than --timeout seconds
  exception  an exception outside the documented ones: a library error is
             OSError (error_kind io, decode, unsupported_format),
             NotImplementedError (unsupported_format, decode: content
             that is no known format), ValueError (invalid_audio, model,
             insufficient_data) or RuntimeError (compute); a stored dict
             read raises ValueError "cached analysis ..."; MemoryError is
             accepted only when the file's size lets the decoder reach the
             memory limit (below)
  internal   tavren's InternalError (a broken invariant)
  memory     a mutant whose peak resident memory lies far above what its
             size allows: the decoder refuses more than 16384 samples per
             file byte, so a file of n bytes may need about
             MEMORY_COPIES x 4 x 16384 x n bytes of float samples, plus
             MEMORY_SLACK_MB
  result     a result of the wrong type, or a non-finite duration or
             loudness figure (those are never NaN or infinite)

Crashes and hangs are run again alone at the end (`--replay` in a fresh
process) to tell whether the mutant does it by itself. Exit status: 0 when
nothing was found, 1 on findings, 2 when the run itself failed.

  fuzz_files.py --seconds 60 --seed 7 --out build/fuzz/findings
  fuzz_files.py --replay build/fuzz/findings/crash-f000123.flac
"""

import argparse
import faulthandler
import json
import math
import os
import pickle
import random
import re
import resource
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import mutate  # noqa: E402
import seeds  # noqa: E402

MAX_SAMPLES_PER_BYTE = 16384
MEMORY_COPIES = 4
MEMORY_SLACK_MB = 512
# Stored-dict mutants go to the workers in jobs of DICT_BATCH, one such job
# after every FILES_PER_DICT_BATCH file mutants (about a fifth of the time).
DICT_BATCH = 50
FILES_PER_DICT_BATCH = 8

DOCUMENTED_KINDS = {
    "OSError": {"io", "decode", "unsupported_format"},
    "NotImplementedError": {"unsupported_format", "decode"},
    "ValueError": {"invalid_audio", "model", "insufficient_data"},
    "RuntimeError": {"compute"},
}
FEATURE_EXTRAS = ["", "nope", "energy ", "ENERGY"]
# Of the mutants showing one kind of fault, this many are announced and kept.
KEEP_ALIKE = 5


# ---- what a worker runs ----


def file_calls(tavren):
    return [
        ("load", lambda p: tavren.load(p)),
        ("load_native", lambda p: tavren.load(p, sr=0, mono=False, offset=0.25, duration=0.5)),
        ("get_duration", tavren.get_duration),
        ("file_info", tavren.file_info),
        ("analyze_file", lambda p: tavren.analyze_file(p, mode="compact")),
        ("loudness_r128", tavren.loudness_r128),
    ]


def result_problem(name, r):
    """What is wrong with the result `r` of call `name`, or None."""
    import numpy as np

    if name.startswith("load"):
        if not (isinstance(r, tuple) and len(r) == 2 and isinstance(r[0], np.ndarray)
                and r[0].dtype == np.float32 and r[0].ndim == 1 and isinstance(r[1], int)
                and r[1] > 0):
            return f"not (float32 1-D array, positive int): {type(r).__name__}"
    elif name == "get_duration":
        if not (isinstance(r, float) and math.isfinite(r) and r >= 0):
            return f"not a finite non-negative float: {r!r}"
    elif name == "loudness_r128":
        if not isinstance(r, dict):
            return f"not a dict: {type(r).__name__}"
        bad = {k: v for k, v in r.items() if isinstance(v, float) and not math.isfinite(v)}
        if bad:
            return f"non-finite values {bad}"
    elif name == "file_info":
        if not isinstance(r, dict) or not math.isfinite(r.get("duration_sec", 0.0)):
            return f"not a dict with a finite duration: {r!r}"[:300]
    elif name == "analyze_file":
        if not isinstance(r, dict) or "error" in r:
            return f"not an analysis record: {r!r}"[:300]
    elif name == "can_augment":
        if not isinstance(r, bool):
            return f"not a bool: {r!r}"
    elif name == "augment_blocker":
        if not (r is None or isinstance(r, str)):
            return f"not a str or None: {r!r}"
    return None


def outcome(name, call, arg):
    """[name, "ok" | "bad" | "raised", detail...] of one call."""
    try:
        r = call(arg)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:  # InternalError derives from BaseException
        return [name, "raised", type(e).__name__, getattr(e, "error_kind", None),
                str(e)[:400] or "(no message)"]
    problem = result_problem(name, r)
    return [name, "ok"] if problem is None else [name, "bad", problem]


def dict_calls(tavren):
    return [("can_augment", tavren.can_augment), ("augment_blocker", tavren.augment_blocker)]


def dict_queries(features, rng):
    names = features + FEATURE_EXTRAS
    return [rng.choice(names) for _ in range(2)]


def dict_mutant(bases, features, seed, index):
    rng = random.Random(f"{seed}:d{index}")
    d, description = mutate.mutate_dict(bases, rng)
    return d, dict_queries(features, rng), description


def vm_status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak():
    """Starts a new peak resident memory (VmHWM) measurement."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def under_asan():
    """Whether the module runs under AddressSanitizer (the sanitizer build,
    its runtime preloaded). ASan reserves terabytes of address space for its
    shadow memory, so no address-space cap can be set there; its allocator
    aborts on allocations past its own limits instead (a crash finding)."""
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def limit_memory(memory_mb):
    """Caps this process's address space at what it maps now plus
    `memory_mb`; returns the cap in bytes (0: none)."""
    if memory_mb <= 0 or under_asan():
        return 0
    cap = vm_status("VmSize") + memory_mb * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
    return cap


def worker(args):
    """Reads jobs from standard input, one a line:
         F <unit> <path>          a file mutant
         D <first> <count>        dict mutants first .. first+count-1
    and writes to standard output, one a line:
         READY <resident bytes>   after start-up
         S <unit> <call>          before each call
         R <unit> <json>          the unit's outcomes (and peak memory)
         DONE                     after each job"""
    faulthandler.enable()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    import tavren

    out = sys.stdout
    calls = file_calls(tavren)
    with open(args.bases, "rb") as f:
        bases, features = pickle.load(f)
    # Start-up work (pool threads, FFT plans) happens before the baseline.
    for name, call in calls:
        outcome(name, call, args.warmup)
    baseline = vm_status("VmRSS")
    limit_memory(args.memory_mb)
    out.write(f"READY {baseline}\n")
    out.flush()
    for line in sys.stdin:
        job = line.split()
        if job[0] == "F":
            unit, path = job[1], " ".join(job[2:])
            reset_peak()
            results = []
            for name, call in calls:
                out.write(f"S {unit} {name}\n")
                out.flush()
                results.append(outcome(name, call, path))
            peak = vm_status("VmHWM")
            out.write(f"R {unit} {json.dumps({'outcomes': results, 'peak': peak})}\n")
        elif job[0] == "D":
            first, count = int(job[1]), int(job[2])
            for i in range(first, first + count):
                d, queries, _ = dict_mutant(bases, features, args.seed, i)
                results = []
                for name, call in dict_calls(tavren):
                    for feature in queries:
                        out.write(f"S d{i} {name}\n")
                        out.flush()
                        results.append(outcome(name, lambda x, c=call: c(x, feature), d))
                out.write(f"R d{i} {json.dumps({'outcomes': results})}\n")
        out.write("DONE\n")
        out.flush()


def make_bases(args):
    """Writes (stored dicts, feature names) for the dict mutants: the records
    of two seeds with every feature (and every optional key), their records
    of mode "full", and the smallest stored dict."""
    import tavren

    def reads(d):
        try:
            tavren.can_augment(d, "energy")
            return True
        except ValueError:
            return False

    features = [row["name"] for row in tavren.feature_dependencies()]
    bases = [{"provenance": {"schema_version": 6}}]
    for path in args.make_bases[1:]:
        bases.append(mutate.full_record(tavren.analyze_file(path, features=features), reads))
        bases.append(tavren.analyze_file(path, mode="full"))
    for d in bases:
        tavren.can_augment(d, "energy")  # each base reads back
    with open(args.make_bases[0], "wb") as f:
        pickle.dump((bases, features), f)


# ---- the fuzzing run ----


class Finding:
    def __init__(self, kind, unit, call, detail, source=None, description="", saved=None):
        self.kind, self.unit, self.call, self.detail = kind, unit, call, detail
        self.source, self.description, self.saved = source, description, saved
        self.output = ""  # what the worker wrote as it died
        self.replay = None

    def signature(self, tmp):
        """What makes two findings alike: kind, calls and the detail with
        numbers and the mutant's path left out."""
        detail = re.sub(r"\d+", "N", self.detail.replace(tmp, "").split("\n")[0])
        return self.kind, self.call, detail

    def text(self):
        where = f"{self.unit}" + (f" ({self.source})" if self.source else "")
        lines = [f"FINDING {self.kind}: {where} in {self.call}: {self.detail}"]
        if self.description:
            lines.append(f"  mutations: {self.description}")
        if self.saved:
            lines.append(f"  saved: {self.saved}")
            lines.append(f"  replay: {script_command()} --replay {self.saved}")
        if self.output.strip():
            lines.append("  worker output:\n    " + self.output.strip().replace("\n", "\n    "))
        if self.replay:
            lines.append("  run again alone: " + self.replay)
        return "\n".join(lines)


def script_command():
    """How to run this script from the current folder."""
    def short(path):
        path = Path(path).absolute()
        return path.relative_to(Path.cwd()) if path.is_relative_to(Path.cwd()) else path

    return f"{short(sys.executable)} {short(__file__)}"


def signal_name(returncode):
    if returncode is not None and returncode < 0:
        try:
            return signal.Signals(-returncode).name
        except ValueError:
            return f"signal {-returncode}"
    return f"exit status {returncode}"


class Worker:
    def __init__(self, run, number):
        self.run = run
        self.log_path = run.tmp / f"worker{number}.log"
        self.log = open(self.log_path, "ab")
        cmd = [sys.executable, str(Path(__file__).resolve()), "--worker",
               "--bases", str(run.bases_path), "--seed", run.seed,
               "--memory-mb", str(run.args.memory_mb), "--warmup", str(run.warmup)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, bufsize=0)
        self.buffer = b""
        self.job = None  # the job in flight
        self.unit = None  # the unit (and call) running now
        self.call = None
        self.ready = False
        self.deadline = time.monotonic() + run.args.timeout + 30  # start-up included
        self.baseline = 0
        os.set_blocking(self.proc.stdout.fileno(), False)

    def send(self, job):
        self.job = job
        self.deadline = time.monotonic() + self.run.args.timeout
        try:
            self.proc.stdin.write(job["line"].encode() + b"\n")
        except BrokenPipeError:
            pass  # it died: its output ends, which tells the loop

    def lines(self):
        """The complete lines that arrived; None when the worker is gone."""
        try:
            chunk = os.read(self.proc.stdout.fileno(), 65536)
        except BlockingIOError:
            return []
        if not chunk:
            return None
        self.buffer += chunk
        *done, self.buffer = self.buffer.split(b"\n")
        return [line.decode() for line in done]

    def log_tail(self, limit=4000):
        self.log.flush()
        data = self.log_path.read_bytes()
        return data[-limit:].decode(errors="replace")

    def stop(self, kill=False):
        if kill and self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


class Run:
    def __init__(self, args):
        self.args = args
        self.seed = str(args.seed)
        self.tmp = Path(tempfile.mkdtemp(prefix="tavren-fuzz-"))
        self.out = Path(args.out) if args.out else None
        self.findings = []
        self.files_done = 0
        self.dicts_done = 0
        self.limit_bytes = 0 if under_asan() else args.memory_mb * 2**20
        self.lost_workers = 0
        self.alike = {}  # finding signature -> the units showing it

    # -- inputs --

    def prepare(self):
        t0 = time.monotonic()
        seed_files = seeds.make_seeds(self.tmp / "seeds")
        self.seeds = sorted(seed_files.items())
        self.warmup = self.tmp / "seeds" / "pcm16.wav"
        self.bases_path = self.tmp / "bases.pickle"
        if not self.args.no_dicts:
            records = [str(self.tmp / "seeds" / name) for name in ("flac.flac", "pcm16.wav")
                       if name in seed_files]
            proc = subprocess.run(
                [sys.executable, str(Path(__file__).resolve()), "--make-bases",
                 str(self.bases_path), *records],
                capture_output=True, text=True, timeout=300)
            if proc.returncode != 0:
                raise RuntimeError("the stored dicts of the seeds cannot be made:\n" + proc.stderr)
            with open(self.bases_path, "rb") as f:
                self.bases, self.features = pickle.load(f)
        else:
            with open(self.bases_path, "wb") as f:
                pickle.dump(([{"provenance": {"schema_version": 6}}], ["energy"]), f)
        print(f"fuzz: {len(self.seeds)} seeds ({', '.join(n for n, _ in self.seeds)}) "
              f"in {time.monotonic() - t0:.1f} s", flush=True)

    def file_mutant(self, index):
        rng = random.Random(f"{self.seed}:f{index}")
        name, data = self.seeds[index % len(self.seeds)]
        others = [s for s in self.seeds if s[0] != name]
        mutant, description = mutate.mutate_file(data, rng, others)
        ext = os.path.splitext(name)[1]
        if rng.random() < 0.05:
            ext = os.path.splitext(rng.choice(others)[0])[1]
            description += f" named{ext}"
        return name, ext, mutant, description

    def jobs(self):
        """The jobs of the run in order; with --count, ends after that many
        file mutants."""
        fi = di = step = 0
        while self.args.count is None or fi < self.args.count:
            step += 1
            dict_turn = self.args.no_files or step % (FILES_PER_DICT_BATCH + 1) == 0
            if not self.args.no_dicts and dict_turn:
                yield {"kind": "dicts", "line": f"D {di} {DICT_BATCH}", "first": di}
                di += DICT_BATCH
                continue
            name, ext, data, description = self.file_mutant(fi)
            path = self.tmp / f"f{fi:07d}{ext}"
            path.write_bytes(data)
            yield {"kind": "file", "line": f"F f{fi:07d} {path}", "unit": f"f{fi:07d}",
                   "path": path, "source": name, "description": description, "size": len(data)}
            fi += 1

    # -- judging outcomes --

    def allowed_peak(self, size, baseline):
        return (baseline + MEMORY_SLACK_MB * 2**20
                + MEMORY_COPIES * 4 * MAX_SAMPLES_PER_BYTE * size)

    def judge(self, job, unit, result, baseline):
        found = []
        is_file = job["kind"] == "file"
        for item in result["outcomes"]:
            name, status = item[0], item[1]
            if status == "bad":
                found.append(("result", name, item[2]))
                continue
            if status != "raised":
                continue
            etype, kind, message = item[2], item[3], item[4]
            if etype == "InternalError":
                found.append(("internal", name, message))
            elif not is_file:
                if not (etype == "ValueError" and message.startswith("cached analysis")):
                    found.append(("exception", name, f"{etype}: {message}"))
            elif etype == "MemoryError":
                # Documented only when the file may decode to more than the limit.
                if self.allowed_peak(job["size"], 0) < self.limit_bytes:
                    found.append(("memory", name, f"MemoryError on a {job['size']}-byte file"))
            elif kind not in DOCUMENTED_KINDS.get(etype, ()):
                found.append(("exception", name, f"{etype} (error_kind {kind}): {message}"))
        if is_file and result.get("peak"):
            peak = result["peak"]
            if peak > self.allowed_peak(job["size"], baseline):
                found.append(("memory", "all calls",
                              f"peak resident {peak / 2**20:.0f} MB "
                              f"(start {baseline / 2**20:.0f} MB) "
                              f"for a {job['size']}-byte file"))
        # One finding per kind and detail, naming every call that shows it.
        merged = {}
        for kind, call, detail in found:
            calls = merged.setdefault((kind, detail), [])
            if call not in calls:
                calls.append(call)
        for (kind, detail), calls in merged.items():
            self.add(kind, job, unit, ", ".join(calls), detail)

    def add(self, kind, job, unit, call, detail, output=""):
        if job["kind"] == "file":
            finding = Finding(kind, unit, call, detail, job["source"], job["description"])
        else:
            index = int(unit[1:])
            d, queries, description = dict_mutant(self.bases, self.features, self.seed, index)
            finding = Finding(kind, unit, call, detail, f"dict, features {queries}", description)
        finding.output = output
        # The first few mutants of each kind of fault are announced and kept;
        # the others are only counted.
        if self.note(finding) <= KEEP_ALIKE:
            if job["kind"] == "file":
                finding.saved = self.save_file(kind, job)
            else:
                finding.saved = self.save_dict(kind, unit, d, queries)

    def note(self, finding):
        """Records `finding`; returns how many alike it makes."""
        self.findings.append(finding)
        first = self.alike.setdefault(finding.signature(str(self.tmp)), [])
        first.append(finding.unit)
        first_line = finding.detail.split("\n")[0]
        if len(first) <= KEEP_ALIKE:
            print(f"fuzz: {finding.kind} in {finding.unit} ({finding.call}): {first_line[:160]}",
                  flush=True)
        elif len(first) == KEEP_ALIKE + 1:
            print(f"fuzz: further findings like the one in {first[0]} are counted, not shown",
                  flush=True)
        return len(first)

    def save_file(self, kind, job):
        folder = self.out if self.out else self.tmp / "findings"
        folder.mkdir(parents=True, exist_ok=True)
        name = f"{kind}-{job['unit']}-{Path(job['source']).stem}{Path(job['path']).suffix}"
        target = folder / name
        shutil.copyfile(job["path"], target)
        return target

    def save_dict(self, kind, unit, d, queries):
        folder = self.out if self.out else self.tmp / "findings"
        folder.mkdir(parents=True, exist_ok=True)
        target = folder / f"{kind}-{unit}.pickle"
        with open(target, "wb") as f:
            pickle.dump((d, queries), f)
        return target

    # -- the loop --

    def fuzz(self):
        args = self.args
        sel = selectors.DefaultSelector()
        jobs = self.jobs()
        workers = []
        number = 0

        def start():
            nonlocal number
            number += 1
            w = Worker(self, number)
            sel.register(w.proc.stdout, selectors.EVENT_READ, w)
            workers.append(w)

        def retire(w, kill):
            sel.unregister(w.proc.stdout)
            workers.remove(w)
            w.stop(kill)

        for _ in range(args.jobs):
            start()
        t0 = time.monotonic()
        end = t0 + args.seconds
        while workers:
            now = time.monotonic()
            for w in list(workers):
                if w.ready and w.job is None:
                    job = next(jobs, None) if now < end else None
                    if job:
                        w.send(job)
                    else:
                        retire(w, kill=False)
            if not workers:
                break
            timeout = max(0.0, min(w.deadline for w in workers) - time.monotonic())
            for key, _ in sel.select(timeout=min(timeout, 1.0)):
                w = key.data
                lines = w.lines()
                if lines is None:
                    self.worker_died(w)
                    retire(w, kill=True)
                    if time.monotonic() < end:
                        start()
                    continue
                for line in lines:
                    self.handle(w, line)
            for w in list(workers):
                if time.monotonic() > w.deadline:
                    self.worker_hung(w)
                    retire(w, kill=True)
                    if time.monotonic() < end:
                        start()
        self.seconds = time.monotonic() - t0

    def handle(self, w, line):
        tag, _, rest = line.partition(" ")
        if tag == "READY":
            w.ready, w.baseline = True, int(rest)
            w.deadline = math.inf
        elif tag == "S":
            unit, call = rest.split(" ", 1)
            if unit != w.unit:
                w.deadline = time.monotonic() + self.args.timeout
            w.unit, w.call = unit, call
        elif tag == "R":
            unit, payload = rest.split(" ", 1)
            self.judge(w.job, unit, json.loads(payload), w.baseline)
            if w.job["kind"] == "file":
                self.files_done += 1
            else:
                self.dicts_done += 1
            w.unit = w.call = None
        elif tag == "DONE":
            if w.job["kind"] == "file":
                w.job["path"].unlink(missing_ok=True)
            w.job = None
            w.deadline = math.inf

    def worker_died(self, w):
        w.proc.wait()
        reason = signal_name(w.proc.returncode)
        if w.unit is None:
            # Between mutants (start-up, or making one): still a finding,
            # with what the worker wrote last.
            self.add_plain("crash", "worker", f"died ({reason}) outside a mutant:\n{w.log_tail()}")
            return
        # What the worker wrote as it died (Python's fatal-error traceback,
        # a sanitizer's report).
        self.add("crash", w.job, w.unit, w.call, f"worker died ({reason})", w.log_tail(3000))

    def worker_hung(self, w):
        if not w.ready:
            self.add_plain("hang", "worker", f"did not start within its time:\n{w.log_tail()}")
        elif w.unit is None:
            self.add_plain("hang", "worker", f"no answer between mutants:\n{w.log_tail()}")
        else:
            self.add("hang", w.job, w.unit, w.call, f"no answer within {self.args.timeout:g} s")

    def add_plain(self, kind, where, detail):
        self.note(Finding(kind, where, "-", detail))
        self.lost_workers += 1
        if self.lost_workers >= 3:
            raise RuntimeError("workers keep failing outside the mutants:\n" + detail)

    def groups(self):
        """The findings, grouped by what makes them alike, in order."""
        groups = {}
        for f in self.findings:
            groups.setdefault(f.signature(str(self.tmp)), []).append(f)
        return list(groups.values())

    def replay_findings(self):
        """Runs the first crash or hang of each group again, alone in a fresh
        process, to tell whether the mutant does it by itself."""
        for same in self.groups():
            f = same[0]
            if f.kind not in ("crash", "hang") or not f.saved:
                continue
            cmd = [sys.executable, str(Path(__file__).resolve()), "--replay", str(f.saved),
                   "--memory-mb", str(self.args.memory_mb)]
            try:
                proc = subprocess.run(cmd, capture_output=True, text=True,
                                      timeout=1.5 * self.args.timeout + 5)
                output = proc.stdout + proc.stderr
                if proc.returncode < 0:
                    verdict = f"crashes again ({signal_name(proc.returncode)})"
                elif proc.returncode != 0 and ("Sanitizer" in output or "runtime error" in output):
                    verdict = "fails again (sanitizer report)"
                else:
                    verdict = f"runs through alone (exit status {proc.returncode})"
            except subprocess.TimeoutExpired as e:
                verdict = "hangs again"
                output = ((e.stdout or b"").decode(errors="replace")
                          + (e.stderr or b"").decode(errors="replace"))
            # Its output only when the worker's own is missing (a hang).
            tail = "" if f.output.strip() else output[-3000:].strip()
            f.replay = verdict + ("\n    " + tail.replace("\n", "\n    ") if tail else "")

    def report(self):
        print(f"fuzz: seed {self.seed}: {self.files_done} file mutants and {self.dicts_done} "
              f"stored-dict mutants in {self.seconds:.0f} s", flush=True)
        if not self.findings:
            print("fuzz: no findings", flush=True)
            return 0
        # Mutants showing the same fault are grouped: the first in full, the
        # others by name.
        groups = self.groups()
        print(f"fuzz: {len(self.findings)} finding(s), {len(groups)} distinct:", flush=True)
        for same in groups:
            print(same[0].text(), flush=True)
            if len(same) > 1:
                names = " ".join(f.unit for f in same[1:11]) + (" ..." if len(same) > 11 else "")
                print(f"  and {len(same) - 1} more mutant(s) alike (the first {KEEP_ALIKE} "
                      f"kept): {names}", flush=True)
        if not self.out:
            print("fuzz: the mutants above are gone with the run's folder; --out DIR keeps them")
        return 1


# ---- replaying one saved mutant ----


def replay(args):
    faulthandler.enable()
    import tavren

    limit_memory(args.memory_mb)
    path = Path(args.replay)
    if path.suffix == ".pickle":
        with open(path, "rb") as f:
            d, queries = pickle.load(f)
        results = []
        for name, call in dict_calls(tavren):
            for feature in queries:
                print(f"{name}(cached, {feature!r}) ...", flush=True)
                results.append(outcome(name, lambda x, c=call: c(x, feature), d))
                print("  ", results[-1], flush=True)
    else:
        results = []
        for name, call in file_calls(tavren):
            print(f"{name}({path}) ...", flush=True)
            results.append(outcome(name, call, str(path)))
            print("  ", results[-1], flush=True)
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=60,
                    help="time budget of the mutants (default 60)")
    ap.add_argument("--seed", default="0", help="run seed: the same seed gives the same mutants")
    ap.add_argument("--count", type=int, help="stop after this many file mutants")
    ap.add_argument("--out", help="folder that keeps the failing mutants")
    ap.add_argument("--jobs", type=int, default=1, help="worker processes (default 1)")
    ap.add_argument("--timeout", type=float, default=20,
                    help="seconds one mutant may take (default 20)")
    ap.add_argument("--memory-mb", type=int, default=3072,
                    help="address space a worker may add after start-up (default 3072)")
    ap.add_argument("--no-dicts", action="store_true", help="file mutants only")
    ap.add_argument("--no-files", action="store_true", help="stored-dict mutants only")
    ap.add_argument("--replay", metavar="MUTANT", help="run one saved mutant in this process")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--bases", help=argparse.SUPPRESS)
    ap.add_argument("--warmup", help=argparse.SUPPRESS)
    ap.add_argument("--make-bases", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.worker:
        worker(args)
        return 0
    if args.make_bases:
        make_bases(args)
        return 0
    if args.replay:
        return replay(args)

    run = Run(args)
    try:
        run.prepare()
        run.fuzz()
        run.replay_findings()
        return run.report()
    except Exception as e:  # the run itself failed: not a finding
        print(f"fuzz: the run failed: {e}", file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(run.tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
