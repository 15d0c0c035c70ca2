#!/bin/sh
# Runs the compression library's libFuzzer targets for a bounded time each.
#   scripts/fuzz.sh [seconds per target, default 300] [build folder]
# Builds them (clang, ASan + UBSan) in build-fuzz unless a folder is given.
# New interesting inputs go to build-fuzz/fuzz-work/<target>; crashes are
# written there as crash-* files: reduce one, add it to
# tests/compression/fuzz_corpus/<target>/ and fix the decoder.
set -eu
secs="${1:-300}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${2:-$root/build-fuzz}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DKORVANE_BUILD_MEX=OFF \
    -DKORVANE_SANITIZE=ON -DKORVANE_FUZZ=ON >/dev/null
fi
status=0
for t in fuzz_inflate_framed fuzz_inflate_fixed; do
  nice cmake --build "$build" --target "$t" -j1 >/dev/null
  work="$build/fuzz-work/$t"
  mkdir -p "$work"
  echo "== $t for ${secs}s"
  (cd "$work" && "$build/tests/compression/fuzz/$t" -max_total_time="$secs" -max_len=65536 \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$work" "$root/tests/compression/fuzz_corpus/$t") || status=1
done
exit $status
