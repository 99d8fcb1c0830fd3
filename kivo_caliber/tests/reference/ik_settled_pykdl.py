#!/usr/bin/env python3
"""Checks that a settled per-frame IK solve has nothing material left to do.

Runs the test program's IkSettledReference case, which writes a calibrated
hand URDF, the joint limits and the IK settings, and, per finger solve of
noisy human-like motion (1 mm, 0.5 degree tracker noise, now and then a NaN
target), the target coil pose, the finger's start angles and the answers of a
settled solve and of a full-budget solve from the same start. For every solve:

- the settled answer is within 1e-6 rad of the full-budget one, per joint;
- a NaN target leaves the start angles as they were;
- where the settled solve stopped early and the full budget moved on, the QP step at its answer, built
  here from PyKDL's coil pose and Jacobian (chains from the same URDF) and
  solved by brute force over the active sets, moves no joint by more than
  1e-6 rad: further trials could not change the answer materially.

Then hands this script makes itself: URDFs of its own (script_hand_urdf.py),
the built-in joint-limit table and the IK settings' defaults as their
definitions give them (and a variant without smoothing and rest terms), and
targets along a path of in-range angles through KDL's chains with tracker
noise, now and then a NaN or a target out of reach; the same checks hold.
Settings that break a rule (a NaN, a gain of 0, a negative time step, a limit
gain above 1) must be refused with the first failing check's message.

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
from urdf_hand_pykdl import build_chains, pose  # noqa: E402
import script_hand_urdf  # noqa: E402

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


def check_solves(chains, cases, limits, config, label):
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
        if case["settled_trials"] >= case["full_trials"] or list(settled) == list(full):
            continue  # nothing left out: the full budget found no other angles
        early += 1
        ranges = limits[f]
        rest = rest_angles(f, ranges, len(settled))
        dq = qp_step(chains[f], f, settled, np.array(case["last"]), np.array(case["previous"]),
                     np.array(case["p"]), np.array(case["r"]), ranges, rest, config)
        step = float(np.abs(dq).max())
        worst_step = max(worst_step, step)
        if step > TOL:
            failures += 1
            print(f"case {n} (finger {f}): the next QP step would move a joint by {step:.3e} rad")
    print(f"{label}: {len(cases)} finger solves ({early} stopped early, {nan_targets} NaN targets), trials {trials_settled} "
          f"settled against {trials_full}; worst difference {worst_diff:.3e} rad, worst step left {worst_step:.3e} "
          f"rad (tolerance {TOL})")
    return failures + (early == 0) + (nan_targets == 0)


# The built-in joint-limit table (degrees): four fingers, then the thumb.
FINGER_LIMITS_DEG = [(-10, 89.5), (-35, 45), (0.5, 89.5), (0.5, 89.5)]
THUMB_LIMITS_DEG = [(-45, 45), (-35, 50), (-65, 60), (-15, 100), (-15, 95)]
DEFAULTS = {"position_cost": 0.3, "orientation_cost": 0.1 * 180 / math.pi, "gain": 0.5, "lm_damping": 0.0001,
            "global_damping": 1e-6, "dt": 1 / 120, "v_max": math.pi, "config_limit_gain": 0.5,
            "rest_pose_weight": 1.0, "rest_pose_weight_thumb_scale": 0.01, "temporal_smooth_weight": 20.0}
REFUSED = [({"position_cost": "nan", "gain": 0.0}, "QpIkConfig: position_cost must be >= 0 (got NaN)"),
           ({"gain": 0.0, "dt": -1.0}, "QpIkConfig: gain must be in (0, 1] (got 0)"),
           ({"dt": -1.0, "lm_damping": -1.0}, "QpIkConfig: dt must be > 0 (got -1)"),
           ({"config_limit_gain": 1.5}, "QpIkConfig: config_limit_gain must be in [0, 1] (got 1.5)")]


def own_hands(rng):
    deg = math.pi / 180
    limits = [[[lo * deg, hi * deg] for lo, hi in (THUMB_LIMITS_DEG if f == 0 else FINGER_LIMITS_DEG)]
              for f in range(5)]
    hands = []
    for n, config in enumerate([DEFAULTS, dict(DEFAULTS, temporal_smooth_weight=0.0, rest_pose_weight=0.0, gain=1.0)]):
        urdf = script_hand_urdf.hand_urdf(rng)
        chains = build_chains(urdf)
        phase = rng.uniform(0, 6, 21)
        frames = []
        for t in range(30):
            frame = []
            for f in range(5):
                angles = [(lo + hi) / 2 + 0.45 * (hi - lo) * math.sin(0.05 * t + phase[4 * f + j])
                          for j, (lo, hi) in enumerate(limits[f])]
                p, r, _ = pose(chains[f], angles)
                axis = rng.normal(size=3)
                r = r @ axis_angle(axis / np.linalg.norm(axis), rng.normal(0, 0.5 * math.pi / 180))
                p = p + rng.normal(0, 0.001, 3)
                if (t * 5 + f) % 41 == 40:
                    p = p + 0.3
                target = {"p": [float(v) for v in p], "r": r.tolist()}
                if (t * 5 + f) % 37 == 36:
                    target["p"][n % 3] = "nan"
                frame.append(target)
            frames.append(frame)
        hands.append({"urdf": urdf, "limits": limits, "config": config, "frames": frames})
    for change, message in REFUSED:
        hands.append({"urdf": hands[0]["urdf"], "limits": limits, "config": dict(DEFAULTS, **change), "frames": [],
                      "refusal": message})
    return hands


def axis_angle(axis, angle):
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def check_own(program, work):
    hands = own_hands(np.random.default_rng(13001))
    results = write_and_load(program, work, "ik_settled_script_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                             "IkSettledReference.SolvesScriptCases", inputs=hands, input_env="KIVO_CALIBER_SCRIPT_IN")
    failures = 0
    for n, (hand, got) in enumerate(zip(hands, results, strict=True)):
        if "refusal" in hand or "error" in got:
            if got.get("error") != hand.get("refusal"):
                failures += 1
                print(f"own hand {n}: refused with {got.get('error')!r}, expected {hand.get('refusal')!r}")
            continue
        cases = got["cases"]
        targets = [t for frame in hand["frames"] for t in frame]
        for case, target in zip(cases, targets, strict=True):
            case["p"] = [None if isinstance(v, str) else v for v in target["p"]]
            case["r"] = target["r"]
        failures += check_solves(build_chains(hand["urdf"]), cases, hand["limits"], hand["config"], f"own hand {n}")
    return failures


def main():
    program, work = sys.argv[1], sys.argv[2]
    data = write_and_load(program, work, "ik_settled_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                          "IkSettledReference.WriteCasesForPyKdl")
    if not data["cases"]:
        print("no cases written")
        return 1
    failures = check_solves(build_chains(data["urdf"]), data["cases"], data["limits"], data["config"],
                            "the program's hand")
    failures += check_own(program, work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
