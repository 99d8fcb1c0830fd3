#!/usr/bin/env python3
"""Checks the retargeting robot model and cost against the numpy reference.

For every written case: the finger-ordered joint names, every link position
(1e-12 m), the robot keypoints (1e-12 m), and both stage objectives' cost and
gradient (1e-10 relative; a gradient relative to its largest entry). Prints
the reference's own time per stage-2 evaluation, for the benchmark's table.
The cases are the program's generated ones and cases of this script's own
(reference_cases.py: the published robot models of both generations, human
keypoints, joint vectors at and next to the bounds).

Usage: check_topo_numpy.py TEST_PROGRAM WORK_DIR
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from reference_cases import load_cases  # noqa: E402
from topo_reference import KinematicTree, TopoModel  # noqa: E402

POS_TOL = 1e-12  # m
REL_TOL = 1e-10


def relative(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    return float(np.max(np.abs(a - b)) / max(np.max(np.abs(b)), 1e-300))


def check(case):
    tree = KinematicTree(case["urdf"], case["side"])
    model = TopoModel(tree, case)
    problems = []
    if tree.joint_names != case["joint_names"]:
        problems.append(f"joint order {case['joint_names']} against {tree.joint_names}")
    q, ref = np.array(case["q"]), np.array(case["reference"])
    poses, _ = tree.forward_kinematics(q)
    worst_pos = max(np.max(np.abs(poses[tree.link_index[name]][1] - np.array(link["p"])))
                    for name, link in case["links"].items())
    p, _ = model.robot_keypoints(q)
    worst_pos = max(worst_pos, float(np.max(np.abs(p - np.array(case["robot_keypoints"])))))
    if worst_pos > POS_TOL:
        problems.append(f"positions off by {worst_pos:.3e} m")
    target = model.frame_target(case["human"])
    worst_rel = 0.0
    for stage, fn in (("stage1", model.stage1), ("stage2", model.stage2)):
        cost, grad = fn(q, ref, target)
        rc = relative(case[stage]["cost"], cost)
        rg = relative(case[stage]["gradient"], grad)
        worst_rel = max(worst_rel, rc, rg)
        if rc > REL_TOL or rg > REL_TOL:
            problems.append(f"{stage}: cost off by {rc:.3e}, gradient by {rg:.3e} (relative)")
    return problems, worst_pos, worst_rel, (model, q, ref, target)


def main():
    cases = load_cases(sys.argv[1], sys.argv[2])
    failures = 0
    worst_pos = worst_rel = 0.0
    timing = None
    for n, case in enumerate(cases):
        problems, pos, rel, timing = check(case)
        worst_pos, worst_rel = max(worst_pos, pos), max(worst_rel, rel)
        for problem in problems:
            print(f"case {n}: {problem}")
        failures += bool(problems)
    print(f"{len(cases)} cases ({sum(bool(c.get('own')) for c in cases)} of this script's own); worst position {worst_pos:.3e} m (tolerance {POS_TOL}), "
          f"worst relative cost/gradient {worst_rel:.3e} (tolerance {REL_TOL})")
    model, q, ref, target = timing
    runs = 300
    start = time.perf_counter()
    for _ in range(runs):
        model.stage2(q, ref, target)
    print(f"numpy reference: {1e6 * (time.perf_counter() - start) / runs:.1f} us per stage-2 objective with gradient")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
