#!/usr/bin/env python3
"""Checks the hand mesh skinner against a numpy linear blend skinning.

Runs the test program's MeshSkinningReference case, which writes both
built-in meshes (positions, bone influences, inverse bind matrices, bind
poses, root transform, bone names) and 40 random skeletons per side (mesh
axes) with the skinner's vertices. Here, in float64 with rotation matrices:
every bone starts at its rest pose; a skeleton joint moves its bone; a bone
with a child turns by the rotation (Rodrigues, about d0 x d1) that takes its
rest direction to its current one, after its rest rotation, unless a
direction is shorter than 1e-6 or the two are nearly opposite (cos < -0.99);
a tip takes its distal phalanx's rotation; the wrist keeps its rest
rotation. Then S = inv(root) . B . IBM per bone and p' = sum w S (p, 1).
Vertices must agree within 1e-5 m (the skinner computes in float32).

Then skeletons of this script's own, skinned by the program's
MeshSkinningReference.SkinsScriptSkeletons: each side's rest skeleton (the
bones' rest world positions, bind transforms composed down the parents)
closing from open hand to fist about the knuckles' line, on hands scaled to
0.8 and 1.25 of the mesh's proportions, turned and moved as a whole, with a
fingertip folded straight back (and one just short of the -0.99 limit) and a
bone shorter than 1e-6 m. Here the rest poses come from the parents and
bind transforms as the skinner's definition composes them; vertices must
agree within 1e-5 m.

Usage: lbs.py TEST_PROGRAM WORK_DIR
Exits 77 (skipped) when numpy is not installed.
"""
import math
import os
import sys

try:
    import numpy as np
except ImportError as e:
    print(f"reference modules missing: {e}")
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

TOL = 1e-5
JOINT_BONES = ["wrist", None, "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip"]
for f in ("index-finger", "middle-finger", "ring-finger", "pinky-finger"):
    JOINT_BONES += [f"{f}-phalanx-proximal", f"{f}-phalanx-intermediate", f"{f}-phalanx-distal", f"{f}-tip"]


def chains():
    yield ["thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip"]
    for f in ("index-finger", "middle-finger", "ring-finger", "pinky-finger"):
        yield [f"{f}-metacarpal", f"{f}-phalanx-proximal", f"{f}-phalanx-intermediate", f"{f}-phalanx-distal",
               f"{f}-tip"]


def quat_matrix(q):
    x, y, z, w = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def rodrigues(a, b):
    c = np.cross(a, b)
    s = np.linalg.norm(c)
    cos = np.clip(np.dot(a, b), -1.0, 1.0)
    if cos >= 1.0 or s <= 1.1920929e-7:
        return np.eye(3)
    k = c / s
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    angle = np.arccos(cos)
    return np.eye(3) + np.sin(angle) * kx + (1 - np.cos(angle)) * kx @ kx


def rest_world(mesh, parents):
    """Rest world position and rotation of every bone: W = W_parent . L."""
    t = np.array(mesh["bind_t"], dtype=np.float64)
    r = [quat_matrix(np.array(q, dtype=np.float64)) for q in mesh["bind_r"]]
    world = [None] * len(t)

    def resolve(k):
        if world[k] is None:
            p = parents[k]
            if p < 0:
                world[k] = (t[k], r[k])
            else:
                pt, pr = resolve(p)
                world[k] = (pt + pr @ t[k], pr @ r[k])
        return world[k]

    for k in range(len(t)):
        resolve(k)
    return np.array([w[0] for w in world]), [w[1] for w in world]


def skin(mesh, skeleton, rest=None):
    names = mesh["names"]
    index = {n: i for i, n in enumerate(names)}
    if rest is None:
        bind_t = np.array(mesh["bind_t"], dtype=np.float64)
        bind_r = [quat_matrix(np.array(q, dtype=np.float64)) for q in mesh["bind_r"]]
    else:
        bind_t, bind_r = rest
    child, copy = {}, {}
    for chain in chains():
        for a, b in zip(chain, chain[1:]):
            child[index[a]] = index[b]
        copy[index[chain[-1]]] = index[chain[-2]]
    cur = bind_t.copy()
    for j, name in enumerate(JOINT_BONES):
        if name is not None:
            cur[index[name]] = skeleton[j]
    rot = [np.eye(3)] * len(names)
    for k in range(len(names)):
        if names[k] == "wrist":
            rot[k] = bind_r[k]
        elif k in child:
            c = child[k]
            d0, d1 = bind_t[c] - bind_t[k], cur[c] - cur[k]
            n0, n1 = np.linalg.norm(d0), np.linalg.norm(d1)
            rot[k] = bind_r[k]
            if n0 > 1e-6 and n1 > 1e-6 and np.dot(d0 / n0, d1 / n1) >= -0.99:
                rot[k] = rodrigues(d0 / n0, d1 / n1) @ bind_r[k]
        elif k in copy:
            rot[k] = rot[copy[k]]
    root_inv = np.linalg.inv(np.array(mesh["root"][0], dtype=np.float64).reshape(4, 4).T)
    skin_m = []
    for k in range(len(names)):
        b = np.eye(4)
        b[:3, :3] = rot[k]
        b[:3, 3] = cur[k]
        ibm = np.array(mesh["ibm"][k], dtype=np.float64).reshape(4, 4).T  # stored column by column
        skin_m.append(root_inv @ b @ ibm)
    skin_m = np.array(skin_m)
    p = np.hstack([np.array(mesh["positions"], dtype=np.float64), np.ones((len(mesh["positions"]), 1))])
    joints = np.array(mesh["joints"])
    weights = np.array(mesh["weights"], dtype=np.float64)
    out = np.zeros((len(p), 4))
    for m in range(4):
        moved = np.einsum("nij,nj->ni", skin_m[joints[:, m]], p)
        out += weights[:, m:m + 1] * moved
    return out[:, :3]


