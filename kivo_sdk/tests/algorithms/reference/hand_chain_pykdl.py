#!/usr/bin/env python3
"""Checks the glove hand chains against PyKDL and SciPy.

Runs the test program's GloveHandChainReference case, which writes the
built-in hand URDFs, receiver coil positions of every finger chain at random
angles, the five reachability planes of each model and roll-pitch-yaw
quaternions. The URDFs are read here with xml.etree and every chain is built
as a KDL chain; the checks:
  - coil positions within 1e-5 m of KDL's forward kinematics;
  - planes: the sweep redone in double precision with KDL, normals within
    1e-5 per component (plus two f32 ulps of the tilt's cosine over its sine,
    the f32 acos's error where the tilt is small) and offsets within 1e-5 m;
  - quaternions within 1e-6 of Rotation.from_euler('xyz', ...) (up to sign).

Then hand models of this script's own: the built-in URDFs with every
finger set on the palm at an angle of its own (metacarpal origin turned by
up to 0.25 rad, so that some plane normals reach the 12-degree tilt limit,
which the built-in models never do), its joint offsets scaled by its own
factor (0.8 to 1.25), its origins turned by up to 0.05 rad and its joint axes tilted by up to 3 degrees,
written here and read by the program's GloveHandChainReference.
SolvesScriptModels, with poses of a hand closing and opening at the joints'
ranges (and past them) and roll-pitch-yaw triples at and near pitch ±π/2 and
past ±π. Coil positions and planes are checked as above (the sweep's ranges,
12-degree tilt and margins are this script's own, from the planes'
definition), quaternions against SciPy within 1e-6.

Usage: hand_chain_pykdl.py TEST_PROGRAM WORK_DIR
Exits 77 (skipped) when PyKDL or SciPy is not installed.
"""
import itertools
import json
import math
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

try:
    import numpy as np
    import PyKDL as kdl
    from scipy.spatial.transform import Rotation
except ImportError as e:
    print(f"reference modules missing: {e}")
    sys.exit(77)

POS_TOL = 1e-5
PLANE_TOL = 1e-5
QUAT_TOL = 1e-6

CHAINS = [
    ("thumb_metacarpal_fixed", ["thumb_cmc_rot", "thumb_cmc_flex", "thumb_cmc_abd", "thumb_mcp", "thumb_ip"],
     ["thumb_tip_fixed", "thumb_rx_coil_fixed"], [1, 1, 0, 1, 1]),
] + [
    (f"{f}_metacarpal_fixed", [f"{f}_mcp_flex", f"{f}_mcp_abd", f"{f}_pip", f"{f}_dip"],
     [f"{f}_tip_fixed", f"{s}_rx_coil_fixed"], [1, 0, 1, 1])
    for f, s in [("index_finger", "index"), ("middle_finger", "middle"), ("ring_finger", "ring"), ("pinky", "pinky")]
]
THUMB_RANGES = [(-45, 45), (-35, 50), (-65, 60), (-15, 100), (-15, 95)]
FINGER_RANGES = [(-10, 89.5), (-30, 45), (0.5, 89.5), (0.5, 89.5)]


def vec3(text, default):
    return [float(x) for x in text.split()] if text is not None else default


def read_joints(path):
    joints = {}
    for j in ET.parse(path).getroot().findall("joint"):
        o = j.find("origin")
        a = j.find("axis")
        joints[j.get("name")] = {
            "type": j.get("type"),
            "xyz": vec3(o.get("xyz") if o is not None else None, [0, 0, 0]),
            "rpy": vec3(o.get("rpy") if o is not None else None, [0, 0, 0]),
            "axis": vec3(a.get("xyz") if a is not None else None, [1, 0, 0]),
        }
    return joints


def origin_frame(j):
    return kdl.Frame(kdl.Rotation.RPY(*j["rpy"]), kdl.Vector(*j["xyz"]))


def build_chain(joints, spec):
    meta, movable, trailing, _ = spec
    chain = kdl.Chain()
    chain.addSegment(kdl.Segment(kdl.Joint(kdl.Joint.Fixed), origin_frame(joints[meta])))
    for name in movable:
        j = joints[name]
        chain.addSegment(kdl.Segment(kdl.Joint(kdl.Joint.Fixed), origin_frame(j)))
        axis = kdl.Vector(*j["axis"])
        axis.Normalize()
        chain.addSegment(kdl.Segment(kdl.Joint("j", kdl.Vector(0, 0, 0), axis, kdl.Joint.RotAxis)))
    for name in trailing:
        chain.addSegment(kdl.Segment(kdl.Joint(kdl.Joint.Fixed), origin_frame(joints[name])))
    return chain


def coil(chain, angles):
    q = kdl.JntArray(len(angles))
    for i, a in enumerate(angles):
        q[i] = a
    f = kdl.Frame()
    kdl.ChainFkSolverPos_recursive(chain).JntToCart(q, f)
    return f.p


