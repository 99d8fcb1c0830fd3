#!/usr/bin/env python3
"""Checks the calibration cost and its gradient against a NumPy rebuild of
every term.

Two sets of cases: the fit test program's CostReference case writes full
vectors, base models, poses, weights, joint limits and the cost and gradient
it computed; and this script makes hands of its own (random bone lengths and
metacarpal placements off the template's proportions, its own joint limits,
poses with hyperextended joints, a pose name with no shape term, noisy coil
observations, terms switched off at random), which the program evaluates.
The cost is recomputed here from the hand model's chains (relative tolerance
1e-10; rotation errors go through quaternions, not the trace formula), and
the library's gradient is compared with central differences of this cost:
every coordinate on a few cases, random directions on the others.

Usage: calibration_cost_numpy.py TEST_PROGRAM WORK_DIR
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

REL_TOL = 1e-10
OFF = float("inf")
COIL_CENTRE = np.array([0.0, -5.0, 15.0])
BASE_REF = [44.0, 43.0, 50.0, 50.0, 50.0]
OFFSETS = [0, 5, 9, 13, 17]
NAMES = ["thumb", "index", "middle", "ring", "pinky"]


def rot(axis, a):
    c, s = math.cos(a), math.sin(a)
    if axis == 0:
        return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
    if axis == 1:
        return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def rpy(v):
    return rot(2, v[2]) @ rot(1, v[1]) @ rot(0, v[0])


def hom(r, p):
    t = np.eye(4)
    t[:3, :3] = r
    t[:3, 3] = p
    return t


def trans(p):
    return hom(np.eye(3), np.asarray(p, dtype=float))


def turn(axis, a):
    return hom(rot(axis, a), np.zeros(3))


def model_of(x, meta_y):
    m = {"tx_pos": np.array(x[0:3]), "tx_rpy": np.array(x[3:6]), "fingers": []}
    for f in range(5):
        b = x[6 + 11 * f: 17 + 11 * f]
        m["fingers"].append({"meta": np.array([b[0], meta_y[f], b[1]]), "bones": b[2:5],
                             "rx_pos": np.array(b[5:8]), "rx_rpy": np.array(b[8:11])})
    return m


def chain(m, f, t):
    """Frames 0..5 (base, after two joints, PIP/MCP, DIP/IP, tip, coil) in the transmitter frame."""
    p = m["fingers"][f]
    prox, mid, dist = p["bones"]
    T = hom(rpy(m["tx_rpy"]), m["tx_pos"]) @ trans(p["meta"])
    frames = [T]
    if f == 0:
        T = T @ turn(2, t[0]) @ turn(0, t[1])
        frames.append(T)
        T = T @ turn(1, t[2]) @ trans([0, 0, -prox])
        frames.append(T)
        T = T @ turn(0, t[3]) @ trans([0, 0, -mid])
        frames.append(T)
        T = T @ turn(0, t[4]) @ trans([0, 0, -dist])
    else:
        T = T @ turn(0, t[0]) @ turn(1, t[1])
        frames.append(T)
        T = T @ trans([0, 0, -prox])
        frames.append(T)
        T = T @ turn(0, t[2]) @ trans([0, 0, -mid])
        frames.append(T)
        T = T @ turn(0, t[3]) @ trans([0, 0, -dist])
    frames.append(T)
    frames.append(T @ hom(rpy(p["rx_rpy"]), p["rx_pos"]))
    return frames


def in_hand(m, frames):
    inv = np.linalg.inv(hom(rpy(m["tx_rpy"]), m["tx_pos"]))
    return [inv @ fr for fr in frames]


def rotation_angle_vector(r):
    # Shepperd's quaternion, then the rotation vector from its half angle.
    tr = np.trace(r)
    q = np.empty(4)
    if tr > 0:
        s = math.sqrt(tr + 1.0) * 2
        q[:] = [0.25 * s, (r[2, 1] - r[1, 2]) / s, (r[0, 2] - r[2, 0]) / s, (r[1, 0] - r[0, 1]) / s]
    else:
        i = int(np.argmax(np.diag(r)))
        j, k = (i + 1) % 3, (i + 2) % 3
        s = math.sqrt(1.0 + r[i, i] - r[j, j] - r[k, k]) * 2
        q[0] = (r[k, j] - r[j, k]) / s
        q[1 + i] = 0.25 * s
        q[1 + j] = (r[j, i] + r[i, j]) / s
        q[1 + k] = (r[k, i] + r[i, k]) / s
    if q[0] < 0:
        q = -q
    v = q[1:]
    n = np.linalg.norm(v)
    if n < 1e-300:
        return np.zeros(3)
    return v / n * 2 * math.atan2(n, q[0])


def w(s):
    return 0.0 if s == OFF else 1.0 / (s * s)


def base_distances(m):
    r = rpy(m["tx_rpy"])
    b = -r.T @ m["tx_pos"]
    d = [math.hypot(b[0] - m["fingers"][f]["meta"][0], b[2] - m["fingers"][f]["meta"][2]) for f in range(1, 5)]
    d.append(math.hypot(b[0], b[2]))
    return b, d


def skeleton(m, base, legacy, sigma):
    if sigma == OFF:
        return 0.0
    q = 1.0 / (sigma * sigma + 1e-12)
    total = 0.0
    lens, blens = [], []
    for f in range(5):
        p, r = m["fingers"][f], base["fingers"][f]
        L, B = sum(p["bones"]), sum(r["bones"])
        lens.append(L)
        blens.append(B)
        if L < 1e-12 or B < 1e-12:
            continue
        for i in range(3):
            total += q * (p["bones"][i] / L - r["bones"][i] / B) ** 2
        if legacy:
            total += q * (p["meta"][0] / L - r["meta"][0] / B) ** 2
            total += q * (p["meta"][2] / L - r["meta"][2] / B) ** 2
    S, SB = sum(lens), sum(blens)
    if S > 1e-12 and SB > 1e-12:
        for f in range(5):
            total += q * (lens[f] / S - blens[f] / SB) ** 2
    return total


def cost(case):
    sg = {k: (OFF if v is None else v) for k, v in case["sigmas"].items()}
    x = case["x"]
    m = model_of(x, case["meta_y"])
    base = model_of(case["base"], case["meta_y"])
    lower = [l for l, _ in case["limits"]]
    total = 0.0
    for k, pose in enumerate(case["poses"]):
        t = x[61 + 21 * k: 82 + 21 * k]
        ft = [t[OFFSETS[f]: OFFSETS[f] + (5 if f == 0 else 4)] for f in range(5)]
        chains = [chain(m, f, ft[f]) for f in range(5)]
        hands = [in_hand(m, c) for c in chains]
        for f in range(5):
            coil = chains[f][5]
            obs_p, obs_r = np.array(pose["emf"][f]["pos"]), np.array(pose["emf"][f]["rot"])
            total += w(sg["sigma_emf_pos"]) * np.sum((coil[:3, 3] - obs_p) ** 2)
            total += w(sg["sigma_emf_rot"]) * np.sum(rotation_angle_vector(coil[:3, :3] @ obs_r.T) ** 2)
        if pose.get("theta_ref") is not None:
            total += w(sg["sigma_theta_ref"]) * sum((a - b) ** 2 for a, b in zip(t, pose["theta_ref"]))
        for f in range(5):
            for j in ([1, 3, 4] if f == 0 else [0, 2, 3]):
                i = OFFSETS[f] + j
                if t[i] < lower[i]:
                    total += w(sg["sigma_hyperext"]) * (t[i] - lower[i]) ** 2
        mcp = w(sg["sigma_mcp_x_zero"]) * sum((hands[f][2][0, 3] - hands[f][0][0, 3]) ** 2 for f in range(1, 5))
        name = pose["name"]
        if name == "palmFlat":
            total += w(sg["sigma_coplanar"]) * sum(hands[f][4][1, 3] ** 2 for f in range(5))
            total += w(sg["sigma_orientation"]) * sum(
                math.acos(max(-1.0, min(1.0, hands[f][4][2, 2]))) ** 2 for f in range(5))
            total += mcp
        elif name == "tableTop":
            total += w(sg["sigma_tabletop_theta"]) * sum(
                (ft[f][0] - math.pi / 2) ** 2 + ft[f][1] ** 2 + ft[f][2] ** 2 + ft[f][3] ** 2 for f in range(1, 5))
            total += mcp
        elif name.startswith("pinchLoop_"):
            target = NAMES.index(name[len("pinchLoop_"):])
            total += w(sg["sigma_contact"]) * np.sum((hands[0][4][:3, 3] - hands[target][4][:3, 3]) ** 2)
    for f in range(1, 5):
        p = m["fingers"][f]
        total += w(sg["sigma_rx_pos"]) * np.sum((p["rx_pos"] - COIL_CENTRE) ** 2)
        total += w(sg["sigma_rx_rot"]) * np.sum(p["rx_rpy"] ** 2)
    b, d = base_distances(m)
    g = sum(a * r for a, r in zip(d, BASE_REF)) / sum(r * r for r in BASE_REF)
    total += w(sg["sigma_emf_base_ratio"]) * sum((a - g * r) ** 2 for a, r in zip(d, BASE_REF))
    total += w(sg["sigma_emf_base_abs"]) * sum((a - r) ** 2 for a, r in zip(d, BASE_REF))
    mean_x = sum(m["fingers"][f]["meta"][0] for f in range(1, 5)) / 4
    total += w(sg["sigma_emf_base_lateral"]) * (b[0] - mean_x) ** 2
    total += w(sg["sigma_emf_base_wrist"]) * (d[4] - 50.0) ** 2
    total += w(sg["sigma_emf_tx_rpy"]) * sum(v * v for v in x[3:6])
    if 0 < sg["sigma_emf_tx_pos_x"] < OFF:
        total += w(sg["sigma_emf_tx_pos_x"]) * (x[0] - case["base"][0]) ** 2
    if 0 < sg["sigma_emf_tx_pitch"] < OFF:
        total += w(sg["sigma_emf_tx_pitch"]) * (x[4] - case["base"][4]) ** 2
    total += skeleton(m, base, case["legacy"], sg["sigma_skeleton_ratio"])
    return total


SIGMA_NAMES = ["sigma_emf_pos", "sigma_emf_rot", "sigma_theta_ref", "sigma_hyperext", "sigma_mcp_x_zero",
               "sigma_coplanar", "sigma_orientation", "sigma_tabletop_theta", "sigma_contact", "sigma_rx_pos",
               "sigma_rx_rot", "sigma_emf_base_ratio", "sigma_emf_base_abs", "sigma_emf_base_lateral",
               "sigma_emf_base_wrist", "sigma_emf_tx_rpy", "sigma_emf_tx_pos_x", "sigma_emf_tx_pitch",
               "sigma_skeleton_ratio"]
GRAD_TOL = 1e-5  # of the gradient's largest entry, plus 1e-7 of the cost
FULL_CHECKS = 1  # cases of each set whose gradient is checked coordinate by coordinate


def own_hand(rng):
    """A model vector of 61 values: transmitter pose, then per finger the
    metacarpal x and z, three bone lengths, coil position and rotation. Bone
    lengths are drawn per bone, so no two fingers keep a template's ratios."""
    x = list(rng.uniform(-40, 40, 3)) + list(rng.uniform(-0.5, 0.5, 3))
    for f in range(5):
        meta = [-35 + 17 * f + rng.uniform(-8, 8), (15 if f == 0 else 75) + rng.uniform(-15, 15)]
        bones = [rng.uniform(25, 65), rng.uniform(12, 40), rng.uniform(10, 32)]
        coil = list(COIL_CENTRE + rng.uniform(-6, 6, 3)) + list(rng.uniform(-0.3, 0.3, 3))
        x += meta + bones + coil
    return x


