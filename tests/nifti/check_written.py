#!/usr/bin/python3
"""Checks NIfTI-1 label and probability files written from an input image,
reading both with nibabel.

Usage: check_written.py INPUT OUTPUT KIND [INPUT OUTPUT KIND ...]
KIND is "labels" or "tpm:N". The writer under test was given, on the
canonical grid, labels floor(v) mod 251 and class c probabilities v + 1000 c
where v is the input voxel value, so in the file's own voxel order the output
must hold exactly those functions of the input at the same index. The output
must also keep the input's space: nibabel places it in the same world (the
same affine), and it carries the input's sform and qform with their codes,
pixdim[0..3], units and description. Prints one line per failure; exit
status 1 when anything failed.
"""
import sys

import nibabel as nib
import numpy as np


def check(inp_path, out_path, kind):
    errors = []
    inp = nib.load(inp_path)
    v = inp.get_fdata(dtype=np.float64)
    out = nib.load(out_path)
    hdr = out.header
    data = np.asanyarray(out.dataobj)

    if kind == 'labels':
        want_shape, want_dtype = v.shape, np.uint8
        want = (np.floor(v).astype(np.int64) % 251).astype(np.uint8)
    else:
        n = int(kind.split(':')[1])
        want_shape, want_dtype = v.shape + (n,), np.float32
        want = np.stack([v.astype(np.float32) + np.float32(1000 * c) for c in range(n)], axis=-1)
        want = want.reshape(want_shape)
    if data.shape != want_shape:
        errors.append(f'shape {data.shape} != {want_shape}')
    if data.dtype != want_dtype:
        errors.append(f'dtype {data.dtype} != {want_dtype}')
    ihdr = inp.header
    for field in ('sform_code', 'qform_code', 'xyzt_units', 'descrip'):
        if hdr[field] != ihdr[field]:
            errors.append(f'{field} {hdr[field]} != input {ihdr[field]}')
    if not np.allclose(out.affine, inp.affine, atol=1e-4):
        errors.append(f'affine\n{out.affine}\n!= input\n{inp.affine}')
    if ihdr['sform_code'] > 0 and not np.allclose(hdr.get_sform(), ihdr.get_sform(), atol=1e-4):
        errors.append(f'sform\n{hdr.get_sform()}\n!= input\n{ihdr.get_sform()}')
    if ihdr['qform_code'] > 0 and not np.allclose(hdr.get_qform(), ihdr.get_qform(), atol=1e-4):
        errors.append(f'qform\n{hdr.get_qform()}\n!= input\n{ihdr.get_qform()}')
    if not np.allclose(hdr['pixdim'][:4], ihdr['pixdim'][:4], rtol=1e-6):
        errors.append(f"pixdim {hdr['pixdim'][:4]} != input {ihdr['pixdim'][:4]}")
    if not errors and not np.array_equal(data, want):
        bad = np.argwhere(data != want)
        errors.append(f'{len(bad)} voxels differ, first at {tuple(bad[0])}: '
                      f'{data[tuple(bad[0])]} != {want[tuple(bad[0])]}')
    return [f'{out_path}: {e}' for e in errors]


def main():
    args = sys.argv[1:]
    failures = []
    for i in range(0, len(args), 3):
        failures += check(args[i], args[i + 1], args[i + 2])
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
