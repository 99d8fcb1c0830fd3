#!/usr/bin/env python3
"""Writes the glove's built-in skinned hand meshes and taxel map.

The meshes are tubes of 9-vertex rings laid along the bones of a rest hand
(wrist, five palm segments from the wrist to the metacarpals, the finger
chains), 2187 vertices and 4318 triangles per side, skinned to 25 bones with
four influences each. The taxel map puts the 526 taxels of the tactile array
on the palmar vertices of their zone's segments.

Only arithmetic and square roots are used (the ring directions are literal
constants), so the output is the same on every machine. Every array is
little-endian raw data; matrices are 4 x 4 float32 stored column by column.

Usage: generate.py [--check] DIRECTORY
  writes the files into DIRECTORY, or with --check compares them with the
  files there (exit 1 on the first difference).
"""
import math
import os
import struct
import sys

N_VERTICES = 2187
N_TRIANGLES = 4318
RING = 9

BONES = []
for finger in ("middle-finger", "ring-finger", "index-finger"):
    BONES += [f"{finger}-metacarpal", f"{finger}-phalanx-proximal", f"{finger}-phalanx-intermediate",
              f"{finger}-phalanx-distal", f"{finger}-tip"]
BONES += ["thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip"]
BONES += ["pinky-finger-metacarpal", "pinky-finger-phalanx-proximal", "pinky-finger-phalanx-intermediate",
          "pinky-finger-phalanx-distal", "pinky-finger-tip"]
BONES += ["wrist"]
WRIST = 24

# The chains of bones from metacarpal to tip, in mesh bone order.
CHAINS = {"middle": [0, 1, 2, 3, 4], "ring": [5, 6, 7, 8, 9], "index": [10, 11, 12, 13, 14],
          "thumb": [15, 16, 17, 18], "pinky": [19, 20, 21, 22, 23]}
FINGER_ORDER = ["middle", "ring", "index", "thumb", "pinky"]

# The rest hand of the left glove in its wrist frame (metres): fingers along
# -z, the thumb towards +x, the palm in the xz plane.
REST_LEFT = {
    "middle": [(0.0, 0.0, -0.030), (0.0, 0.0, -0.0895), (0.0, 0.0, -0.1345), (0.0, 0.0, -0.1625),
               (0.0, 0.0, -0.1865)],
    "ring": [(-0.008, 0.0, -0.030), (-0.0137, 0.0, -0.0844), (-0.0150, 0.0, -0.1264), (-0.0160, 0.0, -0.1524),
             (-0.0168, 0.0, -0.1744)],
    "index": [(0.012, 0.0, -0.030), (0.0294, 0.0, -0.0919), (0.0305, 0.0, -0.1319), (0.0312, 0.0, -0.1559),
              (0.0318, 0.0, -0.1779)],
    "thumb": [(0.020, -0.008, -0.015), (0.0344, -0.012, -0.0489), (0.046, -0.015, -0.0809),
              (0.055, -0.017, -0.1069)],
    "pinky": [(-0.018, 0.0, -0.028), (-0.034, 0.0, -0.0743), (-0.037, 0.0, -0.1063), (-0.039, 0.0, -0.1263),
              (-0.040, 0.0, -0.1453)],
}

# cos and sin of 2 pi k / 9.
RING_DIRS = [(1.0, 0.0), (0.766044443, 0.64278761), (0.173648178, 0.984807753), (-0.5, 0.866025404),
             (-0.939692621, 0.342020143), (-0.939692621, -0.342020143), (-0.5, -0.866025404),
             (0.173648178, -0.984807753), (0.766044443, -0.64278761)]
PALMAR = [5, 6, 7, 8, 0, 1]  # ring vertices of the palm's taxels
FINGER_PALMAR = [6, 7, 8, 0, 1]

ZONES = ["palm", "thumb", "index", "middle", "ring", "pinky"]
ZONE_TAXELS = {"palm": 288, "thumb": 41, "index": 43, "middle": 58, "ring": 52, "pinky": 44}
FIRST_PALM_TAXELS = [(490, 1), (485, 2), (486, 3), (487, 4)]


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def scale(a, s):
    return (a[0] * s, a[1] * s, a[2] * s)


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def unit(a):
    return scale(a, 1.0 / math.sqrt(dot(a, a)))


def to_mesh(p, right):
    """Wrist-frame point of the side's skeleton in mesh axes."""
    x, y, z = p
    return (-x, z, y) if right else (x, z, -y)


