#!/usr/bin/env bash
# Cost of the shipped ensemble (models/) end to end through korvane-seg at
# default options (reading, the whole pipeline, writing the labels) on three
# images: the skull-stripped 1 mm brain ch2bet.nii.gz, a 2 mm brain of
# 91x109x91 (the ICBM template on the MNI 2 mm grid) and the whole head
# ch2.nii.gz. Prints the wall time, the CPU time (user + system; how much
# other load took shows as wall time above it) and the peak resident memory.
#   bench/models/run_bench.sh [BUILD_DIR [MODELS_DIR]]   (default build, models/)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
models=$(cd "${2:-$root/models}" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
/usr/bin/python3 "$root/bench/make_brain_2mm.py" "$root/../shared/data/train/icbm152_2009a_sym/t1.nii.gz" \
  "$out/brain_2mm.nii.gz"
templates=/usr/share/mricron/templates
for image in "$templates/ch2bet.nii.gz" "$out/brain_2mm.nii.gz" "$templates/ch2.nii.gz"; do
  KORVANE_MODELS_DIR="$models" KORVANE_WEIGHTS_BASE_URL= KORVANE_CACHE_DIR="$out/cache" \
    /usr/bin/time -f "%e %U %S %M" -o "$out/time" \
    "$build/bin/korvane-seg" "$image" -o "$out/labels.nii.gz" --quiet
  read -r wall user sys rss_kb < "$out/time"
  printf '%-20s %6s s wall, %6s s user + %6s s system CPU, peak %5.2f GB resident (%s cores)\n' \
    "$(basename "$image")" "$wall" "$user" "$sys" "$(awk -v k="$rss_kb" 'BEGIN { print k / 1048576 }')" "$(nproc)"
done
