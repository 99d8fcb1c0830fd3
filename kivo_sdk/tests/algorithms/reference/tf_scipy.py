#!/usr/bin/env python3
"""Checks the glove's waist-to-wrist rotation (tf) against SciPy.

Runs the test program's TfReference case, which writes random unit palm
orientations, the side, the roll-pitch-yaw offset in degrees and the
handler's rotation. Here: roll, pitch and yaw of the palm from
Rotation.as_euler('xyz') (extrinsic x, y, z: Rz · Ry · Rx), roll and pitch
negated for the left hand, then offset · imu · side with the side rotation
about x by -90° (right) or +90° (left). Rotations must agree within 1e-5
per component (up to sign); the handler computes in f32.

Then palm samples of this script's own, transformed by the program's
TfReference.TransformsScriptSamples: a palm swinging through a human range of
motion with orientations of a length off one by up to 3 % (as a sensor's
filter leaves them), poses within a milliradian of pitch ±90°, raw
orientations whose pitch sine is beyond ±1 (the pitch is then exactly ±π/2),
the offset left to its default (0, 0, 90) right and (0, 0, −90) left or set,
and a sample with a NaN component. These are checked against a transcription
of the handler's definition in f64 (the angles from the raw components, not
from a unit quaternion): within 1e-5 per component up to sign (1e-3 within a
milliradian of the poles, where the f32 pitch sine rounds to ±1), and
non-finite exactly where the transcription is.

Usage: tf_scipy.py TEST_PROGRAM WORK_DIR
Exits 77 (skipped) when SciPy is not installed.
"""
import math
import os
import random
import sys

try:
    import numpy as np
    from scipy.spatial.transform import Rotation
except ImportError as e:
    print(f"reference modules missing: {e}")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

TOL = 1e-5


# The handler's definitions: defaults of the rpy offset (degrees) and the side
# rotation's roll, right and left.
DEFAULT_RPY_DEG = {True: (0.0, 0.0, 90.0), False: (0.0, 0.0, -90.0)}
SIDE_ROLL = {True: -math.pi / 2, False: math.pi / 2}
# Near the poles the f32 pitch sine rounds to ±1 up to sqrt(2 * 2^-24) = 3.5e-4
# rad away from them: the rotation can be that far off.
NEAR_POLE_TOL = 1e-3


def rpy_quat(r, p, y):
    sr, cr = math.sin(r / 2), math.cos(r / 2)
    sp, cp = math.sin(p / 2), math.cos(p / 2)
    sy, cy = math.sin(y / 2), math.cos(y / 2)
    return (sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
            cr * cp * cy + sr * sp * sy)


def hamilton(a, b):
    x1, y1, z1, w1 = a
    x2, y2, z2, w2 = b
    return (w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2, w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
            w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2, w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2)


def transcription(q, right, rpy_deg):
    x, y, z, w = q
    roll = math.atan2(2 * (y * z + w * x), 1 - 2 * (x * x + y * y))
    s = 2 * (w * y - x * z)
    pitch = math.copysign(math.pi / 2, s) if abs(s) >= 1 else math.asin(s)
    yaw = math.atan2(2 * (x * y + w * z), 1 - 2 * (y * y + z * z))
    imu = rpy_quat(roll, pitch, yaw) if right else rpy_quat(-roll, -pitch, yaw)
    side = rpy_quat(SIDE_ROLL[right], 0.0, 0.0)
    off = rpy_quat(*(math.radians(d) for d in (rpy_deg or DEFAULT_RPY_DEG[right])))
    return hamilton(hamilton(off, imu), side), s


