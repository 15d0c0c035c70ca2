#!/usr/bin/python3
"""Resampling benchmark: korvane's interpolators against scipy.ndimage.zoom on
the same brain (ch2bet, 181x217x181 at 1 mm), in one run.

  cubic:     1 mm -> 0.75 mm, resample_cubic vs zoom(order=3)
  trilinear: 18 class planes 0.75 mm -> 1 mm, resample_trilinear vs
             zoom(order=1), plane by plane

usage: run_bench.py BENCH_GEOMETRY [NIFTI]
"""
import os
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np
from scipy import ndimage

CLASSES = 18


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    bench = sys.argv[1]
    with open("/proc/loadavg") as f:
        print("load average:", " ".join(f.read().split()[:3]),
              "(thread scaling needs an otherwise idle machine)")
    path = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/mricron/templates/ch2bet.nii.gz"
    # (i, j, k) with i fastest in the file -> C-order (z, y, x) with x fastest
    vol = np.ascontiguousarray(np.asarray(nib.load(path).dataobj, dtype=np.float32).T)
    nz, ny, nx = vol.shape

    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "brain.f32")
        vol.tofile(raw)
        out = subprocess.run([bench, raw, str(nz), str(ny), str(nx), "1", "2"], check=True,
                             capture_output=True, text=True).stdout
    print(out.strip())
    ours = {}
    up = None
    for line in out.splitlines():
        f = line.split()
        if f[0] == "shape":
            up = tuple(int(v) for v in f[5:8])
        else:
            ours[(f[0], int(f[1]))] = float(f[2])

    t_cubic, fine = timed(lambda: ndimage.zoom(vol, [u / n for u, n in zip(up, vol.shape)],
                                               order=3, grid_mode=True, mode="nearest"))
    assert fine.shape == up, fine.shape
    t_lin_up, _ = timed(lambda: ndimage.zoom(vol, [u / n for u, n in zip(up, vol.shape)],
                                             order=1, grid_mode=True, mode="nearest"))
    back = [n / u for n, u in zip(vol.shape, up)]
    assert ndimage.zoom(fine, back, order=1, grid_mode=True, mode="nearest").shape == vol.shape

    def planes():
        for _ in range(CLASSES):  # each result released before the next, as in the pipeline
            ndimage.zoom(fine, back, order=1, grid_mode=True, mode="nearest")

    t_planes, _ = timed(planes)

    print(f"scipy order 3 up      {t_cubic:8.3f} s")
    print(f"scipy order 1 up      {t_lin_up:8.3f} s (for reference)")
    print(f"scipy order 1 back x{CLASSES} {t_planes:8.3f} s ({t_planes / CLASSES:.3f} s/plane)")
    for t in (1, 2):
        c, l = ours[("cubic", t)], ours[("trilinear18", t)]
        print(f"korvane {t} thread(s): cubic {c:.3f} s = {t_cubic / c:5.1f}x scipy order 3; "
              f"trilinear x{CLASSES} {l:.3f} s = {t_planes / l:5.1f}x scipy order 1")
    print(f"2 vs 1 thread: cubic {ours[('cubic', 1)] / ours[('cubic', 2)]:.2f}x, "
          f"trilinear {ours[('trilinear18', 1)] / ours[('trilinear18', 2)]:.2f}x")


if __name__ == "__main__":
    main()
