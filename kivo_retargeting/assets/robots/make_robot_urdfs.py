#!/usr/bin/env python3
"""Writes the four built-in robot-hand URDFs from the joint tables below.

The documents keep what retargeting reads: the robot element, the `mujoco`
compiler element, the links in document order and every joint with its type,
parent, child, origin, axis and limits. Inertial data and meshes are left out.

Table columns: #, joint, type, parent, child, then origin xyz, origin rpy and
axis of the right model, the same three of the left model, lower, upper,
effort, velocity. "same" takes the right model's value, "–" means absent.
{s} is the side prefix of link and joint names.

The files are hand1_left.urdf, hand1_right.urdf, hand2_left.urdf and
hand2_right.urdf; the library knows them as "kivo_hand/left.urdf" and so on.

Usage: make_robot_urdfs.py OUTPUT_DIR          (writes the four files)
       make_robot_urdfs.py --check OUTPUT_DIR  (exit 1 when a file differs)
"""
import os
import sys

HAND1 = """
| 1 | {s}finger1_joint1 | revolute | {s}palm_link | {s}finger1_link1 | 0.0084399 0.020587 0.028893 | -1.328 -0.37161 -0.7307 | 0 1 0 | 0.0084399 -0.020587 0.028893 | 1.328 -0.37161 0.7307 | same | 0.0475 | 1.6033 | 0.4452 | 8.587 |
| 2 | {s}finger1_joint2 | revolute | {s}finger1_link1 | {s}finger1_link2 | -0.0047549 -0.0058191 0.014132 | 0.57428 0.23677 -1.3382 | 0 1 0 | -0.0047549 0.0058191 0.014132 | 0.57428 -0.23677 -1.8034 | 0 -1 0 | -0.1387 | 0.9324 | 0.4259 | 11.1 |
| 3 | {s}finger1_joint3 | revolute | {s}finger1_link2 | {s}finger1_link3 | -0.000266705 0.0009915016 0.03466562 | 0.04904945 0.01731124 1.233052 | 0 1 0 | 0.00026671 0.0009915 0.034666 | -0.049049 0.017311 1.9085 | same | -0.4642 | 1.5623 | 0.1888 | 12.863 |
| 4 | {s}finger1_joint4 | revolute | {s}finger1_link3 | {s}finger1_link4 | 0 0.0002 0.0295 | 0 0 0 | 0 1 0 | 0 -0.0002 0.0295 | same | same | -0.4699 | 1.5568 | 0.1468 | 13.578 |
| 5 | {s}finger1_tip_fixed | fixed | {s}finger1_link4 | {s}finger1_tip_link | -0.00105 -0.0002 0.0313 | 0 0 0 | – | -0.00105 0.0002 0.0313 | same | – | – | – | – | – |
| 6 | {s}finger2_joint1 | revolute | {s}palm_link | {s}finger2_link1 | -0.0058701 0.029434 0.091917 | -0.11071 -0.071139 -0.21822 | 0 1 0 | -0.0058701 -0.029434 0.091917 | 0.11071 -0.071139 0.21822 | same | -0.1585 | 1.5604 | 0.6188 | 8.203 |
| 7 | {s}finger2_joint2 | revolute | {s}finger2_link1 | {s}finger2_link2 | 0.0022 0 0.004000006 | 0 0 1.570796 | 0 1 0 | same | same | same | -0.3700 | 0.3700 | 0.1822 | 8.115 |
| 8 | {s}finger2_joint3 | revolute | {s}finger2_link2 | {s}finger2_link3 | 0 0.004750282 0.04361766 | 0 0 -1.571065 | 0 1 0 | 0 0.004749999 0.04361769 | 0 0 -1.570528 | same | -0.4777 | 1.5485 | 0.2251 | 12.863 |
| 9 | {s}finger2_joint4 | revolute | {s}finger2_link3 | {s}finger2_link4 | 0 -0.0002 0.0295 | 0 0 0 | 0 1 0 | same | same | same | -0.4683 | 1.5753 | 0.2170 | 13.578 |
| 10 | {s}finger2_tip_fixed | fixed | {s}finger2_link4 | {s}finger2_tip_link | -0.00105 0.0002 0.0267 | 0 0 0 | – | -0.0010521 0.0002108692 0.0267 | same | – | – | – | – | – |
| 11 | {s}finger3_joint1 | revolute | {s}palm_link | {s}finger3_link1 | -0.01046 0.0074615 0.089544 | -5.0886e-05 -0.087266 0.00058387 | 0 1 0 | -0.01046 -0.0074615 0.089544 | 5.0894e-05 -0.087266 -0.00058387 | same | -0.1644 | 1.5516 | 0.6494 | 8.203 |
| 12 | {s}finger3_joint2 | revolute | {s}finger3_link1 | {s}finger3_link2 | 0.0022 0 0.004000006 | 0 0 1.570796 | 0 1 0 | same | same | same | -0.3700 | 0.3700 | 0.1827 | 8.115 |
| 13 | {s}finger3_joint3 | revolute | {s}finger3_link2 | {s}finger3_link3 | 0 0.00475 0.04361769 | 0 0 -1.571065 | 0 1 0 | 0 0.004749999 0.04361769 | 0 0 -1.570528 | same | -0.4739 | 1.5512 | 0.2078 | 12.863 |
| 14 | {s}finger3_joint4 | revolute | {s}finger3_link3 | {s}finger3_link4 | 0 -0.0002 0.0295 | 0 0 0 | 0 1 0 | same | same | same | -0.4684 | 1.5745 | 0.2018 | 13.578 |
| 15 | {s}finger3_tip_fixed | fixed | {s}finger3_link4 | {s}finger3_tip_link | -0.001049087 0.0002010395 0.0267 | 0 0 0 | – | -0.0010504 0.0002026723 0.0267 | same | – | – | – | – | – |
| 16 | {s}finger4_joint1 | revolute | {s}palm_link | {s}finger4_link1 | -0.0076649 -0.013712 0.084429 | 0.090375 -0.083436 0.047127 | 0 1 0 | -0.0076649 0.013712 0.084429 | -0.090375 -0.083436 -0.047127 | same | -0.1554 | 1.5585 | 0.6389 | 8.203 |
| 17 | {s}finger4_joint2 | revolute | {s}finger4_link1 | {s}finger4_link2 | 0.002200001 0 0.004000005 | 0 0 1.570796 | 0 1 0 | 0.0022 0 0.004000005 | same | same | -0.3700 | 0.3700 | 0.1832 | 8.115 |
| 18 | {s}finger4_joint3 | revolute | {s}finger4_link2 | {s}finger4_link3 | 0 0.004749999 0.04361769 | 0 0 -1.571065 | 0 1 0 | same | 0 0 -1.570528 | same | -0.4765 | 1.5487 | 0.2249 | 12.863 |
| 19 | {s}finger4_joint4 | revolute | {s}finger4_link3 | {s}finger4_link4 | 0 -0.0002 0.0295 | 0 0 0 | 0 1 0 | same | same | same | -0.4777 | 1.5634 | 0.2044 | 13.578 |
| 20 | {s}finger4_tip_fixed | fixed | {s}finger4_link4 | {s}finger4_tip_link | -0.00105961 0.0001904508 0.0267 | 0 0 0 | – | -0.001049983 0.0002025572 0.0267 | same | – | – | – | – | – |
| 21 | {s}finger5_joint1 | revolute | {s}palm_link | {s}finger5_link1 | -0.002268651 -0.03400111 0.07428134 | 0.1924837 -0.09251723 0.1576728 | 0 1 0 | -0.002268651 0.03400111 0.07428134 | -0.1924837 -0.09251723 -0.1576728 | same | -0.1626 | 1.5585 | 0.6441 | 8.203 |
| 22 | {s}finger5_joint2 | revolute | {s}finger5_link1 | {s}finger5_link2 | 0.002200001 0 0.004000005 | 0 0 1.570796 | 0 1 0 | same | same | same | -0.3700 | 0.3700 | 0.1798 | 8.115 |
| 23 | {s}finger5_joint3 | revolute | {s}finger5_link2 | {s}finger5_link3 | 0 0.004749999 0.04361769 | 0 0 -1.571065 | 0 1 0 | 0 0.00475 0.04361769 | 0 0 -1.570528 | same | -0.4768 | 1.5490 | 0.2384 | 12.863 |
| 24 | {s}finger5_joint4 | revolute | {s}finger5_link3 | {s}finger5_link4 | 0 -0.0002 0.0295 | 0 0 0 | 0 1 0 | same | same | same | -0.4683 | 1.5735 | 0.1866 | 13.578 |
| 25 | {s}finger5_tip_fixed | fixed | {s}finger5_link4 | {s}finger5_tip_link | -0.001044639 0.0002113095 0.0267 | 0 0 0 | – | -0.001050407 0.0002010472 0.0267 | same | – | – | – | – | – |
"""