def arc(a, b):
    """Shortest-arc rotation from unit a to unit b as (x, y, z, w)."""
    c = cross(a, b)
    q = (c[0], c[1], c[2], 1.0 + dot(a, b))
    n = math.sqrt(sum(v * v for v in q))
    return tuple(v / n for v in q)


def rotation_matrix(q):
    x, y, z, w = q
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def side_bones(right):
    """Bind translations and rotations (mesh axes) of one side."""
    pos = [None] * len(BONES)
    pos[WRIST] = (0.0, 0.0, 0.0)
    for finger, chain in CHAINS.items():
        for bone, p in zip(chain, REST_LEFT[finger]):
            lp = p if not right else (p[0], -p[1], p[2])  # the right hand mirrors the left through y
            pos[bone] = to_mesh(lp, right)
    ref = (0.0, -1.0, 0.0)
    rot = [None] * len(BONES)
    for chain in CHAINS.values():
        for a, b in zip(chain, chain[1:]):
            rot[a] = arc(ref, unit(sub(pos[b], pos[a])))
        rot[chain[-1]] = rot[chain[-2]]  # a tip turns with its distal phalanx
    rot[WRIST] = arc(ref, unit(sub(pos[CHAINS["index"][0]], pos[WRIST])))
    # The bind data is stored as float32; the inverse bind matrices are
    # computed from the stored values.
    pos = [tuple(f32(v) for v in p) for p in pos]
    rot = [tuple(f32(v) for v in q) for q in rot]
    return pos, rot


def inverse_bind(t, q):
    r = rotation_matrix(q)
    rt = [[r[j][i] for j in range(3)] for i in range(3)]
    tt = [-sum(rt[i][k] * t[k] for k in range(3)) for i in range(3)]
    m = [[rt[0][0], rt[0][1], rt[0][2], tt[0]], [rt[1][0], rt[1][1], rt[1][2], tt[1]],
         [rt[2][0], rt[2][1], rt[2][2], tt[2]], [0.0, 0.0, 0.0, 1.0]]
    return [m[row][col] for col in range(4) for row in range(4)]  # column by column


def rings():
    """The rings as (start bone, end bone, t, previous bone, radius u, radius v, tube), in vertex order."""
    out = []
    mid = CHAINS["middle"][0]
    for i in range(3):  # behind the wrist
        out.append((WRIST, mid, -0.3 + 0.1 * i, None, 0.020, 0.012, "wrist"))
    metas = [CHAINS[f][0] for f in FINGER_ORDER]
    for n, m in enumerate(metas):
        for i in range(11):
            out.append((WRIST, m, 0.1 + 0.09 * i, metas[(n + 1) % len(metas)], 0.011, 0.007, f"palm{n}"))
    for finger in FINGER_ORDER:
        chain = CHAINS[finger]
        for s, (a, b) in enumerate(zip(chain, chain[1:])):
            last = s == len(chain) - 2
            count = 9 if last else 10
            prev = WRIST if s == 0 else chain[s - 1]
            for i in range(count):
                t = i / (count - 1) if last else i / count
                r = 0.009 - 0.0008 * (s + t)
                out.append((a, b, t, prev, r, r * 0.8, finger))
    assert len(out) * RING == N_VERTICES, len(out)
    return out


