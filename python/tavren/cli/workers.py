"""Work on a thread pool and the progress shown meanwhile: a bounded pool
that hands back results in completion (or input) order, the progress bar of
a batch, and one record per file measured on the pool in input order."""

import os
import queue
import shutil
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from .common import LIBRARY_ERRORS, clock_text, error_record


POOL_THREAD_PREFIX = "tavren-pool"


class Pool:
    """Calls fn(item) for every item on `jobs` threads and hands back (index,
    result) in completion order. At most 2 x jobs items are handed to the
    threads ahead of time, so a long list never becomes that many futures and
    stopping early leaves little to cancel. A worker's exception is raised by
    get(). Used by the main thread only."""

    def __init__(self, fn, items, jobs):
        self._fn = fn
        self._todo = iter(enumerate(items))
        self._window = 2 * jobs
        self._executor = ThreadPoolExecutor(max_workers=jobs,
                                            thread_name_prefix=POOL_THREAD_PREFIX)
        self._finished = queue.SimpleQueue()
        self._open = set()  # submitted, result not yet collected
        self._fill()

    def _fill(self):
        while len(self._open) < self._window:
            entry = next(self._todo, None)
            if entry is None:
                return
            index, item = entry
            future = self._executor.submit(self._fn, item)
            self._open.add(future)
            future.add_done_callback(lambda f, i=index: self._finished.put((i, f)))

    @property
    def exhausted(self):
        return not self._open

    def get(self, timeout):
        """(index, result) of the next finished item, or None when none
        finished within `timeout` seconds (or none is left)."""
        if not self._open:
            return None
        try:
            index, future = self._finished.get(timeout=timeout)
        except queue.Empty:
            return None
        self._open.discard(future)
        self._fill()
        return index, future.result()

    def drain(self):
        """(index, result) of every item that has finished and not been
        collected yet; no new work starts. For after stop()."""
        while True:
            try:
                index, future = self._finished.get_nowait()
            except queue.Empty:
                return
            self._open.discard(future)
            if not future.cancelled():
                yield index, future.result()

    def in_order(self, stop=()):
        """Every result as (index, result) in input order, each as soon as it
        and all before it are done, until every item is done; ends early once
        `stop` (a list that a signal handler appends to) is not empty. Works
        on an item source of unknown length (a library read as it streams)."""
        waiting, wanted = {}, 0
        while not stop:
            got = self.get(timeout=0.2)  # a timeout keeps Ctrl-C responsive
            if got is None:
                if self.exhausted:
                    return
                continue
            waiting[got[0]] = got[1]
            while wanted in waiting:
                yield wanted, waiting.pop(wanted)
                wanted += 1

    def stop(self):
        """Cancels what has not started. Returns True when work is still
        running in a thread (a native call that cannot be interrupted)."""
        for future in self._open:
            future.cancel()
        self._executor.shutdown(wait=False, cancel_futures=True)
        return any(not f.done() for f in self._open)

    def close(self):
        self._executor.shutdown(wait=True)


def leave(pool, still_running, code, stream):
    """Returns code once the pool's threads have finished. When a native
    call is still running (abandoned after an interrupt), interpreter
    shutdown would wait on it: everything has been written and closed by
    then, so the process leaves at once instead."""
    if still_running:
        stream.flush()
        os._exit(code)
    if pool:
        pool.close()
    return code


def workers_running():
    return any(t.name.startswith(POOL_THREAD_PREFIX) and t.is_alive()
               for t in threading.enumerate())


class ProgressBar:
    """done/total, files per second and time left on one terminal line of
    stderr, redrawn in place. Drawn by the main thread only."""

    def __init__(self, stream, total):
        self.stream = stream
        self.total = total
        self.start = time.monotonic()
        self.shown = False

    def _width(self):
        # stderr's own size first: stdout may be redirected to a file. A
        # terminal that reports no size (a bare pseudo-terminal) gets 80.
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError):
            columns = 0
        return columns if columns > 0 else shutil.get_terminal_size((80, 24)).columns or 80

    def draw(self, done):
        elapsed = time.monotonic() - self.start
        rate = done / elapsed if done and elapsed > 0 else 0.0
        left = clock_text((self.total - done) / rate) if rate else "--:--"
        tail = f" {done}/{self.total}  {rate:.1f} files/s  ETA {left}"
        width = self._width() - 1  # the last column would wrap on some terminals
        bar_width = min(40, width - len(tail) - 2)
        if bar_width >= 10:
            filled = bar_width * done // max(self.total, 1)
            line = "[" + "#" * filled + "." * (bar_width - filled) + "]" + tail
        else:
            line = tail.strip()[:width]
        self.stream.write("\r" + line.ljust(width) + "\r")
        self.stream.flush()
        self.shown = True

    def clear(self):
        if self.shown:
            self.stream.write("\r" + " " * (self._width() - 1) + "\r")
            self.stream.flush()
            self.shown = False


def per_file(paths, jobs, measure):
    """(path, record) for every path in input order, measured on the pool;
    a file's library error becomes its error record."""

    def one(path):
        try:
            return {"path": path, **measure(path)}
        except LIBRARY_ERRORS as exc:
            return error_record(path, exc)

    pool = Pool(one, paths, jobs)
    try:
        for index, record in pool.in_order():
            yield paths[index], record
    finally:
        if not pool.stop():
            pool.close()
