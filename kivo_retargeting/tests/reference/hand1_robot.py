"""The first-generation robot hand and its configuration, written here from
their published definitions (the joint table of the robot model and the
hand-1 configuration document's values), independent of the library's
built-in text: what retargeting reads of the URDF (links in document order,
joints with origin, axis and limits) and the resolved configuration."""

# joint, type, parent, child, origin xyz and rpy and axis of the right hand,
# the same of the left hand (None: as the right hand), lower, upper. {s} is
# the side prefix, "right_" or "left_".
JOINTS = [
    ("finger1_joint1", "revolute", "palm_link", "finger1_link1", "0.0084399 0.020587 0.028893",
     "-1.328 -0.37161 -0.7307", "0 1 0", "0.0084399 -0.020587 0.028893", "1.328 -0.37161 0.7307", None,
     0.0475, 1.6033),
    ("finger1_joint2", "revolute", "finger1_link1", "finger1_link2", "-0.0047549 -0.0058191 0.014132",
     "0.57428 0.23677 -1.3382", "0 1 0", "-0.0047549 0.0058191 0.014132", "0.57428 -0.23677 -1.8034", "0 -1 0",
     -0.1387, 0.9324),
    ("finger1_joint3", "revolute", "finger1_link2", "finger1_link3", "-0.000266705 0.0009915016 0.03466562",
     "0.04904945 0.01731124 1.233052", "0 1 0", "0.00026671 0.0009915 0.034666", "-0.049049 0.017311 1.9085", None,
     -0.4642, 1.5623),
    ("finger1_joint4", "revolute", "finger1_link3", "finger1_link4", "0 0.0002 0.0295", "0 0 0", "0 1 0",
     "0 -0.0002 0.0295", None, None, -0.4699, 1.5568),
    ("finger1_tip_fixed", "fixed", "finger1_link4", "finger1_tip_link", "-0.00105 -0.0002 0.0313", "0 0 0", None,
     "-0.00105 0.0002 0.0313", None, None, None, None),
    ("finger2_joint1", "revolute", "palm_link", "finger2_link1", "-0.0058701 0.029434 0.091917",
     "-0.11071 -0.071139 -0.21822", "0 1 0", "-0.0058701 -0.029434 0.091917", "0.11071 -0.071139 0.21822", None,
     -0.1585, 1.5604),
    ("finger2_joint2", "revolute", "finger2_link1", "finger2_link2", "0.0022 0 0.004000006", "0 0 1.570796", "0 1 0",
     None, None, None, -0.3700, 0.3700),
    ("finger2_joint3", "revolute", "finger2_link2", "finger2_link3", "0 0.004750282 0.04361766", "0 0 -1.571065",
     "0 1 0", "0 0.004749999 0.04361769", "0 0 -1.570528", None, -0.4777, 1.5485),
    ("finger2_joint4", "revolute", "finger2_link3", "finger2_link4", "0 -0.0002 0.0295", "0 0 0", "0 1 0", None,
     None, None, -0.4683, 1.5753),
    ("finger2_tip_fixed", "fixed", "finger2_link4", "finger2_tip_link", "-0.00105 0.0002 0.0267", "0 0 0", None,
     "-0.0010521 0.0002108692 0.0267", None, None, None, None),
    ("finger3_joint1", "revolute", "palm_link", "finger3_link1", "-0.01046 0.0074615 0.089544",
     "-5.0886e-05 -0.087266 0.00058387", "0 1 0", "-0.01046 -0.0074615 0.089544",
     "5.0894e-05 -0.087266 -0.00058387", None, -0.1644, 1.5516),
    ("finger3_joint2", "revolute", "finger3_link1", "finger3_link2", "0.0022 0 0.004000006", "0 0 1.570796", "0 1 0",
     None, None, None, -0.3700, 0.3700),
    ("finger3_joint3", "revolute", "finger3_link2", "finger3_link3", "0 0.00475 0.04361769", "0 0 -1.571065",
     "0 1 0", "0 0.004749999 0.04361769", "0 0 -1.570528", None, -0.4739, 1.5512),
    ("finger3_joint4", "revolute", "finger3_link3", "finger3_link4", "0 -0.0002 0.0295", "0 0 0", "0 1 0", None,
     None, None, -0.4684, 1.5745),
    ("finger3_tip_fixed", "fixed", "finger3_link4", "finger3_tip_link", "-0.001049087 0.0002010395 0.0267", "0 0 0",
     None, "-0.0010504 0.0002026723 0.0267", None, None, None, None),
    ("finger4_joint1", "revolute", "palm_link", "finger4_link1", "-0.0076649 -0.013712 0.084429",
     "0.090375 -0.083436 0.047127", "0 1 0", "-0.0076649 0.013712 0.084429", "-0.090375 -0.083436 -0.047127", None,
     -0.1554, 1.5585),
    ("finger4_joint2", "revolute", "finger4_link1", "finger4_link2", "0.002200001 0 0.004000005", "0 0 1.570796",
     "0 1 0", "0.0022 0 0.004000005", None, None, -0.3700, 0.3700),
    ("finger4_joint3", "revolute", "finger4_link2", "finger4_link3", "0 0.004749999 0.04361769", "0 0 -1.571065",
     "0 1 0", None, "0 0 -1.570528", None, -0.4765, 1.5487),
    ("finger4_joint4", "revolute", "finger4_link3", "finger4_link4", "0 -0.0002 0.0295", "0 0 0", "0 1 0", None,
     None, None, -0.4777, 1.5634),
    ("finger4_tip_fixed", "fixed", "finger4_link4", "finger4_tip_link", "-0.00105961 0.0001904508 0.0267", "0 0 0",
     None, "-0.001049983 0.0002025572 0.0267", None, None, None, None),
    ("finger5_joint1", "revolute", "palm_link", "finger5_link1", "-0.002268651 -0.03400111 0.07428134",
     "0.1924837 -0.09251723 0.1576728", "0 1 0", "-0.002268651 0.03400111 0.07428134",
     "-0.1924837 -0.09251723 -0.1576728", None, -0.1626, 1.5585),
    ("finger5_joint2", "revolute", "finger5_link1", "finger5_link2", "0.002200001 0 0.004000005", "0 0 1.570796",
     "0 1 0", None, None, None, -0.3700, 0.3700),
    ("finger5_joint3", "revolute", "finger5_link2", "finger5_link3", "0 0.004749999 0.04361769", "0 0 -1.571065",
     "0 1 0", "0 0.00475 0.04361769", "0 0 -1.570528", None, -0.4768, 1.5490),
    ("finger5_joint4", "revolute", "finger5_link3", "finger5_link4", "0 -0.0002 0.0295", "0 0 0", "0 1 0", None,
     None, None, -0.4683, 1.5735),
    ("finger5_tip_fixed", "fixed", "finger5_link4", "finger5_tip_link", "-0.001044639 0.0002113095 0.0267", "0 0 0",
     None, "-0.001050407 0.0002010472 0.0267", None, None, None, None),
]