def normalized(v):
    n = math.sqrt(sum(c * c for c in v))
    return [c / n for c in v] if n > 1e-6 else None


def normal_tol(theta):
    """The tilt angle is an f32 acos: near 0 its error grows as an ulp of
    cos(theta) over sin(theta), and the normal turns by as much."""
    if theta is None or theta <= 1e-6:
        return PLANE_TOL
    return PLANE_TOL + 2 * 2.0 ** -24 / math.sin(min(theta, 0.20943952))


def planes(joints, left):
    tx = origin_frame(joints["emf_tx_base_fixed"]).Inverse()
    out = []
    for k, spec in enumerate(CHAINS):
        chain = build_chain(joints, spec)
        c0 = tx * coil(chain, [0.0] * len(spec[1]))
        m = tx * kdl.Vector(*joints[spec[0]]["xyz"])
        d = [c0[i] - m[i] for i in range(3)]
        r = normalized([d[0], 0.0, d[2]])
        n = r
        theta = None
        if k > 0:
            t = normalized([d[0], -d[1], d[2]])
            dot = sum(a * b for a, b in zip(r, t))
            theta = math.acos(max(-1.0, min(1.0, dot)))
            if theta > 1e-6:
                u = normalized([t[i] - dot * r[i] for i in range(3)])
                if u is not None:
                    phi = min(theta, 0.20943952)
                    n = normalized([r[i] * math.cos(phi) + u[i] * math.sin(phi) for i in range(3)])
        samples = []
        for (lo, hi), mirrored in zip(THUMB_RANGES if k == 0 else FINGER_RANGES, spec[3]):
            lo, hi = lo * 0.017453292, hi * 0.017453292
            if left and mirrored:
                lo, hi = -hi, -lo
            s = [lo, lo + 0.25 * (hi - lo), (lo + hi) * 0.5, lo + 0.75 * (hi - lo), hi]
            if lo <= 0 <= hi and all(abs(x) > 1e-6 for x in s):
                s.append(0.0)
            samples.append(s)
        low = min(sum(a * b for a, b in zip(n, tx * coil(chain, list(angles))))
                  for angles in itertools.product(*samples))
        out.append((n, (0.0 if k == 0 else 0.02) - low, theta))
    return out


def scaled_model(src, dst, rng):
    """Writes the URDF at src with each chain's joints moved off the template."""
    tree = ET.parse(src)
    by_name = {j.get("name"): j for j in tree.getroot().findall("joint")}
    for meta, movable, trailing, _ in CHAINS:
        # The finger set at an angle of its own on the palm: far enough that
        # some normals reach the 12-degree tilt limit.
        o = by_name[meta].find("origin")
        o.set("rpy", " ".join(f"{c + rng.uniform(-0.25, 0.25):.9g}" for c in vec3(o.get("rpy"), [0, 0, 0])))
        scale = rng.uniform(0.8, 1.25)
        for name in movable + trailing:
            j = by_name[name]
            o = j.find("origin")
            if o is None:
                o = ET.SubElement(j, "origin")
            xyz = [c * scale for c in vec3(o.get("xyz"), [0, 0, 0])]
            rpy = [c + rng.uniform(-0.05, 0.05) for c in vec3(o.get("rpy"), [0, 0, 0])]
            o.set("xyz", " ".join(f"{c:.9g}" for c in xyz))
            o.set("rpy", " ".join(f"{c:.9g}" for c in rpy))
            a = j.find("axis")
            if a is not None:
                axis = Rotation.from_rotvec(rng.normal(size=3) * math.radians(3) / math.sqrt(3)).apply(
                    vec3(a.get("xyz"), [1, 0, 0]))
                a.set("xyz", " ".join(f"{c:.9g}" for c in axis / np.linalg.norm(axis)))
    tree.write(dst)


def closing_poses(k, rng):
    """A hand closing and opening: angles from the low to the high end of
    each joint's range and on past it, with a little noise."""
    ranges = THUMB_RANGES if k == 0 else FINGER_RANGES
    poses = []
    for i in range(16):
        t = 1.2 * math.sin(math.pi * i / 15)  # beyond the range at mid course
        poses.append([math.radians(lo + t * (hi - lo)) + rng.normal(scale=0.02) for lo, hi in ranges])
    return poses


