#!/usr/bin/env bash
# End-to-end time of the shipped ensemble (models/) on the real brain
# ch2bet.nii.gz and the whole head ch2.nii.gz (1 mm, mricron-data) at default
# options, through korvane-seg: reading, the whole pipeline and writing the
# labels. Prints the wall time and the CPU time (user + system), which tells
# how much of the wall time other load on the machine took.
#   bench/models/run_bench.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for image in ch2bet ch2; do
  KORVANE_MODELS_DIR="$root/models" KORVANE_WEIGHTS_BASE_URL= KORVANE_CACHE_DIR="$out/cache" \
    /usr/bin/time -f "%e %U %S" -o "$out/time" \
    "$build/bin/korvane-seg" "/usr/share/mricron/templates/$image.nii.gz" -o "$out/$image.nii.gz" --quiet
  read -r wall user sys < "$out/time"
  printf '%-7s %6s s wall, %6s s user + %6s s system CPU (shipped ensemble, default options, %s cores)\n' \
    "$image" "$wall" "$user" "$sys" "$(nproc)"
done
