#!/usr/bin/env python3
"""Checks the fusion's finger kinematics and thumb solve against SciPy.

Runs the test program's FingerFusionReference case, which writes
- forward-kinematics cases: base, segment lengths, five angles, the tip, the
  three segment rotations and their f32 quaternions (x, y, z, w);
- thumb cases: the anchor angles, the filter angles now and at the anchor,
  the target and the library's solved angles and step count.

Here the rotations come from scipy's Rotation: thumb R1 = Rz Rx Ry (intrinsic
"ZXY"), R2 = R1 Rx(q3), R3 = R2 Rx(q4); other fingers R1 = Rx Ry ("XY"),
R2 = R1 Rx(q2), R3 = R2 Rx(q3); each segment ends L further along -z of its
rotation. Tips must agree within 1e-12 m, rotations within 1e-12 and the
quaternions within 1e-6 (f32, up to sign).

For the thumb, angles 3 and 4 follow the filter (angle 3 = anchor + wrap of
the filter's PIP change, angle 4 = anchor + half of angle 3's change, each
clamped to its bounds), then scipy.optimize.least_squares solves angles 0 to
2 from the same start with angle 1 bounded (where the library's angle 1
ends on a bound, angles 0 and 2 with angle 1 held there, since the solve
projects out steps that push past it). The library's tip must be within
1e-4 m of least_squares' tip, its angles inside the bounds, its angles 3 and
4 equal to these, and it must have taken at most 20 steps.

Usage: finger_fusion_scipy.py TEST_PROGRAM WORK_DIR
Exits 77 (skipped) when SciPy is not installed.
"""
import math
import os
import sys

try:
    import numpy as np
    from scipy.optimize import least_squares
    from scipy.spatial.transform import Rotation
except ImportError as e:
    print(f"reference modules missing: {e}")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

DEG = math.pi / 180


def rx(a):
    return Rotation.from_euler("x", a).as_matrix()


def fk(thumb, base, lengths, q):
    if thumb:
        r1 = Rotation.from_euler("ZXY", q[0:3]).as_matrix()
        r2 = r1 @ rx(q[3])
        r3 = r2 @ rx(q[4])
    else:
        r1 = Rotation.from_euler("XY", q[0:2]).as_matrix()
        r2 = r1 @ rx(q[2])
        r3 = r2 @ rx(q[3])
    p = np.array(base, dtype=float)
    for r, length in zip((r1, r2, r3), lengths):
        p = p + r @ np.array([0.0, 0.0, -length])
    return p, (r1, r2, r3)


def wrap(x):
    return ((x + math.pi) % (2 * math.pi)) - math.pi


def bounds(a, mirror):
    if mirror:
        return {1: (min(a[1], -60 * DEG), 90 * DEG), 3: (min(a[3], -15 * DEG), 100 * DEG),
                4: (min(a[4], -15 * DEG), 100 * DEG)}
    return {1: (-90 * DEG, max(a[1], 60 * DEG)), 3: (-100 * DEG, max(a[3], 15 * DEG)),
            4: (-100 * DEG, max(a[4], 15 * DEG))}


def check_fk(cases):
    worst_p = worst_r = worst_q = 0.0
    for c in cases:
        tip, rots = fk(c["thumb"], c["base"], c["lengths"], c["q"])
        worst_p = max(worst_p, np.max(np.abs(tip - np.array(c["tip"]))))
        for r, got_r, got_q in zip(rots, c["rotations_colmajor"], c["quaternions"]):
            worst_r = max(worst_r, np.max(np.abs(r - np.array(got_r).reshape(3, 3, order="F"))))
            ref = Rotation.from_matrix(r).as_quat()
            got = np.array(got_q)
            worst_q = max(worst_q, min(np.max(np.abs(ref - got)), np.max(np.abs(ref + got))))
    print(f"fk: {len(cases)} cases, tip {worst_p:.3g} m, rotation {worst_r:.3g}, quaternion {worst_q:.3g}")
    return len(cases) >= 100 and worst_p < 1e-12 and worst_r < 1e-12 and worst_q < 1e-6


def check_thumb(cases):
    ok = True
    faced = 0
    worst = 0.0
    most_steps = 0
    for i, c in enumerate(cases):
        a, f, fa = c["anchor"], c["f"], c["f_anchor"]
        b = bounds(a, c["mirror"])
        q = list(a)
        q[3] = min(max(wrap(f[2] - fa[2]) + a[3], b[3][0]), b[3][1])
        q[4] = min(max(a[4] + 0.5 * (q[3] - a[3]), b[4][0]), b[4][1])
        q[1] = min(max(q[1], b[1][0]), b[1][1])
        target = np.array(c["target"])

        def residual(x):
            return fk(True, c["base"], c["lengths"], [x[0], x[1], x[2], q[3], q[4]])[0] - target

        got = c["angles"]
        on_bound = min(abs(got[1] - b[1][0]), abs(got[1] - b[1][1])) < 1e-9
        if on_bound:
            # The solve keeps angle 1 on the bound it reached (its steps
            # project out the outward push): least_squares on that face.
            x1 = got[1]
            face = least_squares(lambda x: residual([x[0], x1, x[1]]), [q[0], q[2]], xtol=1e-14, ftol=1e-14,
                                 gtol=1e-14)
            ref_tip = residual([face.x[0], x1, face.x[1]]) + target
            faced += 1
        else:
            lo = [-np.inf, b[1][0], -np.inf]
            hi = [np.inf, b[1][1], np.inf]
            ref = least_squares(residual, [q[0], q[1], q[2]], bounds=(lo, hi), xtol=1e-14, ftol=1e-14, gtol=1e-14)
            ref_tip = residual(ref.x) + target
        got_tip = fk(True, c["base"], c["lengths"], got)[0]
        d = float(np.linalg.norm(got_tip - ref_tip))
        worst = max(worst, d)
        most_steps = max(most_steps, c["iterations"])
        inside = b[1][0] - 1e-12 <= got[1] <= b[1][1] + 1e-12
        fixed = abs(got[3] - q[3]) < 1e-12 and abs(got[4] - q[4]) < 1e-12
        if d > 1e-4 or not inside or not fixed or c["iterations"] > 20:
            print(f"case {i}: tip difference {d:.3g} m, inside {inside}, distal {fixed}, steps {c['iterations']}")
            ok = False
    print(f"thumb: {len(cases)} cases ({faced} ending on angle 1's bound), largest tip difference {worst:.3g} m, "
          f"most steps {most_steps}")
    return ok and len(cases) >= 100


def main():
    program, work = sys.argv[1], sys.argv[2]
    doc = write_and_load(program, work, "finger_fusion_cases.json", "KIVO_FINGER_FUSION_REFERENCE_OUT",
                         "FingerFusionReference.WritesCases")
    ok = check_fk(doc["fk"])
    ok = check_thumb(doc["thumb"]) and ok
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