def own_check(program, work, rng):
    urdfs, fk, joints = [], [], []
    for n, (left, src) in enumerate([(True, "left_hand.urdf"), (False, "right_hand.urdf")] * 2):
        path = os.path.join(work, f"script_hand_{n}.urdf")
        scaled_model(os.path.join(work, src), path, rng)
        urdfs.append({"path": path, "left": left})
        joints.append(read_joints(path))
        for k in range(5):
            fk += [{"urdf": n, "chain": k, "angles": a} for a in closing_poses(k, rng)]
    rpy = [[rng.uniform(-3.5, 3.5), s * (math.pi / 2 - d), rng.uniform(-3.5, 3.5)]
           for s in (1, -1) for d in (0.0, 1e-4, 1e-2)] + [list(rng.uniform(-3.5, 3.5, size=3)) for _ in range(50)]
    inputs = {"urdfs": urdfs, "fk": fk, "rpy": rpy}
    path = os.path.join(work, "script_cases.json")
    out = os.path.join(work, "script_results.json")
    with open(path, "w") as f:
        json.dump(inputs, f)
    env = dict(os.environ, KIVO_GLOVE_REFERENCE_IN=path, KIVO_GLOVE_SCRIPT_OUT=out)
    subprocess.run([program, "--gtest_filter=GloveHandChainReference.SolvesScriptModels"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    with open(out) as f:
        got = json.load(f)
    bad = []
    worst = 0.0
    for c, p in zip(fk, got["fk"], strict=True):
        ref = coil(build_chain(joints[c["urdf"]], CHAINS[c["chain"]]), c["angles"])
        err = max(abs(ref[i] - p[i]) for i in range(3)) if isinstance(p, list) else math.inf
        worst = max(worst, err)
        if not err <= POS_TOL:
            bad.append(f"FK model {c['urdf']} chain {c['chain']} {c['angles']}: {p} vs KDL {list(ref)}")
    capped = 0
    for n, (u, five) in enumerate(zip(urdfs, got["planes"], strict=True)):
        if not isinstance(five, list):
            bad.append(f"planes of model {n}: {five}")
            continue
        for k, ((nr, dr, theta), g) in enumerate(zip(planes(joints[n], u["left"]), five, strict=True)):
            capped += theta is not None and theta > 0.20943952
            if not (max(abs(a - b) for a, b in zip(nr, g["n"])) <= normal_tol(theta) and abs(dr - g["d"]) <= PLANE_TOL):
                bad.append(f"plane of model {n} chain {k}: n={g['n']} d={g['d']} vs n={nr} d={dr}")
    for e, q in zip(rpy, got["rpy"], strict=True):
        r = Rotation.from_euler("xyz", e).as_quat()
        err = min(max(abs(a - b) for a, b in zip(r, q)), max(abs(a + b) for a, b in zip(r, q)))
        if not err <= QUAT_TOL:
            bad.append(f"rpy {e}: {q} vs SciPy {list(r)}")
    print(f"script's models: {len(urdfs)} hands, {len(fk)} poses (worst {worst:.3g} m), {5 * len(urdfs)} planes "
          f"({capped} tilted to the limit), {len(rpy)} quaternions")
    if capped < 2:
        bad.append(f"only {capped} planes reach the tilt limit")
    print("\n".join(bad[:10]))
    return len(bad)


def main():
    program, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, KIVO_GLOVE_REFERENCE_OUT=work)
    subprocess.run([program, "--gtest_filter=GloveHandChainReference.*"], env=env, check=True)
    with open(os.path.join(work, "cases.json")) as f:
        cases = json.load(f)
    joints = {}
    chains = {}
    failures = 0
    worst = 0.0
    for c in cases["fk"]:
        if c["urdf"] not in joints:
            joints[c["urdf"]] = read_joints(os.path.join(work, c["urdf"]))
        key = (c["urdf"], c["chain"])
        if key not in chains:
            chains[key] = build_chain(joints[c["urdf"]], CHAINS[c["chain"]])
        p = coil(chains[key], c["angles"])
        err = max(abs(p[i] - c["pos"][i]) for i in range(3))
        worst = max(worst, err)
        if err > POS_TOL:
            failures += 1
            print(f"FK {key} {c['angles']}: {list(c['pos'])} vs KDL {[p[0], p[1], p[2]]}")
    print(f"{len(cases['fk'])} chain poses, worst {worst:.3g} m")
    expected = {}
    for c in cases["planes"]:
        key = (c["urdf"], c["left"])
        if key not in expected:
            expected[key] = planes(joints[c["urdf"]], c["left"])
        n, d, theta = expected[key][c["chain"]]
        if max(abs(a - b) for a, b in zip(n, c["n"])) > normal_tol(theta) or abs(d - c["d"]) > PLANE_TOL:
            failures += 1
            print(f"plane {key} {c['chain']}: n={c['n']} d={c['d']} vs n={n} d={d}")
    print(f"{len(cases['planes'])} planes checked")
    for c in cases["rpy"]:
        q = Rotation.from_euler("xyz", c["rpy"]).as_quat()
        err = min(max(abs(a - b) for a, b in zip(q, c["q"])), max(abs(a + b) for a, b in zip(q, c["q"])))
        if err > QUAT_TOL:
            failures += 1
            print(f"rpy {c['rpy']}: {c['q']} vs SciPy {list(q)}")
    print(f"{len(cases['rpy'])} quaternions checked")
    failures += own_check(program, work, np.random.default_rng(8114))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
