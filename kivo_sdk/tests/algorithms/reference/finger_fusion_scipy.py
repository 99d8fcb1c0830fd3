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

Then cases of this script's own, computed by the program's
FingerFusionReference.SolvesScriptCases and checked against a transcription
of the fusion's definitions (forward kinematics, the f32 matrix-to-quaternion
method with its four branches, the thumb bounds and damped Gauss-Newton):
- forward kinematics of hands off a template's proportions (segment lengths
  scaled 0.75 to 1.3) at human joint ranges and past ±π: tips and rotations
  within 1e-12;
- rotations of half a turn about each axis, of trace exactly 0 and random
  ones: the quaternion equal to the f32 transcription within 1e-7 and to
  SciPy's up to sign within 1e-6;
- a thumb moving through opposition and back with the filter's PIP change
  since the anchor, targets reached, unreachable, at the anchor's own tip and
  pulling angle 1 onto either bound, for both sides: the same step count,
  angles within 1e-6 and residual within 1e-9 of the transcription's solve,
  and where that ends below the stop tolerance of 1e-4 m the library's too.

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


# The fusion's definitions.
THUMB_TOL = 1e-4
THUMB_MAX_STEPS = 20
JACOBIAN_STEP = 1e-5
DAMPING = 1e-4
BOUND_SLACK = 1e-9
MAX_STEP = 0.3
TEMPLATE = {"thumb": (0.045, 0.032, 0.027), "index": (0.045, 0.026, 0.021), "middle": (0.05, 0.03, 0.022),
            "ring": (0.047, 0.028, 0.021), "pinky": (0.037, 0.021, 0.019)}


def axis_rotation(axis, a):
    """The rotation by a about x, y or z (axis 0, 1, 2)."""
    return Rotation.from_rotvec(a * np.eye(3)[axis]).as_matrix()


def fk_definition(thumb, base, lengths, q):
    if thumb:
        r1 = axis_rotation(2, q[0]) @ axis_rotation(0, q[1]) @ axis_rotation(1, q[2])
        r2 = r1 @ axis_rotation(0, q[3])
        r3 = r2 @ axis_rotation(0, q[4])
    else:
        r1 = axis_rotation(0, q[0]) @ axis_rotation(1, q[1])
        r2 = r1 @ axis_rotation(0, q[2])
        r3 = r2 @ axis_rotation(0, q[3])
    p = np.array(base, dtype=float)
    for r, length in zip((r1, r2, r3), lengths):
        p = p + r @ np.array([0.0, 0.0, -length])
    return p, (r1, r2, r3)


def quaternion_definition(m):
    m = np.asarray(m, dtype=np.float32)
    one, two, four = np.float32(1), np.float32(2), np.float32(4)
    trace = m[0, 0] + m[1, 1] + m[2, 2]
    if trace > 0:
        s = two * np.sqrt(trace + one)
        return [(m[2, 1] - m[1, 2]) / s, (m[0, 2] - m[2, 0]) / s, (m[1, 0] - m[0, 1]) / s, s / four]
    if m[0, 0] > m[1, 1] and m[0, 0] > m[2, 2]:
        s = two * np.sqrt(one + m[0, 0] - m[1, 1] - m[2, 2])
        return [s / four, (m[0, 1] + m[1, 0]) / s, (m[0, 2] + m[2, 0]) / s, (m[2, 1] - m[1, 2]) / s]
    if m[1, 1] > m[2, 2]:
        s = two * np.sqrt(one + m[1, 1] - m[0, 0] - m[2, 2])
        return [(m[0, 1] + m[1, 0]) / s, s / four, (m[1, 2] + m[2, 1]) / s, (m[0, 2] - m[2, 0]) / s]
    s = two * np.sqrt(one + m[2, 2] - m[0, 0] - m[1, 1])
    return [(m[0, 2] + m[2, 0]) / s, (m[1, 2] + m[2, 1]) / s, s / four, (m[1, 0] - m[0, 1]) / s]