def own_limits(rng):
    limits = []
    for f in range(5):
        for j in range(5 if f == 0 else 4):
            abduction = (f == 0 and j in (0, 2)) or (f > 0 and j == 1)
            limits.append([-rng.uniform(0.2, 0.6), rng.uniform(0.2, 0.6)] if abduction
                          else [-rng.uniform(0.05, 0.4), rng.uniform(1.2, 1.9)])
    return limits


def own_cases(rng, count):
    names = ["palmFlat", "tableTop", "pinchLoop_middle", "pinchLoop_pinky", "openHand"]
    cases = []
    for n in range(count):
        limits = own_limits(rng)
        meta_y = list(rng.uniform(-12, 12, 5))
        truth, base = own_hand(rng), own_hand(rng)
        model = model_of(truth, meta_y)
        poses, angles = [], []
        for name in names:
            # Angles across the range and a little beyond its lower end (hyperextension).
            theta = [rng.uniform(lo - 0.15, hi) for lo, hi in limits]
            emf = []
            for f in range(5):
                t = theta[OFFSETS[f]: OFFSETS[f] + (5 if f == 0 else 4)]
                coil = chain(model, f, t)[5]
                noise_r = rpy(rng.normal(0, 0.05, 3))
                emf.append({"pos": list(coil[:3, 3] + rng.normal(0, 3.0, 3)),
                            "rot": (noise_r @ coil[:3, :3]).tolist()})
            ref = list(rng.uniform(-0.2, 0.8, 21)) if name in ("palmFlat", "openHand") else None
            poses.append({"name": name, "emf": emf, "theta_ref": ref})
            angles += [a + rng.normal(0, 0.05) for a in theta]
        x = [v + rng.normal(0, 0.5 if i >= 6 else 0.02) for i, v in enumerate(truth)] + angles
        sigmas = {}
        for name in SIGMA_NAMES:
            angular = name in ("sigma_emf_rot", "sigma_orientation", "sigma_theta_ref", "sigma_tabletop_theta",
                               "sigma_skeleton_ratio", "sigma_hyperext", "sigma_rx_rot", "sigma_emf_tx_rpy",
                               "sigma_emf_tx_pitch")
            sigmas[name] = None if rng.uniform() < 0.15 else float(rng.uniform(0.5, 3.0) * (0.1 if angular else 1))
        cases.append({"x": x, "base": base, "meta_y": meta_y, "poses": poses, "sigmas": sigmas,
                      "legacy": bool(n % 2), "limits": limits})
    return cases


