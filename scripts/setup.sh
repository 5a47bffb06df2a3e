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

missing=()
for p in "${SYSTEM_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing system packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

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
