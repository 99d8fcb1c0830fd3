#!/usr/bin/env python3
"""Checks the URDF hand model's finger chains against PyKDL.

Runs the test program's UrdfHandModelReference case, which writes a calibrated
hand URDF, random joint angles and the coil pose of every finger, then reads
the URDF here, builds each finger's chain from the root to its coil joint as a
KDL chain and compares: positions within 1e-12 m, rotation entries within
1e-12.

Usage: urdf_hand_pykdl.py TEST_PROGRAM WORK_DIR
Exits 77 (skipped) when PyKDL is not installed.
"""
import os
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

try:
    import PyKDL as kdl
except ImportError:
    print("PyKDL is not installed (python3-pykdl)")
    sys.exit(77)

TOL = 1e-12
COILS = ["thumb_rx_coil_fixed", "index_rx_coil_fixed", "middle_rx_coil_fixed", "ring_rx_coil_fixed",
         "pinky_rx_coil_fixed"]


def numbers(text, default):
    return [float(x) for x in text.split()] if text else default


def joint_segments(joint):
    """The KDL segments of one URDF joint: its origin, then its motion."""
    origin = joint.find("origin")
    xyz = numbers(origin.get("xyz") if origin is not None else None, [0.0, 0.0, 0.0])
    rpy = numbers(origin.get("rpy") if origin is not None else None, [0.0, 0.0, 0.0])
    frame = kdl.Frame(kdl.Rotation.RPY(*rpy), kdl.Vector(*xyz))
    segments = [kdl.Segment(kdl.Joint(kdl.Joint.Fixed), frame)]
    kind = joint.get("type")
    if kind in ("revolute", "continuous", "prismatic"):
        axis_el = joint.find("axis")
        axis = kdl.Vector(*numbers(axis_el.get("xyz") if axis_el is not None else None, [1.0, 0.0, 0.0]))
        axis.Normalize()
        motion = kdl.Joint.TransAxis if kind == "prismatic" else kdl.Joint.RotAxis
        segments.append(kdl.Segment(kdl.Joint(joint.get("name"), kdl.Vector(0, 0, 0), axis, motion),
                                    kdl.Frame.Identity()))
    return segments


def build_chains(urdf_text):
    root = ET.fromstring(urdf_text)
    joints = root.findall("joint")
    by_name = {j.get("name"): j for j in joints}
    by_child = {j.find("child").get("link"): j for j in joints}
    chains = []
    for coil in COILS:
        path = [by_name[coil]]
        while path[-1].find("parent").get("link") in by_child:
            path.append(by_child[path[-1].find("parent").get("link")])
        chain = kdl.Chain()
        for joint in reversed(path):
            for segment in joint_segments(joint):
                chain.addSegment(segment)
        chains.append(chain)
    return chains


def main():
    program, work = sys.argv[1], sys.argv[2]
    data = write_and_load(program, work, "urdf_hand_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                          "UrdfHandModelReference.WriteCasesForPyKdl")
    chains = build_chains(data["urdf"])
    solvers = [kdl.ChainFkSolverPos_recursive(c) for c in chains]
    if not data["cases"]:
        print("no cases written")
        return 1
    failures = 0
    worst_p = worst_r = 0.0
    for n, case in enumerate(data["cases"]):
        f = case["finger"]
        q = kdl.JntArray(chains[f].getNrOfJoints())
        if chains[f].getNrOfJoints() != len(case["angles"]):
            print(f"case {n}: chain has {chains[f].getNrOfJoints()} joints, {len(case['angles'])} angles")
            return 1
        for i, a in enumerate(case["angles"]):
            q[i] = a
        frame = kdl.Frame()
        if solvers[f].JntToCart(q, frame) < 0:
            raise RuntimeError("KDL forward kinematics failed")
        dp = max(abs(frame.p[i] - case["p"][i]) for i in range(3))
        dr = max(abs(frame.M[r, c] - case["r"][r][c]) for r in range(3) for c in range(3))
        worst_p, worst_r = max(worst_p, dp), max(worst_r, dr)
        if dp > TOL or dr > TOL:
            failures += 1
            print(f"case {n} (finger {f}): position off by {dp:.3e} m, rotation by {dr:.3e}")
    print(f"{len(data['cases'])} coil poses; worst position {worst_p:.3e} m, worst rotation entry {worst_r:.3e} "
          f"(tolerance {TOL})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
