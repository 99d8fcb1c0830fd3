#!/usr/bin/env python3
"""Writes the right-hand URDF template (hand_urdf_template.urdf) from its rules.

Layout: one element per line, two blanks per nesting level, a childless element
as one self-closing tag with a blank before "/>", no blank line, tab or
comment, no line feed after the closing </robot>. Lengths in metres; numbers
that the calibrated writer computes carry ten decimals.

Usage: make_hand_urdf_template.py [OUTPUT]         (default: print to stdout)
       make_hand_urdf_template.py --check FILE   (exit 1 when FILE differs)
"""
import math
import sys

TEN = "{:.10f}"

COLOURS = {"thumb": "0.8 0.2 0.2 1", "index": "0.2 0.8 0.2 1", "middle": "0.2 0.2 0.8 1",
           "ring": "0.9 0.6 0.1 1", "pinky": "0.7 0.2 0.8 1"}
# Finger prefixes of the links and joints, and the short names of the coils
# and contact points.
FINGERS = [("index_finger", "index"), ("middle_finger", "middle"), ("ring_finger", "ring"), ("pinky", "pinky")]
THUMB_SEGMENTS = [0.04, 0.034, 0.025]
FINGER_SEGMENTS = {"index": [0.0441, 0.0228, 0.021], "middle": [0.0455, 0.026, 0.0225],
                   "ring": [0.0457, 0.026, 0.0218], "pinky": [0.033, 0.018, 0.021]}
THUMB_METACARPAL = (0.04, 0.0, -0.029)
FINGER_METACARPALS = {"index": (0.025, -0.0004250474, -0.076), "middle": (0.005, -0.0004322340, -0.079),
                      "ring": (-0.013, -0.0004904035, -0.070), "pinky": (-0.033, -0.0005110676, -0.062)}
LIMIT = '<limit lower="-3.1415926536" upper="3.1415926536" effort="1.0" velocity="1.0" />'
ZEROS = "0.0000000000 0.0000000000 0.0000000000"


def num(x):
    return TEN.format(x + 0.0)


def vec(v):
    return " ".join(num(x) for x in v)


def z10(v):
    return vec((0.0, 0.0, v))


def matrix_rpy(r):
    if abs(r[2][0]) < 1.0:
        pitch = -math.asin(r[2][0])
        c = math.cos(pitch)
        return (math.atan2(r[2][1] / c, r[2][2] / c), pitch, math.atan2(r[1][0] / c, r[0][0] / c))
    if r[2][0] <= -1.0:
        return (math.atan2(r[0][1], r[0][2]), math.pi / 2, 0.0)
    return (-math.atan2(r[0][1], -r[0][2]), -math.pi / 2, 0.0)


def palm_rotation(v):
    """The rotation that turns the local Z axis onto v (Rodrigues)."""
    n = math.sqrt(sum(x * x for x in v))
    d = [x / n for x in v]
    c = (-d[1], d[0], 0.0)  # (0, 0, 1) x d
    cn = math.sqrt(sum(x * x for x in c))
    if cn > 2.220446049250313e-16:
        k = [x / cn for x in c]
        a = math.acos(d[2])
        s, co = math.sin(a), math.cos(a)
        kx = [[0.0, -k[2], k[1]], [k[2], 0.0, -k[0]], [-k[1], k[0], 0.0]]
        kk = [[sum(kx[i][m] * kx[m][j] for m in range(3)) for j in range(3)] for i in range(3)]
        return [[(1.0 if i == j else 0.0) + s * kx[i][j] + (1 - co) * kk[i][j] for j in range(3)] for i in range(3)]
    if d[2] < 0:
        return [[1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, -1.0]]
    return [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]


