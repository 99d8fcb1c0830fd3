#!/usr/bin/env python3
"""Zip archives for the reader's tests, made with Python's zipfile (and, for
the zstd method that zipfile lacks, by hand with struct and zstandard).

    make_zips.py OUTDIR

Writes the archives and OUTDIR/zips.json: per archive, its entries in order
with name, directory flag, Unix mode and the SHA-256 of the content."""
import hashlib
import json
import os
import struct
import sys
import zipfile
import zlib

import zstandard


def pattern(n, seed):
    return bytes((i * 31 + seed * 7 + (i >> 8)) & 0xFF for i in range(n))


ENTRIES = [
    ("a.txt", b"hello, zip\n" * 3, 0o644),
    ("sub/", None, 0o755),
    ("sub/b.bin", pattern(100_000, 1), 0o600),
    ("empty", b"", 0o640),
    ("unicod\u00e9.txt", "gr\u00fc\u00dfe".encode(), 0o444),
]


def info(name, mode, compress_type):
    zi = zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 10))
    zi.compress_type = compress_type
    zi.create_system = 3
    kind = 0o040000 if name.endswith("/") else 0o100000
    zi.external_attr = ((kind | mode) << 16) | (0x10 if name.endswith("/") else 0)
    return zi


def manifest_of(entries):
    out = []
    for name, data, mode in entries:
        kind = 0o040000 if data is None else 0o100000
        out.append({"name": name, "dir": data is None, "mode": kind | mode,
                    "sha256": hashlib.sha256(data or b"").hexdigest()})
    return out


def write_with(path, compress_type, entries=ENTRIES, force_zip64=False):
    with zipfile.ZipFile(path, "w") as zf:
        for name, data, mode in entries:
            zi = info(name, mode, compress_type)
            if data is None:
                zf.writestr(zi, b"")
            else:
                with zf.open(zi, "w", force_zip64=force_zip64) as f:
                    f.write(data)


def write_zstd(path, entries):
    """Method 93 entries written record by record."""
    out = bytearray()
    central = bytearray()
    for name, data, mode in entries:
        raw = name.encode()
        comp = zstandard.ZstdCompressor(level=3).compress(data)
        crc = zlib.crc32(data)
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, 93, 0, 0x21, crc, len(comp), len(data), len(raw), 0)
        out += raw + comp
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 63, 63, 0, 93, 0, 0x21, crc,
                               len(comp), len(data), len(raw), 0, 0, 0, 0, (0o100000 | mode) << 16, offset)
        central += raw
    cd_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), cd_offset, 0)
    with open(path, "wb") as f:
        f.write(out)


def write_zip64_records(path, entries):
    """Stored entries whose headers keep every size and offset in ZIP64 extra
    fields, behind ZIP64 end records, as writers do past 4 GiB (zipfile only
    writes them there). zipfile checks the result."""
    out = bytearray()
    central = bytearray()
    for name, data, mode in entries:
        raw = name.encode()
        crc = zlib.crc32(data)
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(raw), 20)
        out += raw + struct.pack("<HHQQ", 1, 16, len(data), len(data)) + data
        extra = struct.pack("<HHQQQ", 1, 24, len(data), len(data), offset)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, 0, 0, 0x21, crc, 0xFFFFFFFF,
                               0xFFFFFFFF, len(raw), len(extra), 0, 0, 0, (0o100000 | mode) << 16, 0xFFFFFFFF)
        central += raw + extra
    cd_offset = len(out)
    out += central
    z64_offset = len(out)
    out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, (3 << 8) | 45, 45, 0, 0, len(entries), len(entries),
                       len(central), cd_offset)
    out += struct.pack("<IIQI", 0x07064B50, 0, z64_offset, 1)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    with open(path, "wb") as f:
        f.write(out)
    with zipfile.ZipFile(path) as zf:
        assert zf.testzip() is None
        assert [zf.read(n) for n, _, _ in entries] == [d for _, d, _ in entries]