HAND2 = """
| 1 | {s}base_to_wrist | fixed | {s}base | {s}wrist | 0 0 0 | 3.141592653589793 0 0 | – | same | same | – | – | – | – | – |
| 2 | {s}thumb_cmc_flex | revolute | {s}wrist | {s}thumb_proximal | 0.0166602520939135 0.00812974518139747 -0.0170173790088068 | -1.59876884374798 -1.07116653994079 1.93704700103865 | 1 0 0 | -0.01666 0.0081297 -0.017017 | 1.5988 -1.0712 1.2045 | -1 0 0 | -1.187 | 1.291 | 0.6 | 8.587 |
| 3 | {s}thumb_cmc_abd | revolute | {s}thumb_proximal | {s}thumb_proximal_abd | 0.000247879062961599 -0.000536579546410674 -0.0147535404706145 | 0.205291970332105 0.70050871717831 0.0252378802492596 | 0 1 0 | 0.00025789 0.00063167 -0.014161 | -0.20529 0.70051 -0.025238 | same | -1.484 | 0.698 | 0.6 | 11.1 |
| 4 | {s}thumb_mcp | revolute | {s}thumb_proximal_abd | {s}thumb_middle | 0 0 -0.032500002798739 | -0.11027974085231 0.0872664625995901 0.567232006897994 | 1 0 0 | -4.3136E-05 2.4905E-05 -0.033496 | 0 0.087266 -0.5236 | -1 0 0 | -1.047 | 1.57 | 0.3 | 12.86 |
| 5 | {s}thumb_ip | revolute | {s}thumb_middle | {s}thumb_distal | -4.99999999923513E-05 0.00385197213324594 -0.0347873872356727 | 0.110279740852306 0 0 | 1 0 0 | 0 0 -0.036 | 0 0 0 | -1 0 0 | -1.047 | 1.57 | 0.3 | 13.5 |
| 6 | {s}thumb_tip_fixed | fixed | {s}thumb_distal | {s}thumb_tip | 0 -0.000557448922432543 -0.0276972900827579 | 0 0 0 | – | 0 0.00031573 -0.027701 | -0.10336 0 3.1416 | – | – | – | – | – |
| 7 | {s}index_finger_mcp_flex | revolute | {s}wrist | {s}index_finger_proximal | 0.0203528654190901 -0.00336011581054318 -0.070679437897893 | -0.01045839529445 -0.104348822398209 0.100075675935804 | 1 0 0 | -0.020353 -0.0033601 -0.070679 | 0.036985 -0.10435 3.0415 | -1 0 0 | -1.047 | 1.57 | 2.0 | 8.203 |
| 8 | {s}index_finger_mcp_abd | revolute | {s}index_finger_proximal | {s}index_finger_proximal_abd | 0 -0.0015851418713986 -0.0144630452761802 | -0.0265261580297666 0 0 | 0 1 0 | 0 0.001201 -0.0145 | 0 0 0 | same | -0.698 | 0.698 | 0.2 | 8.11 |
| 9 | {s}index_finger_pip | revolute | {s}index_finger_proximal_abd | {s}index_finger_middle | 0 0 -0.0376000000000001 | 0 0 0 | 1 0 0 | 0 0 -0.0376 | same | -1 0 0 | -1.047 | 2.094 | 0.3 | 12.86 |
| 10 | {s}index_finger_dip | revolute | {s}index_finger_middle | {s}index_finger_distal | 0 0 -0.0295000000000005 | 0 0 0 | 1 0 0 | 0 0 -0.0295 | same | -1 0 0 | -1.047 | 1.57 | 0.3 | 13.5 |
| 11 | {s}index_finger_tip_fixed | fixed | {s}index_finger_distal | {s}index_finger_tip | 0 -0.00167219746761747 -0.025 | 0 0 0 | – | 0 0.0016722 -0.025 | same | – | – | – | – | – |
| 12 | {s}middle_finger_mcp_flex | revolute | {s}wrist | {s}middle_finger_proximal | -0.00147348225616674 -0.00833993676457262 -0.0739026139528614 | -0.0344328490772506 0.0438522369960471 -0.000721508035749565 | 1 0 0 | 0.0014735 -0.0083399 -0.073903 | 0.034437 0.043852 -3.1409 | -1 0 0 | -1.047 | 1.57 | 2.0 | 8.203 |
| 13 | {s}middle_finger_mcp_abd | revolute | {s}middle_finger_proximal | {s}middle_finger_proximal_abd | 0 -0.00120098018725689 -0.0145000000001074 | 0 0 0 | 0 1 0 | 0 0.001201 -0.0145 | same | same | -0.698 | 0.698 | 0.2 | 8.11 |
| 14 | {s}middle_finger_pip | revolute | {s}middle_finger_proximal_abd | {s}middle_finger_middle | 0 0 -0.0376000000000002 | 0 0 0 | 1 0 0 | 0 0 -0.0376 | same | -1 0 0 | -1.047 | 2.094 | 0.3 | 12.86 |
| 15 | {s}middle_finger_dip | revolute | {s}middle_finger_middle | {s}middle_finger_distal | 0 0 -0.0295000000000004 | 0.0344012194700258 0 0 | 1 0 0 | 0 0 -0.0295 | 0 0 0 | -1 0 0 | -1.047 | 1.57 | 0.3 | 13.5 |
| 16 | {s}middle_finger_tip_fixed | fixed | {s}middle_finger_distal | {s}middle_finger_tip | 0 -0.00253106895306443 -0.0249276941237159 | -0.0344012194700258 0 0 | – | 0 0.0016722 -0.025 | 0 0 0 | – | – | – | – | – |
| 17 | {s}ring_finger_mcp_flex | revolute | {s}wrist | {s}ring_finger_proximal | -0.021878890103642 -0.0056255988899957 -0.0647140852094928 | -0.0194350140122241 0.17433767952625 -0.0687489294023846 | 1 0 0 | 0.021879 -0.0056256 -0.064714 | 0.019435 0.17434 -3.0728 | -1 0 0 | -1.047 | 1.57 | 2.0 | 8.203 |
| 18 | {s}ring_finger_mcp_abd | revolute | {s}ring_finger_proximal | {s}ring_finger_proximal_abd | 0 -0.00120098018725689 -0.0145000000001074 | 0 0 0 | 0 1 0 | 0 0.001201 -0.0145 | same | same | -0.698 | 0.698 | 0.2 | 8.11 |
| 19 | {s}ring_finger_pip | revolute | {s}ring_finger_proximal_abd | {s}ring_finger_middle | 0 0 -0.0376000000000001 | 0 0 0 | 1 0 0 | 0 0 -0.0376 | same | -1 0 0 | -1.047 | 2.094 | 0.3 | 12.86 |
| 20 | {s}ring_finger_dip | revolute | {s}ring_finger_middle | {s}ring_finger_distal | 0 0 -0.0295000000000005 | 0 0 0 | 1 0 0 | 0 0 -0.0295 | same | -1 0 0 | -1.047 | 1.57 | 0.3 | 13.5 |
| 21 | {s}ring_finger_tip_fixed | fixed | {s}ring_finger_distal | {s}ring_finger_tip | 0 -0.00167219746761748 -0.025 | 0 0 0 | – | 0 0.0016722 -0.025 | same | – | – | – | – | – |
| 22 | {s}pinky_mcp_flex | revolute | {s}wrist | {s}pinky_proximal | -0.039145 -0.00076138 -0.054041 | -0.035083 0.2813 -0.13736 | 1 0 0 | 0.039145 -0.00076138 -0.054041 | 0.014946 0.2813 -3.0042 | -1 0 0 | -1.047 | 1.57 | 2.0 | 8.203 |
| 23 | {s}pinky_mcp_abd | revolute | {s}pinky_proximal | {s}pinky_proximal_abd | 0 -0.001201 -0.0145 | 0 0 3.6273E-05 | 0 1 0 | 0 0.001201 -0.0145 | 0 0 0 | same | -0.698 | 0.698 | 0.2 | 8.11 |
| 24 | {s}pinky_pip | revolute | {s}pinky_proximal_abd | {s}pinky_middle | 0.0001 0 -0.0336 | 0 0 -3.6273E-05 | 1 0 0 | -0.0001 0 -0.0336 | 0 0 0 | -1 0 0 | -1.047 | 2.094 | 0.3 | 12.86 |
| 25 | {s}pinky_dip | revolute | {s}pinky_middle | {s}pinky_distal | 0 0 -0.0275 | 0 0 0 | 1 0 0 | same | same | -1 0 0 | -1.047 | 1.57 | 0.3 | 13.5 |
| 26 | {s}pinky_tip_fixed | fixed | {s}pinky_distal | {s}pinky_tip | 0 -0.00167219746761752 -0.025 | 0 0 0 | – | 0 0.0016722 -0.025 | same | – | – | – | – | – |
"""

