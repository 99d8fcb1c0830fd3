#!/usr/bin/env python3
"""Checks the retargeting frame step against NLopt's own SLSQP over the numpy
reference of the cost, and the first frame against SciPy's SLSQP run to
convergence.

The test program writes 100-frame sequences of the built-in robot models' own
keypoints along smooth joint paths, with every frame's solution (before the
low-pass) and output. For each frame, starting from the library's previous
solution, this script repeats the steps of a frame written from their
description: canonical hand frame, rotation, offsets, pinch attractor,
keypoint check, two bounded LD_SLSQP stages (python3-nlopt) with the frame's
budgets, clamping and f32 rounding; the joint positions must agree within
1e-5 rad. The low-pass (in f32) must give the outputs exactly. On the first
frame, the library's stage-2 cost must be at most 1.3 times SciPy's converged
cost plus 5e-4 (the cost is flat along abduction and thumb joints, so joint
angles are not compared there) where the keypoints are the robot's own; on
human keypoints, which no robot pose meets, the frame's fixed budget need not
come that close, and the two costs are only printed. Prints the reference's time per later frame.

Two kinds of sequences: the program's own (the built-in models' keypoints,
with the configuration and robot model the program reports), and sequences
this script makes of human-like keypoints (a hand of human proportions
flexing, spreading and pinching, turning and moving, with tracker jitter)
that the program's built-in optimisers of both generations solve, left and
right; those are checked against the robot models and the configurations
this script writes itself from their published definitions (hand1_robot.py,
hand2_robot.py). The program's configurations and robot models must also be
these.

Usage: check_frame_step_nlopt.py TEST_PROGRAM WORK_DIR
"""
import math
import os
import sys
import time

import numpy as np

try:
    import nlopt
    from scipy.optimize import minimize
except ImportError as missing:  # Debian's python3-nlopt and python3-scipy
    print(f"skipped: {missing}")
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402
import hand1_robot  # noqa: E402
import hand2_robot  # noqa: E402
from human_keypoints import human_hand  # noqa: E402
from topo_reference import KinematicTree, TopoModel, TreeError  # noqa: E402

JOINT_TOL = 1e-5  # rad
COST_FACTOR, COST_SLACK = 1.3, 5e-4


def canonical(points, right):
    p = points - points[0]
    x_raw = p[0] - p[9]
    o = (p[0] + p[5] + p[9]) / 3
    a = np.array([p[0] - o, p[5] - o, p[9] - o])
    if not (np.all(np.isfinite(p)) and np.all(np.isfinite(a))):
        return np.full_like(p, np.nan)
    _, s, vt = np.linalg.svd(a)
    n = vt[int(np.argmin(s))]
    x = x_raw - n * (x_raw @ n)
    x = x / np.linalg.norm(x)
    y = np.cross(x, n)
    if y @ (p[5] - p[9]) < 0:
        n, y = -n, -y
    g = 1.0 if right else -1.0
    c = np.array([[0, 0, -1], [-g, 0, 0], [0, g, 0]], dtype=float)
    r = (np.column_stack([x, n, y]) @ c).T
    return p @ r.T


def rotation(deg):
    rx, ry, rz = (d * 0.017453292519943295 for d in deg)
    sx, cx, sy, cy, sz, cz = math.sin(rx), math.cos(rx), math.sin(ry), math.cos(ry), math.sin(rz), math.cos(rz)
    return np.array([[cy * cz, sx * sy * cz - cx * sz, cx * sy * cz + sx * sz],
                     [cy * sz, cx * cz + sx * sy * sz, cx * sy * sz - sx * cz],
                     [-sy, sx * cy, cx * cy]])


def sigmoid(u):
    return 1 / (1 + math.exp(-u)) if u >= 0 else math.exp(u) / (1 + math.exp(u))