def patch_both_headers(data, name, fn):
    """Applies fn(buf, header_offset, kind) to the local and central header of `name`."""
    buf = bytearray(data)
    with zipfile.ZipFile(path_of(buf)) as zf:
        zi = zf.getinfo(name)
        local = zi.header_offset
    central = buf.index(b"PK\x01\x02")
    while buf[central + 46:central + 46 + len(name)] != name.encode():
        central = buf.index(b"PK\x01\x02", central + 4)
    fn(buf, local, "local")
    fn(buf, central, "central")
    return bytes(buf)


def path_of(buf):
    import io
    return io.BytesIO(bytes(buf))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    manifest = {}
    for label, ct in (("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED),
                      ("bzip2", zipfile.ZIP_BZIP2)):
        write_with(os.path.join(out, label + ".zip"), ct)
        manifest[label] = manifest_of(ENTRIES)
    files = [e for e in ENTRIES if e[1] is not None]
    write_with(os.path.join(out, "zip64.zip"), zipfile.ZIP_DEFLATED, files, force_zip64=True)
    manifest["zip64"] = manifest_of(files)
    z64_entries = [("records/a.bin", pattern(3000, 3), 0o644), ("records/b.txt", b"zip64 records\n", 0o600)]
    write_zip64_records(os.path.join(out, "zip64_records.zip"), z64_entries)
    manifest["zip64_records"] = manifest_of(z64_entries)
    zstd_entries = [("z/one.bin", pattern(70_000, 2), 0o644), ("z/two.txt", b"zstd in zip\n", 0o600)]
    write_zstd(os.path.join(out, "zstd.zip"), zstd_entries)
    manifest["zstd"] = manifest_of(zstd_entries)

    # Damaged archives, each with one fault, from the stored one.
    base = open(os.path.join(out, "stored.zip"), "rb").read()
    with zipfile.ZipFile(path_of(base)) as zf:
        b_info = zf.getinfo("sub/b.bin")
    data_at = b_info.header_offset + 30 + len(b"sub/b.bin")
    flipped = bytearray(base)
    flipped[data_at + 500] ^= 0x40
    faults = {"flipped": bytes(flipped)}

    def set_flags(bit):
        def fn(buf, at, kind):
            off = 6 if kind == "local" else 8
            struct.pack_into("<H", buf, at + off, struct.unpack_from("<H", buf, at + off)[0] | bit)
        return fn

    def set_method(method):
        def fn(buf, at, kind):
            struct.pack_into("<H", buf, at + (8 if kind == "local" else 10), method)
        return fn

    def put_name_byte(index, value, where):
        def fn(buf, at, kind):
            if kind in where:
                start = at + (30 if kind == "local" else 46)
                buf[start + index] = value
        return fn

    faults["encrypted"] = patch_both_headers(base, "sub/b.bin", set_flags(1))
    faults["method14"] = patch_both_headers(base, "sub/b.bin", set_method(14))
    faults["nul_name"] = patch_both_headers(base, "sub/b.bin", put_name_byte(3, 0, ("local", "central")))
    faults["bad_utf8"] = patch_both_headers(base, "sub/b.bin", put_name_byte(0, 0xFF, ("local", "central")))
    faults["local_name"] = patch_both_headers(base, "sub/b.bin", put_name_byte(4, ord("c"), ("local",)))
    # Bytes taken out of the middle: the directory now points past the end.
    faults["cut_middle"] = base[:data_at + 10] + base[data_at + 60_000:]
    faults["cut_tail"] = base[:len(base) // 2]
    for name, data in faults.items():
        with open(os.path.join(out, name + ".zip"), "wb") as f:
            f.write(data)

    # A megabyte of zeros deflates to about a kilobyte.
    with zipfile.ZipFile(os.path.join(out, "bomb.zip"), "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("zeros", bytes(1 << 20))

    with open(os.path.join(out, "zips.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
