#!/usr/bin/env python3
"""Checks the glove hand chains against PyKDL and SciPy.

Runs the test program's GloveHandChainReference case, which writes the
built-in hand URDFs, receiver coil positions of every finger chain at random
angles, the five reachability planes of each model and roll-pitch-yaw
quaternions. The URDFs are read here with xml.etree and every chain is built
as a KDL chain; the checks:
  - coil positions within 1e-5 m of KDL's forward kinematics;
  - planes: the sweep redone in double precision with KDL, normals within
    1e-5 per component and offsets within 1e-5 m;
  - quaternions within 1e-6 of Rotation.from_euler('xyz', ...) (up to sign).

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
        out.append((n, (0.0 if k == 0 else 0.02) - low))
    return out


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
        n, d = expected[key][c["chain"]]
        err = max(max(abs(a - b) for a, b in zip(n, c["n"])), abs(d - c["d"]))
        if err > PLANE_TOL:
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
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