def pinch(points, cfg):
    t, s = cfg["threshold_m"], cfg["sigmoid_scale_m"]
    if not (cfg["enabled"] and math.isfinite(t) and math.isfinite(s) and t > 0 and s > 0):
        return points
    if not np.all(np.isfinite(points)):
        return points
    norm = sigmoid(t / s) - 0.5
    thumb, tips = points[4].copy(), [points[i].copy() for i in (8, 12, 16, 20)]
    w = []
    for tip in tips:
        d = float(np.linalg.norm(tip - thumb))
        if d >= t or not math.isfinite(d) or norm <= 2.220446049250313e-16:
            w.append(0.0)
        else:
            w.append(min(1.0, max(0.0, (sigmoid((t - d) / s) - 0.5) / norm)))
    total = sum(w)
    if total == 0:
        return points
    m = (thumb + sum(wi * tip for wi, tip in zip(w, tips)) / total) / 2
    out = points.copy()
    out[4] = thumb + (1 - np.prod([1 - wi for wi in w])) * (m - thumb)
    for wi, i, tip in zip(w, (8, 12, 16, 20), tips):
        if wi != 0:
            out[i] = tip + wi * (m - tip)
    return out


def preprocess(seq, values):
    points = canonical(np.array(values, dtype=float).reshape(21, 3), seq["side"] == "right")
    if any(d != 0 for d in seq["rotation_deg"]):
        points = points @ rotation(seq["rotation_deg"]).T
    if any(v != 0 for v in seq["wrist_offset_m"] + seq["thumb_offset_m"]):
        points[1:5] += seq["thumb_offset_m"]
        points[5:] += seq["wrist_offset_m"]
    return pinch(points, seq["pinch"])


def stage(fn, x0, lower, upper, maxeval, ftol_abs):
    opt = nlopt.opt(nlopt.LD_SLSQP, len(x0))
    opt.set_lower_bounds(lower)
    opt.set_upper_bounds(upper)

    def objective(x, grad):
        cost, g = fn(x)
        if grad.size:
            grad[:] = g
        return float(cost)

    opt.set_min_objective(objective)
    opt.set_ftol_abs(ftol_abs)
    opt.set_ftol_rel(0.0)
    opt.set_maxeval(int(maxeval))
    try:
        x = opt.optimize(np.array(x0, dtype=float))
    except Exception:  # a failed stage carries its start on
        x = np.array(x0, dtype=float)
    return np.clip(x, lower, upper)


def solve(model, seq, points, prev, lower, upper):
    if not np.all(np.isfinite(points)) or np.max(np.abs(points)) <= 1e-8:
        raise TreeError("invalid keypoints")
    x0 = np.clip(prev if prev is not None else (lower + upper) / 2, lower, upper)
    ref = prev if prev is not None else x0
    target = model.frame_target(points)
    b = seq["budgets"]
    m1, m2 = (b[2], b[3]) if prev is not None else (b[0], b[1])
    x1 = stage(lambda x: model.stage1(x, ref, target), x0, lower, upper, m1, seq["ftol_abs"])
    x2 = stage(lambda x: model.stage2(x, ref, target), x1, lower, upper, m2, seq["ftol_abs"])
    return x2.astype(np.float32).astype(float)


def check(seq):
    tree = KinematicTree(seq["urdf"], seq["side"])
    model = TopoModel(tree, seq)
    lower = np.array([lim[0] for lim in tree.joint_limits])
    upper = np.array([lim[1] for lim in tree.joint_limits])
    problems = []
    worst = 0.0
    start = time.perf_counter()
    for n, values in enumerate(seq["frames"]):
        prev = np.array(seq["solutions"][n - 1]) if n else None
        ours = solve(model, seq, preprocess(seq, values), prev, lower, upper)
        err = float(np.max(np.abs(ours - np.array(seq["solutions"][n]))))
        worst = max(worst, err)
        if err > JOINT_TOL:
            problems.append(f"frame {n}: joints off by {err:.3e} rad")
    per_frame = (time.perf_counter() - start) / len(seq["frames"])

    alpha = np.float32(seq["lp_alpha"])
    last = None
    for n, sol in enumerate(seq["solutions"]):
        x = np.array(sol, dtype=np.float32)
        last = x if last is None else (last + (x - last) * alpha).astype(np.float32)
        if not np.array_equal(last, np.array(seq["outputs"][n], dtype=np.float32)):
            problems.append(f"frame {n}: low-pass output differs")

    points = preprocess(seq, seq["frames"][0])
    mid = (lower + upper) / 2
    target = model.frame_target(points)
    converged = minimize(lambda x: model.stage2(x, mid, target), mid, jac=True, method="SLSQP",
                         bounds=list(zip(lower, upper)), options={"maxiter": 1000, "ftol": 1e-14})
    ours = float(model.stage2(np.array(seq["solutions"][0]), mid, target)[0])
    if seq.get("reachable", True) and ours > COST_FACTOR * converged.fun + COST_SLACK:
        problems.append(f"first frame: cost {ours:.6g} against SciPy's converged {converged.fun:.6g}")
    return problems, worst, ours, float(converged.fun), per_frame


