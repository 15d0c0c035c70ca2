"""Checks an exported network against PyTorch through korvane itself.

A 64^3 image at 0.75 mm with no zero voxel is one whole tile for korvane:
the crop box is the full grid, resampling to 0.75 mm keeps every voxel and
a single tile's blending weights cancel. Its probability maps from
korvane-seg --tpm must then equal the softmax of the PyTorch network on the
same z-scored input.
"""
import os
import subprocess

import nibabel as nib
import numpy as np
import torch
from scipy import ndimage


def compare(wrapper, onnx_path, seg, work, n=64):
    rng = np.random.default_rng(5)
    img = ndimage.gaussian_filter(rng.normal(0, 1, (n, n, n)), 2) * 40 + rng.normal(0, 5, (n, n, n)) + 100
    img = img.astype(np.float32)  # nibabel order (x, y, z)
    aff = np.diag([0.75, 0.75, 0.75, 1.0])
    src = os.path.join(work, "export_check.nii.gz")
    dst = os.path.join(work, "export_check_tpm.nii.gz")
    nib.save(nib.Nifti1Image(img, aff), src)
    subprocess.run([seg, "--models", onnx_path, "--tpm", "--quiet", src, "-o", dst], check=True)
    got = np.asarray(nib.load(dst).dataobj, dtype=np.float32)  # (x, y, z, 18)
    vol = img.transpose(2, 1, 0).astype(np.float64)
    z = ((vol - vol.mean()) / vol.std()).astype(np.float32)
    with torch.no_grad():
        ref = torch.softmax(wrapper.eval()(torch.from_numpy(z)[None, None]), 1)[0].numpy()
    ref = ref.transpose(3, 2, 1, 0)  # (x, y, z, 18)
    return float(np.abs(got - ref).max())