def numeric_derivative(case, x, direction):
    h = 1e-6 * max(1.0, float(np.max(np.abs(x * (direction != 0)))))
    up, down = dict(case, x=list(x + h * direction)), dict(case, x=list(x - h * direction))
    return (cost(up) - cost(down)) / (2 * h)


def check_gradient(label, case, gradient, full, rng):
    """Worst difference, relative to the gradient's scale, between the
    library's gradient and central differences of the reference cost."""
    x, g = np.array(case["x"], dtype=float), np.array(gradient, dtype=float)
    if g.shape != x.shape:
        print(f"{label}: gradient has {g.size} entries for {x.size} parameters")
        return math.inf
    scale = float(np.max(np.abs(g))) + 1e-7 * abs(cost(case)) / max(1.0, float(np.max(np.abs(x))))
    directions = list(np.eye(x.size)) if full else [rng.normal(size=x.size) for _ in range(3)]
    worst = 0.0
    for n, d in enumerate(directions):
        rel = abs(float(g @ d) - numeric_derivative(case, x, d)) / (scale * max(1.0, float(np.linalg.norm(d))))
        if rel > GRAD_TOL and rel > worst:
            where = f"entry {n}" if full else f"direction {n}"
            print(f"{label}: gradient {where}: {float(g @ d)!r}, central difference "
                  f"{numeric_derivative(case, x, d)!r} (relative {rel:.3e})")
        worst = max(worst, rel)
    return worst


