"""Runs every benchmark in this folder in turn."""

import os

# NumPy baselines run single-threaded, and idle BLAS threads must not spin
# beside the code being timed.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pathlib
import runpy
import sys

here = pathlib.Path(__file__).parent
sys.path.insert(0, str(here))
for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.name}")
    runpy.run_path(str(script), run_name="__main__")
    print()
