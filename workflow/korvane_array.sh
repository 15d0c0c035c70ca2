#!/usr/bin/env bash
# korvane-seg over a BIDS dataset as a SLURM job array, for sites without
# Snakemake. Run it where sbatch works (a login node):
#
#   workflow/korvane_array.sh DATASET OUTPUT [korvane-seg options...]
#
# It asks korvane-seg which images are still to do (finished ones, whose
# sidecar records the same input, models and options, are skipped), writes
# that list to OUTPUT/logs/, submits one array task per image (or per group
# of images beyond the site's array limit), then a job that builds
# volumes.tsv and index.html once every task has ended. Every output is
# written atomically and a failed image leaves nothing behind, so a task
# killed with its node costs only its image: run the script again and it
# submits what is missing.
#
# Resources per task (environment variables):
#   KORVANE_THREADS   CPUs per task, given to korvane-seg --threads (default 4)
#   KORVANE_MEM       memory per task (default: what korvane-seg --estimate
#                     predicts for the largest of the listed images with
#                     these models and options, with the margin of its
#                     default budget; 7G when it cannot estimate)
#   KORVANE_TIME      time limit per task (default 00:30:00)
#   KORVANE_MAX_ARRAY largest array the site accepts (default 1000; beyond it
#                     each task segments several images in turn)
#   KORVANE_RUNNING   most tasks running at once (default: no limit)
#   KORVANE_SEG       the korvane-seg program (default: korvane-seg on PATH)
#   KORVANE_SBATCH    further sbatch options, e.g. "--partition=cpu --account=lab"
#   KORVANE_WAIT=1    wait for the array and the report; exit 1 when a task failed
set -euo pipefail

seg=${KORVANE_SEG:-korvane-seg}
self=$(readlink -f "${BASH_SOURCE[0]}")

usage() {
  echo "usage: $0 DATASET OUTPUT [korvane-seg options...]" >&2
  exit 2
}

# Inside an array task: segment this task's lines of the list.
if [ "${1:-}" = "--task" ]; then
  list=$2 count=$3 dataset=$4 output=$5
  shift 5
  id=${SLURM_ARRAY_TASK_ID:?not inside a SLURM array task}
  failed=0
  mapfile -t images < "$list"
  for ((i = id - 1; i < ${#images[@]}; i += count)); do
    "$seg" --bids "$dataset" --out "$output" --no-report --threads "${SLURM_CPUS_PER_TASK:-1}" "$@" \
      "${images[i]}" || failed=1
  done
  exit $failed
fi

# After the array: the study table and QC page of everything finished.
if [ "${1:-}" = "--report" ]; then
  shift
  dataset=$1 output=$2
  shift 2
  exec "$seg" --bids "$dataset" --out "$output" --report-only "$@"
fi

[ $# -ge 2 ] || usage
dataset=$(readlink -f "$1") output=$(readlink -m "$2")
shift 2
threads=${KORVANE_THREADS:-4}
extra=()
[ -n "${KORVANE_SBATCH:-}" ] && read -r -a extra <<< "$KORVANE_SBATCH"

mkdir -p "$output/logs"
list="$output/logs/array-$(date +%Y%m%dT%H%M%S)-$$.txt"
"$seg" --bids "$dataset" --out "$output" --list --quiet "$@" > "$list"
n=$(wc -l < "$list")
if [ "$n" -eq 0 ]; then
  echo "korvane_array: every image of $dataset is done in $output"
  rm -f "$list"
  exit 0
fi
max=${KORVANE_MAX_ARRAY:-1000}
tasks=$((n < max ? n : max))
range="1-$tasks${KORVANE_RUNNING:+%$KORVANE_RUNNING}"
echo "korvane_array: $n images in $tasks tasks (list: $list)"

# The largest files of the list stand for the study: the prediction grows
# with the image's grid.
estimate_mem() {
  local largest
  mapfile -t largest < <(cd "$dataset" && xargs -d '\n' ls -S < "$list" | head -n 3)
  (cd "$dataset" && "$seg" --estimate --quiet --threads "$threads" "$@" "${largest[@]}" 2> /dev/null) |
    awk '/^request [0-9]+M$/ { print $2 }'
}
mem=${KORVANE_MEM:-}
if [ -z "$mem" ]; then
  mem=$(estimate_mem "$@" || true)
  [ -n "$mem" ] || mem=7G
  echo "korvane_array: $mem per task (korvane-seg --estimate)"
fi

wait_flag=()
[ "${KORVANE_WAIT:-0}" = 1 ] && wait_flag=(--wait)
status=0
array=$(sbatch --parsable "${wait_flag[@]}" --job-name=korvane --array="$range" \
  --cpus-per-task="$threads" --mem="$mem" --time="${KORVANE_TIME:-00:30:00}" \
  --output="$output/logs/array-%A_%a.log" "${extra[@]}" \
  "$self" --task "$list" "$tasks" "$dataset" "$output" "$@") || status=$?
array=${array%%;*}
echo "korvane_array: array job $array"
report=$(sbatch --parsable "${wait_flag[@]}" --job-name=korvane-report --dependency="afterany:$array" \
  --cpus-per-task=1 --mem=1G --time=00:30:00 --output="$output/logs/report-%j.log" "${extra[@]}" \
  "$self" --report "$dataset" "$output" "$@")
echo "korvane_array: report job ${report%%;*}"
[ "$status" -eq 0 ] || { echo "korvane_array: some tasks failed; see $output/logs" >&2; exit 1; }
