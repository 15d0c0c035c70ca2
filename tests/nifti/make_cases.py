#!/usr/bin/python3
"""Writes small NIfTI-1 files with nibabel and, for each, what nibabel reads
back from the finished file: every voxel's value and the world point of its
index through nibabel's affine.

Usage: make_cases.py OUTDIR
       make_cases.py --hostile OUTDIR

OUTDIR/cases.txt has one line per case: name file datatype ni nj nk volume
(the volume the reader is to read, 0 for 3-D files).
OUTDIR/<name>.oracle holds float64 rows (value, x, y, z), one per voxel of
that volume. Voxel values are unique within a volume, so a value identifies
its voxel. Besides little-endian NIfTI-1 files of every datatype and
affine form, the cases cover the other forms people have: big-endian
files, NIfTI-2 in both byte orders, .hdr/.img pairs (plain and compressed,
handed to the reader by either name) and 4-D files with a chosen volume.

With --hostile, OUTDIR/hostile.txt lists files that must be refused, or
read with little memory, one per line, tab-separated: name, file, the
address space in MiB the reader gets (0: unlimited), and the outcome:
"ok SUM" (nibabel's sum of the voxel values) or the reader's message with
PATH for the file's path. Compressed streams are built with Python's
zlib, independently of the reader's decoder.

With neither sform nor qform, nibabel invents a centred, x-flipped affine;
the reader under test uses diag(pixdim) instead, so for those files the
oracle's world points come from diag(pixdim[1..3]) and nibabel's array.
"""
import gzip
import os
import struct
import sys
import zlib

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


# Added to volume v of a 4-D file times v: the volumes differ everywhere.
VOLUME_STEP = {'uint8': 0, 'int8': 0, 'int16': 1000, 'uint16': 1000, 'int32': 100000,
               'uint32': 100000, 'float32': 1000, 'float64': 1000}


def make_data(dtype):
    k = np.arange(np.prod(SHAPE))
    np.random.default_rng(len(dtype)).shuffle(k)
    return np.array([VALUES[dtype](int(v)) for v in k], dtype=dtype).reshape(SHAPE, order='F')


def patch_header(path, fields):
    """Overwrites header fields {offset: (fmt, value)} of a plain .nii file;
    little-endian unless fmt starts with '>'."""
    with open(path, 'r+b') as f:
        for off, (fmt, value) in fields.items():
            f.seek(off)
            f.write(struct.pack(fmt if fmt[0] in '<>' else '<' + fmt, value))


def write_case(outdir, name, dtype, aff, form='sform', gz=False, extension=False, patch=None,
               qform_aff=None, trailing=0, kind=nib.Nifti1Image, endian='<', volumes=0, volume=0,
               given=None, codes=(2, 1), units=None, descrip=None):
    """kind: the nibabel image class; volumes > 0 makes a 4-D file of that
    many volumes; given: the ending of the name handed to the reader
    ('.hdr', '.img', '.hdr.gz', '.img.gz' for pairs)."""
    data = make_data(dtype)
    if volumes:
        data = np.stack([make_data(dtype) + np.asarray(VOLUME_STEP[dtype] * v, dtype=dtype)
                         for v in range(volumes)], axis=-1)
    img = kind(data, aff, header=kind.header_class(endianness=endian))
    img.set_data_dtype(dtype)
    img.set_sform(aff, code=codes[0] if form in ('sform', 'both') else 0)
    img.set_qform(aff if qform_aff is None else qform_aff,
                  code=codes[1] if form in ('qform', 'both') else 0)
    if units:
        img.header.set_xyzt_units(*units)
    if descrip is not None:
        img.header['descrip'] = descrip
    if extension:
        img.header.extensions.append(nib.nifti1.Nifti1Extension('comment', b'korvane test ' * 40))
    if given:
        img.to_filename(os.path.join(outdir, name + ('.img.gz' if given.endswith('.gz') else '.img')))
        path = os.path.join(outdir, name + given)
    else:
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
    if volumes:
        data = data[..., volume]
    if hdr['sform_code'] > 0 or hdr['qform_code'] > 0:
        world_affine = back.affine
    else:
        world_affine = np.diag(list(hdr['pixdim'][1:4]) + [1.0])
    ijk = np.indices(data.shape).reshape(3, -1)
    world = (world_affine[:3, :3] @ ijk + world_affine[:3, 3:4]).T
    rows = np.column_stack([data.reshape(-1), world])
    rows.astype('<f8').tofile(os.path.join(outdir, name + '.oracle'))
    code = int(hdr['datatype'])
    return f'{name} {path} {code} {data.shape[0]} {data.shape[1]} {data.shape[2]} {volume}'


GIB = 1 << 30
MIB = 1 << 20


def gzip_member(raw_deflate, crc, size):
    """A gzip member around a raw deflate stream."""
    return (b'\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff' + raw_deflate +
            struct.pack('<II', crc & 0xFFFFFFFF, size & 0xFFFFFFFF))


