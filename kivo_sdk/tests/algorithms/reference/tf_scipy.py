#!/usr/bin/env python3
"""Checks the glove's waist-to-wrist rotation (tf) against SciPy.

Runs the test program's TfReference case, which writes random unit palm
orientations, the side, the roll-pitch-yaw offset in degrees and the
handler's rotation. Here: roll, pitch and yaw of the palm from
Rotation.as_euler('xyz') (extrinsic x, y, z: Rz · Ry · Rx), roll and pitch
negated for the left hand, then offset · imu · side with the side rotation
about x by -90° (right) or +90° (left). Rotations must agree within 1e-5
per component (up to sign); the handler computes in f32.

Usage: tf_scipy.py TEST_PROGRAM WORK_DIR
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

TOL = 1e-5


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
    if len(cases) < 100 or worst > TOL:
        sys.exit(1)


if __name__ == "__main__":
    main()
