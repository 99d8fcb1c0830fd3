#!/usr/bin/env python3
"""Checks the JSON that recording channels store against values written out
here: Python's json module reads each text, member names must come in the
catalogue's field order, f32 fields must read back to the same float32 (NaN
and infinities as null), f64 fields and integers exactly; the header time is
timestamp_us x 1000 and absent without a header.

Usage: check_json_rows.py TEST_PROGRAM WORK_DIR
"""
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402


class F32:
    def __init__(self, v):
        self.v = v


def f32_equal(got, want):
    if want is None or (isinstance(want, float) and not math.isfinite(want)):
        return got is None
    return isinstance(got, (int, float)) and np.float32(got) == np.float32(want) and \
        math.copysign(1, float(np.float32(got))) == math.copysign(1, float(np.float32(want)))


def same(got, want, path):
    if isinstance(want, F32):
        return [] if f32_equal(got, want.v) else [f"{path}: {got!r} is not the float32 {want.v!r}"]
    if isinstance(want, list):
        if not isinstance(got, list) or len(got) != len(want):
            return [f"{path}: {got!r} against {len(want)} elements"]
        return [p for i, (g, w) in enumerate(zip(got, want)) for p in same(g, w, f"{path}[{i}]")]
    if isinstance(want, tuple):  # an object: (name, value) pairs in field order
        if not isinstance(got, list) or [k for k, _ in got] != [k for k, _ in want]:
            return [f"{path}: members {[k for k, _ in got] if isinstance(got, list) else got!r}"]
        return [p for (k, g), (_, w) in zip(got, want) for p in same(g, w, f"{path}.{k}")]
    if isinstance(want, float):
        ok = isinstance(got, float) and got == want and math.copysign(1, got) == math.copysign(1, want)
        return [] if ok else [f"{path}: {got!r} is not {want!r}"]
    return [] if (type(got) is type(want) and got == want) else [f"{path}: {got!r} is not {want!r}"]


def obj(*pairs):
    return tuple(pairs)


def vec3(x, y, z):
    return obj(("x", x), ("y", y), ("z", z))


def joint(nid, status, tp, ap, tv, av, tq, seq):
    return obj(("nid", nid), ("status", status), ("target_pos", F32(tp)), ("actual_pos", F32(ap)),
               ("target_vel", F32(tv)), ("actual_vel", F32(av)), ("torque", F32(tq)), ("bcast_seq", seq))


cov = [0.0] * 9
cov_mid = [0.0] * 4 + [0.25] + [0.0] * 4
EXPECTED = {
    "JointState": (obj(("cycle_id", 7), ("num_joints", 2), ("joints", [
        joint(1, 0, 0.1, -2.5, 1.5e-7, 3.4028235e38, float("nan"), 4000000000),
        joint(2, 255, 1.0 / 3.0, -0.0, 16777216.0, 1e10, float("inf"), 0)])), None),
    "ImuData": (obj(("header", obj(("seq", 9), ("timestamp_us", 1234), ("frame_id", 'imu "palm"'))),
                    ("orientation", obj(("x", 0.1), ("y", -0.7), ("z", 1.0 / 3.0), ("w", 0.71))),
                    ("orientation_covariance", cov_mid),
                    ("angular_velocity", vec3(1e-300, -1.5e300, 0.0)),
                    ("angular_velocity_covariance", cov),
                    ("linear_acceleration", vec3(9.81, -0.0, 2.5)),
                    ("linear_acceleration_covariance", cov)), 1234000),
    "Vec<f32>": ([F32(0.1), F32(1.0 / 3.0), F32(-0.0), F32(16777216.0), F32(1.5e-7)], None),
    "String": ("a\"b\\\n\x01 \u4e2d\U0001F600", None),
    "bool": (True, None),
    "i64": (-9223372036854775808, None),
}


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "json_rows.json", "KIVO_RECORDING_JSON_ROWS_OUT",
                           "JsonRowsReference.WriteCases")
    problems = []
    seen = set()
    for case in cases:
        name = case["type"]
        seen.add(name)
        want, source = EXPECTED[name]
        got = json.loads(case["json"], object_pairs_hook=list)
        problems += same(got, want, name)
        if case["source_ns"] != source:
            problems.append(f"{name}: source_ns {case['source_ns']!r} is not {source!r}")
    if seen != set(EXPECTED):
        problems.append(f"rows written: {sorted(seen)}")
    for p in problems:
        print(p)
    print(f"{len(cases)} rows, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
