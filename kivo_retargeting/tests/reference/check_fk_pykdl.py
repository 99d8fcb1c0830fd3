#!/usr/bin/env python3
"""Checks the retargeting forward kinematics against PyKDL.

Builds a KDL tree from each written URDF (a revolute joint turns about its
axis through its origin, as a URDF reader for KDL sets it up), walks the chain
from the root to every link and compares the link's position (1e-12 m) and
rotation (1e-12 per entry) with what the library computed, on the program's
generated models and on cases of this script's own (reference_cases.py: the
published robot models of both generations at and next to their bounds).

Usage: check_fk_pykdl.py TEST_PROGRAM WORK_DIR
Exits 77 (skipped) when PyKDL is not installed.
"""
import os
import sys
import xml.etree.ElementTree as ET

try:
    import PyKDL as kdl
except ImportError:
    print("PyKDL is not installed (python3-pykdl)")
    sys.exit(77)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference_cases import load_cases  # noqa: E402

TOL = 1e-12


def floats(text, default):
    return [float(v) for v in text.split()] if text is not None else default


def kdl_tree(urdf):
    robot = ET.fromstring(urdf)
    joints = robot.findall("joint")
    children = {j.find("child").get("link") for j in joints}
    root = next(link.get("name") for link in robot.findall("link") if link.get("name") not in children)
    tree = kdl.Tree(root)
    by_parent = {}
    for j in joints:
        by_parent.setdefault(j.find("parent").get("link"), []).append(j)
    pending = [root]
    while pending:
        parent = pending.pop()
        for j in by_parent.get(parent, []):
            origin = j.find("origin")
            xyz = floats(origin.get("xyz"), [0, 0, 0])
            rpy = floats(origin.get("rpy"), [0, 0, 0])
            frame = kdl.Frame(kdl.Rotation.RPY(*rpy), kdl.Vector(*xyz))
            if j.get("type") == "revolute":
                axis = kdl.Vector(*floats(j.find("axis").get("xyz"), [1, 0, 0]))
                axis.Normalize()
                joint = kdl.Joint(j.get("name"), frame.p, frame.M * axis, kdl.Joint.RotAxis)
            else:
                joint = kdl.Joint(j.get("name"), kdl.Joint.Fixed)
            child = j.find("child").get("link")
            if not tree.addSegment(kdl.Segment(child, joint, frame), parent):
                raise RuntimeError(f"KDL refused segment {child}")
            pending.append(child)
    return tree, root


def main():
    cases = load_cases(sys.argv[1], sys.argv[2])
    worst_p = worst_r = 0.0
    failures = 0
    for n, case in enumerate(cases):
        tree, root = kdl_tree(case["urdf"])
        q_by_name = dict(zip(case["joint_names"], case["q"]))
        for name, expected in case["links"].items():
            chain = tree.getChain(root, name)
            q = kdl.JntArray(chain.getNrOfJoints())
            i = 0
            for s in range(chain.getNrOfSegments()):
                joint = chain.getSegment(s).getJoint()
                if joint.getType() != kdl.Joint.Fixed:
                    q[i] = q_by_name[joint.getName()]
                    i += 1
            out = kdl.Frame()
            if kdl.ChainFkSolverPos_recursive(chain).JntToCart(q, out) < 0:
                raise RuntimeError("KDL forward kinematics failed")
            dp = max(abs(out.p[k] - expected["p"][k]) for k in range(3))
            dr = max(abs(out.M[r, c] - expected["r"][r][c]) for r in range(3) for c in range(3))
            worst_p, worst_r = max(worst_p, dp), max(worst_r, dr)
            if dp > TOL or dr > TOL:
                failures += 1
                print(f"case {n}, link {name}: position off by {dp:.3e} m, rotation by {dr:.3e}")
    print(f"{len(cases)} models ({sum(bool(c.get('own')) for c in cases)} of this script's own); worst position {worst_p:.3e} m, worst rotation entry {worst_r:.3e} "
          f"(tolerance {TOL})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