ABSENT = "\u2013"


def rows(table):
    out = []
    for line in table.strip().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        assert len(cells) == 15, line
        out.append(cells)
    return out


def pick(right, left):
    return right if left == "same" else left


def joint_xml(cells, prefix, left, four_decimal_limits):
    _, name, jtype, parent, child, xyz_r, rpy_r, axis_r, xyz_l, rpy_l, axis_l, lower, upper, effort, vel = cells
    xyz, rpy, axis = (pick(xyz_r, xyz_l), pick(rpy_r, rpy_l), pick(axis_r, axis_l)) if left else (xyz_r, rpy_r, axis_r)
    sub = lambda t: t.replace("{s}", prefix)
    lines = ['  <joint name="%s" type="%s">' % (sub(name), jtype),
             '    <origin xyz="%s" rpy="%s" />' % (xyz, rpy),
             '    <parent link="%s" />' % sub(parent),
             '    <child link="%s" />' % sub(child)]
    if axis != ABSENT:
        lines.append('    <axis xyz="%s" />' % axis)
    if lower != ABSENT:
        if four_decimal_limits:
            lower, upper = "%.4f" % float(lower), "%.4f" % float(upper)
        lines.append('    <limit lower="%s" upper="%s" effort="%s" velocity="%s" />' % (lower, upper, effort, vel))
    lines.append("  </joint>")
    return lines