FINGERS = ["finger1", "finger2", "finger3", "finger4", "finger5"]


def write_urdf(joints, root, prefix, side):
    """A robot model as URDF text: the root link, then each joint of
    `joints` after its child link, names with the side `prefix`."""
    right = side == "right"
    lines = ['<?xml version="1.0" encoding="utf-8"?>', f'<robot name="zuvezave-{side}">',
             f'  <link name="{prefix}{root}"/>']
    for (name, kind, parent, child, xyz_r, rpy_r, axis_r, xyz_l, rpy_l, axis_l, lower, upper) in joints:
        xyz = xyz_r if right or xyz_l is None else xyz_l
        rpy = rpy_r if right or rpy_l is None else rpy_l
        axis = axis_r if right or axis_l is None else axis_l
        lines.append(f'  <link name="{prefix}{child}"/>')
        lines.append(f'  <joint name="{prefix}{name}" type="{kind}">')
        lines.append(f'    <origin xyz="{xyz}" rpy="{rpy}"/>')
        lines.append(f'    <parent link="{prefix}{parent}"/>')
        lines.append(f'    <child link="{prefix}{child}"/>')
        if kind == "revolute":
            lines.append(f'    <axis xyz="{axis}"/>')
            lines.append(f'    <limit lower="{lower}" upper="{upper}" effort="1" velocity="1"/>')
        lines.append('  </joint>')
    lines.append('</robot>')
    return "\n".join(lines) + "\n"


def urdf(side):
    """The robot model of `side` ("right" or "left") as URDF text: links in
    document order (palm, then per finger link1..link4 and the tip), each
    joint after its child link."""
    return write_urdf(JOINTS, "palm_link", side + "_", side)


def config(side):
    """The hand-1 configuration document resolved for `side`: the keys the
    frame step reads, with the document's values."""
    s = side + "_"
    return {
        "side": side,
        "palm_link": s + "palm_link",
        "link2_links": [f"{s}{f}_link2" for f in FINGERS],
        "pip_links": [f"{s}{f}_link3" for f in FINGERS],
        "dip_links": [f"{s}{f}_link4" for f in FINGERS],
        "tip_links": [f"{s}{f}_tip_link" for f in FINGERS],
        "topo": {"lambda_warm": 1.0, "lambda_lap": 150.0, "lambda_pose": 0.1, "lambda_smooth": 0.01,
                 "edge_eps": 1.0e-8, "topo_distance_scale": 50.0, "robot_keypoint_backoff_m": 0.0,
                 "thumb_free": True, "lambda_thumb_rel": 5.0, "thumb_rel_full_rad": 0.35,
                 "thumb_rel_off_rad": 0.80, "thumb_rel_skip_proximal": 1, "lambda_antirev": 20.0},
        # first-frame stage 1 and 2, later-frame stage 1 and 2
        "budgets": [50, 80, 1, 10],
        "ftol_abs": 1.0e-4,
        "rotation_deg": [0.0, 0.0, 0.0],
        "wrist_offset_m": [0.0, 0.0, 0.0],
        "thumb_offset_m": [0.0, 0.0, 0.0],
        "pinch": {"enabled": True, "threshold_m": 0.009, "sigmoid_scale_m": 0.0015},
        "lp_alpha": 0.2,
    }
