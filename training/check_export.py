"""Checks exported networks against PyTorch through korvane itself.

    /usr/bin/python3 -m training.check_export --seg build/bin/korvane-seg models/korvane_fold0.onnx ...

A 64^3 image at the networks' spacing with no zero voxel is one whole tile
for korvane: the crop box is the full grid, resampling keeps every voxel
and a single tile's blending weights cancel. Its probability maps from
korvane-seg --tpm must then equal the softmax of the PyTorch network (the
weights are read back from the ONNX file) on the same z-scored input.
"""
import argparse
import os
import subprocess
import sys

import nibabel as nib
import numpy as np
import onnx
import torch
from onnx import numpy_helper
from scipy import ndimage

from .net import SPACING, WIDTHS, Export18, TissueNet

HERE = os.path.dirname(os.path.abspath(__file__))


def from_onnx(path):
    """The PyTorch network with the weights of an exported file, in its
    plain form whichever form the file's graph has."""
    weights = Export18.plain_weights({t.name: torch.from_numpy(numpy_helper.to_array(t).copy())
                                      for t in onnx.load(path).graph.initializer})
    # Histogram inputs widen the first block of the encoder.
    wrapper = Export18(TissueNet(bands=weights["net.enc.0.a.weight"].shape[1] != WIDTHS[0],
                                 hinges=weights["net.hinge.weight"].shape[0] if "net.hinge.weight" in weights else 0,
                                 head=weights["net.fine.weight"].shape[0]))
    state = wrapper.state_dict()
    # The six-class output layer lives on inside out18; the file has no copy.
    missing = [k for k in state if k not in weights and not k.startswith("net.out.")]
    if missing:
        raise RuntimeError("%s lacks weights %s" % (path, missing[:3]))
    wrapper.load_state_dict({k: weights[k] for k in state if k in weights}, strict=False)
    return wrapper.eval()


def compare(onnx_path, seg, work, shape=(64, 64, 64)):
    """The largest probability difference; `shape` (x, y, z) in voxels, one tile."""
    rng = np.random.default_rng(5)
    img = ndimage.gaussian_filter(rng.normal(0, 1, shape), 2) * 40 + rng.normal(0, 5, shape) + 100
    img = img.astype(np.float32)  # nibabel order (x, y, z)
    aff = np.diag([SPACING, SPACING, SPACING, 1.0])
    src = os.path.join(work, "export_check.nii.gz")
    dst = os.path.join(work, "export_check_tpm.nii.gz")
    nib.save(nib.Nifti1Image(img, aff), src)
    subprocess.run([seg, "--models", onnx_path, "--tpm", "--spacing", "%g" % SPACING, "--quiet", src, "-o", dst],
                   check=True)
    got = np.asarray(nib.load(dst).dataobj, dtype=np.float32)  # (x, y, z, 18)
    vol = img.transpose(2, 1, 0).astype(np.float64)
    z = ((vol - vol.mean()) / vol.std()).astype(np.float32)
    with torch.no_grad():
        ref = torch.softmax(from_onnx(onnx_path)(torch.from_numpy(z)[None, None]), 1)[0].numpy()
    ref = ref.transpose(3, 2, 1, 0)  # (x, y, z, 18)
    return float(np.abs(got - ref).max())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seg", required=True)
    ap.add_argument("--work", default=os.path.join(HERE, "..", "build", "training"))
    ap.add_argument("models", nargs="+")
    args = ap.parse_args()
    worst = 0.0
    for path in args.models:
        err = compare(path, args.seg, args.work)
        print("%s: largest probability difference to PyTorch %.2e" % (path, err))
        worst = max(worst, err)
    if worst > 1e-4:
        sys.exit("export check failed")


if __name__ == "__main__":
    main()
