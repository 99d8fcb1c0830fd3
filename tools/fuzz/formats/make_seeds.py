#!/usr/bin/env python3
"""Seed corpora of the formats fuzz targets, from the files that the formats
library's test scripts make with Python (zipfile, numpy, zstandard).

    make_seeds.py OUTDIR

Fills OUTDIR/zip (every archive, NPZ ones too), OUTDIR/npy_header (every
NPY file) and OUTDIR/safetensors (the reference writer's file)."""
import os
import shutil
import subprocess
import sys
import tempfile

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                       "kivo_core", "formats", "tests", "scripts")


def main():
    out = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_zips.py"), tmp], check=True)
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "make_npy.py"), tmp], check=True)
        subprocess.run([sys.executable, os.path.join(SCRIPTS, "st_ref.py"), "write",
                        os.path.join(tmp, "ref.safetensors"), os.path.join(tmp, "ref.json")], check=True)
        kinds = {".zip": "zip", ".npz": "zip", ".npy": "npy_header", ".safetensors": "safetensors"}
        for name in sorted(os.listdir(tmp)):
            kind = kinds.get(os.path.splitext(name)[1])
            if kind:
                os.makedirs(os.path.join(out, kind), exist_ok=True)
                shutil.copy(os.path.join(tmp, name), os.path.join(out, kind, name))


if __name__ == "__main__":
    main()