def own_cases(rng):
    cases = []

    def add(q, right, rpy=None):
        cases.append({"q": list(q), "right": right, "rpy_deg": rpy})

    # A palm swinging: wrist flexion, deviation and forearm turn as slow
    # sinusoids, the sensor's quaternion a little off unit length.
    for i in range(300):
        t = i * 0.02
        r, p, y = 1.2 * math.sin(0.9 * t), 0.8 * math.sin(1.7 * t + 0.3), 2.5 * math.sin(0.4 * t + 1.0)
        scale = 1 + rng.uniform(-0.03, 0.03)
        q = [c * scale for c in rpy_quat(r, p, y)]
        rpy = None if i % 3 else [rng.uniform(-180, 180) for _ in range(3)]
        add(q, i % 2 == 0, rpy)
    # Within a milliradian of the poles.
    for i in range(40):
        p = math.copysign(math.pi / 2 - rng.uniform(0, 1e-3), rng.uniform(-1, 1))
        add(rpy_quat(rng.uniform(-3, 3), p, rng.uniform(-3, 3)), i % 2 == 0)
    # Raw components whose pitch sine is beyond ±1.
    for i in range(20):
        q = [c * rng.uniform(1.1, 1.4) for c in rpy_quat(rng.uniform(-3, 3), math.copysign(1.4, i % 4 - 1.5),
                                                       rng.uniform(-3, 3))]
        add(q, i % 2 == 0)
    add([0.0, 0.6, 0.0, 1.0], True)  # s = 1.2
    add([0.1, "nan", 0.2, 0.9], False)
    return cases


def own_check(program, work):
    cases = own_cases(random.Random(8109))
    got_all = write_and_load(program, work, "tf_own.json", "KIVO_TF_REFERENCE_OUT", "TfReference.TransformsScriptSamples",
                             inputs=cases, input_env="KIVO_TF_REFERENCE_IN")
    worst, worst_pole, beyond, bad = 0.0, 0.0, 0, []
    for i, (c, got) in enumerate(zip(cases, got_all, strict=True)):
        q = [float(v) for v in c["q"]]
        ref, s = transcription(q, c["right"], c["rpy_deg"])
        got = [float(v) for v in got]
        if not all(math.isfinite(v) for v in ref):
            if any(math.isfinite(v) for v in got):
                bad.append(f"case {i}: {got}, the definition gives {ref}")
            continue
        diff = min(max(abs(a - b) for a, b in zip(ref, got)), max(abs(a + b) for a, b in zip(ref, got)))
        beyond += abs(s) >= 1
        if abs(abs(s) - 1) < 1e-6 * 4 or abs(s) >= 1:
            worst_pole = max(worst_pole, diff)
            tol = NEAR_POLE_TOL
        else:
            worst = max(worst, diff)
            tol = TOL
        if not diff <= tol:
            bad.append(f"case {i} q={c['q']} right={c['right']} rpy={c['rpy_deg']}: {got}, the definition gives {ref}")
    print(f"script's samples: {len(cases)} ({beyond} beyond the poles), largest difference {worst:.3g}, "
          f"{worst_pole:.3g} at the poles")
    print("\n".join(bad[:10]))
    return bool(bad) or beyond < 20


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "tf_cases.json", "KIVO_TF_REFERENCE_OUT", "TfReference.WritesCases")
    worst = 0.0
    for c in cases:
        roll, pitch, yaw = Rotation.from_quat(c["q"]).as_euler("xyz")
        if c["right"]:
            imu = Rotation.from_euler("xyz", [roll, pitch, yaw])
            side = Rotation.from_euler("xyz", [-np.pi / 2, 0, 0])
        else:
            imu = Rotation.from_euler("xyz", [-roll, -pitch, yaw])
            side = Rotation.from_euler("xyz", [np.pi / 2, 0, 0])
        offset = Rotation.from_euler("xyz", c["rpy_deg"], degrees=True)
        ref = (offset * imu * side).as_quat()
        got = np.array(c["rotation"])
        diff = min(np.max(np.abs(ref - got)), np.max(np.abs(ref + got)))
        worst = max(worst, diff)
    print(f"{len(cases)} cases, largest difference {worst:.3g}")
    failed = len(cases) < 100 or worst > TOL
    failed = own_check(program, work) or failed
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
