#!/usr/bin/python3
"""NIfTI-1 I/O side by side with nibabel, on the same files in one run.

Usage: run_bench.py BENCH_NIFTI [WORKDIR]
BENCH_NIFTI is the built bench_nifti program. Prints times and ratios with
the targets:
  load the gzip brain (ch2better, 301x370x316) into a float canonical volume
      >= 3x faster than nibabel's get_fdata(dtype=float32)
  read back the module's own 18-class .nii.gz with 2 threads
      >= 1.7x faster than with 1 thread
  write that .nii.gz at level 6 with 2 threads
      at least as fast as nibabel writing the same data at its default level
"""
import os
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

TEMPLATES = '/usr/share/mricron/templates'
BIG = os.path.join(TEMPLATES, 'ch2better.nii.gz')
BRAIN = os.path.join(TEMPLATES, 'ch2bet.nii.gz')  # 181x217x181, 1 mm
REPS = 5


def run(args):
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


def best_of(reps, f):
    best = float('inf')
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def verdict(ok):
    return 'meets target' if ok else 'MISSES target'


def main():
    bench = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix='korv_bench_nifti_')
    os.makedirs(work, exist_ok=True)

    ours = run([bench, 'load', BIG, str(REPS)])
    theirs = best_of(REPS, lambda: nib.load(BIG).get_fdata(dtype=np.float32))
    ratio = theirs / ours['load']
    print(f'load {os.path.basename(BIG)}: korvane {ours["load"]:.3f} s, '
          f'nibabel {theirs:.3f} s, ratio {ratio:.2f}x (target >= 3x: {verdict(ratio >= 3)})')

    tpm_path = os.path.join(work, 'tpm18.nii.gz')
    t = run([bench, 'tpm', BRAIN, tpm_path, '3'])
    mb = t['tpm_raw_bytes'] / 1e6
    print(f'18-class map: {mb:.0f} MB raw, {t["tpm_gz_bytes"] / 1e6:.1f} MB as written (level 6)')
    read_ratio = t['read_t1'] / t['read_t2']
    print(f'read back (decode): 1 thread {t["read_t1"]:.3f} s, 2 threads {t["read_t2"]:.3f} s, '
          f'ratio {read_ratio:.2f}x (target >= 1.7x: {verdict(read_ratio >= 1.7)})')

    img = nib.load(tpm_path)
    nib_read = best_of(1, lambda: np.asanyarray(img.dataobj))
    data = np.asanyarray(img.dataobj)
    nib_out = os.path.join(work, 'tpm18_nibabel.nii.gz')
    copy = nib.Nifti1Image(data, img.affine, img.header)
    nib_write = best_of(1, lambda: copy.to_filename(nib_out))
    write_ratio = nib_write / t['write_t2']
    print(f'nibabel read of the same file: {nib_read:.3f} s '
          f'({nib_read / t["read_t2"]:.2f}x the 2-thread decode)')
    print(f'write .nii.gz: korvane level 6 1 thread {t["write_t1"]:.3f} s, 2 threads '
          f'{t["write_t2"]:.3f} s; nibabel default level {nib_write:.3f} s '
          f'({os.path.getsize(nib_out) / 1e6:.1f} MB); ratio {write_ratio:.2f}x '
          f'(target >= 1x: {verdict(write_ratio >= 1)})')
    for p in (tpm_path, nib_out):
        os.remove(p)


if __name__ == '__main__':
    main()
