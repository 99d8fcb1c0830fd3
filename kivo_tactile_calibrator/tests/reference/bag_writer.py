#!/usr/bin/env python3
"""Calibration bags written by a second, independent encoder (the standard
library's struct module): the script writes bags of several shapes with the
values it encoded beside them, then runs the test program's reference test,
which decodes each bag, compares it with the values and encodes it back to
the same bytes.

usage: bag_writer.py <test program> <work directory>
"""
import json
import math
import os
import random
import struct
import subprocess
import sys

SCHEMA = "zuvezave_nc"
JOINTS = 20
TAXELS = 744


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def text(s):
    b = s.encode("utf-8")
    return varint(len(b)) + b


def seq(fmt, values):
    return varint(len(values)) + struct.pack("<%d%s" % (len(values), fmt), *values)


def encode(bag):
    return (text(bag["schema"]) + text(bag["pose"]) + text(bag["hand_side"]) + text(bag["recorded_at"]) +
            varint(bag["frames"]) + varint(bag["tactile_rows"]) + varint(bag["tactile_cols"]) +
            seq("d", bag["t"]) + seq("d", bag["qpos"]) + seq("f", bag["pressure"]))


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def make_bag(rng, frames, pose, side):
    t = []
    now = 0.0
    for _ in range(frames):
        t.append(now)
        now += rng.uniform(0.001, 0.05)
    pressure = []
    for _ in range(frames * TAXELS):
        pressure.append(float("nan") if rng.random() < 0.01 else f32(rng.uniform(-0.5, 40.0)))
    return {
        "schema": SCHEMA,
        "pose": pose,
        "hand_side": side,
        "recorded_at": "2026-%02d-%02dT%02d:%02d:%02dZ" % (rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                                                           rng.randint(0, 59), rng.randint(0, 59)),
        "frames": frames,
        "tactile_rows": 24,
        "tactile_cols": 31,
        "t": t,
        "qpos": [rng.uniform(-1.6, 1.6) for _ in range(frames * JOINTS)],
        "pressure": pressure,
    }


def main():
    program, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    rng = random.Random(1234)
    cases = [(0, "flat_hand", "right"), (1, "fist", "left"), (3, "claw_curl", "unknown"),
             (200, "pinch_\u00e9t\u00e9", "left"), (17, "", "")]
    for i, (frames, pose, side) in enumerate(cases):
        bag = make_bag(rng, frames, pose, side)
        with open(os.path.join(work, "case_%d.bag" % i), "wb") as f:
            f.write(encode(bag))
        # NaN taxels are null in the JSON form.
        shown = dict(bag, pressure=[None if math.isnan(p) else p for p in bag["pressure"]])
        with open(os.path.join(work, "case_%d.json" % i), "w") as f:
            json.dump(shown, f)
    env = dict(os.environ, KIVO_BAG_REFERENCE_DIR=work)
    subprocess.run([program, "--gtest_filter=BagReference.*"], env=env,
                   check=True)
    print("%d reference bags decoded and re-encoded" % len(cases))


if __name__ == "__main__":
    main()
