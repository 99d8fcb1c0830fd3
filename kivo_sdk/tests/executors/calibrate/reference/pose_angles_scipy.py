#!/usr/bin/env python3
"""Checks the calibration poses' angle conventions against SciPy.

Runs the test program's PoseAnglesReference case, which writes random
quaternions a and b (not normalised, away from gimbal lock) with the
program's roll, pitch and yaw of a, of b relative to a, and the angle between
their z axes, all in degrees (f32). Here: Rotation.from_quat(a).as_euler('ZYX')
(yaw, pitch, roll of R = Rz·Ry·Rx), the same of a⁻¹·b, and the angle between
a(z) and b(z). Every angle must agree within 1e-4 degrees (modulo 360).

Usage: pose_angles_scipy.py TEST_PROGRAM WORK_DIR
Exits 77 (skipped) when SciPy is not installed.
"""
import os
import sys

try:
    import numpy as np
    from scipy.spatial.transform import Rotation
except ImportError as e:
    print(f"reference modules missing: {e}")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..",
                                "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

TOL = 1e-4


def angle_diff(x, y):
    d = (np.asarray(x) - np.asarray(y) + 180.0) % 360.0 - 180.0
    return float(np.max(np.abs(d)))


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "pose_angles.json", "KIVO_CALIBRATE_ANGLES_OUT",
                           "PoseAnglesReference.WritesCases")
    worst = 0.0
    for c in cases:
        ra, rb = Rotation.from_quat(c["a"]), Rotation.from_quat(c["b"])
        yaw, pitch, roll = ra.as_euler("ZYX", degrees=True)
        worst = max(worst, angle_diff([roll, pitch, yaw], c["rpy"]))
        yaw, pitch, roll = (ra.inv() * rb).as_euler("ZYX", degrees=True)
        worst = max(worst, angle_diff([roll, pitch, yaw], c["rel"]))
        za, zb = ra.apply([0.0, 0.0, 1.0]), rb.apply([0.0, 0.0, 1.0])
        axis = np.degrees(np.arccos(np.clip(np.dot(za, zb), -1.0, 1.0)))
        worst = max(worst, abs(axis - c["axis"]))
    print(f"{len(cases)} cases, largest difference {worst:.3g} deg")
    if len(cases) < 10000 or worst > TOL:
        sys.exit(1)


if __name__ == "__main__":
    main()
