# Quick start:
#   make demo   set up this machine, build, and run the demo
#   make test   set up this machine, build, and run every test (C++ and Python)
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: setup demo test test-cpp test-py bench clean

setup:
	bash scripts/setup.sh

demo: setup
	$(PY) scripts/demo.py

test-cpp:
	ctest --test-dir build/py --output-on-failure --timeout 600

test-py:
	$(PY) -m pytest -q tests

test: setup
	$(MAKE) test-cpp
	$(MAKE) test-py

bench: setup
	OPENBLAS_NUM_THREADS=1 $(PY) bench/run_all.py

clean:
	rm -rf build dist
