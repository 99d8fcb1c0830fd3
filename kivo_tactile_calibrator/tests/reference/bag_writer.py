#!/usr/bin/env python3
"""Calibration bags written by a second, independent encoder (the standard
library's struct module): the script writes bags of several shapes with the
values it encoded beside them, then runs the test program's reference test,
which decodes each bag, compares it with the values and encodes it back to
the same bytes.

Besides the valid bags of a few fixed shapes, bags of random sizes (frame
counts and texts long enough to need varints of several bytes, extra bytes
after the last field, which are ignored) and the bags the format's checks
must refuse, one rule broken each, in the checks' order where two are
broken (a length before a value): the texts are the ones the format's
definition gives; a truncated bag fails in the decoder.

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


def refused(rng):
    """(bag, the first check it fails) for each of the format's checks."""
    def bag(frames=4, **change):
        b = make_bag(rng, frames, "broken", "left")
        b.update(change)
        return b

    good = bag()
    t_equal = list(good["t"])
    t_equal[2] = t_equal[1]
    t_back = list(good["t"])
    t_back[3] = t_back[1] - 0.001
    t_nan = list(good["t"])
    t_nan[2] = float("nan")
    q_inf = list(good["qpos"])
    q_inf[17] = float("inf")
    q_nan = list(good["qpos"])
    q_nan[50] = float("nan")
    p_inf = list(good["pressure"])
    p_inf[744 + 5] = float("-inf")
    p_pinf = list(good["pressure"])
    p_pinf[-1] = float("inf")
    return [
        (bag(schema="zuvezave_nd"), "bag schema zuvezave_nd != zuvezave_nc"),
        (bag(schema=""), "bag schema  != zuvezave_nc"),
        (bag(tactile_cols=32), "bag tactile dims 24x32 != expected 24x31; re-record with current firmware/SDK"),
        (bag(tactile_rows=31, tactile_cols=24), "bag tactile dims 31x24 != expected 24x31; re-record with current "
                                                "firmware/SDK"),
        (dict(good, t=good["t"][:3], qpos=q_inf), "t len 3 != frames 4"),
        (dict(good, qpos=good["qpos"] + [0.0], t=t_nan), "qpos len 81 != frames*20 = 80"),
        (dict(good, pressure=good["pressure"][:-1]), "pressure len 2975 != frames*744 = 2976"),
        (dict(good, frames=5), "t len 4 != frames 5"),
        (dict(good, t=t_nan, qpos=q_inf), "timestamp contains NaN or infinity"),
        (dict(good, t=t_equal), "timestamps must be strictly increasing (no duplicates or reversal)"),
        (dict(good, t=t_back), "timestamps must be strictly increasing (no duplicates or reversal)"),
        (dict(good, qpos=q_inf, pressure=p_inf), "qpos contains NaN or infinity"),
        (dict(good, qpos=q_nan), "qpos contains NaN or infinity"),
        (dict(good, pressure=p_inf), "pressure contains infinity"),
        (dict(good, pressure=p_pinf), "pressure contains infinity"),
    ]


def main():
    program, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    rng = random.Random(1234)
    cases = [(0, "flat_hand", "right"), (1, "fist", "left"), (3, "claw_curl", "unknown"),
             (200, "pinch_\u00e9t\u00e9", "left"), (17, "", "")]
    written = []
    for frames, pose, side in cases:
        written.append((make_bag(rng, frames, pose, side), {}, b""))
    for _ in range(6):  # random sizes, long texts, bytes after the last field
        pose = "".join(rng.choice("abc\u00e9\u4e2d_") for _ in range(rng.randint(0, 300)))
        extra = bytes(rng.randrange(256) for _ in range(rng.randint(0, 9)))
        written.append((make_bag(rng, rng.randint(0, 250), pose, rng.choice(["left", "right", "unknown"])),
                        {"trailing": len(extra)}, extra))
    for bag, error in refused(rng):
        written.append((bag, {"error": "invalid calibration bag: " + error}, b""))
    truncated = encode(make_bag(rng, 3, "cut", "left"))
    for i, (bag, expect, extra) in enumerate(written):
        with open(os.path.join(work, "case_%d.bag" % i), "wb") as f:
            f.write(encode(bag) + extra)
        # NaN taxels are null in the JSON form.
        shown = dict(bag, pressure=[None if math.isnan(p) else p for p in bag["pressure"]], **expect)
        with open(os.path.join(work, "case_%d.json" % i), "w") as f:
            json.dump(shown if not expect.get("error") else expect, f)
    for cut in (len(truncated) - 1, len(truncated) // 2, 3, 0):
        i = len(written)
        written.append(None)
        with open(os.path.join(work, "case_%d.bag" % i), "wb") as f:
            f.write(truncated[:cut])
        with open(os.path.join(work, "case_%d.json" % i), "w") as f:
            json.dump({"error_prefix": "invalid calibration bag: bag postcard decode: "}, f)
    env = dict(os.environ, KIVO_BAG_REFERENCE_DIR=work)
    subprocess.run([program, "--gtest_filter=BagReference.*"], env=env,
                   check=True)
    print("%d reference bags decoded and re-encoded or refused" % len(written))


if __name__ == "__main__":
    main()
