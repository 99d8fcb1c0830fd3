#!/usr/bin/env python3
"""Checks the calibration poses' per-finger averages against numpy.

Runs the test program's TransformPosesReference case, which writes random
recordings of the six poses (f32 positions in metres, quaternions x, y, z, w
of random sign and a norm near 1) and the solver poses it made of them. For
every finger numpy takes the mean position times 1000 and the eigenvector of
the largest eigenvalue of the mean q qT (q = (w, x, y, z), numpy.linalg.eigh),
normalised and turned into a rotation matrix; a left hand is then mirrored
(y to -y, R to S R S with S = diag(1, -1, 1)). Positions must agree within
1e-9 mm, rotation matrices within 1e-9. Some recordings hold one NaN or
infinite coordinate (null in the JSON): the first such finger, in the fit's
pose order, frame order and finger order, must be the one the refusal names.

Usage: pose_average_numpy.py TEST_PROGRAM WORK_DIR
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

TOL = 1e-9
POSES = ["flat_open", "pinch_index", "pinch_middle", "pinch_ring", "pinch_pinky", "four_finger_bend_90"]
FINGERS = ["thumb", "index", "middle", "ring", "pinky"]


def refusal(recording):
    """The text that refuses the first finger with a non-finite coordinate."""
    for k, frames in enumerate(recording):
        for i, frame in enumerate(frames):
            for f, finger in enumerate(frame):
                values = finger["p"] + finger["q"]
                if any(v is None or not np.isfinite(v) for v in values):
                    return (f"pose '{POSES[k]}' frame {i}: finger '{FINGERS[f]}' has a non-finite position or "
                            "orientation")
    return None


def rotation(q):
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def average(frames, finger):
    pos = np.mean([np.array(f[finger]["p"], dtype=np.float64) * 1000.0 for f in frames], axis=0)
    qs = [np.array([f[finger]["q"][3], f[finger]["q"][0], f[finger]["q"][1], f[finger]["q"][2]], dtype=np.float64)
          for f in frames]
    if len(qs) == 1:
        return pos, rotation(qs[0])
    m = sum(np.outer(q, q) for q in qs) / len(qs)
    values, vectors = np.linalg.eigh(m)
    return pos, rotation(vectors[:, int(np.argmax(values))])


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "pose_average_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                           "TransformPosesReference.WriteCasesForNumpy")
    if not cases:
        print("no cases written")
        return 1
    s = np.diag([1.0, -1.0, 1.0])
    worst_pos = worst_rot = 0.0
    failures = 0
    refused = 0
    for n, case in enumerate(cases):
        expected = refusal(case["frames"])
        if expected is not None or "error" in case:
            refused += 1
            if case.get("error") != expected:
                failures += 1
                print(f"case {n}: refused with {case.get('error')!r}, expected {expected!r}")
            continue
        for k, frames in enumerate(case["frames"]):
            for f in range(5):
                pos, rot = average(frames, f)
                if case["left"]:
                    pos = pos * np.array([1.0, -1.0, 1.0])
                    rot = s @ rot @ s
                got = case["poses"][k][f]
                dp = float(np.abs(np.array(got["pos"]) - pos).max())
                dr = float(np.abs(np.array(got["rot"]) - rot).max())
                worst_pos, worst_rot = max(worst_pos, dp), max(worst_rot, dr)
                if dp > TOL or dr > TOL:
                    failures += 1
                    print(f"case {n} pose {k} finger {f}: position off by {dp:.3e}, rotation by {dr:.3e}")
    print(f"{len(cases)} recordings, {refused} refused for a non-finite coordinate; worst position difference "
          f"{worst_pos:.3e} mm, rotation {worst_rot:.3e} (tolerance {TOL})")
    return 1 if failures or refused == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
