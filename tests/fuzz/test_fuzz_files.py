"""The mutation fuzzer itself: mutants are rebuilt from their seed, and each
kind of fault a mutant can provoke is reported (run against a stand-in
module that misbehaves on purpose)."""

import os
import pickle
import random
import re
import subprocess
import sys
from pathlib import Path

import pytest

import mutate
import seeds

HERE = Path(__file__).resolve().parent

# A stand-in for tavren: mutant i (its file name holds f<i>, also when it is
# kept as crash-f<i>-...) gets behaviour i % 6; start-up files behave.
FAKE_TAVREN = '''
import ctypes, math, os, re, signal, time
import numpy as np

class InternalError(BaseException):
    pass

def _mode(path):
    m = re.search(r"f(\\d{7})", os.path.basename(str(path)))
    return int(m.group(1)) % 6 if m else None

def _file_error():
    e = OSError("Audio decoding error: broken")
    e.error_kind = "decode"
    return e

def load(path, **kw):
    mode = _mode(path)
    if mode == 0:
        raise _file_error()  # documented: not a finding
    if mode == 1:
        os.kill(os.getpid(), signal.SIGSEGV)
    if mode == 2:
        time.sleep(600)
    if mode == 3:
        raise TypeError("a type error from a file")
    if mode == 4:
        raise InternalError("broken invariant")
    return np.zeros(16, np.float32), 22050

def get_duration(path):
    return math.nan if _mode(path) == 5 else 1.0

def file_info(path):
    return {"duration_sec": 1.0}

def analyze_file(path, **kw):
    return {"bpm": 120.0}

def loudness_r128(path):
    return {"integrated_lufs": -20.0}
'''

EXPECTED = {1: "crash", 2: "hang", 3: "exception", 4: "internal", 5: "result"}


def test_mutants_are_rebuilt_from_their_seed():
    data = bytes(range(256)) * 64
    others = [("other.bin", b"RIFF\x10\x00\x00\x00WAVEfmt " + bytes(100))]

    def file_mutant(seed):
        return mutate.mutate_file(data, random.Random(seed), others)

    assert file_mutant("7:f3") == file_mutant("7:f3")
    assert len({file_mutant(f"7:f{i}")[0] for i in range(20)}) > 15

    bases = [mutate.full_record({"provenance": {"schema_version": 6}, "beats": [1, 2, 3],
                                 "bpm": 120.0}, lambda d: True)]

    def dict_mutant(seed):
        d, description = mutate.mutate_dict(bases, random.Random(seed))
        return pickle.dumps(d), description

    assert dict_mutant("7:d3") == dict_mutant("7:d3")
    assert len({dict_mutant(f"7:d{i}")[0] for i in range(20)}) > 15
    assert bases[0]["beats"] == [1, 2, 3]  # the bases stay as they were


@pytest.mark.skipif(seeds.shutil.which("ffmpeg") is None, reason="the ffmpeg tool is not installed")
def test_every_kind_of_fault_is_reported(tmp_path):
    fake = tmp_path / "fake" / "tavren"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text(FAKE_TAVREN)
    env = dict(os.environ, PYTHONPATH=str(fake.parent))
    out = tmp_path / "out"
    proc = subprocess.run(
        [sys.executable, str(HERE / "fuzz_files.py"), "--count", "12", "--seconds", "600",
         "--timeout", "2", "--no-dicts", "--seed", "test", "--out", str(out)],
        capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 1, proc.stdout + proc.stderr

    # Each finding is announced as it happens: "fuzz: <kind> in f<i> (...)".
    notes = re.findall(r"^fuzz: (\w+) in f(\d+) ", proc.stdout, re.M)
    reported = {int(i): kind for kind, i in notes}
    assert reported, proc.stdout
    for i, kind in reported.items():
        assert kind == EXPECTED.get(i % 6), (i, kind, proc.stdout)
    assert set(reported.values()) == set(EXPECTED.values()), proc.stdout

    # The first crash and hang are run again alone; every failing mutant is kept.
    assert "run again alone: crashes again (SIG" in proc.stdout  # SIGABRT under ASan
    assert "run again alone: hangs again" in proc.stdout
    kept = {int(re.match(r"\w+-f(\d+)-", p.name).group(1)) for p in out.iterdir()}
    assert kept == set(reported)
