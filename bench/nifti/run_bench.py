#!/usr/bin/python3
"""NIfTI I/O side by side with nibabel, on the same files in one run.

Usage: run_bench.py BENCH_NIFTI [WORKDIR]
BENCH_NIFTI is the built bench_nifti program. Prints times and ratios with
the targets:
  load the gzip brain (ch2better, 301x370x316) into a float canonical volume
      >= 3x faster than nibabel's get_fdata(dtype=float32)
  read back the module's own 18-class .nii.gz with 2 threads
      >= 1.7x faster than with 1 thread
  write that .nii.gz at level 6 with 2 threads
      at least as fast as nibabel writing the same data at its default level
  load one volume of a 4-D .nii.gz (the brain, 12 volumes) into a float
      canonical volume, the first (only its prefix is decoded) and the last
      (the whole stream), against nibabel's dataobj[..., v] as float32
      >= 1x (no target of its own: it shows what a chosen volume costs)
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
    nib_write = best_of(3, lambda: copy.to_filename(nib_out))
    write_ratio = nib_write / t['write_t2']
    print(f'nibabel read of the same file: {nib_read:.3f} s '
          f'({nib_read / t["read_t2"]:.2f}x the 2-thread decode)')
    print(f'write .nii.gz: korvane level 6 1 thread {t["write_t1"]:.3f} s, 2 threads '
          f'{t["write_t2"]:.3f} s; nibabel default level {nib_write:.3f} s '
          f'({os.path.getsize(nib_out) / 1e6:.1f} MB); ratio {write_ratio:.2f}x '
          f'(target >= 1x: {verdict(write_ratio >= 1)})')
    for p in (tpm_path, nib_out):
        os.remove(p)

    # A 4-D file: the brain 12 times, each volume a little brighter.
    brain = np.asarray(nib.load(BRAIN).dataobj).astype(np.int16)
    volumes = 12
    four = np.stack([brain + 3 * v for v in range(volumes)], axis=-1)
    four_path = os.path.join(work, 'brain4d.nii.gz')
    nib.save(nib.Nifti1Image(four, nib.load(BRAIN).affine), four_path)
    print(f'4-D file: {four.nbytes / 1e6:.0f} MB raw, {os.path.getsize(four_path) / 1e6:.1f} MB '
          f'as written by nibabel, {volumes} volumes of {brain.shape}')
    for v in (0, volumes - 1):
        ours = run([bench, 'load', four_path, str(REPS), str(v)])
        theirs = best_of(REPS, lambda: np.asarray(nib.load(four_path).dataobj[..., v], dtype=np.float32))
        ratio = theirs / ours['load']
        print(f'load volume {v} of {volumes}: korvane {ours["load"]:.3f} s, nibabel {theirs:.3f} s, '
              f'ratio {ratio:.2f}x (>= 1x: {verdict(ratio >= 1)})')
    os.remove(four_path)


if __name__ == '__main__':
    main()
