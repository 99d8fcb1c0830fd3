#!/usr/bin/env python3
"""Checks that a settled per-frame IK solve has nothing material left to do.

Runs the test program's IkSettledReference case, which writes a calibrated
hand URDF, the joint limits and the IK settings, and, per finger solve of
noisy human-like motion (1 mm, 0.5 degree tracker noise, now and then a NaN
target), the target coil pose, the finger's start angles and the answers of a
settled solve and of a full-budget solve from the same start. For every solve:

- the settled answer is within 1e-6 rad of the full-budget one, per joint;
- a NaN target leaves the start angles as they were;
- where the settled solve stopped early, the QP step at its answer, built
  here from PyKDL's coil pose and Jacobian (chains from the same URDF) and
  solved by brute force over the active sets, moves no joint by more than
  1e-6 rad: further trials could not change the answer materially.

Usage: ik_settled_pykdl.py TEST_PROGRAM WORK_DIR
Exits 77 (skipped) when PyKDL is not installed.
"""
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "python"))
sys.path.insert(0, HERE)
from kivo_reference_cases import write_and_load  # noqa: E402

try:
    import PyKDL as kdl
except ImportError:
    print("PyKDL is not installed (python3-pykdl)")
    sys.exit(77)

from box_qp_kkt import oracle  # noqa: E402
from urdf_hand_pykdl import build_chains  # noqa: E402

TOL = 1e-6
THUMB_REST = [0.0, 0.26, 0.0, 0.35, 0.17]
FINGER_REST = [0.26, 0.0, 0.35, 0.17]


def rest_angles(finger, ranges, n):
    out = []
    defaults = THUMB_REST if finger == 0 else FINGER_REST
    for i in range(n):
        r = defaults[i] if i < len(defaults) else 0.0
        if i < len(ranges):
            lo, hi = ranges[i]
            if abs(r) >= 1e-12 and (lo + hi) / 2 < 0 and lo <= -r <= hi:
                r = -r
            r = min(max(r, lo), hi)
        out.append(r)
    return np.array(out)


def rotation_log(m):
    """The rotation vector of a rotation matrix."""
    c = max(-1.0, min(1.0, (np.trace(m) - 1) / 2))
    theta = math.acos(c)
    v = np.array([m[2, 1] - m[1, 2], m[0, 2] - m[2, 0], m[1, 0] - m[0, 1]])
    if theta < 1e-12:
        return v / 2
    return v * theta / (2 * math.sin(theta))


def log_jacobian(w):
    theta = np.linalg.norm(w)
    cross = np.array([[0, -w[2], w[1]], [w[2], 0, -w[0]], [-w[1], w[0], 0]])
    if theta < 1e-8:
        return np.eye(3) + 0.5 * cross
    c0 = theta * math.sin(theta) / (2 * (1 - math.cos(theta)))
    c2 = 1 / theta**2 - math.sin(theta) / (2 * theta * (1 - math.cos(theta)))
    return c0 * np.eye(3) + c2 * np.outer(w, w) + 0.5 * cross


def qp_step(chain, finger, q, last, previous, p_t, r_t, ranges, rest, c):
    """The full QP increment of one step at angles q."""
    n = chain.getNrOfJoints()
    jq = kdl.JntArray(n)
    for i in range(n):
        jq[i] = q[i]
    frame = kdl.Frame()
    kdl.ChainFkSolverPos_recursive(chain).JntToCart(jq, frame)
    jac = kdl.Jacobian(n)
    kdl.ChainJntToJacSolver(chain).JntToJac(jq, jac)
    j = np.array([[jac[r, k] for k in range(n)] for r in range(6)])
    r_c = np.array([[frame.M[r, k] for k in range(3)] for r in range(3)])
    p_c = np.array([frame.p[i] for i in range(3)])
    k = 1000.0
    e = np.concatenate([k * (p_t - p_c), rotation_log(r_c.T @ r_t)])
    w_conv = e[3:] if np.linalg.norm(e[3:]) <= math.pi - 1e-6 else rotation_log(r_t.T @ r_c)
    weights = np.array([c["position_cost"]] * 3 + [c["orientation_cost"]] * 3)
    d = np.vstack([-k * j[:3], -log_jacobian(w_conv) @ r_c.T @ j[3:]])
    a = weights[:, None] * d
    b = -c["gain"] * weights * e
    mu = c["lm_damping"] * b @ b
    h = a.T @ a + (mu + c["global_damping"]) * np.eye(n)
    g = -a.T @ b
    w_rest = c["rest_pose_weight"] * (c["rest_pose_weight_thumb_scale"] if finger == 0 else 1.0)
    step = c["v_max"] * c["dt"]
    lo, hi = np.zeros(n), np.zeros(n)
    for u in range(n):
        if c["rest_pose_weight"] > 0 and w_rest > 0 and not (finger != 0 and u == 3):
            h[u, u] += w_rest
            g[u] += w_rest * (q[u] - rest[u])
        if c["temporal_smooth_weight"] > 0:
            h[u, u] += c["temporal_smooth_weight"]
            g[u] += c["temporal_smooth_weight"] * (q[u] - 2 * last[u] + previous[u])
        low, high = ranges[u] if u < len(ranges) else (-math.pi, math.pi)
        lo[u] = max(c["config_limit_gain"] * (low - q[u]), -step)
        hi[u] = min(c["config_limit_gain"] * (high - q[u]), step)
    return oracle(h, g, lo, hi)


def main():
    program, work = sys.argv[1], sys.argv[2]
    data = write_and_load(program, work, "ik_settled_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                          "IkSettledReference.WriteCasesForPyKdl")
    chains = build_chains(data["urdf"])
    cases = data["cases"]
    if not cases:
        print("no cases written")
        return 1
    failures = 0
    worst_diff = worst_step = 0.0
    early = nan_targets = trials_settled = trials_full = 0
    for n, case in enumerate(cases):
        f = case["finger"]
        settled, full = np.array(case["settled"]), np.array(case["full"])
        trials_settled += case["settled_trials"]
        trials_full += case["full_trials"]
        diff = float(np.abs(settled - full).max())
        worst_diff = max(worst_diff, diff)
        if diff > TOL:
            failures += 1
            print(f"case {n} (finger {f}): settled answer {diff:.3e} rad from the full budget's")
        if any(v is None for v in case["p"]):
            nan_targets += 1
            if list(settled) != case["last"]:
                failures += 1
                print(f"case {n} (finger {f}): a NaN target moved the angles")
            continue
        if case["settled_trials"] >= case["full_trials"]:
            continue
        early += 1
        ranges = data["limits"][f]
        rest = rest_angles(f, ranges, len(settled))
        dq = qp_step(chains[f], f, settled, np.array(case["last"]), np.array(case["previous"]),
                     np.array(case["p"]), np.array(case["r"]), ranges, rest, data["config"])
        step = float(np.abs(dq).max())
        worst_step = max(worst_step, step)
        if step > TOL:
            failures += 1
            print(f"case {n} (finger {f}): the next QP step would move a joint by {step:.3e} rad")
    print(f"{len(cases)} finger solves ({early} stopped early, {nan_targets} NaN targets), trials {trials_settled} "
          f"settled against {trials_full}; worst difference {worst_diff:.3e} rad, worst step left {worst_step:.3e} "
          f"rad (tolerance {TOL})")
    return 1 if failures or early == 0 or nan_targets == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
