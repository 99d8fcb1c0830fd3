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

Then recordings this script makes itself (f32 values): quaternions of a
common rotation with noise of up to 0.6 rad, signs flipped frame by frame
(antipodal pairs), norms from 0.5 to 2, single frames, a pose outside the
six; and recordings with one NaN or infinite coordinate. Besides the poses
and refusals as above, the quaternion check's line on standard error must be
the one its definition gives (count, violations beyond 1e-4, the largest
|norm - 1| and the first violation, in the map's key order).

Usage: pose_average_numpy.py TEST_PROGRAM WORK_DIR
"""
import math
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


def f32(v):
    return float(np.float32(v))


def random_rotation(rng):
    q = rng.normal(size=4)
    return q / np.linalg.norm(q)


def quat_mul(a, b):
    aw, ax, ay, az = a
    bw, bx, by, bz = b
    return np.array([aw * bw - ax * bx - ay * by - az * bz, aw * bx + ax * bw + ay * bz - az * by,
                     aw * by - ax * bz + ay * bw + az * bx, aw * bz + ax * by - ay * bx + az * bw])


def own_recording(rng, n, broken):
    """Per pose name its frames, each five fingers of p and q (x, y, z, w)."""
    frames_per_pose = 1 if n % 7 == 0 else int(rng.integers(2, 25))
    names = POSES + (["thumb_to_index_dip"] if n % 3 == 0 else [])
    recording = {}
    for name in names:
        centres = [random_rotation(rng) for _ in range(5)]
        spread = rng.uniform(0.0, 0.6)
        frames = []
        for i in range(frames_per_pose):
            frame = []
            for f in range(5):
                axis = rng.normal(size=3)
                angle = spread * rng.random()
                turn = np.concatenate([[math.cos(angle / 2)], math.sin(angle / 2) * axis / np.linalg.norm(axis)])
                q = quat_mul(turn, centres[f]) * (-1 if (i + f) % 2 else 1)
                if rng.random() < 0.2:
                    q = q * rng.uniform(0.5, 2.0)
                elif rng.random() < 0.5:
                    q = q * (1 + rng.uniform(-2e-4, 2e-4))
                w, x, y, z = q
                frame.append({"p": [f32(v) for v in rng.uniform(-0.3, 0.3, 3)], "q": [f32(x), f32(y), f32(z), f32(w)]})
            frames.append(frame)
        recording[name] = frames
    if broken:
        frames = recording[POSES[int(rng.integers(6))]]
        finger = frames[int(rng.integers(len(frames)))][int(rng.integers(5))]
        key, i = ("p", int(rng.integers(3))) if rng.random() < 0.5 else ("q", int(rng.integers(4)))
        finger[key][i] = ["nan", "inf", "-inf"][int(rng.integers(3))]
    return recording


def exponent(v):
    """v as {:.2e} writes it: two decimals, the exponent without sign padding."""
    mantissa, exp = f"{v:.2e}".split("e")
    return f"{mantissa}e{int(exp)}"


def check_line(recording):
    """The quaternion check's line of a recording without non-finite values."""
    total = violations = 0
    worst = 0.0
    first = None
    for name in sorted(recording):
        for i, frame in enumerate(recording[name]):
            for f, finger in enumerate(frame):
                norm = math.sqrt(sum(float(v) ** 2 for v in finger["q"]))
                d = abs(norm - 1)
                total += 1
                worst = max(worst, d)
                if d > 1e-4:
                    violations += 1
                    if first is None:
                        first = (name, i, f, norm)
    if violations:
        name, i, f, norm = first
        return (f"[WARN] transform_poses: non-unit quaternions detected: {violations}/{total} "
                f"({100 * violations / total:.2f}%), max |norm - 1| = {exponent(worst)}, first at pose='{name}' "
                f"frame={i} finger={f} norm={norm:.6f}\n")
    return f"[INFO] transform_poses: all {total} quaternions are unit (max |norm - 1| = {exponent(worst)})\n"


class Tally:
    """Failures, refusals and the worst differences over recordings."""

    def __init__(self):
        self.failures = self.refused = 0
        self.worst_pos = self.worst_rot = 0.0

    def compare(self, label, frames, left, got):
        """One recording (frames per pose, fingers of p and q) against the
        program's poses or refusal; True when it was to be refused."""
        expected = refusal(frames)
        if expected is not None or "error" in got:
            self.refused += 1
            if got.get("error") != expected:
                self.failures += 1
                print(f"{label}: refused with {got.get('error')!r}, expected {expected!r}")
            return True
        s = np.diag([1.0, -1.0, 1.0])
        for k in range(6):
            for f in range(5):
                pos, rot = average(frames[k], f)
                if left:
                    pos = pos * np.array([1.0, -1.0, 1.0])
                    rot = s @ rot @ s
                dp = float(np.abs(np.array(got["poses"][k][f]["pos"]) - pos).max())
                dr = float(np.abs(np.array(got["poses"][k][f]["rot"]) - rot).max())
                self.worst_pos, self.worst_rot = max(self.worst_pos, dp), max(self.worst_rot, dr)
                if dp > TOL or dr > TOL:
                    self.failures += 1
                    print(f"{label} pose {k} finger {f}: position off by {dp:.3e}, rotation by {dr:.3e}")
        return False

    def summary(self, what, count):
        print(f"{count} {what}, {self.refused} refused for a non-finite coordinate; worst position difference "
              f"{self.worst_pos:.3e} mm, rotation {self.worst_rot:.3e} (tolerance {TOL})")
        return self.failures + (self.refused == 0)


def check_own(program, work):
    rng = np.random.default_rng(10205)
    cases = [{"left": n % 2 == 1, "recording": own_recording(rng, n, n % 5 == 4)} for n in range(40)]
    results = write_and_load(program, work, "pose_average_script_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                             "TransformPosesReference.AveragesScriptRecordings", inputs=cases,
                             input_env="KIVO_CALIBER_SCRIPT_IN")
    tally = Tally()
    for n, (case, got) in enumerate(zip(cases, results, strict=True)):
        frames = [[[{"p": [float(v) for v in fi["p"]], "q": [float(v) for v in fi["q"]]} for fi in frame]
                   for frame in case["recording"][name]] for name in POSES]
        if tally.compare(f"own case {n}", frames, case["left"], got):
            continue
        line = check_line(case["recording"])
        if got["stderr"] != line:
            tally.failures += 1
            print(f"own case {n}: the quaternion check wrote {got['stderr']!r}, expected {line!r}")
    return tally.summary("recordings of this script's", len(cases))


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "pose_average_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                           "TransformPosesReference.WriteCasesForNumpy")
    if not cases:
        print("no cases written")
        return 1
    failures = check_own(program, work)
    tally = Tally()
    for n, case in enumerate(cases):
        tally.compare(f"case {n}", case["frames"], case["left"], case)
    failures += tally.summary("recordings", len(cases))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
