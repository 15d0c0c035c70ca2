#!/usr/bin/env bash
# Configures and builds the Release tree in build/ (module, tests, tools).
# KORVANE_ORT_ROOT may point at an ONNX Runtime installation of your own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${KORVANE_JOBS:-$(nproc)}
extra=()
[ -n "${KORVANE_ORT_ROOT:-}" ] && extra+=("-DKORVANE_ORT_ROOT=$KORVANE_ORT_ROOT")
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release "${extra[@]}" "$@"
cmake --build "$root/build" -j "$jobs"
