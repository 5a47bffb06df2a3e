"""The interpreter lock is released while the module works: other Python
threads keep running, and analyses in parallel threads give the serial results."""

import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from tavren import _tavren
from conftest import write_wav


def longest_stall_during(call):
    """Runs call() on a second thread and returns (the longest time the main
    thread went without running while call was inside native code, the
    duration of the call). Holding the lock stalls the main thread for the
    whole call; releasing it leaves only scheduling gaps."""
    started, done = threading.Event(), threading.Event()
    span = {}

    def worker():
        started.set()
        t0 = time.perf_counter()
        call()
        span["t"] = time.perf_counter() - t0
        done.set()

    th = threading.Thread(target=worker)
    th.start()
    started.wait()
    last = time.perf_counter()
    stall = 0.0
    while not done.is_set():
        now = time.perf_counter()
        stall = max(stall, now - last)
        last = now
    th.join()
    return stall, span["t"]


@pytest.fixture(scope="module")
def spectrogram():
    rng = np.random.default_rng(3)
    y = rng.standard_normal(22050 * 20).astype(np.float32)
    return np.abs(_tavren.stft(y)).astype(np.float32)


@pytest.mark.parametrize("name, call", [
    ("griffinlim", lambda s: _tavren.griffinlim(s, n_iter=24)),
    ("analyze_signal", lambda s: [_tavren.analyze_signal(
        _tavren.istft(s.astype(np.complex64)), mode="playlist") for _ in range(3)]),
    ("analyze_aggression_signal", lambda s: [_tavren.analyze_aggression_signal(
        _tavren.istft(s.astype(np.complex64)), sr=44100) for _ in range(3)]),
])
def test_other_threads_run_while_the_module_works(spectrogram, name, call):
    stall, took = longest_stall_during(lambda: call(spectrogram))
    # With the lock held, the stall would last the whole call.
    assert stall < 0.5 * took, (name, stall, took)


def test_two_threads_analyse_two_files_with_the_serial_results(tmp_path):
    rate = 22050
    t = np.arange(20 * rate) / rate
    paths = []
    for i, freq in enumerate((220.0, 330.0)):
        clicks = (np.sin(2 * np.pi * freq * t) * (np.mod(t, 0.5 + 0.1 * i) < 0.05))
        p = tmp_path / f"track{i}.wav"
        write_wav(p, np.round(12000 * clicks), rate)
        paths.append(str(p))
    serial = [_tavren.analyze_file(p, mode="playlist") for p in paths]
    with ThreadPoolExecutor(2) as pool:
        parallel = list(pool.map(lambda p: _tavren.analyze_file(p, mode="playlist"), paths))
    assert parallel == serial


def test_progress_callbacks_and_other_threads_together(tmp_path):
    rate = 22050
    p = tmp_path / "tone.wav"
    write_wav(p, np.round(8000 * np.sin(2 * np.pi * 440 * np.arange(3 * rate) / rate)), rate)
    calls = []
    with ThreadPoolExecutor(3) as pool:
        futures = [pool.submit(_tavren.analyze_batch, [str(p)] * 4,
                               progress=lambda d, n: calls.append((d, n)))
                   for _ in range(3)]
        results = [f.result() for f in futures]
    assert results[0] == results[1] == results[2]
    assert sorted(calls) == sorted([(d, 4) for d in range(1, 5)] * 3)
