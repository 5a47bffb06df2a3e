#!/usr/bin/env bash
# Installs what the libFuzzer targets need: a clang from Debian's archive
# that compiles the library, its sanitizer and fuzzer runtimes, and the
# llvm-symbolizer of the same version (the runtimes turn addresses into
# source lines with it; an older one fails on their options). Prints the C++
# compiler to use as its last line on standard output (messages go to
# standard error); the symbolizer is llvm-symbolizer beside it. Safe to run
# again: it installs only what is missing.
#
# Why not Debian 12's default `clang` (14): the library uses std::expected,
# which libstdc++ 12 offers only to compilers announcing C++20 concepts in
# full (__cpp_concepts >= 202002L), and clang announces that from version 16
# on. Debian 12 ships clang-16 and clang-19 beside the default; the newest one
# the archive offers is taken.
set -euo pipefail

VERSIONS=(19 18 17 16)

log() { echo "setup_fuzz: $*" >&2; }

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# In the package lists (apt-cache show succeeds only when a single name is
# known; with several it succeeds if any is).
known() { apt-cache show "$1" >/dev/null 2>&1; }

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
updated=0
apt_update() {
  if [ "$updated" -eq 0 ]; then
    $SUDO apt-get update -qq >&2
    updated=1
  fi
}

# A version already installed with its runtimes wins; otherwise the newest
# one the package lists know.
pick=""
for v in "${VERSIONS[@]}"; do
  if installed "clang-$v" && installed "libclang-rt-$v-dev" && installed "llvm-$v"; then
    pick=$v
    break
  fi
done
if [ -z "$pick" ]; then
  apt_update
  for v in "${VERSIONS[@]}"; do
    if known "clang-$v" && known "libclang-rt-$v-dev" && known "llvm-$v"; then
      pick=$v
      break
    fi
  done
  [ -n "$pick" ] || {
    log "no clang ${VERSIONS[*]} with its runtimes and llvm tools in the package lists"
    exit 1
  }
  log "installing clang-$pick, libclang-rt-$pick-dev and llvm-$pick"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "clang-$pick" "libclang-rt-$pick-dev" "llvm-$pick" >&2
fi

CXX=$(command -v "clang++-$pick")
[ -x "$(dirname "$(readlink -f "$CXX")")/llvm-symbolizer" ] || {
  log "llvm-symbolizer of clang $pick is missing"
  exit 1
}

# The fuzzer runtime and the sanitizers must link; a missing runtime shows
# here rather than deep inside the build.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
cat >"$probe_dir/probe.cpp" <<'EOF'
#include <cstddef>
#include <cstdint>
#include <expected>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t size) {
  std::expected<int, int> r = static_cast<int>(size);
  return r.has_value() ? 0 : 1;
}
EOF
if ! "$CXX" -std=c++23 -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" \
  -o "$probe_dir/probe" 2>"$probe_dir/err"; then
  cat "$probe_dir/err" >&2
  log "$CXX cannot build a libFuzzer target"
  exit 1
fi
echo "$CXX"
