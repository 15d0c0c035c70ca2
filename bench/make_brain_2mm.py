#!/usr/bin/env python3
"""A 2 mm brain of 91x109x91 voxels for the benchmarks: the ICBM 2009a
template (skull-stripped, 1 mm) resampled trilinearly onto the MNI 2 mm
grid (corner at -90, -126, -72 mm).

    /usr/bin/python3 bench/make_brain_2mm.py T1_NII_GZ OUT_NII_GZ
"""
import sys

import nibabel as nib
import numpy as np
from scipy import ndimage

src = nib.load(sys.argv[1])
aff2 = np.array([[2.0, 0, 0, -90], [0, 2, 0, -126], [0, 0, 2, -72], [0, 0, 0, 1]])
m = np.linalg.inv(src.affine) @ aff2
v = ndimage.affine_transform(np.asarray(src.dataobj, np.float32), m[:3, :3], m[:3, 3], output_shape=(91, 109, 91),
                             order=1)
nib.save(nib.Nifti1Image(v.astype(np.float32), aff2), sys.argv[2])
