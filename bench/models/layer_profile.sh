#!/usr/bin/env bash
# Per-node cost of one network run at korvane's tile for ch2bet
# (160x192x144) from ONNX Runtime's profiler, on N_THREADS threads in the
# CPU set CPUS: operator, output shape, ms, GFLOP, GFLOP/s and share of the
# run, medians of N_RUNS runs after an untimed one. Several models are
# profiled one after the other, the whole list ROUNDS times over
# (interleaved, for a machine shared with other work).
#   bench/models/layer_profile.sh BENCH_BUILD [--cpus 0,1] [--threads 2] [--runs 3] [--rounds 1]
#       [--extents Z Y X] [--top K] [MODEL.onnx ...]      (default models/korvane_fold0.onnx)
# BENCH_BUILD is a tree configured with -DKORVANE_BUILD_BENCH=ON; the tool is
# built there first (cmake --build BENCH_BUILD --target layer_profile).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] || { sed -n 2,11p "$0" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
cpus=0,1
threads=2
runs=3
rounds=1
extra=()
models=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus=$2; shift ;;
    --threads) threads=$2; shift ;;
    --runs) runs=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --extents) extra+=(--extents "$2" "$3" "$4"); shift 3 ;;
    --top) extra+=(--top "$2"); shift ;;
    *) models+=("$1") ;;
  esac
  shift
done
[ ${#models[@]} -gt 0 ] || models=("$root/models/korvane_fold0.onnx")
cmake --build "$build" --target layer_profile > /dev/null
echo "ONNX Runtime profiler, taskset -c $cpus ($(taskset -c "$cpus" nproc) of $(nproc --all) CPUs), $(date -u +%F)"
for round in $(seq "$rounds"); do
  for model in "${models[@]}"; do
    echo
    [ "$rounds" -eq 1 ] || echo "round $round"
    taskset -c "$cpus" "$build/bench/models/layer_profile" "$model" --threads "$threads" --runs "$runs" "${extra[@]}"
  done
done
