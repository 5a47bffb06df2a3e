#!/usr/bin/env bash
# Prepares a machine to build, run and test tavren, then builds and installs
# the package into .venv. Safe to run again: every step checks before acting.
#
#   scripts/setup.sh                  the package and the C++ test binary
#   scripts/setup.sh --no-cpp-tests   the package only (what `make demo` needs)
#
# Both share one build folder: switching between them builds only what the
# other left out (the test binary), never the library again.
set -euo pipefail
cd "$(dirname "$0")/.."

CPP_TESTS=ON
for arg in "$@"; do
  case "$arg" in
    --no-cpp-tests) CPP_TESTS=OFF ;;
    *) echo "setup: unknown option $arg (known: --no-cpp-tests)" >&2; exit 2 ;;
  esac
done

SYSTEM_PACKAGES=(
  build-essential pkg-config cmake ninja-build
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg
  libsndfile1-dev libfftw3-dev libtbb-dev libeigen3-dev libssl-dev
)
if [ "$CPP_TESTS" = ON ]; then SYSTEM_PACKAGES+=(libgtest-dev); fi

source scripts/apt_packages.sh
install_missing_packages "setup" "${SYSTEM_PACKAGES[@]}"

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
VPY=.venv/bin/python
$VPY -m pip install -q --upgrade pip
$VPY -m pip install -q -r requirements-dev.txt

# Build without isolation: the build requirements are already in the venv, so
# a rebuild needs no network and reuses the CMake build folder. The tests
# option is always given: the build folder remembers the last value, and
# `make test` must not find the binary left out by an earlier `make demo`.
$VPY -m pip install -q --no-build-isolation --no-deps \
  -Cbuild-dir=build/py -Ccmake.build-type=Release \
  -Ccmake.define.TAVREN_BUILD_TESTS=$CPP_TESTS .
echo "setup: done"