class Doc:
    def __init__(self):
        self.lines = ["<?xml version='1.0' encoding='utf-8'?>", '<robot name="right_hand">']

    def put(self, depth, text):
        self.lines.append("  " * depth + text)

    def visual(self, name, shape, material, rgba, origin=None):
        self.put(2, f'<visual name="{name}">')
        if origin:
            self.put(3, f'<origin xyz="{origin[0]}" rpy="{origin[1]}" />')
        self.put(3, "<geometry>")
        self.put(4, shape + " />")
        self.put(3, "</geometry>")
        self.put(3, f'<material name="{material}">')
        self.put(4, f'<color rgba="{rgba}" />')
        self.put(3, "</material>")
        self.put(2, "</visual>")

    def link(self, name, visuals):
        self.put(1, f'<link name="{name}">')
        for v in visuals:
            self.visual(*v[:4], origin=v[4] if len(v) > 4 else None)
        self.put(1, "</link>")

    def joint(self, name, kind, parent, child, xyz, rpy=None, axis=None):
        self.put(1, f'<joint name="{name}" type="{kind}">')
        self.put(2, f'<parent link="{parent}" />')
        self.put(2, f'<child link="{child}" />')
        self.put(2, f'<origin xyz="{xyz}" rpy="{rpy}" />' if rpy is not None else f'<origin xyz="{xyz}" />')
        if kind == "revolute":
            self.put(2, f'<axis xyz="{axis}" />')
            self.put(2, LIMIT)
        self.put(1, "</joint>")

    def text(self):
        return "\n".join(self.lines + ["</robot>"])


def dot(link, colour):
    return (f"{link}_dot", '<sphere radius="0.005"', f"{link}_mat", colour)


def line(link, length, colour):
    return (f"{link}_line", f'<cylinder radius="0.0015" length="{num(length)}"', f"{link}_line_mat", colour,
            (z10(-0.5 * length), ZEROS))


def nail(name):
    return (name, '<box size="0.0056 0.009 0.0006"', "nail_mat", "0.94 0.82 0.75 0.9",
            ("0 -0.002 0", "-1.5707963268 0 0"))


def palm(i, v, colour):
    length = math.sqrt(sum(x * x for x in v))
    return (f"wrist_palm_{i}", f'<cylinder radius="0.0015" length="{num(length)}"', f"wrist_palm_{i}_mat", colour,
            (vec([x / 2 for x in v]), vec(matrix_rpy(palm_rotation(v)))))


