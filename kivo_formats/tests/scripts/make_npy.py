#!/usr/bin/env python3
"""NPY and NPZ files made by numpy for the readers' tests.

    make_npy.py OUTDIR

Writes {dtype}_{label}.npy for every element type (f4, f8, u1) and shape
((), (744,), (256, 40)) with np.save, the same arrays in versions 2.0 and 3.0
of the format, all.npz (np.savez), all_compressed.npz (np.savez_compressed),
and OUTDIR/arrays.json: per array name its descr, shape and the SHA-256 of its
little-endian bytes in C order."""
import hashlib
import json
import os
import sys

import numpy as np

SHAPES = {"scalar": (), "vec": (744,), "mat": (256, 40)}


def array(dtype, shape, seed):
    n = int(np.prod(shape, dtype=np.int64))
    base = np.arange(n, dtype=np.float64)
    if dtype == "u1":
        values = (base * 7 + seed) % 256
    else:
        values = np.sin(base * 0.37 + seed) * 1e3 / (1 + base)
    return values.astype("<" + dtype if dtype != "u1" else "u1").reshape(shape)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    arrays = {}
    for seed, dtype in enumerate(("f4", "f8", "u1")):
        for label, shape in SHAPES.items():
            arrays[f"{dtype}_{label}"] = array(dtype, shape, seed)
    listing = {}
    for name, a in arrays.items():
        np.save(os.path.join(out, name + ".npy"), a)
        listing[name] = {"descr": a.dtype.str, "shape": list(a.shape),
                         "sha256": hashlib.sha256(a.tobytes()).hexdigest()}
    for version in ((2, 0), (3, 0)):
        with open(os.path.join(out, "f8_mat_v%d.npy" % version[0]), "wb") as f:
            np.lib.format.write_array(f, arrays["f8_mat"], version=version)
    np.savez(os.path.join(out, "all.npz"), **arrays)
    np.savez_compressed(os.path.join(out, "all_compressed.npz"), **arrays)
    with open(os.path.join(out, "arrays.json"), "w") as f:
        json.dump(listing, f, indent=1)


if __name__ == "__main__":
    main()
