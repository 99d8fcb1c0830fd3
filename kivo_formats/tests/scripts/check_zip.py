#!/usr/bin/env python3
"""Checks an archive with Python's zipfile and lists what it holds.

    check_zip.py ARCHIVE OUT.json

Fails (exit 1) when zipfile's test of every entry's CRC fails; otherwise
writes OUT.json: the number of entries and, for at most the first 100 of
them, name, Unix mode, compression method and the SHA-256 of the content."""
import hashlib
import json
import sys
import zipfile


def main():
    with zipfile.ZipFile(sys.argv[1]) as zf:
        bad = zf.testzip()
        if bad is not None:
            print("bad entry:", bad)
            return 1
        infos = zf.infolist()
        listing = [{"name": i.filename, "mode": i.external_attr >> 16, "method": i.compress_type,
                    "sha256": hashlib.sha256(zf.read(i)).hexdigest()} for i in infos[:100]]
    with open(sys.argv[2], "w") as f:
        json.dump({"count": len(infos), "entries": listing}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
