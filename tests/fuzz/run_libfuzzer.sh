#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time.
#
#   tests/fuzz/run_libfuzzer.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Every tests/fuzz/fuzz_<name>.cpp is a target (all of them by default). The
# build: clang from scripts/setup_fuzz.sh, TAVREN_FUZZ in build/fuzz, under
# the build lock with -j2. Each target starts from its corpus in
# build/fuzz/corpus/<target> (seeds.py --corpora makes the first inputs of
# the file and text targets; the fuzzer adds what reaches new code, so
# coverage grows from run to run) and stops at its first finding, which it
# writes to build/fuzz/findings/<target>-crash-<hash> (or -leak-, -timeout-,
# -oom-); run the target on that file to see it again. Exit status 1 when
# any target found something.
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-120}
shift || true
out=build/fuzz
lock=/tmp/tavren-build.lock

cxx=$(bash scripts/setup_fuzz.sh) || exit 2
symbolizer="$(dirname "$(readlink -f "$cxx")")/llvm-symbolizer"
flock "$lock" sh -c "cmake -S . -B $out -G Ninja -DCMAKE_CXX_COMPILER=$cxx \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREN_FUZZ=ON -DTAVREN_BUILD_TESTS=OFF >/dev/null &&
  cmake --build $out -j2" || exit 2
.venv/bin/python tests/fuzz/seeds.py --corpora "$out/corpus" || exit 2
mkdir -p "$out/findings" "$out/tmp"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$t" .cpp)"); done
fi

status=0
for name in "${targets[@]}"; do
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$out/findings/$name-")
  case $name in
    fuzz_wav | fuzz_decode) args+=(-dict=tests/fuzz/audio.dict) ;;
  esac
  log="$out/$name.log"
  mkdir -p "$out/corpus/$name"  # a target without first inputs starts empty
  echo "libfuzzer: $name for ${seconds} s (log: $log)"
  # Scratch files of the path-based targets go to build/fuzz/tmp.
  TMPDIR="$out/tmp" ASAN_OPTIONS="halt_on_error=1:external_symbolizer_path=$symbolizer" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:external_symbolizer_path=$symbolizer" \
    "$out/$name" "${args[@]}" "$out/corpus/$name" >"$log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "libfuzzer: $name: ${runs:-?} inputs, ${cov:-cov: ?} edges, no findings"
  else
    status=1
    echo "libfuzzer: FINDING in $name (exit status $rc) after ${runs:-?} inputs:"
    grep -E 'ERROR: |SUMMARY: |runtime error|artifact_prefix|Test unit written|#[0-9]+ 0x' "$log" |
      head -40 | sed 's/^/  /'
  fi
done
exit $status
