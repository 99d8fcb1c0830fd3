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

Usage: lbs.py TEST_PROGRAM WORK_DIR
Exits 77 (skipped) when numpy is not installed.
"""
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


def skin(mesh, skeleton):
    names = mesh["names"]
    index = {n: i for i, n in enumerate(names)}
    bind_t = np.array(mesh["bind_t"], dtype=np.float64)
    bind_r = [quat_matrix(np.array(q, dtype=np.float64)) for q in mesh["bind_r"]]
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
    if count < 80 or worst > TOL:
        sys.exit(1)


if __name__ == "__main__":
    main()