def turn(axis, angle):
    k = axis / np.linalg.norm(axis)
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + math.sin(angle) * kx + (1 - math.cos(angle)) * kx @ kx


def own_skeletons(rest_pos, names, rng):
    """Skeletons (21 joints, mesh axes) of a hand closing into a fist, at
    other proportions, moved as a whole, and with the skinner's limits."""
    index = {n: i for i, n in enumerate(names)}
    rest = np.array([rest_pos[index[n]] if n is not None else np.zeros(3) for n in JOINT_BONES])
    wrist = rest[0]
    lateral = rest[JOINT_BONES.index("pinky-finger-phalanx-proximal")] - \
        rest[JOINT_BONES.index("index-finger-phalanx-proximal")]
    chains_j = [[2, 3, 4]] + [[5 + 4 * f, 6 + 4 * f, 7 + 4 * f, 8 + 4 * f] for f in range(4)]

    def curl(base, amount):
        out = base.copy()
        for k, chain in enumerate(chains_j):
            angle = amount * (0.9 if k == 0 else 1.55)
            for a in range(len(chain) - 1):
                r = turn(lateral, angle / (len(chain) - 1) * (1.3 if a == 0 else 1.0))
                pivot = out[chain[a]].copy()
                for b in chain[a + 1:]:
                    out[b] = pivot + r @ (out[b] - pivot)
        return out

    skeletons = []
    for i in range(12):
        skeletons.append(curl(rest, i / 11))
    for scale in (0.8, 1.25):
        skeletons.append(curl(wrist + scale * (rest - wrist), 0.5))
    for _ in range(4):
        axis = rng.normal(size=3)
        r = turn(axis, rng.uniform(-math.pi, math.pi))
        moved = curl(rest, rng.uniform(0, 1))
        skeletons.append((moved - wrist) @ r.T + wrist + rng.normal(scale=0.05, size=3))
    tip, distal = JOINT_BONES.index("middle-finger-tip"), JOINT_BONES.index("middle-finger-phalanx-distal")
    folded = rest.copy()
    folded[tip] = rest[distal] - (rest[tip] - rest[distal])  # straight back: the rest rotation stays
    skeletons.append(folded)
    d = rest[tip] - rest[distal]
    side = np.cross(d, lateral)
    side *= np.linalg.norm(d) / np.linalg.norm(side)
    near = rest.copy()
    near[tip] = rest[distal] + (-0.98 * d + math.sqrt(1 - 0.98 ** 2) * side)  # just inside the limit
    skeletons.append(near)
    collapsed = curl(rest, 0.3)
    pip = JOINT_BONES.index("ring-finger-phalanx-intermediate")
    collapsed[pip + 1] = collapsed[pip] + np.array([4e-7, 0.0, 0.0])
    skeletons.append(collapsed)
    # The skinner reads f32 positions: the transcription skins the same ones.
    return [np.asarray(np.asarray(s, dtype=np.float32), dtype=np.float64) for s in skeletons]


def own_check(program, work, data):
    rng = np.random.default_rng(8110)
    # The parents are not in the mesh dump: an empty first pass reads them.
    first = write_and_load(program, work, "lbs_parents.json", "KIVO_LBS_REFERENCE_OUT",
                           "MeshSkinningReference.SkinsScriptSkeletons", inputs={"left": [], "right": []},
                           input_env="KIVO_LBS_REFERENCE_IN")
    rests, skeletons = {}, {}
    for side in ("left", "right"):
        rests[side] = rest_world(data[side], first[side]["parents"])
        skeletons[side] = own_skeletons(rests[side][0], data[side]["names"], rng)
    got = write_and_load(program, work, "lbs_own.json", "KIVO_LBS_REFERENCE_OUT",
                         "MeshSkinningReference.SkinsScriptSkeletons",
                         inputs={k: [s.tolist() for s in v] for k, v in skeletons.items()},
                         input_env="KIVO_LBS_REFERENCE_IN")
    worst, bad = 0.0, []
    for side in ("left", "right"):
        for i, (sk, out) in enumerate(zip(skeletons[side], got[side]["skinned"], strict=True)):
            ref = skin(data[side], sk, rests[side])
            d = float(np.max(np.linalg.norm(ref - np.array(out, dtype=np.float64), axis=1)))
            worst = max(worst, d)
            if not d <= TOL:
                bad.append(f"{side} skeleton {i}: vertices off by up to {d:.3g} m")
    print(f"script's skeletons: {sum(len(v) for v in skeletons.values())}, largest vertex difference {worst:.3g} m")
    print("\n".join(bad))
    return bool(bad)


def main():
    program, work = sys.argv[1], sys.argv[2]
    data = write_and_load(program, work, "lbs_cases.json", "KIVO_LBS_REFERENCE_OUT", "MeshSkinningReference.WritesCases")
    worst, count = 0.0, 0
    for side in ("left", "right"):
        mesh = data[side]
        for case in mesh["cases"]:
            ref = skin(mesh, np.array(case["skeleton"], dtype=np.float64))
            got = np.array(case["skinned"], dtype=np.float64)
            worst = max(worst, float(np.max(np.linalg.norm(ref - got, axis=1))))
            count += 1
    print(f"{count} skeletons, largest vertex difference {worst:.3g} m")
    failed = count < 80 or worst > TOL
    failed = own_check(program, work, data) or failed
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
