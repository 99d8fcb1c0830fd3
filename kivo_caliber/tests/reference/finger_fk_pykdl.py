#!/usr/bin/env python3
"""Checks the finger chains of the calibration solver against PyKDL.

Runs the test program's FingerFkReference case, which writes random hand
models, joint angles and the six frames of every finger's chain, then builds
each chain as a KDL chain from the same model and compares every frame:
positions within 1e-9 mm, rotation matrices within 1e-12 per entry.

Usage: finger_fk_pykdl.py TEST_PROGRAM WORK_DIR
Exits 77 (skipped) when PyKDL is not installed.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

try:
    import PyKDL as kdl
except ImportError:
    print("PyKDL is not installed (python3-pykdl)")
    sys.exit(77)

POS_TOL = 1e-9  # mm
ROT_TOL = 1e-12


def vec(v):
    return kdl.Vector(v[0], v[1], v[2])


def rpy_frame(rpy, pos):
    # KDL's RPY is Rz(yaw) * Ry(pitch) * Rx(roll), fixed axes X, Y, Z.
    return kdl.Frame(kdl.Rotation.RPY(rpy[0], rpy[1], rpy[2]), vec(pos))


def bone(length):
    return kdl.Frame(kdl.Vector(0, 0, -length))


def fixed(tip):
    return kdl.Segment(kdl.Joint(kdl.Joint.Fixed), tip)


def rot(axis, tip=None):
    kind = {"x": kdl.Joint.RotX, "y": kdl.Joint.RotY, "z": kdl.Joint.RotZ}[axis]
    return kdl.Segment(kdl.Joint(kind), tip if tip is not None else kdl.Frame.Identity())


def build_chain(case):
    """The finger's chain and, per recorded frame, the number of segments up to it."""
    chain = kdl.Chain()
    base = rpy_frame(case["emf_tx_rpy"], case["emf_tx_pos"]) * kdl.Frame(vec(case["meta_pos"]))
    proximal, middle, distal = case["bones"]
    coil = rpy_frame(case["emf_rx_rpy"], case["emf_rx_pos"])
    if case["finger"] == 0:
        segments = [
            (fixed(base), 0),           # frame 0: CMC
            (rot("z"), None),           # cmc_rot
            (rot("x"), 1),              # cmc_flex; frame 1 before the abduction
            (rot("y", bone(proximal)), 2),  # cmc_abd; frame 2: MCP
            (rot("x", bone(middle)), 3),    # mcp; frame 3: IP
            (rot("x", bone(distal)), 4),    # ip; frame 4: tip
            (fixed(coil), 5),
        ]
    else:
        segments = [
            (fixed(base), 0),
            (rot("x"), None),           # mcp_flex
            (rot("y"), 1),              # mcp_abd
            (fixed(bone(proximal)), 2),  # PIP
            (rot("x", bone(middle)), 3),  # pip; DIP
            (rot("x", bone(distal)), 4),  # dip; tip
            (fixed(coil), 5),
        ]
    at = {}
    for count, (segment, frame) in enumerate(segments, start=1):
        chain.addSegment(segment)
        if frame is not None:
            at[frame] = count
    return chain, at


def check(case):
    chain, at = build_chain(case)
    q = kdl.JntArray(chain.getNrOfJoints())
    for i, a in enumerate(case["angles"]):
        q[i] = a
    solver = kdl.ChainFkSolverPos_recursive(chain)
    worst_p = worst_r = 0.0
    for k, expected in enumerate(case["frames"]):
        out = kdl.Frame()
        if solver.JntToCart(q, out, at[k]) < 0:
            raise RuntimeError("KDL forward kinematics failed")
        dp = max(abs(out.p[i] - expected["p"][i]) for i in range(3))
        dr = max(abs(out.M[r, c] - expected["r"][r][c]) for r in range(3) for c in range(3))
        worst_p, worst_r = max(worst_p, dp), max(worst_r, dr)
    return worst_p, worst_r


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "finger_fk_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                           "FingerFkReference.WriteCasesForPyKdl")
    if not cases:
        print("no cases written")
        return 1
    failures = 0
    worst_p = worst_r = 0.0
    for n, case in enumerate(cases):
        dp, dr = check(case)
        worst_p, worst_r = max(worst_p, dp), max(worst_r, dr)
        if dp > POS_TOL or dr > ROT_TOL:
            failures += 1
            print(f"case {n} (finger {case['finger']}): position off by {dp:.3e} mm, rotation by {dr:.3e}")
    print(f"{len(cases)} chains; worst position {worst_p:.3e} mm (tolerance {POS_TOL}), "
          f"worst rotation entry {worst_r:.3e} (tolerance {ROT_TOL})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
