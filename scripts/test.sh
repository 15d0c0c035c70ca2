#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the Release tree
# (host module in Octave, unit tests, oracle cross-checks), then the unit
# tests and fuzzers again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${KORVANE_JOBS:-$(nproc)}
extra=()
[ -n "${KORVANE_ORT_ROOT:-}" ] && extra+=("-DKORVANE_ORT_ROOT=$KORVANE_ORT_ROOT")

"$root/scripts/setup.sh" --tests

echo "== Release build and tests"
"$root/scripts/build.sh" -DKORVANE_BUILD_TESTS=ON
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

echo "== Sanitizer build (ASan + UBSan) and tests"
CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANE_SANITIZE=ON -DKORVANE_FUZZ=ON -DKORVANE_BUILD_MEX=OFF "${extra[@]}"
cmake --build "$root/build-sanitize" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs" -L 'unit|fuzz'
echo "== All tests passed"
