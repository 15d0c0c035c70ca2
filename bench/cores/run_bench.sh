#!/usr/bin/env bash
# How the whole call scales with cores: korvane-seg with the shipped
# ensemble (models/) at default options, whole processes, under
# `taskset -c 0,1` and under a set of all the machine's CPUs (or
# --cpus LIST), the thread count left to follow the CPU set. Each image
# runs N_RUNS times per set, interleaved; the wall time (/usr/bin/time) is
# the median, side by side with the ratio. Then, per image, the median
# time of every stage of the call (the KORVANE_PHASE report of the same
# runs) at both sets and its ratio: a stage whose ratio stays near 1 does
# not get faster with cores.
#   bench/cores/run_bench.sh [BUILD_DIR] [--cpus 0-14] [--runs 3]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build"
small=0,1
large=0-$(( $(nproc --all) - 1 ))
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) large=$2; shift ;;
    --runs) runs=$2; shift ;;
    *) build=$(cd "$1" && pwd) ;;
  esac
  shift
done
seg="$build/bin/korvane-seg"
n_small=$(taskset -c "$small" nproc)
n_large=$(taskset -c "$large" nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KORVANE_MODELS_DIR="$root/models" KORVANE_WEIGHTS_BASE_URL= KORVANE_CACHE_DIR="$work/cache"
templates=/usr/share/mricron/templates

run() {  # run CPUS IMAGE TAG: appends "wall_s" to TAG.wall and the stage report to TAG.stages
  local cpus=$1 image=$2 tag=$3
  KORVANE_PHASE=1 /usr/bin/time -f "%e" -o "$work/time" taskset -c "$cpus" "$seg" "$image" \
    -o "$work/labels.nii.gz" > /dev/null 2> "$work/err" || { cat "$work/err" >&2; exit 1; }
  cat "$work/time" >> "$work/$tag.wall"
  sed -n 's/^\[stage\] *\(.*[^ ]\) \+\([0-9.]\+\) s.*/\1\t\2/p' "$work/err" >> "$work/$tag.stages"
  grep -m1 -o 'threads=[^ ]*\( ([^)]*)\)\?' "$work/err" > "$work/$tag.banner" || true
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "korvane-seg, shipped ensemble, default options; taskset -c $small ($n_small CPUs) against"
echo "taskset -c $large ($n_large CPUs) of $(nproc --all); medians of $runs, interleaved; $(date -u '+%Y-%m-%d %H:%M UTC'),"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo
images=("$templates/ch2bet.nii.gz" "$templates/ch2.nii.gz")
# One call first, not counted: the model memory cache and the page cache
# are then as a user's second call finds them.
run "$large" "${images[0]}" warmup
for image in "${images[@]}"; do
  name=$(basename "$image" .nii.gz)
  for _ in $(seq "$runs"); do
    run "$small" "$image" "$name.small"
    run "$large" "$image" "$name.large"
  done
done

echo "| image | $n_small CPUs | $n_large CPUs | ratio |"
echo "|---|---|---|---|"
for image in "${images[@]}"; do
  name=$(basename "$image" .nii.gz)
  s=$(median < "$work/$name.small.wall")
  l=$(median < "$work/$name.large.wall")
  printf '| %s | %.2f s (%s) | %.2f s (%s) | %.2fx |\n' "$name" "$s" "$(cat "$work/$name.small.banner")" "$l" \
    "$(cat "$work/$name.large.banner")" "$(awk -v s="$s" -v l="$l" 'BEGIN { print s / l }')"
done

for image in "${images[@]}"; do
  name=$(basename "$image" .nii.gz)
  echo
  echo "$name, stage by stage (medians):"
  echo
  echo "| stage | $n_small CPUs | $n_large CPUs | ratio |"
  echo "|---|---|---|---|"
  # Stages in the order of the call; a stage that some run lacks (a bias
  # field that was not found) is shown with what the runs have.
  awk -F'\t' '!seen[$1]++ { print $1 }' "$work/$name.small.stages" | while IFS= read -r stage; do
    s=$(awk -F'\t' -v k="$stage" '$1 == k { print $2 }' "$work/$name.small.stages" | median)
    l=$(awk -F'\t' -v k="$stage" '$1 == k { print $2 }' "$work/$name.large.stages" | median)
    printf '| %s | %.3f s | %.3f s | %s |\n' "$stage" "$s" "${l:-0}" \
      "$(awk -v s="$s" -v l="${l:-0}" 'BEGIN { if (l > 0.0005) printf "%.1fx", s / l; else print "-" }')"
  done
done
