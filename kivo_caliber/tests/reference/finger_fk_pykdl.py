#!/usr/bin/env python3
"""Checks the finger chains of the calibration solver against PyKDL.

Runs the test program's FingerFkReference case, which writes random hand
models, joint angles and the six frames of every finger's chain, then builds
each chain as a KDL chain from the same model and compares every frame:
positions within 1e-9 mm, rotation matrices within 1e-12 per entry.

Then hands this script makes itself, off the template's proportions (bones
of 8 to 90 mm each, base joints anywhere within 120 mm, any transmitter
pose, coils turned by up to a radian, angles up to 2.5 rad either way, beyond
the joint limits): the program computes every finger's chain and coil
Jacobian. The frames must agree with KDL's as above; the Jacobian's entries
must be listed in the order of their definition, its joint columns must be
KDL's (ChainJntToJacSolver, within 1e-9) and its model-parameter columns
central differences of the KDL chain (step 1e-5, within 1e-6 relative).

Usage: finger_fk_pykdl.py TEST_PROGRAM WORK_DIR
Exits 77 (skipped) when PyKDL is not installed.
"""
import copy
import math
import os
import sys

import numpy as np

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


JAC_TOL = 1e-9
FD_TOL = 1e-6
FD_STEP = 1e-5
OFFSETS = [0, 5, 9, 13, 17]


def own_hand(rng):
    def finger():
        return {"meta_pos": list(rng.uniform(-120, 120, 3)), "bones": list(rng.uniform(8, 90, 3)),
                "emf_rx_pos": list(rng.uniform(-20, 20, 3)), "emf_rx_rpy": list(rng.uniform(-1, 1, 3))}
    return {"emf_tx_pos": list(rng.uniform(-300, 300, 3)),
            "emf_tx_rpy": [rng.uniform(-math.pi, math.pi), rng.uniform(-1.5, 1.5), rng.uniform(-math.pi, math.pi)],
            "fingers": [finger() for _ in range(5)], "theta": list(rng.uniform(-2.5, 2.5, 21))}


def finger_case(hand, f):
    fi = hand["fingers"][f]
    return {"finger": f, "emf_tx_pos": hand["emf_tx_pos"], "emf_tx_rpy": hand["emf_tx_rpy"],
            "meta_pos": fi["meta_pos"], "bones": fi["bones"], "emf_rx_pos": fi["emf_rx_pos"],
            "emf_rx_rpy": fi["emf_rx_rpy"], "angles": hand["theta"][OFFSETS[f]:OFFSETS[f] + (5 if f == 0 else 4)]}


def coil(case):
    chain, _ = build_chain(case)
    q = kdl.JntArray(chain.getNrOfJoints())
    for i, a in enumerate(case["angles"]):
        q[i] = a
    out = kdl.Frame()
    kdl.ChainFkSolverPos_recursive(chain).JntToCart(q, out)
    jac = kdl.Jacobian(chain.getNrOfJoints())
    kdl.ChainJntToJacSolver(chain).JntToJac(q, jac)
    return (np.array([out.p[i] for i in range(3)]), np.array([[out.M[r, c] for c in range(3)] for r in range(3)]),
            np.array([[jac[r, c] for c in range(chain.getNrOfJoints())] for r in range(6)]))


def parameter_slots(f):
    """Index of the full vector -> (key of the case, component) of the model parameters."""
    b = 6 + 11 * f
    slots = {i: ("emf_tx_pos", i) for i in range(3)}
    slots.update({3 + i: ("emf_tx_rpy", i) for i in range(3)})
    slots.update({b: ("meta_pos", 0), b + 1: ("meta_pos", 2)})
    slots.update({b + 2 + i: ("bones", i) for i in range(3)})
    slots.update({b + 5 + i: ("emf_rx_pos", i) for i in range(3)})
    slots.update({b + 8 + i: ("emf_rx_rpy", i) for i in range(3)})
    return slots


def differences(case, f):
    """Central differences of the coil position and angular velocity per parameter."""
    out = {}
    for index, (key, i) in parameter_slots(f).items():
        plus, minus = copy.deepcopy(case), copy.deepcopy(case)
        plus[key] = list(plus[key])
        minus[key] = list(minus[key])
        plus[key][i] += FD_STEP
        minus[key][i] -= FD_STEP
        (pp, rp, _), (pm, rm, _) = coil(plus), coil(minus)
        _, r0, _ = coil(case)
        w = (rp - rm) / (2 * FD_STEP) @ r0.T
        out[index] = ((pp - pm) / (2 * FD_STEP), np.array([w[2, 1], w[0, 2], w[1, 0]]))
    return out


def check_own(program, work):
    rng = np.random.default_rng(11101)
    hands = [own_hand(rng) for _ in range(16)]
    results = write_and_load(program, work, "finger_fk_script_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                             "FingerFkReference.SolvesScriptHands", inputs=hands, input_env="KIVO_CALIBER_SCRIPT_IN")
    failures = 0
    worst = {"frames": 0.0, "joints": 0.0, "params": 0.0}
    for n, (hand, fingers) in enumerate(zip(hands, results, strict=True)):
        for f, got in enumerate(fingers):
            case = dict(finger_case(hand, f), frames=got["frames"])
            dp, dr = check(case)
            worst["frames"] = max(worst["frames"], dp, dr)
            problems = [f"frames off by {dp:.3e} mm, {dr:.3e}"] if dp > POS_TOL or dr > ROT_TOL else []
            b, c, dof = 6 + 11 * f, 61 + OFFSETS[f], len(case["angles"])
            order_pos = [0, 1, 2, 3, 4, 5, b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7] + [c + j for j in range(dof)]
            order_rot = [c + j for j in range(dof)] + [3, 4, 5, b + 8, b + 9, b + 10]
            pos = {i: np.array(d) for i, d in got["pos_jacobian"]}
            rot = {i: np.array(d) for i, d in got["rot_jacobian"]}
            if [i for i, _ in got["pos_jacobian"]] != order_pos or [i for i, _ in got["rot_jacobian"]] != order_rot:
                problems.append("Jacobian entries not in the order of their definition")
            else:
                _, _, jac = coil(case)
                dj = max(max(float(np.abs(pos[c + j] - jac[:3, j]).max()), float(np.abs(rot[c + j] - jac[3:, j]).max()))
                         for j in range(dof))
                worst["joints"] = max(worst["joints"], dj)
                if dj > JAC_TOL:
                    problems.append(f"joint columns off KDL's by {dj:.3e}")
                for index, (dpos, drot) in differences(case, f).items():
                    got_pos, got_rot = pos.get(index, np.zeros(3)), rot.get(index, np.zeros(3))
                    e = max(float(np.abs(got_pos - dpos).max()) / max(1.0, float(np.abs(dpos).max())),
                            float(np.abs(got_rot - drot).max()) / max(1.0, float(np.abs(drot).max())))
                    worst["params"] = max(worst["params"], e)
                    if e > FD_TOL:
                        problems.append(f"parameter {index}: column off its central difference by {e:.3e}")
            for problem in problems:
                print(f"own hand {n} finger {f}: {problem}")
            failures += bool(problems)
    print(f"{len(hands)} hands of this script's; worst frame difference {worst['frames']:.3e}, joint columns "
          f"{worst['joints']:.3e} (tolerance {JAC_TOL}), parameter columns {worst['params']:.3e} relative "
          f"(tolerance {FD_TOL})")
    return failures


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "finger_fk_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                           "FingerFkReference.WriteCasesForPyKdl")
    if not cases:
        print("no cases written")
        return 1
    failures = check_own(program, work)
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
