#!/usr/bin/python3
"""Trilinear resampling against scipy.ndimage.zoom(order=1, grid_mode=True,
mode='nearest'), which maps the grids edge to edge and repeats the border
voxel, like resample_trilinear. scipy works in double precision, so the
comparison allows single-precision rounding.

usage: trilinear_vs_scipy.py RESAMPLE_CLI
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy import ndimage

# (input extents, output extents), all (Z, Y, X)
CASES = [
    ((9, 11, 13), (18, 22, 26)),     # 2x up on every axis
    ((16, 12, 20), (7, 5, 9)),       # down on every axis
    ((10, 17, 6), (25, 8, 6)),       # up, down and unchanged per axis
    ((1, 5, 7), (3, 5, 2)),          # single-voxel axis
    ((2, 3, 2), (4, 1, 7)),          # tiny grids, coordinates outside the input
    ((60, 72, 30), (80, 60, 41)),    # large enough for the parallel loop
]


def main():
    cli = sys.argv[1]
    rng = np.random.default_rng(20240611)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.f32")
        dst = os.path.join(tmp, "out.f32")
        for shape_in, shape_out in CASES:
            x = rng.uniform(-100.0, 100.0, size=shape_in).astype(np.float32)
            x.tofile(src)
            subprocess.run([cli, "trilinear", src, *map(str, shape_in), *map(str, shape_out), dst],
                           check=True)
            got = np.fromfile(dst, dtype=np.float32).reshape(shape_out)
            factors = [o / i for o, i in zip(shape_out, shape_in)]
            want = ndimage.zoom(x.astype(np.float64), factors, order=1, grid_mode=True,
                                mode="nearest")
            if want.shape != tuple(shape_out):
                print(f"{shape_in}->{shape_out}: scipy gave shape {want.shape}")
                failures += 1
                continue
            err = np.max(np.abs(got - want))
            ok = np.allclose(got, want, rtol=1e-5, atol=1e-4)
            print(f"{shape_in}->{shape_out}: max |diff| {err:.3g} {'ok' if ok else 'FAIL'}")
            failures += not ok
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