def main():
    d = Doc()
    d.link("emf_tx", [("emf_tx_body", '<box size="0.020 0.005 0.021"', "emf_tx_mat", "0.82 0.47 0.47 0.85")])
    d.joint("emf_tx_to_wrist", "fixed", "emf_tx", "wrist", vec((0.0, 0.03, 0.045)), ZEROS)
    metacarpals = [("thumb", THUMB_METACARPAL)] + [(short, FINGER_METACARPALS[short]) for _, short in FINGERS]
    d.link("wrist", [("wrist_dot", '<sphere radius="0.007"', "wrist_mat", "0.5 0.5 0.5 1")] +
           [palm(i, v, COLOURS[short]) for i, (short, v) in enumerate(metacarpals)])

    # The thumb: each joint joins the link before the previous one to the
    # link just before it.
    colour = COLOURS["thumb"]
    thumb = [
        ("thumb_metacarpal", ("thumb_metacarpal_fixed", "fixed", vec(THUMB_METACARPAL), vec((0.0, -0.0610865238, 0.0)), None)),
        ("thumb_proximal_rot", ("thumb_cmc_rot", "revolute", "0 0 0", vec((0.0, 0.0, 0.7853981634)), "0 0 1")),
        ("thumb_proximal_abd", ("thumb_cmc_flex", "revolute", "0 0 0", None, "1 0 0")),
        ("thumb_proximal", ("thumb_cmc_abd", "revolute", "0 0 0", None, "0 1 0")),
        ("thumb_middle", ("thumb_mcp", "revolute", z10(-THUMB_SEGMENTS[0]), None, "1 0 0")),
        ("thumb_distal", ("thumb_ip", "revolute", z10(-THUMB_SEGMENTS[1]), None, "1 0 0")),
        ("thumb_tip", ("thumb_tip_fixed", "fixed", z10(-THUMB_SEGMENTS[2]), None, None)),
    ]
    segments = dict(zip(["thumb_proximal", "thumb_middle", "thumb_distal"], THUMB_SEGMENTS))
    chain(d, thumb, segments, colour, "thumb_nail")

    for prefix, short in FINGERS:
        colour = COLOURS[short]
        seg = FINGER_SEGMENTS[short]
        links = [
            (f"{prefix}_metacarpal", (f"{prefix}_metacarpal_fixed", "fixed", vec(FINGER_METACARPALS[short]), ZEROS, None)),
            (f"{prefix}_proximal_abd", (f"{prefix}_mcp_flex", "revolute", "0 0 0", None, "1 0 0")),
            (f"{prefix}_proximal", (f"{prefix}_mcp_abd", "revolute", "0 0 0.0000000000", None, "0 1 0")),
            (f"{prefix}_middle", (f"{prefix}_pip", "revolute", z10(-seg[0]), None, "1 0 0")),
            (f"{prefix}_distal", (f"{prefix}_dip", "revolute", z10(-seg[1]), None, "1 0 0")),
            (f"{prefix}_tip", (f"{prefix}_tip_fixed", "fixed", z10(-seg[2]), None, None)),
        ]
        segments = dict(zip([f"{prefix}_proximal", f"{prefix}_middle", f"{prefix}_distal"], seg))
        chain(d, links, segments, colour, f"{prefix}_nail")

    tips = [("thumb", "thumb_tip")] + [(short, f"{prefix}_tip") for prefix, short in FINGERS]
    for c, tip in tips:
        d.link(f"{c}_rx_coil", [
            (f"{c}_rx_coil_body", '<cylinder radius="0.003" length="0.002"', f"{c}_rx_coil_mat", "0.82 0.47 0.47 0.85",
             ("0 0 0", "1.5707963268 0 0")),
            (f"{c}_rx_coil_winding", '<cylinder radius="0.002" length="0.0004"', "rx_coil_winding_mat",
             "0.67 0.33 0.33 1", ("0 0 0", "1.5707963268 0 0")),
        ])
        d.joint(f"{c}_rx_coil_fixed", "fixed", tip, f"{c}_rx_coil", vec((0.0, -0.005, 0.005)))
    for c, tip in tips:
        for kind, rgba, xyz in (("fingerpad", "1 0.6 0 0.85", (0.0, 0.005, 0.002)),
                                ("fingertip", "1 1 0 0.9", (0.0, 0.002, -0.002))):
            name = f"{c}_{kind}_cp"
            d.link(name, [(f"{name}_dot", '<sphere radius="0.0030000000"', f"{name}_mat", rgba,
                           ("0 0 0", "0 0 0"))])
            d.joint(f"{name}_fixed", "fixed", tip, name, vec(xyz), ZEROS)

    text = d.text()
    if len(sys.argv) > 2 and sys.argv[1] == "--check":
        with open(sys.argv[2], encoding="utf-8", newline="") as f:
            same = f.read() == text
        print("the template is what the generator writes" if same else f"{sys.argv[2]} differs from the generator's text")
        return 0 if same else 1
    if len(sys.argv) > 1:
        with open(sys.argv[1], "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


def chain(doc, links, segments, colour, nail_name):
    """Each link with its visuals, then the joint to the next link."""
    parent = "wrist"
    for i, (name, joint) in enumerate(links):
        visuals = [dot(name, colour)]
        if name in segments:
            visuals.append(line(name, segments[name], colour))
        if i == len(links) - 1:
            visuals.append(nail(nail_name))
        doc.link(name, visuals)
        jname, kind, xyz, rpy, axis = joint
        doc.joint(jname, kind, parent, name, xyz, rpy, axis)
        parent = name


if __name__ == "__main__":
    sys.exit(main())