def document(table, side, generation):
    left = side == "left"
    if generation == 1:
        prefix = side + "_"
        compiler = ('<compiler meshdir="../meshes/%s" balanceinertia="true" discardvisual="false" eulerseq="xyz" '
                    'autolimits="true" />' % side)
    else:
        prefix = side[0] + "_"
        compiler = '<compiler discardvisual="false" strippath="false" />'
    lines = ['<?xml version="1.0" encoding="utf-8"?>', '<robot name="zuvezave-%s">' % side,
             "  <mujoco>", "    " + compiler, "  </mujoco>"]
    cells = rows(table)
    # Every link stands right before the joint that has it as child; the root
    # comes first.
    lines.append('  <link name="%s" />' % cells[0][3].replace("{s}", prefix))
    for c in cells:
        lines.append('  <link name="%s" />' % c[4].replace("{s}", prefix))
        lines.extend(joint_xml(c, prefix, left, left and generation == 2))
    if generation == 2:
        # base_to_wrist stands between the base and the wrist.
        wrist = lines.index('  <link name="%s" />' % cells[0][4].replace("{s}", prefix))
        joint_end = lines.index("  </joint>", wrist) + 1
        block = lines[wrist + 1:joint_end]
        del lines[wrist + 1:joint_end]
        lines[wrist:wrist] = block
    lines.append("</robot>")
    return "\n".join(lines) + "\n"


def documents():
    for stem, table, generation in (("hand1", HAND1, 1), ("hand2", HAND2, 2)):
        for side in ("left", "right"):
            yield "%s_%s.urdf" % (stem, side), document(table, side, generation)


def main(argv):
    check = len(argv) == 3 and argv[1] == "--check"
    if len(argv) != (3 if check else 2):
        sys.stderr.write(__doc__)
        return 2
    root = argv[-1]
    differ = 0
    for rel, text in documents():
        path = os.path.join(root, rel)
        if check:
            try:
                with open(path, encoding="utf-8") as f:
                    same = f.read() == text
            except OSError:
                same = False
            if not same:
                sys.stderr.write("%s is not the generator's output\n" % path)
                differ = 1
        else:
            with open(path + ".tmp", "w", encoding="utf-8") as f:
                f.write(text)
            os.replace(path + ".tmp", path)
    return differ


if __name__ == "__main__":
    sys.exit(main(sys.argv))