def compare(label, cases, results, rng):
    worst_cost = worst_grad = 0.0
    failures = 0
    for n, (case, result) in enumerate(zip(cases, results, strict=True)):
        expected = cost(case)
        rel = abs(result["cost"] - expected) / max(abs(expected), 1e-300)
        worst_cost = max(worst_cost, rel)
        if rel > REL_TOL:
            failures += 1
            print(f"{label} case {n}: cost {result['cost']!r}, reference {expected!r} (relative {rel:.3e})")
        grad = check_gradient(f"{label} case {n}", case, result["gradient"], n < FULL_CHECKS, rng)
        worst_grad = max(worst_grad, grad)
        failures += grad > GRAD_TOL
    print(f"{label}: {len(cases)} costs; worst relative difference {worst_cost:.3e} (tolerance {REL_TOL}); "
          f"worst gradient difference {worst_grad:.3e} (tolerance {GRAD_TOL})")
    return failures


def main():
    program, work = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(20240611)
    cases = write_and_load(program, work, "calibration_cost_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                           "CostReference.WriteCasesForNumpy")
    if not cases:
        print("no cases written")
        return 1
    failures = compare("program's cases", cases, cases, rng)
    own = own_cases(rng, 6)
    results = write_and_load(program, work, "calibration_cost_own.json", "KIVO_CALIBER_REFERENCE_OUT",
                             "CostReference.EvaluatesScriptCases", inputs=own, input_env="KIVO_CALIBER_REFERENCE_IN")
    failures += compare("script's cases", own, results, rng)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
