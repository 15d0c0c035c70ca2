#!/usr/bin/python3
"""Writes small NIfTI-1 files with nibabel and, for each, what nibabel reads
back from the finished file: every voxel's value and the world point of its
index through nibabel's affine.

Usage: make_cases.py OUTDIR

OUTDIR/cases.txt has one line per case: name file datatype ni nj nk.
OUTDIR/<name>.oracle holds float64 rows (value, x, y, z), one per voxel.
Voxel values are unique within a file, so a value identifies its voxel.

With neither sform nor qform, nibabel invents a centred, x-flipped affine;
the reader under test uses diag(pixdim) instead, so for those files the
oracle's world points come from diag(pixdim[1..3]) and nibabel's array.
"""
import gzip
import os
import struct
import sys

import nibabel as nib
import numpy as np

SHAPE = (4, 5, 6)  # 120 voxels: unique values even for 8-bit types


def rot(axis, deg):
    c, s = np.cos(np.radians(deg)), np.sin(np.radians(deg))
    m = np.eye(3)
    i, j = [(1, 2), (0, 2), (0, 1)][axis]
    m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
    return m


def affine(cols, trans):
    a = np.eye(4)
    a[:3, :3] = cols
    a[:3, 3] = trans
    return a


RAS = affine(np.diag([1.0, 1.0, 1.0]), [-10, 12, 7])
LAS = affine(np.diag([-2.0, 3.0, 4.0]), [10, 20, 30])
# file axis 0 along z, axis 1 along -x... columns (0,0,1.5), (-2,0,0), (0,1,0)
PERMUTED = affine(np.array([[0, -2.0, 0], [0, 0, 1.0], [1.5, 0, 0]]), [5, -6, 7])
OBLIQUE = affine(rot(2, 30) @ rot(0, 20) @ np.diag([1.2, 1.0, 0.8]), [-30, 40, -50])
LEFT_HANDED = affine(rot(1, 15) @ np.diag([1.0, 2.0, -1.5]), [3, 2, 1])  # qfac -1

VALUES = {
    'uint8': lambda k: 1 + k,
    'int8': lambda k: k - 60,
    'int16': lambda k: -30000 + 7 * k,
    'uint16': lambda k: 60000 + k,
    'int32': lambda k: -2000000000 + 256 * k,
    'uint32': lambda k: 4000000000 + 512 * k,  # above 2^31, exact in float
    'float32': lambda k: k * 1.5 - 40.25,
    'float64': lambda k: k * 2.5 + 0.125,
}


def make_data(dtype):
    k = np.arange(np.prod(SHAPE))
    np.random.default_rng(len(dtype)).shuffle(k)
    return np.array([VALUES[dtype](int(v)) for v in k], dtype=dtype).reshape(SHAPE, order='F')


def patch_header(path, fields):
    """Overwrites little-endian header fields {offset: (fmt, value)} of a
    plain .nii file."""
    with open(path, 'r+b') as f:
        for off, (fmt, value) in fields.items():
            f.seek(off)
            f.write(struct.pack('<' + fmt, value))


def write_case(outdir, name, dtype, aff, form='sform', gz=False, extension=False, patch=None,
               qform_aff=None, trailing=0):
    img = nib.Nifti1Image(make_data(dtype), aff)
    img.set_data_dtype(dtype)
    img.set_sform(aff, code=2 if form in ('sform', 'both') else 0)
    img.set_qform(aff if qform_aff is None else qform_aff,
                  code=1 if form in ('qform', 'both') else 0)
    if extension:
        img.header.extensions.append(nib.nifti1.Nifti1Extension('comment', b'korvane test ' * 40))
    plain = os.path.join(outdir, name + '.nii')
    img.to_filename(plain)
    if patch:
        patch_header(plain, patch)
    if trailing:
        with open(plain, 'ab') as f:
            f.write(bytes(range(256)) * (trailing // 256) + bytes(trailing % 256))
    path = plain
    if gz:
        path = plain + '.gz'
        with open(plain, 'rb') as f:
            raw = f.read()
        with gzip.open(path, 'wb') as f:
            f.write(raw)
        os.remove(plain)

    back = nib.load(path)
    hdr = back.header
    data = back.get_fdata(dtype=np.float64)
    if hdr['sform_code'] > 0 or hdr['qform_code'] > 0:
        world_affine = back.affine
    else:
        world_affine = np.diag(list(hdr['pixdim'][1:4]) + [1.0])
    ijk = np.indices(data.shape).reshape(3, -1)
    world = (world_affine[:3, :3] @ ijk + world_affine[:3, 3:4]).T
    rows = np.column_stack([data.reshape(-1), world])
    rows.astype('<f8').tofile(os.path.join(outdir, name + '.oracle'))
    code = int(hdr['datatype'])
    return f'{name} {path} {code} {data.shape[0]} {data.shape[1]} {data.shape[2]}'


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    lines = []
    # every datatype, LAS, sform only, plain
    for dtype in VALUES:
        lines.append(write_case(outdir, 'dt_' + dtype, dtype, LAS))
    lines += [
        write_case(outdir, 'ras_gz', 'int16', RAS, gz=True),
        write_case(outdir, 'permuted', 'float32', PERMUTED),
        write_case(outdir, 'oblique_sform', 'float32', OBLIQUE),
        write_case(outdir, 'oblique_qform_gz', 'int16', OBLIQUE, form='qform', gz=True),
        write_case(outdir, 'qfac_neg_qform', 'uint8', LEFT_HANDED, form='qform'),
        # a different quaternion affine: the sform must win
        write_case(outdir, 'both_forms', 'int16', PERMUTED, form='both', qform_aff=LAS),
        write_case(outdir, 'neither', 'int16', LAS, form='none'),
        write_case(outdir, 'extension_gz', 'uint16', LAS, gz=True, extension=True),
        # scl_slope 2, scl_inter 1 (offsets 112, 116)
        write_case(outdir, 'scaled', 'int16', OBLIQUE, patch={112: ('f', 2.0), 116: ('f', 1.0)}),
        # NaN slope: "no scaling" for nibabel, even with an intercept set
        write_case(outdir, 'nan_slope', 'int16', LAS,
                   patch={112: ('f', float('nan')), 116: ('f', 5.0)}),
        # bytes after the voxel data are skipped, compressed or not
        write_case(outdir, 'trailing_plain', 'float64', PERMUTED, trailing=1000),
        write_case(outdir, 'trailing_gz', 'int16', OBLIQUE, gz=True, trailing=1000),
        # srow_x[0] and srow_y[1] NaN with sform_code 0: the qform is in use
        write_case(outdir, 'nan_sform_unused', 'int16', OBLIQUE, form='qform',
                   patch={280: ('f', float('nan')), 300: ('f', float('nan'))}),
    ]
    with open(os.path.join(outdir, 'cases.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