def solve_definition(base, lengths, mirror, a, f, fa, target):
    b = bounds(a, mirror)
    q = list(a)
    q[3] = min(max(wrap(f[2] - fa[2]) + a[3], b[3][0]), b[3][1])
    q[4] = min(max(a[4] + 0.5 * (q[3] - a[3]), b[4][0]), b[4][1])
    q[1] = min(max(q[1], b[1][0]), b[1][1])
    target = np.array(target)

    def tip(x):
        return fk_definition(True, base, lengths, x)[0]

    steps = 0
    while True:
        p = tip(q)
        e = target - p
        if np.linalg.norm(e) < THUMB_TOL or steps >= THUMB_MAX_STEPS:
            return q, steps, float(np.linalg.norm(e))
        j = np.zeros((3, 3))
        for c in range(3):
            moved = list(q)
            moved[c] += JACOBIAN_STEP
            j[:, c] = (tip(moved) - p) / JACOBIAN_STEP
        d = np.linalg.solve(j.T @ j + DAMPING * np.eye(3), j.T @ e)
        if (d[1] > 0 and q[1] >= b[1][1] - BOUND_SLACK) or (d[1] < 0 and q[1] <= b[1][0] + BOUND_SLACK):
            j[:, 1] = 0
            d = np.linalg.solve(j.T @ j + DAMPING * np.eye(3), j.T @ e)
        largest = np.max(np.abs(d))
        if largest > MAX_STEP:
            d = d * (MAX_STEP / largest)
        for i in range(3):
            q[i] += d[i]
        q[1] = min(max(q[1], b[1][0]), b[1][1])
        steps += 1