def gzip_with_zeros(head, zero_mib):
    """One gzip member of `head` followed by zero_mib MiB of zeros. The zeros
    are compressed once: after a full flush a block refers to nothing before
    it, so the same compressed MiB may be repeated."""
    co = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = co.compress(head) + co.flush(zlib.Z_FULL_FLUSH)
    zeros = bytes(MIB)
    block = co.compress(zeros) + co.flush(zlib.Z_FULL_FLUSH)
    last = co.flush(zlib.Z_FINISH)
    crc = zlib.crc32(head)
    for _ in range(zero_mib):
        crc = zlib.crc32(zeros, crc)
    return gzip_member(first + block * zero_mib + last, crc, len(head) + zero_mib * MIB)


def nifti_bytes(data, aff):
    img = nib.Nifti1Image(data, aff)
    img.set_data_dtype(data.dtype)
    return img.to_bytes()


def hostile(outdir):
    small = np.arange(512, dtype=np.uint8).reshape((8, 8, 8), order='F') % 251
    raw = nifti_bytes(small, LAS)
    assert len(raw) == 352 + 512
    ok_small = 'ok %d' % int(small.astype(np.int64).sum())
    lines = []

    def put(name, content, outcome, address_mib=0):
        path = os.path.join(outdir, name)
        with open(path, 'wb') as f:
            f.write(content)
        lines.append(f'{name}\t{path}\t{address_mib}\t{outcome}')
        return path

    more_than = ('NIfTI gzip stream decodes to more than its header describes '
                 '(864 bytes, with room for 1048576 more): PATH')
    truncated = 'NIfTI file truncated: data extends past EOF'
    # An 8x8x8 header in front of 1 GiB of zeros, in one member and in many.
    put('bomb_stream.nii.gz', gzip_with_zeros(raw, 1024), more_than)
    members = gzip.compress(raw) + gzip.compress(bytes(MIB), 9) * 1024
    put('bomb_members.nii.gz', members, more_than)
    # Just past the room for trailing data.
    put('trailing_over.nii.gz', gzip.compress(raw + bytes(MIB + 1)), more_than)
    # 4.9 MB of voxels whose gzip trailer claims 4 GiB.
    rng = np.random.default_rng(7)
    noise = rng.integers(0, 256, size=(170, 170, 170), dtype=np.uint8)
    packed = bytearray(gzip.compress(nifti_bytes(noise, LAS), 1))
    packed[-4:] = b'\xff\xff\xff\xff'
    put('lying_isize.nii.gz', bytes(packed), 'gzip decode failed (corrupt stream)')
    # A header declaring 1024^3 voxels (1 GiB) over 2 MiB of data.
    huge = bytearray(raw)
    struct.pack_into('<3h', huge, 42, 1024, 1024, 1024)
    put('declared_1gib.nii.gz', gzip.compress(bytes(huge) + rng.bytes(2 * MIB), 1), truncated)
    # ... and 32767^3 int16 voxels (70 TB) in a few hundred bytes.
    struct.pack_into('<3h', huge, 42, 32767, 32767, 32767)
    struct.pack_into('<hh', huge, 70, 4, 16)
    put('declared_70tb.nii.gz', gzip.compress(bytes(huge)), truncated)
    put('truncated.nii.gz', gzip.compress(raw[:-1]), truncated)
    corrupt = bytearray(gzip.compress(raw))
    corrupt[-8] ^= 0xFF  # the CRC-32
    put('bad_crc.nii.gz', bytes(corrupt), 'gzip decode failed (corrupt stream)')
    put('short.nii.gz', gzip.compress(raw[:347]), 'file too short to contain a NIfTI-1 header: PATH')
    # A plain file with 2 GiB of (sparse) bytes after its data.
    path = put('trailing_2gib.nii', raw, ok_small)
    with open(path, 'r+b') as f:
        f.truncate(len(raw) + 2 * GIB)
    # 1024^3 float32 voxels (4 GiB, sparse) for a reader given 1 GiB.
    big = bytearray(raw[:352])
    struct.pack_into('<3h', big, 42, 1024, 1024, 1024)
    struct.pack_into('<hh', big, 70, 16, 32)
    path = put('no_memory.nii', bytes(big),
               'not enough memory to read the NIfTI data (4294967296 bytes): PATH', 1024)
    with open(path, 'r+b') as f:
        f.truncate(352 + 4 * GIB)

    # The other forms under the same limits. NIfTI-2 and big-endian headers
    # in front of 1 GiB of zeros:
    raw2 = nib.Nifti2Image(small, LAS).to_bytes()
    put('n2_bomb.nii.gz', gzip_with_zeros(raw2, 1024), more_than.replace('864', str(len(raw2))))
    raw_be = nib.Nifti1Image(small, LAS, header=nib.Nifti1Header(endianness='>')).to_bytes()
    put('be_bomb.nii.gz', gzip_with_zeros(raw_be, 1024), more_than.replace('864', str(len(raw_be))))
    # a pair whose compressed .img holds 1 GiB past its 512 voxels
    pair = nib.Nifti1Pair(small, LAS)
    pair_hdr = os.path.join(outdir, 'pair_bomb.hdr')
    pair.to_filename(pair_hdr)
    img_gz = os.path.join(outdir, 'pair_bomb.img.gz')
    with open(img_gz, 'wb') as f:
        f.write(gzip_with_zeros(small.tobytes(order='F'), 1024))
    os.remove(os.path.join(outdir, 'pair_bomb.img'))
    lines.append(f'pair_bomb\t{pair_hdr}\t0\tNIfTI gzip stream decodes to more than its header '
                 f'describes (512 bytes, with room for 1048576 more): {img_gz}')
    # NIfTI-2 extents of 2^40 each (2^120 voxels) in a small file
    huge2 = bytearray(raw2)
    struct.pack_into('<3q', huge2, 24, 1 << 40, 1 << 40, 1 << 40)
    put('n2_huge_extents.nii', bytes(huge2), truncated)
    # volume 0 of two, claiming 1024^3 int16 voxels each: only a prefix
    # would be decoded, and the claim is refused before that
    vol4 = bytearray(raw)
    struct.pack_into('<5h', vol4, 40, 4, 1024, 1024, 1024, 2)
    struct.pack_into('<hh', vol4, 70, 4, 16)
    put('vol4_claim.nii.gz', gzip.compress(bytes(vol4) + rng.bytes(MIB), 1), truncated)
    # volume 0 of two in front of 1 GiB: the prefix is read, the rest is not
    two = np.stack([small, small], axis=-1)
    raw4 = nifti_bytes(two, LAS)
    put('vol4_first_of_bomb.nii.gz', gzip_with_zeros(raw4, 1024), ok_small)
    with open(os.path.join(outdir, 'hostile.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


def main():
    if sys.argv[1] == '--hostile':
        hostile(sys.argv[2])
        return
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
        # Big-endian NIfTI-1, plain and compressed
        write_case(outdir, 'be_both', 'int16', OBLIQUE, form='both', qform_aff=LAS, endian='>'),
        write_case(outdir, 'be_qform_gz', 'float64', LEFT_HANDED, form='qform', gz=True, endian='>'),
        # NIfTI-2 in both byte orders (64-bit fields, 540-byte header)
        write_case(outdir, 'n2_le', 'float32', PERMUTED, kind=nib.Nifti2Image),
        write_case(outdir, 'n2_be_qform_gz', 'int16', OBLIQUE, form='qform', gz=True,
                   kind=nib.Nifti2Image, endian='>'),
        # scl_slope 2, scl_inter 1 as big-endian doubles (offsets 176, 184)
        write_case(outdir, 'n2_be_scaled', 'uint16', LAS, kind=nib.Nifti2Image, endian='>',
                   patch={176: ('>d', 2.0), 184: ('>d', 1.0)}),
        # .hdr/.img pairs: plain and compressed, handed over by either name
        write_case(outdir, 'pair_hdr', 'uint8', LAS, kind=nib.Nifti1Pair, given='.hdr'),
        write_case(outdir, 'pair_img', 'int16', OBLIQUE, form='qform', kind=nib.Nifti1Pair,
                   given='.img'),
        write_case(outdir, 'pair_gz_hdr', 'int32', PERMUTED, kind=nib.Nifti1Pair, endian='>',
                   given='.hdr.gz'),
        write_case(outdir, 'pair_gz_img', 'float32', RAS, kind=nib.Nifti1Pair, given='.img.gz'),
        write_case(outdir, 'pair_n2_be', 'float64', LEFT_HANDED, form='qform', kind=nib.Nifti2Pair,
                   endian='>', given='.img'),
        # 4-D: a chosen volume; compressed, the first (only a prefix decoded)
        # and the last (the whole stream)
        write_case(outdir, 'vol4_plain', 'float32', OBLIQUE, volumes=3, volume=1),
        write_case(outdir, 'vol4_gz_first', 'int16', LAS, gz=True, volumes=3, volume=0),
        write_case(outdir, 'vol4_gz_last', 'uint16', PERMUTED, gz=True, volumes=3, volume=2),
        write_case(outdir, 'vol4_n2_be_gz', 'float64', OBLIQUE, form='qform', gz=True,
                   kind=nib.Nifti2Image, endian='>', volumes=4, volume=2),
        write_case(outdir, 'vol4_pair_gz', 'int32', LAS, kind=nib.Nifti1Pair, volumes=2,
                   volume=1, given='.hdr.gz'),
        # a named space (MNI, 4) in both forms, units and a description:
        # the writers must keep them
        write_case(outdir, 'mni_space', 'int16', OBLIQUE, form='both', codes=(4, 4),
                   units=('mm', 'sec'), descrip=b'korvane space test'),
        write_case(outdir, 'talairach_qform', 'uint8', LAS, form='qform', codes=(0, 3),
                   units=('micron', 'unknown'), descrip=b'qform only'),
    ]
    with open(os.path.join(outdir, 'cases.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
