#!/usr/bin/env bash
# The automatic thread count against an explicit one on a 2-core CPU set:
# korvane-seg with the shipped ensemble (models/) at default options under
# `taskset -c CPUS`, once with no --threads and once with --threads N (N the
# CPU set's size), each run N_RUNS times, interleaved; medians of wall time
# and peak resident memory, side by side, and their ratio. Then the rate of
# inference: the networks' convolution FLOPs at the tile of the call over
# the time of their runs (the sliding window's timing report), against the
# machine's sgemm rate on the same CPUs (numpy's BLAS, one 2048^3 product).
# No FAST-like peer is run: none is packaged in Debian.
#   bench/threads/run_bench.sh [BUILD_DIR] [--cpus 0,1] [--runs 3]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build"
cpus=0,1
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus=$2; shift ;;
    --runs) runs=$2; shift ;;
    *) build=$(cd "$1" && pwd) ;;
  esac
  shift
done
seg="$build/bin/korvane-seg"
n=$(taskset -c "$cpus" nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KORVANE_MODELS_DIR="$root/models" KORVANE_WEIGHTS_BASE_URL= KORVANE_CACHE_DIR="$work/cache"
templates=/usr/share/mricron/templates

timed() {  # timed IMAGE [options...]: "wall_s peak_kb"
  local image=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" taskset -c "$cpus" "$seg" "$image" -o "$work/labels.nii.gz" --quiet "$@" \
    > /dev/null 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
  cat "$work/time"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "korvane-seg, shipped ensemble, default options, under taskset -c $cpus ($n CPUs of $(nproc --all));"
echo "medians of $runs, interleaved"
echo
echo "| image | default threads (banner) | --threads $n | default / explicit |"
echo "|---|---|---|---|"
for image in "$templates/ch2bet.nii.gz" "$templates/ch2.nii.gz"; do
  banner=$(taskset -c "$cpus" "$seg" "$image" -o "$work/labels.nii.gz" 2>&1 | sed -n 's/.*  threads=\([^ ]*\( ([^)]*)\)\?\).*/\1/p' | head -1)
  : > "$work/auto"
  : > "$work/given"
  for _ in $(seq "$runs"); do
    timed "$image" >> "$work/auto"
    timed "$image" --threads "$n" >> "$work/given"
  done
  auto_s=$(awk '{ print $1 }' "$work/auto" | median)
  given_s=$(awk '{ print $1 }' "$work/given" | median)
  auto_gb=$(awk '{ print $2 / 1048576 }' "$work/auto" | median)
  given_gb=$(awk '{ print $2 / 1048576 }' "$work/given" | median)
  printf '| %s | %.2f s, %.2f GB (%s) | %.2f s, %.2f GB | %.2fx |\n' "$(basename "$image")" "$auto_s" "$auto_gb" \
    "$banner" "$given_s" "$given_gb" "$(awk -v a="$auto_s" -v g="$given_s" 'BEGIN { print a / g }')"
done

echo
echo "Inference rate on the same CPUs (ch2bet, default threads):"
KORVANE_PHASE=1 taskset -c "$cpus" "$seg" "$templates/ch2bet.nii.gz" -o "$work/labels.nii.gz" > "$work/phase" 2>&1
tile=$(sed -n 's/.*\[infer\].*patch (\([0-9]*\),\([0-9]*\),\([0-9]*\)).*/\1 \2 \3/p' "$work/phase" | head -1)
run_ms=$(awk '/run_tile/ { sum += $(NF - 4) } END { print sum }' "$work/phase")
runs_done=$(grep -c 'run_tile' "$work/phase")
tiles=$(sed -n 's/.*tiles \([0-9]*\) .*/\1/p' "$work/phase" | head -1)
if [ "$runs_done" -eq 0 ] || [ -z "$tile" ] || [ -z "$tiles" ]; then
  echo "no timing report of the sliding window (KORVANE_PHASE) from this build: no rate" >&2
  exit 1
fi
flops=0
for model in "$root"/models/*.onnx; do
  # shellcheck disable=SC2086
  flops=$(( flops + $(/usr/bin/python3 "$root/bench/threads/network_flops.py" "$model" $tile) ))
done
models=$(ls "$root"/models/*.onnx | wc -l)
sgemm=$(taskset -c "$cpus" env OPENBLAS_NUM_THREADS="$n" OMP_NUM_THREADS="$n" /usr/bin/python3 -c '
import time, numpy as np
n = 2048
a = np.random.rand(n, n).astype(np.float32); b = np.random.rand(n, n).astype(np.float32)
a @ b
best = min((lambda t: (a @ b, time.perf_counter() - t)[1])(time.perf_counter()) for _ in range(5))
print(2 * n ** 3 / best / 1e9)')
# Every run of a model covers the same tiles: FLOPs of the runs = the
# models' FLOPs per tile x tiles x runs of the ensemble.
awk -v f="$flops" -v m="$models" -v r="$runs_done" -v t="$tiles" -v ms="$run_ms" -v s="$sgemm" -v tile="$tile" 'BEGIN {
  per_run = f / m * t; total = per_run * r; rate = total / (ms / 1000) / 1e9
  printf "tile %s, %d runs of the networks, %.1f GFLOP each (convolutions), %.2f s in them: %.0f GFLOP/s;\n", tile, r, per_run / 1e9, ms / 1000, rate
  printf "sgemm (numpy BLAS, 2048^3, best of 5) %.0f GFLOP/s: inference at %.0f%% of it\n", s, 100 * rate / s }'