ROBOTS = [hand1_robot, hand2_robot]


def robot_of(seq):
    """The published definitions of a sequence's hand generation."""
    return hand1_robot if seq["palm_link"].endswith("_palm_link") else hand2_robot


def same_model(seq, side):
    """The program's configuration and robot model of a sequence against
    this script's."""
    robot = robot_of(seq)
    ours = robot.config(side)
    problems = [f"{key} {seq[key]!r}, published {ours[key]!r}" for key in ours if seq.get(key) != ours[key]
                and key not in ("side",) and key in seq]
    theirs_tree, our_tree = KinematicTree(seq["urdf"], side), KinematicTree(robot.urdf(side), side)
    if theirs_tree.link_names != our_tree.link_names or theirs_tree.joint_limits != our_tree.joint_limits:
        problems.append("robot model's links or joint limits differ from the published ones")
    q = np.array([(lo + hi) / 2 + 0.3 * (hi - lo) * math.sin(j) for j, (lo, hi) in enumerate(our_tree.joint_limits)])
    a, b = theirs_tree.forward_kinematics(q)[0], our_tree.forward_kinematics(q)[0]
    if any(np.max(np.abs(ra - rb)) > 1e-12 or np.max(np.abs(pa - pb)) > 1e-12 for (ra, pa), (rb, pb) in zip(a, b)):
        problems.append("robot model's link positions differ from the published ones")
    return problems


def main():
    sequences = write_and_load(sys.argv[1], sys.argv[2], "retargeting_frames.json", "KIVO_RETARGETING_FRAMES_OUT",
                               "RetargetingReference.WriteFrameSequences")
    rng = np.random.default_rng(13101)
    own = [{"hand_model": model, "side": side, "frames": [human_hand(t, rng, side == "right") for t in range(20)]}
           for model in (0, 1) for side in ("right", "left")]
    solved = write_and_load(sys.argv[1], sys.argv[2], "retargeting_own_frames.json", "KIVO_RETARGETING_FRAMES_OUT",
                            "RetargetingReference.SolvesScriptFramesOnBuiltinModels", inputs=own,
                            input_env="KIVO_RETARGETING_FRAMES_IN")
    failures = 0
    generations = {robot_of(seq) for seq in sequences}
    if generations != set(ROBOTS):
        print("the program's sequences do not cover both hand generations")
        failures += 1
    for seq in sequences:
        for problem in same_model(seq, seq["side"]):
            print(f"{seq['palm_link']}: {problem}")
            failures += 1
    for mine, result in zip(own, solved, strict=True):
        robot = ROBOTS[mine["hand_model"]]
        seq = dict(robot.config(mine["side"]), urdf=robot.urdf(mine["side"]), frames=mine["frames"],
                   solutions=result["solutions"], outputs=result["outputs"])
        seq["label"] = seq["palm_link"] + " (human keypoints)"
        seq["reachable"] = False
        sequences.append(seq)
    for seq in sequences:
        problems, worst, ours, converged, per_frame = check(seq)
        label = seq.get("label", seq["palm_link"])
        print(f"{label}: worst joint difference {worst:.3e} rad (tolerance {JOINT_TOL}); first-frame "
              f"cost {ours:.6g}, SciPy converged {converged:.6g}; reference {1e3 * per_frame:.2f} ms per frame")
        for problem in problems:
            print(f"{label}: {problem}")
        failures += bool(problems)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
