# Quick start:
#   make demo           set up this machine, build the package (not the C++
#                       test binary), and run the demo
#   make test           set up this machine, build, and run every test (C++ and
#                       Python), then fuzz the file readers for about a minute
# Checking (README, "Contributing"):
#   make test-sanitize  both test suites on an AddressSanitizer +
#                       UndefinedBehaviorSanitizer build (build/sanitize)
#   make fuzz           the long fuzzing run: file mutants for FUZZ_SECONDS,
#                       then each libFuzzer target for FUZZ_TARGET_SECONDS
#   make fuzz-sanitize  file mutants on the sanitizer build
VENV := .venv
PY := $(VENV)/bin/python

# Every build besides the package's own runs under this lock, at most -j2:
# the machines that run the tests are shared.
LOCK := flock /tmp/tavren-build.lock
JOBS := 2

# Fuzzing: mutants are rebuilt from a seed; by default each commit gets its
# own (FUZZ_SEED=... repeats a run).
FUZZ_SEED ?= $(shell git rev-parse --short=12 HEAD 2>/dev/null || echo 0)
FUZZ_SHORT_SECONDS ?= 60
FUZZ_SECONDS ?= 600
FUZZ_TARGET_SECONDS ?= 120
FUZZ_FILES := $(PY) tests/fuzz/fuzz_files.py --seed $(FUZZ_SEED)

# The sanitizer build: g++'s ASan and UBSan. Python itself is not
# instrumented, so the ASan runtime (and libstdc++, whose exception
# functions ASan wraps) is preloaded into it; CPython keeps memory until
# exit by design, so leak checking is off for the Python suite (on for the
# C++ one). PYTHONMALLOC=malloc hands Python's own objects to ASan too.
SAN_DIR := build/sanitize
SAN_CXX ?= g++
SAN_PRELOAD = $(shell $(SAN_CXX) -print-file-name=libasan.so) $(shell $(SAN_CXX) -print-file-name=libstdc++.so)
SAN_UBSAN := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
SAN_PY_ENV = PYTHONPATH=$(CURDIR)/$(SAN_DIR)/site LD_PRELOAD="$(SAN_PRELOAD)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 $(SAN_UBSAN)
# Python tests left out of the sanitizer run. None is too slow there (the
# suite takes about two minutes); left out is only the test that measures
# resident memory over repeated calls, which ASan's quarantine of freed
# memory makes grow (make test runs it on the normal build).
SAN_PYTEST_ARGS ?= --deselect tests/test_analysis.py::test_repeated_calls_do_not_grow_memory

.PHONY: setup demo test test-cpp test-py test-fuzz sanitize-build test-sanitize fuzz fuzz-sanitize \
	bench clean

setup:
	bash scripts/setup.sh

# The demo needs the package only; a later `make test` adds the C++ test
# binary in the same build folder without building the library again.
demo:
	bash scripts/setup.sh --no-cpp-tests
	$(PY) scripts/demo.py

test-cpp:
	ctest --test-dir build/py --output-on-failure --timeout 600

test-py:
	$(PY) -m pytest -q tests

# A bounded mutation fuzzing run of the installed module.
test-fuzz:
	$(FUZZ_FILES) --seconds $(FUZZ_SHORT_SECONDS) --out build/fuzz-findings

test: setup
	$(MAKE) test-cpp
	$(MAKE) test-py
	$(MAKE) test-fuzz

# The instrumented library, C++ tests and module; the package (Python files
# and module) is put together in build/sanitize/site.
sanitize-build: setup
	$(LOCK) sh -c 'cmake -S . -B $(SAN_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(SAN_CXX) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREN_SANITIZE=ON -DTAVREN_BUILD_MODULE=ON \
		-DPython_EXECUTABLE=$(CURDIR)/$(PY) && cmake --build $(SAN_DIR) -j$(JOBS)'
	rm -rf $(SAN_DIR)/site && mkdir -p $(SAN_DIR)/site
	cp -r python/tavren $(SAN_DIR)/site/
	# A module left in the source tree (a build or a link to one) must not be
	# written through: the instrumented module replaces it.
	rm -f $(SAN_DIR)/site/tavren/_tavren*.so && cp $(SAN_DIR)/_tavren*.so $(SAN_DIR)/site/tavren/
	$(SAN_PY_ENV) $(PY) -c 'import tavren; assert "/$(SAN_DIR)/" in tavren._tavren.__file__, tavren._tavren.__file__'

test-sanitize: sanitize-build
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 $(SAN_UBSAN) \
		ctest --test-dir $(SAN_DIR) --output-on-failure --timeout 1800
	$(SAN_PY_ENV) $(PY) -m pytest -q -p no:cacheprovider tests $(SAN_PYTEST_ARGS)

# The mutation fuzzer on the sanitizer build: memory errors that do not
# crash the normal build show up as crashes with ASan's report.
fuzz-sanitize: sanitize-build
	$(SAN_PY_ENV) $(FUZZ_FILES) --seconds $(FUZZ_SECONDS) --out $(SAN_DIR)/fuzz-findings

# Runs both fuzzers whatever the first finds; fails if either found something.
fuzz: setup
	status=0; \
	$(FUZZ_FILES) --seconds $(FUZZ_SECONDS) --jobs 2 --out build/fuzz/findings || status=1; \
	bash tests/fuzz/run_libfuzzer.sh $(FUZZ_TARGET_SECONDS) || status=1; \
	exit $$status

bench: setup
	OPENBLAS_NUM_THREADS=1 $(PY) bench/run_all.py

clean:
	rm -rf build dist

# The aggression model data (models/aggression), rendered and fitted by
# training/aggression (README there). aggression-model-check rebuilds it in a
# temporary folder and fails on any byte that differs from the committed one.
.PHONY: aggression-model aggression-model-check
aggression-model:
	bash training/aggression/setup.sh
	$(PY) training/aggression/train.py --out models/aggression

aggression-model-check:
	bash training/aggression/setup.sh
	$(PY) training/aggression/train.py --check models/aggression
