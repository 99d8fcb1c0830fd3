#!/usr/bin/env python3
"""A small safetensors writer and reader with numpy, independent of ours.

    st_ref.py write OUT.safetensors OUT.json   a file with metadata and padding
    st_ref.py read IN.safetensors OUT.json     list what a file holds

The JSON gives the metadata and per tensor its dtype, shape and the SHA-256
of its data bytes."""
import hashlib
import json
import struct
import sys

import numpy as np

NP = {"F32": "<f4", "F64": "<f8", "U8": "u1", "I64": "<i8", "I16": "<i2", "BF16": None}


def write(path):
    tensors = {  # header order on purpose neither name nor size order
        "mu_head.weight": ("F32", np.linspace(-1, 1, 12, dtype="<f4").reshape(3, 4)),
        "a.mask": ("U8", np.arange(5, dtype="u1")),
        "scale": ("F64", np.array(2.5, dtype="<f8")),
        "steps": ("I64", np.array([[1, -2], [3, -4]], dtype="<i8")),
    }
    header, blobs, offset = {"__metadata__": {"format": "pt", "contact_pair_id": "p-1"}}, [], 0
    for name, (dtype, a) in tensors.items():
        raw = a.tobytes()
        header[name] = {"dtype": dtype, "shape": list(a.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))


def read(path):
    blob = open(path, "rb").read()
    (n,) = struct.unpack_from("<Q", blob)
    header = json.loads(blob[8:8 + n])
    data = blob[8 + n:]
    listing = {"metadata": header.pop("__metadata__", None), "header_len": n, "tensors": {}}
    for name, t in header.items():
        b, e = t["data_offsets"]
        raw = data[b:e]
        count = int(np.prod(t["shape"], dtype=np.int64))
        if NP.get(t["dtype"]):
            assert np.frombuffer(raw, dtype=NP[t["dtype"]]).size == count
        listing["tensors"][name] = {"dtype": t["dtype"], "shape": t["shape"], "begin": b, "end": e,
                                    "sha256": hashlib.sha256(raw).hexdigest()}
    return listing


def main():
    if sys.argv[1] == "write":
        write(sys.argv[2])
    listing = read(sys.argv[2])
    with open(sys.argv[3], "w") as f:
        json.dump(listing, f)


if __name__ == "__main__":
    main()
