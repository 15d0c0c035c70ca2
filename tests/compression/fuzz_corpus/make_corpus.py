#!/usr/bin/python3
"""Writes the tiny seed / crash-regression inputs of the compression fuzzers.

fuzz_inflate_framed: byte 0 selects framing (bits 0-1; 3 = parallel versus
sequential on raw data), threads - 1 (bits 2-3), system zlib (bit 4), region
size 32 << k (bits 5-7); the stream follows.
fuzz_inflate_fixed: region size (2 bytes, little-endian, & 4095), a flags
byte (start bit 0-2, system zlib bit 3, stop / 16 bytes in bits 4-7), a limit
byte (x 8, 0 = none), then raw DEFLATE data.
fuzz_deflate_roundtrip: level (byte 0 mod 10), then framing (bits 0-1; 3 =
gzip with the chunk index),
threads - 1 (bits 2-3) and chunk size 1 << (4 + k) (bits 4-7, 15 = 4 MiB);
the input to compress follows.
Run from anywhere; files are rewritten in place.
"""
import os
import struct
import zlib

here = os.path.dirname(os.path.abspath(__file__))


def raw(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY, flush_every=0):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
    out = b""
    if flush_every:
        for i in range(0, len(data), flush_every):
            out += c.compress(data[i:i + flush_every]) + c.flush(zlib.Z_SYNC_FLUSH)
    else:
        out += c.compress(data)
    return out + c.flush()


def framed(data, wbits, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits)
    return c.compress(data) + c.flush()


def indexed_gzip(data, chunk, bad_length=False):
    """One gzip member of independent chunks whose header indexes them."""
    parts = []
    for i in range(0, len(data), chunk):
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        parts.append(c.compress(data[i:i + chunk]) + c.flush(zlib.Z_SYNC_FLUSH))
    lengths = [len(p) for p in parts]
    if bad_length:
        lengths[0] -= 1
        lengths[1] += 1
    sub = struct.pack("<I", chunk) + b"".join(struct.pack("<I", n) for n in lengths)
    extra = b"VX" + struct.pack("<H", len(sub)) + sub
    head = b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff" + struct.pack("<H", len(extra)) + extra
    trailer = struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)
    return head + b"".join(parts) + b"\x03\x00" + trailer


text = b"the grey matter and the white matter of the brain " * 6
markers = b"\x00\x00\xff\xff" * 40
seeds = {
    "fuzz_inflate_framed": {
        "zlib_text": b"\x00" + framed(text, 15),
        "zlib_empty_own": b"\x00" + bytes.fromhex("789c0000 00ffff 0300 00000001".replace(" ", "")),
        "gzip_two_members": b"\x05" + framed(b"abc", 31) + framed(text, 31, 1),
        "gzip_indexed_two_threads": b"\x05" + indexed_gzip(text, 64),
        "gzip_indexed_bad_length": b"\x05" + indexed_gzip(text, 64, bad_length=True),
        "gzip_empty_own": b"\x01" + bytes.fromhex("1f8b0800000000 0000ff 0000 00ffff 0300 0000000000000000".replace(" ", "")),
        "raw_fixed": b"\x12" + raw(text, 9, zlib.Z_FIXED),
        "raw_stored_markers": b"\x02" + raw(markers, 0),
        "par_sync_flush": b"\x07" + raw(text, 6, flush_every=40),
        "par_stored_markers": b"\x17" + raw(markers + text, 0, flush_every=50),
        "par_sync_flush_system": b"\x1b" + raw(text * 2, 1, flush_every=64),
        "bad_btype3": b"\x02\x07\x00",
        "bad_stored_nlen": b"\x02\x01\x03\x00\xfc\xfe" + b"abc",
    },
    "fuzz_inflate_fixed": {
        "fits": bytes([0x40, 0x01, 0x00, 0x00]) + raw(text),
        "one_short": bytes([len(text) - 1 & 0xFF, (len(text) - 1) >> 8, 0x00, 0x00]) + raw(text),
        "stored_limit": bytes([0x00, 0x02, 0x00, 0x02]) + raw(text, 0, flush_every=8),
        "system_stop": bytes([0x00, 0x04, 0x18, 0x00]) + raw(text, 6, flush_every=30),
        "unaligned_start": bytes([0x00, 0x04, 0x05, 0x00]) + b"\x15" + raw(b"hello hello hello"),
        "empty_region": bytes([0x00, 0x00, 0x00, 0x00]) + raw(b"x"),
    },
    "fuzz_deflate_roundtrip": {
        "gzip_text_two_threads": bytes([6, 0x25]) + text,
        "zlib_stored_small_chunks": bytes([0, 0x04]) + text,
        "raw_markers_level9": bytes([9, 0x0E]) + markers + text,
        "gzip_level1_one_chunk": bytes([1, 0xF1]) + bytes(range(256)) * 3,
        "zlib_empty": bytes([6, 0x30]),
        "gzip_indexed_small_chunks": bytes([6, 0x27]) + text,
    },
}
for target, files in seeds.items():
    d = os.path.join(here, target)
    os.makedirs(d, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