def mesh(right):
    pos, rot = side_bones(right)
    ring_list = rings()
    positions, joints, weights = [], [], []
    z = (0.0, 0.0, 1.0)
    for a, b, t, prev, ru, rv, tube in ring_list:
        d = unit(sub(pos[b], pos[a]))
        u = unit(cross(d, z))
        v = cross(u, d)
        centre = add(pos[a], scale(sub(pos[b], pos[a]), t))
        for c, s in RING_DIRS:
            positions.append(add(centre, add(scale(u, ru * c), scale(v, rv * s))))
            if tube == "wrist":
                joints.append((WRIST, 0, 0, 0))
                weights.append((1.0, 0.0, 0.0, 0.0))
            elif tube.startswith("palm"):
                tc = min(max(t, 0.0), 1.0)
                joints.append((WRIST, b, prev, 0))
                weights.append((0.8 * (1 - tc / 2), 0.4 * tc, 0.2, 0.0))
            else:
                joints.append((a, b, prev, WRIST))
                weights.append((0.8 * (1 - t / 2), 0.4 * t, 0.15, 0.05))
    tubes = []
    for r, ring in enumerate(ring_list):
        if not tubes or tubes[-1][0] != ring[6]:
            tubes.append([ring[6], r, r])
        tubes[-1][2] = r
    tris = []
    for _, first, last in tubes:
        for r in range(first, last):
            for k in range(RING):
                a, b = r * RING + k, r * RING + (k + 1) % RING
                c, d = (r + 1) * RING + k, (r + 1) * RING + (k + 1) % RING
                tris += [(a, c, b), (b, c, d)]
    caps = [last for name, _, last in tubes if name in CHAINS]  # finger tips
    caps += [first for name, first, _ in tubes if name == "wrist"]
    caps += [first for name, first, _ in tubes if name in CHAINS]
    caps += [first for name, first, _ in tubes if name.startswith("palm")]
    caps += [last for name, _, last in tubes if name.startswith("palm")]
    for ring in caps:
        for k in range(1, RING - 1):
            if len(tris) == N_TRIANGLES:
                break
            tris.append((ring * RING, ring * RING + k, ring * RING + k + 1))
    assert len(tris) == N_TRIANGLES, len(tris)
    if right:  # the mirror image turns the other way round
        tris = [(a, c, b) for a, b, c in tris]
    return {"positions": positions, "joints": joints, "weights": weights, "tris": tris,
            "bind_t": pos, "bind_r": rot, "ibm": [inverse_bind(t, q) for t, q in zip(pos, rot)],
            "rings": ring_list, "tubes": tubes}


def taxel_map(m):
    taxels = [(v, 0, i) for v, i in FIRST_PALM_TAXELS]
    taken = {v for v, _ in FIRST_PALM_TAXELS}
    palm_rings = [r for name, first, last in m["tubes"] if name.startswith("palm") for r in range(first, last + 1)]
    index = 5
    for r in palm_rings:
        for k in PALMAR:
            v = r * RING + k
            if v in taken or index > ZONE_TAXELS["palm"]:
                continue
            taxels.append((v, 0, index))
            taken.add(v)
            index += 1
    for zone, name in enumerate(ZONES[1:], 1):
        first_segment_rings = 10  # the metacarpal's rings carry no taxels
        (first, last), = [(f, l) for n, f, l in m["tubes"] if n == name]
        candidates = [r * RING + k for r in range(first + first_segment_rings, last + 1) for k in FINGER_PALMAR]
        count = ZONE_TAXELS[name]
        step = len(candidates) / count
        for j in range(count):
            taxels.append((candidates[int(j * step)], zone, j))
    counts = [sum(1 for _, z, _ in taxels if z == zone) for zone in range(6)]
    assert counts == [ZONE_TAXELS[n] for n in ZONES], counts
    assert all(v < N_VERTICES for v, _, _ in taxels)
    return taxels


def pack(fmt, rows):
    return b"".join(struct.pack("<" + fmt, *row) for row in rows)


def files():
    out = {}
    for right in (False, True):
        side = "right" if right else "left"
        m = mesh(right)
        out[f"{side}_positions.bin"] = pack("3f", m["positions"])
        out[f"{side}_inverse_bind_matrices.bin"] = pack("16f", m["ibm"])
        out[f"{side}_indices.bin"] = pack("3H", m["tris"])
        out[f"{side}_bind_translations.bin"] = pack("3f", m["bind_t"])
        out[f"{side}_bind_rotations.bin"] = pack("4f", m["bind_r"])
        if not right:
            out["joints.bin"] = pack("4H", m["joints"])
            out["weights.bin"] = pack("4f", m["weights"])
            taxels = taxel_map(m)
    out["parents.bin"] = pack("h", [(-1,)] * len(BONES))
    out["bone_names.txt"] = ("\n".join(BONES) + "\n").encode()
    out["root_transform.bin"] = pack("16f", [[1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]])
    out["taxel_vertices.bin"] = pack("H", [(v,) for v, _, _ in taxels])
    out["taxel_zones.bin"] = pack("B", [(z,) for _, z, _ in taxels])
    out["taxel_indices.bin"] = pack("h", [(i,) for _, _, i in taxels])
    return out


def main(argv):
    check = len(argv) == 3 and argv[1] == "--check"
    if len(argv) != (3 if check else 2):
        print(__doc__.strip().splitlines()[-3], file=sys.stderr)
        return 2
    directory = argv[-1]
    for name, data in sorted(files().items()):
        path = os.path.join(directory, name)
        if check:
            try:
                with open(path, "rb") as f:
                    same = f.read() == data
            except OSError:
                same = False
            if not same:
                print(f"{path} differs from what the generator writes", file=sys.stderr)
                return 1
        else:
            os.makedirs(directory, exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
