#!/usr/bin/env bash
# Prepares a machine to build, run and test tavren, then builds and installs
# the package into .venv. Safe to run again: every step checks before acting.
set -euo pipefail
cd "$(dirname "$0")/.."

SYSTEM_PACKAGES=(
  build-essential pkg-config cmake ninja-build
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg
  libsndfile1-dev libfftw3-dev libtbb-dev libeigen3-dev libssl-dev
  libgtest-dev
)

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
# a rebuild needs no network and reuses the CMake build folder.
$VPY -m pip install -q --no-build-isolation --no-deps \
  -Cbuild-dir=build/py -Ccmake.build-type=Release .
echo "setup: done"
