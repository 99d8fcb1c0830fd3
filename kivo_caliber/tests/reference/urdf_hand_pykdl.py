#!/usr/bin/env python3
"""Checks the URDF hand model's finger chains against PyKDL.

Runs the test program's UrdfHandModelReference case, which writes a calibrated
hand URDF, random joint angles and the coil pose of every finger, then reads
the URDF here, builds each finger's chain from the root to its coil joint as a
KDL chain and compares: positions within 1e-12 m, rotation entries within
1e-12.

Then URDFs this script writes itself (script_hand_urdf.py: random origins,
turns and axes of any length, defaulted origins and axes, an extra fixed
joint, a prismatic joint) with random angles: the coil pose, the coil
Jacobian (KDL's ChainJntToJacSolver, zero beyond the chain's joints) and the
four landmark poses in the wrist frame (KDL chains to the landmark joints,
mapped by the inverse of the wrist joint's pose) within 1e-12; and URDFs
that lack a joint the model needs or have a six-joint chain, which must be
refused with the message their definition gives.

Usage: urdf_hand_pykdl.py TEST_PROGRAM WORK_DIR
Exits 77 (skipped) when PyKDL is not installed.
"""
import os
import sys
import xml.etree.ElementTree as ET

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "python"))
sys.path.insert(0, HERE)
from kivo_reference_cases import write_and_load  # noqa: E402
import script_hand_urdf  # noqa: E402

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


def chain_to(urdf_text, name):
    """The KDL chain from the root through the joint `name`."""
    root = ET.fromstring(urdf_text)
    joints = root.findall("joint")
    by_name = {j.get("name"): j for j in joints}
    by_child = {j.find("child").get("link"): j for j in joints}
    path = [by_name[name]]
    while path[-1].find("parent").get("link") in by_child:
        path.append(by_child[path[-1].find("parent").get("link")])
    chain = kdl.Chain()
    for joint in reversed(path):
        for segment in joint_segments(joint):
            chain.addSegment(segment)
    return chain


def build_chains(urdf_text):
    return [chain_to(urdf_text, coil) for coil in COILS]


def pose(chain, angles):
    """Position, rotation and Jacobian (6 x joints) at the chain's end."""
    q = kdl.JntArray(chain.getNrOfJoints())
    for i in range(chain.getNrOfJoints()):
        q[i] = angles[i]
    frame = kdl.Frame()
    if kdl.ChainFkSolverPos_recursive(chain).JntToCart(q, frame) < 0:
        raise RuntimeError("KDL forward kinematics failed")
    jac = kdl.Jacobian(chain.getNrOfJoints())
    kdl.ChainJntToJacSolver(chain).JntToJac(q, jac)
    return (np.array([frame.p[i] for i in range(3)]), np.array([[frame.M[r, c] for c in range(3)] for r in range(3)]),
            np.array([[jac[r, c] for c in range(chain.getNrOfJoints())] for r in range(6)]))


def own_urdfs(rng):
    """(URDF, the refusal expected or None) of this script's own."""
    good = [script_hand_urdf.hand_urdf(rng) for _ in range(3)]
    good.append(script_hand_urdf.hand_urdf(rng, prismatic="ring_finger_pip"))
    good.append(script_hand_urdf.hand_urdf(rng, scale=0.2))
    bad = [(script_hand_urdf.hand_urdf(rng, rename={"ring_rx_coil_fixed": "ring_coil"}),
            "URDF missing joint 'ring_rx_coil_fixed'"),
           (script_hand_urdf.hand_urdf(rng, rename={"index_finger_tip_fixed": "index_tip"}),
            "URDF missing joint 'index_finger_tip_fixed'"),
           (script_hand_urdf.hand_urdf(rng, rename={"index_finger_pip": "index_finger_pip2"}),
            "URDF missing landmark joint 'index_finger_pip'"),
           (script_hand_urdf.hand_urdf(rng, extra_thumb_joint=True), "finger chain has 6 DOF, maximum supported is 5"),
           (script_hand_urdf.hand_urdf(rng, rename={"emf_tx_to_wrist": "tx_to_wrist"}),
            "URDF missing joint 'emf_tx_to_wrist'")]
    return [(u, None) for u in good] + bad


def check_own(program, work):
    rng = np.random.default_rng(13301)
    urdfs = own_urdfs(rng)
    inputs = [{"urdf": u, "angles": [[list(rng.uniform(-2.5, 2.5, 5 if f == 0 else 4)) for f in range(5)]
                                     for _ in range(20)]} for u, _ in urdfs]
    results = write_and_load(program, work, "urdf_hand_script_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                             "UrdfHandModelReference.SolvesScriptUrdfs", inputs=inputs,
                             input_env="KIVO_CALIBER_SCRIPT_IN")
    failures = 0
    worst = 0.0
    for n, ((urdf, refusal), case, got) in enumerate(zip(urdfs, inputs, results, strict=True)):
        if refusal is not None or "error" in got:
            if got.get("error") != refusal:
                failures += 1
                print(f"own URDF {n}: refused with {got.get('error')!r}, expected {refusal!r}")
            continue
        coils = build_chains(urdf)
        wrist_p, wrist_r, _ = pose(chain_to(urdf, "emf_tx_to_wrist"), [])
        marks = [[chain_to(urdf, name) for name in script_hand_urdf.landmarks(f)] for f in range(5)]
        if got["dof"] != [c.getNrOfJoints() for c in coils]:
            failures += 1
            print(f"own URDF {n}: movable joints {got['dof']}, KDL's chains {[c.getNrOfJoints() for c in coils]}")
            continue
        for s, (angles, fingers) in enumerate(zip(case["angles"], got["sets"], strict=True)):
            for f in range(5):
                p, r, jac = pose(coils[f], angles[f])
                full = np.zeros((6, 5))
                full[:, :jac.shape[1]] = jac
                d = max(float(np.abs(p - fingers[f]["p"]).max()), float(np.abs(r - fingers[f]["r"]).max()),
                        float(np.abs(full - fingers[f]["jacobian"]).max()))
                for chain, mark in zip(marks[f], fingers[f]["landmarks"], strict=True):
                    lp, lr, _ = pose(chain, angles[f])
                    d = max(d, float(np.abs(wrist_r.T @ (lp - wrist_p) - mark["p"]).max()),
                            float(np.abs(wrist_r.T @ lr - mark["r"]).max()))
                worst = max(worst, d)
                if d > TOL:
                    failures += 1
                    print(f"own URDF {n}, set {s}, finger {f}: coil pose, Jacobian or landmarks off by {d:.3e}")
    print(f"{len(urdfs)} URDFs of this script's ({sum(r is not None for _, r in urdfs)} to refuse); worst "
          f"difference {worst:.3e} (tolerance {TOL})")
    return failures


def main():
    program, work = sys.argv[1], sys.argv[2]
    data = write_and_load(program, work, "urdf_hand_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                          "UrdfHandModelReference.WriteCasesForPyKdl")
    chains = build_chains(data["urdf"])
    solvers = [kdl.ChainFkSolverPos_recursive(c) for c in chains]
    if not data["cases"]:
        print("no cases written")
        return 1
    failures = check_own(program, work)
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
