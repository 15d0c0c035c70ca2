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
load="addpath('$build/octave'); addpath('$root/scripts/demo'); [img, A] = korvane_read('$brain');"
call="L = korvane(img, A, '$models/reference.onnx', struct('patch', [128 128 128], 'verbose', false));"
peak_kb() {  # peak resident set of octave-cli running $1, in KiB
  /usr/bin/time -v octave-cli --norc --no-history --eval "$1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
base_kb=$(peak_kb "$load")
full_kb=$(peak_kb "$load $call")
# The driver's accumulator: 18 classes over the cropped brain at 0.75 mm,
# padded to the patch; the image as the host holds it (uint8 here).
/usr/bin/python3 - "$brain" "$base_kb" "$full_kb" <<'PY'
import sys, math
import numpy as np, nibabel as nib
img = nib.load(sys.argv[1]); base = int(sys.argv[2]) * 1024; full = int(sys.argv[3]) * 1024
d = np.asarray(img.dataobj); nz = np.argwhere(d != 0); e = nz.max(0) - nz.min(0) + 1
res = [max(128, round(x * 1.0 / 0.75)) for x in e]
acc = 18 * math.prod(res) * 4
image = d.nbytes
call = full - base
print(f"peak RSS {full/2**20:.0f} MiB, of which Octave with the image loaded {base/2**20:.0f} MiB; "
      f"the call adds {call/2**20:.0f} MiB")
print(f"accumulator {acc/2**20:.0f} MiB + image {image/2**20:.0f} MiB = {(acc+image)/2**20:.0f} MiB; "
      f"call / (accumulator + image) = {call/(acc+image):.2f} (target <= 1.5)")
PY
