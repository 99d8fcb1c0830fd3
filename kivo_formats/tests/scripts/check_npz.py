#!/usr/bin/env python3
"""Loads an NPZ archive with numpy and lists its arrays.

    check_npz.py ARCHIVE OUT.json

OUT.json maps every array name to its descr, shape and the SHA-256 of its
bytes in C order, and gives the first value of each array as a float."""
import hashlib
import json
import sys

import numpy as np


def main():
    listing = {}
    with np.load(sys.argv[1], allow_pickle=False) as npz:
        for name in npz.files:
            a = npz[name]
            listing[name] = {"descr": a.dtype.str, "shape": list(a.shape),
                             "sha256": hashlib.sha256(np.ascontiguousarray(a).tobytes()).hexdigest(),
                             "first": float(a.reshape(-1)[0]) if a.size else None}
    with open(sys.argv[2], "w") as f:
        json.dump(listing, f)


if __name__ == "__main__":
    main()
