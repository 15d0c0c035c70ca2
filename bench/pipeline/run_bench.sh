#!/usr/bin/env bash
# Whole-call benchmark on the real brain ch2bet.nii.gz (1 mm, mricron-data):
# stage times with the reference model and with the benchmark U-Net, then
# the peak memory of a native-mode label call in the real host (GNU time).
#   bench/pipeline/run_bench.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
brain=/usr/share/mricron/templates/ch2bet.nii.gz
models="$build/bench_models"
mkdir -p "$models"
[ -f "$models/reference.onnx" ] || /usr/bin/python3 "$root/scripts/make_reference_model.py" "$models/reference.onnx"
[ -f "$models/unet3d.onnx" ] || /usr/bin/python3 "$root/scripts/make_unet_model.py" "$models/unet3d.onnx"

echo "== reference model"
"$build/bench/pipeline/bench_pipeline" "$brain" "$models/reference.onnx" --patch 128
echo "== U-Net (16-32-64 channels, 18 classes), patch 96"
"$build/bench/pipeline/bench_pipeline" "$brain" "$models/unet3d.onnx" --patch 96

echo "== peak memory, native-mode label call in Octave (reference model, patch 128)"
/usr/bin/time -v octave-cli --norc --no-history --eval \
  "addpath('$build/octave'); addpath('$root/scripts/demo'); [img, A] = read_nifti('$brain'); \
   L = korvane(img, A, '$models/reference.onnx', struct('patch', [128 128 128], 'verbose', false));" \
  2> "$build/bench_models/time.txt" || true
peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$build/bench_models/time.txt")
# Image voxels as the host holds them (double) and the driver's accumulator:
# 18 classes over the cropped brain at 0.75 mm, padded to the patch.
/usr/bin/python3 - "$brain" "$peak_kb" <<'PY'
import sys, math
import numpy as np, nibabel as nib
img = nib.load(sys.argv[1]); peak = int(sys.argv[2]) * 1024
d = np.asarray(img.dataobj); nz = np.argwhere(d != 0); e = nz.max(0) - nz.min(0) + 1
res = [max(128, round(x * 1.0 / 0.75)) for x in e]
acc = 18 * math.prod(res) * 4
image = d.size * 8
print(f"peak RSS {peak/2**20:.0f} MiB; accumulator {acc/2**20:.0f} MiB + image {image/2**20:.0f} MiB "
      f"= {(acc+image)/2**20:.0f} MiB; ratio {peak/(acc+image):.2f} (target <= 1.5, Octave itself included)")
PY
