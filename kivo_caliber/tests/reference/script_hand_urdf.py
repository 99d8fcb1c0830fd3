"""Hand URDFs in transmitter-base form that the reference scripts make
themselves, from the joint names the URDF hand model needs: a root link
(the transmitter), the fixed joint emf_tx_to_wrist, and per finger a serial
chain from the wrist through its movable joints (thumb cmc_rot, cmc_flex,
cmc_abd, mcp, ip; the others mcp_flex, mcp_abd, pip, dip) to its tip and coil
joints. Origins, turns and axes are random (axes of any length and
direction), not a hand's proportions."""
import math

FINGERS = ["thumb", "index", "middle", "ring", "pinky"]


def prefix(f):
    name = FINGERS[f]
    return name + "_finger" if name in ("index", "middle", "ring") else name


def movable(f):
    p = prefix(f)
    return [p + "_" + j for j in (["cmc_rot", "cmc_flex", "cmc_abd", "mcp", "ip"] if f == 0
                                  else ["mcp_flex", "mcp_abd", "pip", "dip"])]


def tip_joint(f):
    return prefix(f) + "_tip_fixed"


def coil_joint(f):
    return FINGERS[f] + "_rx_coil_fixed"


def landmarks(f):
    p = prefix(f)
    if f == 0:
        return ["thumb_metacarpal_fixed", "thumb_mcp", "thumb_ip", "thumb_tip_fixed"]
    return [p + "_mcp_abd", p + "_pip", p + "_dip", p + "_tip_fixed"]


def _num(values):
    return " ".join(repr(float(v)) for v in values)


def hand_urdf(rng, prismatic=None, rename=None, extra_thumb_joint=False, scale=0.04):
    """URDF text of a random hand. `prismatic` names a movable joint made
    prismatic; `rename` maps joint names to other names (a joint the model
    looks for goes missing, the chain stays whole); `extra_thumb_joint` adds a
    sixth movable joint to the thumb. Some joints have no origin or no axis
    element (the URDF defaults: no offset, axis (1, 0, 0))."""
    rename = rename or {}
    joints = [("emf_tx_to_wrist", "fixed", "emf_tx", "wrist")]
    for f in range(5):
        names = ([] if f else ["thumb_metacarpal_fixed"]) + movable(f)
        if f == 0 and extra_thumb_joint:
            names.insert(2, "thumb_extra")
        if f == 2:
            names.insert(0, "middle_knuckle_fixed")
        names += [tip_joint(f), coil_joint(f)]
        parent = "wrist"
        for name in names:
            kind = "fixed" if name.endswith("_fixed") else "prismatic" if name == prismatic else "revolute"
            joints.append((name, kind, parent, name + "_link"))
            parent = name + "_link"
    lines = ['<?xml version="1.0"?>', '<robot name="script_hand">', '  <link name="emf_tx"/>']
    for n, (name, kind, parent, child) in enumerate(joints):
        lines.append(f'  <link name="{child}"/>')
        lines.append(f'  <joint name="{rename.get(name, name)}" type="{kind}">')
        if n % 7 != 3:
            xyz = rng.uniform(-scale, scale, 3)
            rpy = [rng.uniform(-math.pi, math.pi), rng.uniform(-1.5, 1.5), rng.uniform(-math.pi, math.pi)]
            lines.append(f'    <origin xyz="{_num(xyz)}"' + (f' rpy="{_num(rpy)}"/>' if n % 5 else "/>"))
        lines.append(f'    <parent link="{parent}"/>')
        lines.append(f'    <child link="{child}"/>')
        if kind != "fixed":
            if n % 6 != 2:
                lines.append(f'    <axis xyz="{_num(rng.uniform(-2, 2, 3))}"/>')
            lines.append('    <limit lower="-3" upper="3" effort="1" velocity="1"/>')
        lines.append('  </joint>')
    lines.append('</robot>')
    return "\n".join(lines) + "\n"
