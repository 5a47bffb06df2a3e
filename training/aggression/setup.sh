#!/usr/bin/env bash
# Installs what retraining the aggression model needs and the module itself
# never does: the FluidSynth renderer with a General MIDI soundfont and the
# ffmpeg tool that stores the clips as users store music (Debian
# packages, only when missing) and the pinned fitting libraries in .venv.
# Safe to run again: every step checks before acting.
set -euo pipefail
cd "$(dirname "$0")/../.."

SYSTEM_PACKAGES=(fluidsynth fluid-soundfont-gm ffmpeg)

source scripts/apt_packages.sh
install_missing_packages "training setup" "${SYSTEM_PACKAGES[@]}"

if [ ! -x .venv/bin/python ]; then
  echo "training setup: .venv is missing; run scripts/setup.sh (make setup) first" >&2
  exit 1
fi
.venv/bin/python -m pip install -q -r training/aggression/requirements.txt
echo "training setup: done"
