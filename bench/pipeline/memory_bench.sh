#!/usr/bin/env bash
# Predicted against measured peak memory of korvane-seg at default options:
# the reference model, the benchmark U-Net and the shipped ensemble
# (models/) on three images: the 1 mm brain ch2bet.nii.gz, a 2 mm brain of
# 91x109x91 and the whole head ch2.nii.gz. The prediction is --estimate's
# (a process of its own); the peak is /usr/bin/time's maximum resident set
# of the real run. Then the shipped ensemble on ch2bet under a budget of
# 70 % of its default peak: the tile the budget chose and the Dice per class
# of its labels against the default labels.
#   bench/pipeline/memory_bench.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
seg="$build/bin/korvane-seg"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
models="$build/bench_models"
mkdir -p "$models"
[ -f "$models/reference.onnx" ] || /usr/bin/python3 "$root/scripts/make_reference_model.py" "$models/reference.onnx"
[ -f "$models/unet3d.onnx" ] || /usr/bin/python3 "$root/scripts/make_unet_model.py" "$models/unet3d.onnx"
/usr/bin/python3 "$root/bench/make_brain_2mm.py" "$root/../shared/data/train/icbm152_2009a_sym/t1.nii.gz" \
  "$out/brain_2mm.nii.gz"
export KORVANE_MODELS_DIR="$root/models" KORVANE_WEIGHTS_BASE_URL= KORVANE_CACHE_DIR="$out/cache"
templates=/usr/share/mricron/templates
images=("$templates/ch2bet.nii.gz" "$out/brain_2mm.nii.gz" "$templates/ch2.nii.gz")

gb() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1073741824 }'; }
to_bytes() {  # "2.7 GB" or "724 MB" -> bytes
  awk -v n="$1" -v u="$2" 'BEGIN { printf "%.0f", n * (u == "GB" ? 1073741824 : 1048576) }'
}

printf '%-16s %-14s %-14s %10s %10s %7s\n' model image patch predicted peak error
for model in reference unet3d shipped; do
  margs=()
  [ "$model" = shipped ] || margs=(--models "$models/$model.onnx")
  for image in "${images[@]}"; do
    line=$("$seg" --estimate --quiet --compute cpu "${margs[@]}" "$image" | awk "NR == 1")
    read -r num unit patch <<< "$(sed -E 's/.*peak ([0-9.]+) (GB|MB) at patch ([0-9x]+).*/\1 \2 \3/' <<< "$line")"
    predicted=$(to_bytes "$num" "$unit")
    /usr/bin/time -f "%M" -o "$out/time" "$seg" --quiet --compute cpu "${margs[@]}" "$image" -o "$out/labels.nii.gz"
    peak=$(($(cat "$out/time") * 1024))
    printf '%-16s %-14s %-14s %7s GB %7s GB %+6.1f%%\n' "$model" "$(basename "$image" .nii.gz)" "$patch" \
      "$(gb "$predicted")" "$(gb "$peak")" "$(awk -v p="$predicted" -v m="$peak" 'BEGIN { print 100 * (p - m) / m }')"
  done
done

echo
echo "== shipped ensemble on ch2bet: the default tile against a budget of 70 % of its peak"
brain="$templates/ch2bet.nii.gz"
/usr/bin/time -f "%M" -o "$out/time" "$seg" --quiet --compute cpu "$brain" -o "$out/default.nii.gz"
budget=$(($(cat "$out/time") * 7 / 10 / 1024))
/usr/bin/time -f "%M" -o "$out/time" "$seg" --compute cpu "$brain" -o "$out/budget.nii.gz" --max-memory "${budget}M" \
  2> "$out/budget.log" || { tail -n 3 "$out/budget.log"; exit 1; }
grep '\[memory\]   budget' "$out/budget.log"
echo "peak under the budget: $(gb $(($(cat "$out/time") * 1024))) GB (budget ${budget} MiB)"
/usr/bin/python3 - "$out/default.nii.gz" "$out/budget.nii.gz" <<'PY'
import sys
import nibabel as nib
import numpy as np
a = np.asarray(nib.load(sys.argv[1]).dataobj)
b = np.asarray(nib.load(sys.argv[2]).dataobj)
print(f"voxels that differ: {(a != b).mean() * 100:.2f} %")
for c in np.union1d(np.unique(a), np.unique(b)):
    x, y = a == c, b == c
    print(f"class {int(c):2d}: Dice {2 * (x & y).sum() / (x.sum() + y.sum()):.4f}  ({x.sum()} voxels by default)")
PY