def own_cases(rng):
    fk_cases, quats, thumbs = [], [], []
    for i in range(120):
        name = list(TEMPLATE)[i % 5]
        thumb = name == "thumb"
        lengths = [c * rng.uniform(0.75, 1.3) for c in TEMPLATE[name]]
        base = list(rng.uniform(-0.06, 0.06, size=3))
        if thumb:
            q = [rng.uniform(-0.8, 0.8), rng.uniform(-1.0, 1.0), rng.uniform(-1.1, 1.1), rng.uniform(-0.3, 1.6),
                 rng.uniform(-0.3, 1.6)]
        else:
            q = [rng.uniform(-0.2, 1.75), rng.uniform(-0.35, 0.35), rng.uniform(0, 1.9), rng.uniform(0, 1.4), 0.0]
        if i % 12 == 0:
            q = [rng.choice([-1, 1]) * rng.uniform(3.0, 3.3) for _ in range(5)]  # past ±π
        fk_cases.append({"thumb": thumb, "base": base, "lengths": lengths, "q": q})
    for axis in range(3):
        for a in (math.pi, math.pi - 1e-3, 2.5):
            quats.append(axis_rotation(axis, a))
    quats.append(np.array([[0.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]))  # trace exactly 0
    quats += [Rotation.random(random_state=int(rng.integers(1 << 31))).as_matrix() for _ in range(40)]
    for mirror in (True, False):
        sgn = 1 if mirror else -1
        lengths = [c * rng.uniform(0.85, 1.2) for c in TEMPLATE["thumb"]]
        base = [0.02, -0.01 * sgn, 0.03]
        for i in range(30):
            t = i / 29
            opposition = math.sin(math.pi * t)  # out to the little finger and back
            anchor = [0.3 * sgn * opposition, sgn * (0.6 * opposition - 0.2), 0.2 * opposition,
                      0.5 * opposition, 0.3 * opposition]
            f_anchor = list(rng.uniform(-0.4, 0.4, size=5))
            f = list(f_anchor)
            f[2] += 0.4 * math.sin(3 * t) + rng.normal(scale=0.01)
            # The distal angles the solve derives from the filter's PIP change.
            b = bounds(anchor, mirror)
            q3 = min(max(wrap(f[2] - f_anchor[2]) + anchor[3], b[3][0]), b[3][1])
            q4 = min(max(anchor[4] + 0.5 * (q3 - anchor[3]), b[4][0]), b[4][1])
            moved = [anchor[0] + 0.3 * math.sin(5 * t), anchor[1] + 0.25 * math.cos(4 * t),
                     anchor[2] + 0.2 * math.sin(2 * t), q3, q4]
            # Reachable, or half a millimetre off (sensor noise).
            target = fk_definition(True, base, lengths, moved)[0] + rng.normal(scale=0.0005 * (i % 2), size=3)
            if i == 0:
                target = fk_definition(True, base, lengths, anchor)[0]  # already there when PIP holds
                f = list(f_anchor)
            if i % 7 == 3:
                target = np.array(base) + np.array([0.0, 0.0, -0.3])  # beyond the thumb's reach
            if i % 7 == 5:
                moved[1] = sgn * 2.2  # past angle 1's bound on the side's far end
                target = fk_definition(True, base, lengths, moved)[0]
            if i % 7 == 6:
                moved[1] = -sgn * 2.2  # and the near one
                target = fk_definition(True, base, lengths, moved)[0]
            thumbs.append({"mirror": mirror, "base": base, "lengths": lengths, "anchor": anchor, "f": f,
                           "f_anchor": f_anchor, "target": [float(x) for x in target]})
    return {"fk": fk_cases, "quaternion": [m.flatten().tolist() for m in quats], "thumb": thumbs}


def own_check(program, work):
    cases = own_cases(np.random.default_rng(8116))
    got = write_and_load(program, work, "finger_fusion_own.json", "KIVO_FINGER_FUSION_REFERENCE_OUT",
                         "FingerFusionReference.SolvesScriptCases", inputs=cases,
                         input_env="KIVO_FINGER_FUSION_REFERENCE_IN")
    bad = []
    worst_fk = 0.0
    for i, (c, g) in enumerate(zip(cases["fk"], got["fk"], strict=True)):
        tip, rots = fk_definition(c["thumb"], c["base"], c["lengths"], c["q"])
        d = max(np.max(np.abs(tip - np.array(g["tip"]))),
                max(np.max(np.abs(r - np.array(gr).reshape(3, 3))) for r, gr in zip(rots, g["rotations"])))
        worst_fk = max(worst_fk, d)
        if not d <= 1e-12:
            bad.append(f"fk case {i}: off by {d:.3g}")
    worst_q = 0.0
    for i, (m, g) in enumerate(zip(cases["quaternion"], got["quaternion"], strict=True)):
        m = np.array(m).reshape(3, 3)
        ref = np.array(quaternion_definition(m), dtype=np.float64)
        sp = Rotation.from_matrix(m).as_quat()
        g = np.array(g)
        d = np.max(np.abs(ref - g))
        d_sp = min(np.max(np.abs(sp - g)), np.max(np.abs(sp + g)))
        worst_q = max(worst_q, d)
        if not (d <= 1e-7 and d_sp <= 1e-6):
            bad.append(f"quaternion case {i}: {g.tolist()}, definition {ref.tolist()}, SciPy {sp.tolist()}")
    worst_a, steps, converged = 0.0, 0, 0
    for i, (c, g) in enumerate(zip(cases["thumb"], got["thumb"], strict=True)):
        q, n, res = solve_definition(c["base"], c["lengths"], c["mirror"], c["anchor"], c["f"], c["f_anchor"],
                                     c["target"])
        d = max(abs(a - b) for a, b in zip(q, g["angles"]))
        worst_a = max(worst_a, d)
        steps += n
        converged += res < THUMB_TOL
        # Twenty steps towards a target out of reach carry rounding of the
        # forward differences (an ulp over the 1e-5 step) into the angles.
        if n != g["iterations"] or not d <= 1e-6 or not abs(res - g["residual"]) <= 1e-9:
            bad.append(f"thumb case {i}: {g['iterations']} steps, angles {g['angles']}, residual {g['residual']}; "
                       f"definition {n} steps, {q}, residual {res}")
    print(f"script's cases: fk {len(cases['fk'])} (largest difference {worst_fk:.3g}), quaternions "
          f"{len(cases['quaternion'])} ({worst_q:.3g}), thumb {len(cases['thumb'])} ({converged} converged, "
          f"{steps} steps in all, angles within {worst_a:.3g})")
    print("\n".join(bad[:10]))
    return bool(bad)


def main():
    program, work = sys.argv[1], sys.argv[2]
    doc = write_and_load(program, work, "finger_fusion_cases.json", "KIVO_FINGER_FUSION_REFERENCE_OUT",
                         "FingerFusionReference.WritesCases")
    ok = check_fk(doc["fk"])
    ok = check_thumb(doc["thumb"]) and ok
    ok = not own_check(program, work) and ok
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
