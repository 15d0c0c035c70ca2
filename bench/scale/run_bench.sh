#!/usr/bin/env bash
# The README's "Scale" table: the cost of one subject through
# `korvane-seg --bids` (labels, sidecar, QC picture and page included), per
# model and settings, on the 1 mm skull-stripped ch2bet.nii.gz (and the
# whole head ch2.nii.gz for the shipped ensemble). Wall time and peak
# resident memory from /usr/bin/time; prints the table as Markdown.
#   bench/scale/run_bench.sh [BUILD_DIR] [--all] [--threads N]
# --all adds the U-Net at the default spacing (minutes per row); --threads N
# is given to every run (under taskset or a cpuset, where korvane's automatic
# count sees all of the machine's cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build"
all=0
threads=()
while [ $# -gt 0 ]; do
  case "$1" in
    --all) all=1 ;;
    --threads) threads=(--threads "$2"); shift ;;
    *) build=$(cd "$1" && pwd) ;;
  esac
  shift
done
seg="$build/bin/korvane-seg"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
templates=/usr/share/mricron/templates
/usr/bin/python3 "$root/scripts/make_reference_model.py" "$work/reference.onnx" > /dev/null
/usr/bin/python3 "$root/scripts/make_unet_model.py" "$work/unet.onnx" > /dev/null

dataset() {  # dataset NAME IMAGE: a one-subject BIDS dataset
  mkdir -p "$work/$1/sub-01/anat"
  printf '{"Name": "scale bench", "BIDSVersion": "1.8.0"}\n' > "$work/$1/dataset_description.json"
  cp "$2" "$work/$1/sub-01/anat/sub-01_T1w.nii.gz"
}
dataset brain "$templates/ch2bet.nii.gz"
dataset head "$templates/ch2.nii.gz"

row() {  # row DESCRIPTION DATASET [korvane-seg options...]
  local what=$1 data=$2
  shift 2
  rm -rf "$work/out"
  KORVANE_MODELS_DIR="$root/models" KORVANE_WEIGHTS_BASE_URL= KORVANE_CACHE_DIR="$work/cache" \
    /usr/bin/time -f "%e %M" -o "$work/time" \
    "$seg" --bids "$work/$data" --out "$work/out" --quiet ${threads[@]+"${threads[@]}"} "$@" > /dev/null 2> "$work/err" \
    || { cat "$work/err" >&2; exit 1; }  # the U-Net's random weights draw flags: only failures matter here
  local wall rss_kb
  read -r wall rss_kb < "$work/time"
  printf '| %s | %s | %s GB |\n' "$what" \
    "$(awk -v s="$wall" 'BEGIN { if (s >= 60) printf "%d min %d s", s / 60, s % 60; else printf "%.0f s", s }')" \
    "$(awk -v k="$rss_kb" 'BEGIN { printf "%.1f", k / 1048576 }')"
}

echo "ch2bet.nii.gz (181x217x181, 1 mm) unless said otherwise; $(nproc) cores${threads[@]+, ${threads[*]}}; korvane-seg --bids"
echo
echo "| model, settings | wall time | peak memory |"
echo "|---|---|---|"
row "shipped ensemble (models/), defaults" brain
row "shipped ensemble, \`--lowmem\`" brain --lowmem
row "shipped ensemble, defaults, whole head \`ch2.nii.gz\`" head
row "reference model (tiny), defaults (0.75 mm, tile 256x256x192)" brain --models "$work/reference.onnx"
row "reference model, \`--lowmem\`" brain --models "$work/reference.onnx" --lowmem
row "3-D U-Net, 16-64 channels (\`scripts/make_unet_model.py\`), \`--spacing 1 --patch 128,128,128\`" brain \
  --models "$work/unet.onnx" --spacing 1 --patch 128,128,128
row "same U-Net, \`--spacing 1.5 --patch 128,128,128\`" brain --models "$work/unet.onnx" --spacing 1.5 \
  --patch 128,128,128
if [ "$all" -eq 1 ]; then
  row "same U-Net, defaults" brain --models "$work/unet.onnx"
  row "same U-Net, \`--lowmem\`" brain --models "$work/unet.onnx" --lowmem
fi
