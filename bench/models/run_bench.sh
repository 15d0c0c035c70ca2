#!/usr/bin/env bash
# End-to-end time of the shipped ensemble (models/) on the real brain
# ch2bet.nii.gz (1 mm, mricron-data) at default options, through korvane-seg:
# reading, the whole pipeline and writing the labels. Also the whole head.
#   bench/models/run_bench.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for image in ch2bet ch2; do
  start=$(date +%s%N)
  KORVANE_MODELS_DIR="$root/models" KORVANE_WEIGHTS_BASE_URL= \
    "$build/bin/korvane-seg" "/usr/share/mricron/templates/$image.nii.gz" -o "$out/$image.nii.gz" --quiet
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  printf '%-7s %d.%01d s end to end (shipped ensemble, default options, %s cores)\n' \
    "$image" $((ms / 1000)) $((ms % 1000 / 100)) "$(nproc)"
done
