#!/usr/bin/env python3
"""Writes the glove profile's moving hand: the built-in left hand model
(kivo_sdk's kivo_glove assets) moving through a scripted loop, as the glove
streams it.

The joints of the hand model follow a loop of keyframes (open, fist, open,
the four pinches, rest) eased between them. Forward kinematics of the model's
URDF gives every receiver coil's pose in the transmitter frame
(`emf_tx_base`); the EMF solver's forward model turns each pose into the
channel's amplitude and phase matrices:

  field  H = s * D * Rm * (I - 3 x x^T),  s = |p|_mm^-3 / sqrt(6)

with x the coil direction seen from the transmitter in the solver's axes
(x_s = -x, y_s = z, z_s = y of the transmitter frame), D = diag(-1, -1, 1)
and Rm the transpose of the solver orientation that the emf_poses handler
turns into the coil's orientation: the solver's SVD recovers |p| from the
matrix norm, the direction from the first right singular vector and Rm^T
from U F V^T. The amplitudes are |H|,
the phases 0 or pi by the sign of H, the transmitter feedback amplitudes 1
and phases 0, which the profile's unit calibration leaves unchanged.

Tactile frames (24 x 31 = 744 taxels) rest at a small baseline that
follows the fingers' flexion; while a fingertip presses (fist, pinches) its
patch of taxels reads a contact pressure. The zones frames carry the six zones of the 744 layout (palm,
thumb, index, middle, ring, pinky: 308, 50, 45, 60, 54, 55 values), with the
same contact on the pressing fingertips' zones.

The calibration sessions: the hand-model calibration's six poses, held and
moved between; the four tactile calibration poses, the hand swaying a
little about each with nothing pressed.

The IMUs ride on the hand: each finger's on its distal segment with the
finger's EMF receiver, mounted as the SDK's built-in left-hand defaults say
(r_rx_imu, the IMU frame to the receiver frame), the palm's on the back of
the hand with the transmitter (b_palm_planted, the IMU frame to the
transmitter frame). The gyroscope reads the segment's angular velocity in
the IMU frame, the accelerometer the segment's linear acceleration and
gravity (specific force), both by central differences of the poses. Gravity
points along the index finger's abduction axis (the back of the hand up).

The IMU-mount calibration's motions, one per segment: the hand held still,
then for a finger flexion sweeps, a rest, sideways sweeps with the finger
straight and a rest; for the palm, the whole hand turning about all three
axes with the fingertips planted (the receivers keep their place in the
world while the transmitter turns with the palm), then a rest. Their IMU
streams are sampled at 200 Hz, as the glove sends them in its 200 Hz gear.

The expected coil positions (mm, transmitter frame) go to
motion_coils.json, which the emulator tests compare the SDK's emf_poses
with.

Usage: make_glove_motion.py OUT_DIR
"""
import json
import math
import os
import struct
import sys
import xml.etree.ElementTree as ET

from make_imu_replay import imu_record
from replay_records import text, varint, write_replay

HERE = os.path.dirname(os.path.abspath(__file__))
URDF = os.path.join(HERE, "..", "..", "kivo_sdk", "src", "devices", "kivo_glove", "assets", "left_hand.urdf")

EMF_RATE_HZ = 100
TACTILE_RATE_HZ = 50
FINGERS = ("thumb", "index", "middle", "ring", "pinky")
ZONES = (("palm", 308), ("thumb", 50), ("index", 45), ("middle", 60), ("ring", 54), ("pinky", 55))
TAXELS = 24 * 31
BASELINE = 0.02
CONTACT = 0.8

# Finger joint names of the model, per finger: (abduction, flexion joints).
JOINTS = {
    "thumb": ("thumb_cmc_abd", ("thumb_cmc_flex", "thumb_mcp", "thumb_ip")),
    "index": ("index_finger_mcp_abd", ("index_finger_mcp_flex", "index_finger_pip", "index_finger_dip")),
    "middle": ("middle_finger_mcp_abd", ("middle_finger_mcp_flex", "middle_finger_pip", "middle_finger_dip")),
    "ring": ("ring_finger_mcp_abd", ("ring_finger_mcp_flex", "ring_finger_pip", "ring_finger_dip")),
    "pinky": ("pinky_mcp_abd", ("pinky_mcp_flex", "pinky_pip", "pinky_dip")),
}
# Flexion curls a finger towards the palm, away from the transmitter on the
# back of the hand: a negative turn about the joints' x axes.
FLEX_SIGN = -1.0

# A hand pose: per finger (abduction, flexion), a flexion f spread over the
# three joints as f, f, f/2 (the distal joint follows the middle one); the
# thumb as its own four joints (cmc rotation, cmc flexion, cmc abduction,
# mcp; the ip joint follows the mcp by half).
OPEN = {"thumb": (0.0, 0.0, 0.0, 0.0), "index": (0.0, 0.05), "middle": (0.0, 0.05), "ring": (0.0, 0.05),
        "pinky": (0.0, 0.05)}
FLAT = {"thumb": (0.0, 0.0, 0.0, 0.0), "index": (0.0, 0.0), "middle": (0.0, 0.0), "ring": (0.0, 0.0),
        "pinky": (0.0, 0.0)}
FIST = {"thumb": (0.0, -0.6, 0.0, -0.6), "index": (0.0, 1.2), "middle": (0.0, 1.25), "ring": (0.0, 1.2),
        "pinky": (0.0, 1.15)}
# Fingers bent 90 degrees: the fingertips turned by 0.6 + 0.6 + 0.3 rad.
BEND_90 = {"thumb": (0.0, 0.0, 0.0, 0.0), "index": (0.0, 0.6), "middle": (0.0, 0.6), "ring": (0.0, 0.6),
           "pinky": (0.0, 0.6)}
# The thumb's joints that bring its tip to each fingertip.
PINCH_THUMB = {"index": (0.0, -0.6, 0.0, -0.4), "middle": (0.0, -1.0, 0.3, 0.0), "ring": (-0.6, -1.0, 0.0, 0.0),
               "pinky": (0.3, -0.6, 1.0, 0.0)}


def pinch(finger, flexion=1.1):
    pose = dict(OPEN)
    pose["thumb"] = PINCH_THUMB[finger]
    pose[finger] = (0.0, flexion)
    return pose


def bent(pose, delta):
    """pose with every finger's flexion changed by delta (the thumb's mcp too)."""
    out = {f: (v[0], v[1] + delta) for f, v in pose.items() if f != "thumb"}
    t = pose["thumb"]
    out["thumb"] = (t[0], t[1], t[2], t[3] - delta)
    return out


# The loop of the glove profile: (name, seconds to reach the pose, seconds
# held, pose, pressing fingers).
LOOP = [
    ("open", 0.0, 0.4, OPEN, ()),
    ("fist", 0.4, 0.4, FIST, ("index", "middle", "ring", "pinky")),
    ("open", 0.4, 0.2, OPEN, ()),
    ("pinch_index", 0.3, 0.3, pinch("index"), ("thumb", "index")),
    ("pinch_middle", 0.3, 0.3, pinch("middle"), ("thumb", "middle")),
    ("pinch_ring", 0.3, 0.3, pinch("ring"), ("thumb", "ring")),
    ("pinch_pinky", 0.3, 0.3, pinch("pinky"), ("thumb", "pinky")),
    ("rest", 0.4, 0.0, OPEN, ()),
]

# The hand-model calibration session: the six poses in the order the
# calibration asks for them, each held long enough for its hold and its
# collection (one second each) after the window has seen the hand still,
# with a move between them.
CALIBRATION_HOLD_S = 2.6
CALIBRATION = [
    ("pinch_index", 0.5, CALIBRATION_HOLD_S, pinch("index"), ("thumb", "index")),
    ("pinch_middle", 0.5, CALIBRATION_HOLD_S, pinch("middle"), ("thumb", "middle")),
    ("pinch_ring", 0.5, CALIBRATION_HOLD_S, pinch("ring"), ("thumb", "ring")),
    ("pinch_pinky", 0.5, CALIBRATION_HOLD_S, pinch("pinky"), ("thumb", "pinky")),
    ("four_finger_bend_90", 0.5, CALIBRATION_HOLD_S, BEND_90, ()),
    ("flat_open", 0.5, CALIBRATION_HOLD_S, FLAT, ()),
]

# The hand held in each tactile calibration pose, moving a little about it.
TACTILE_POSES = {
    "four_finger_L_thumb_in": {"thumb": (0.0, -0.9, 0.0, -0.4), "index": (0.0, 0.1), "middle": (0.0, 0.1),
                               "ring": (0.0, 0.1), "pinky": (0.0, 0.1)},
    "claw_curl": {"thumb": (0.0, -0.3, 0.0, -0.3), "index": (0.0, 1.1), "middle": (0.0, 1.1), "ring": (0.0, 1.1),
                  "pinky": (0.0, 1.1)},
    "abduction": {"thumb": (0.0, -0.2, 0.3, 0.0), "index": (0.15, 0.2), "middle": (0.0, 0.1), "ring": (-0.15, 0.2),
                  "pinky": (-0.3, 0.3)},
    "finger_to_palm": {"thumb": (0.0, -0.6, 0.0, -0.6), "index": (0.0, 1.4), "middle": (0.0, 1.4),
                       "ring": (0.0, 1.4), "pinky": (0.0, 1.4)},
}
TACTILE_POSE_S = 1.0

# The IMU streams: the hand's loop at the glove's stock gear, the IMU-mount
# motions at the 200 Hz gear that the calibration's pairing of EMF frame
# intervals with IMU samples needs.
IMU_RATE_HZ = 100
IMU_MOUNT_RATE_HZ = 200
GRAVITY = 9.81
SEGMENTS = ("palm",) + FINGERS
# The built-in left-hand mounts, row-major: IMU frame to receiver frame per
# finger, palm IMU frame to transmitter frame.
R_RX_IMU = {
    "index": (-0.9994080600184074, 0.029937769120869095, 0.01694873300012679, 0.017359501447843515,
              0.013514524333378825, 0.999757973382321, 0.029701469319317553, 0.9994603982210142, -0.014026229292492733),
    "middle": (-0.9984139256465719, -0.013470189693509826, 0.054664312532237726, 0.05304897759947654,
               0.10005727841692727, 0.9935664784056721, -0.018853091275744915, 0.9948904939868605, -0.0991840003424444),
    "pinky": (-0.9992638623808419, -0.027727440302805446, -0.026512683643434606, -0.027682181974856543,
              0.042681556853070374, 0.9987051524377495, -0.02655993488006716, 0.9987038969378524, -0.04341769340158591),
    "ring": (-0.9999406167182702, -0.006600935612213435, -0.008671256317821108, -0.009429997671184992,
             0.12526581834019318, 0.9920783990690878, -0.005462433615833422, 0.9921012561249005, -0.12532062645226189),
    "thumb": (-0.9913231514405149, 0.13095110993440523, -0.011411232404702348, 0.015618609689127955,
              0.20354176748818087, 0.9789416774860321, 0.13051616164071592, 0.970269321216916, -0.20382094067057954),
}
B_PALM_PLANTED = (-0.999725529662582, 0.023318500152054295, -0.002261170389375518, -0.0005590254839224411,
                  0.07274512294257951, 0.997350407118069, 0.023421204738003364, 0.9970779280671734, -0.07271212092830814)

# The IMU-mount calibration's motions (seconds): the rest it waits for (3 s
# for a finger, 2 s for the palm) and a little more, the sweeps, the rest
# between them (a rest splits phases from 1.2 s on) and the trailing rest
# (2 s) with a margin; the finger's sweeps give the receiver fit its 300
# fast EMF frame intervals.
MOUNT_LEAD_S = 3.5
MOUNT_FLEX_S, MOUNT_FLEX_PERIOD_S, MOUNT_FLEX_RAD = 3.2, 0.8, 0.5
MOUNT_BETWEEN_S = 1.7
MOUNT_ABD_S, MOUNT_ABD_PERIOD_S, MOUNT_ABD_RAD = 3.2, 0.8, 0.45
MOUNT_TAIL_S = 2.5
PALM_LEAD_S, PALM_TURN_S, PALM_TAIL_S = 2.5, 5.0, 2.5
# The palm's turns: (axis, amplitude rad, period s, phase rad).
PALM_TURNS = (((1.0, 0.0, 0.0), 0.35, 0.9, 0.0), ((0.0, 1.0, 0.0), 0.35, 1.1, 1.0), ((0.0, 0.0, 1.0), 0.3, 1.3, 2.0))

# ---- small rigid-body algebra (3 x 3 as row lists) ---------------------------


def matmul(a, b):
    b0, b1, b2 = b
    return [[r[0] * b0[j] + r[1] * b1[j] + r[2] * b2[j] for j in range(3)] for r in a]


def matvec(a, v):
    return [r[0] * v[0] + r[1] * v[1] + r[2] * v[2] for r in a]


def transpose(a):
    return [[a[j][i] for j in range(3)] for i in range(3)]


def rpy(r, p, y):
    cr, sr, cp, sp, cy, sy = math.cos(r), math.sin(r), math.cos(p), math.sin(p), math.cos(y), math.sin(y)
    return [[cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr],
            [sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr],
            [-sp, cp * sr, cp * cr]]


def axis_angle(axis, angle):
    x, y, z = axis
    c, s = math.cos(angle), math.sin(angle)
    t = 1.0 - c
    return [[t * x * x + c, t * x * y - s * z, t * x * z + s * y],
            [t * x * y + s * z, t * y * y + c, t * y * z - s * x],
            [t * x * z - s * y, t * y * z + s * x, t * z * z + c]]


def quat_matrix(q):
    x, y, z, w = q
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]


# The emf_poses handler turns a solver orientation R into C2 R C1.
C2 = quat_matrix((0.0, math.sqrt(0.5), math.sqrt(0.5), 0.0))
C1 = quat_matrix((0.5, 0.5, -0.5, -0.5))


def compose(a, b):
    """(R, t) of a followed by b in a's frame."""
    return matmul(a[0], b[0]), [a[1][i] + matvec(a[0], b[1])[i] for i in range(3)]


def inverse(a):
    rt = transpose(a[0])
    return rt, [-v for v in matvec(rt, a[1])]


def rows(m9):
    return [list(m9[0:3]), list(m9[3:6]), list(m9[6:9])]


def rotation_vector(r):
    """The rotation vector (axis times angle) of a rotation matrix."""
    c = max(-1.0, min(1.0, (r[0][0] + r[1][1] + r[2][2] - 1.0) * 0.5))
    theta = math.acos(c)
    v = [r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1]]
    k = 0.5 if theta < 1e-9 else theta / (2.0 * math.sin(theta))
    return [x * k for x in v]


# ---- the hand model ----------------------------------------------------------


def load_joints(path):
    joints = {}
    for j in ET.parse(path).getroot().findall("joint"):
        origin = j.find("origin")
        xyz = [float(v) for v in (origin.get("xyz", "0 0 0") if origin is not None else "0 0 0").split()]
        r = [float(v) for v in (origin.get("rpy", "0 0 0") if origin is not None else "0 0 0").split()]
        axis = j.find("axis")
        joints[j.find("child").get("link")] = {
            "name": j.get("name"),
            "parent": j.find("parent").get("link"),
            "origin": (rpy(*r), xyz),
            "axis": [float(v) for v in axis.get("xyz").split()] if axis is not None else None,
        }
    return joints


def link_pose(joints, link, angles):
    """The pose of link in the model's root frame."""
    chain = []
    while link in joints:
        chain.append(joints[link])
        link = joints[link]["parent"]
    pose = ([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]], [0.0, 0.0, 0.0])
    for j in reversed(chain):
        pose = compose(pose, j["origin"])
        if j["axis"] is not None:
            pose = compose(pose, (axis_angle(j["axis"], angles.get(j["name"], 0.0)), [0.0, 0.0, 0.0]))
    return pose


def joint_angles(pose):
    angles = {}
    for finger, (abd, flex) in JOINTS.items():
        if finger == "thumb":
            rot, cmc_flex, cmc_abd, mcp = pose[finger]
            angles.update({"thumb_cmc_rot": rot, flex[0]: cmc_flex, abd: cmc_abd, flex[1]: mcp, flex[2]: mcp * 0.5})
            continue
        a, f = pose[finger]
        angles[abd] = a
        angles[flex[0]] = FLEX_SIGN * f
        angles[flex[1]] = FLEX_SIGN * f
        angles[flex[2]] = FLEX_SIGN * f * 0.5
    return angles


def coil_poses(joints, angles):
    tx = inverse(link_pose(joints, "emf_tx_base", angles))
    return [compose(tx, link_pose(joints, finger + "_rx_coil", angles)) for finger in FINGERS]


# ---- the loop ----------------------------------------------------------------


def ease(u):
    return 0.5 - 0.5 * math.cos(math.pi * u)


def blend(a, b, u):
    return {f: tuple(x + (y - x) * u for x, y in zip(a[f], b[f])) for f in FINGERS}


def sequence_length(keyframes):
    return sum(kf[1] + kf[2] for kf in keyframes)


def state_at(keyframes, t):
    """(hand pose, pressing fingers) at time t of a looping keyframe list."""
    previous, start = keyframes[-1][3], 0.0
    for kf in keyframes:
        moved = start + kf[1]
        if t < moved:
            return blend(previous, kf[3], ease((t - start) / kf[1])), ()
        if t < moved + kf[2]:
            return kf[3], kf[4]
        previous, start = kf[3], moved + kf[2]
    return keyframes[-1][3], ()


# ---- the glove's messages ----------------------------------------------------


def f32s(values):
    return varint(len(values)) + struct.pack("<%df" % len(values), *values)


def header(seq, t_us, frame):
    return varint(seq) + varint(t_us) + text(frame)


def channel_block(pose):
    """The 18 values of one channel: amplitudes and phases, RX rows by TX columns."""
    rot, pos = pose
    to_solver = [[-1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, 1.0, 0.0]]
    p = matvec(to_solver, pos)
    d_mm = math.sqrt(sum(v * v for v in p)) * 1000.0
    x = [v * 1000.0 / d_mm for v in p]
    k = [[(1.0 if i == j else 0.0) - 3.0 * x[i] * x[j] for j in range(3)] for i in range(3)]
    rm = transpose(matmul(matmul(transpose(C2), rot), transpose(C1)))
    d = [[-1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, 1.0]]
    s = d_mm ** -3 / math.sqrt(6.0)
    h = matmul(matmul(d, rm), k)
    amps = [abs(h[i][j]) * s for i in range(3) for j in range(3)]
    phases = [0.0 if h[i][j] >= 0.0 else math.pi for i in range(3) for j in range(3)]
    return amps + phases


def emf_record(seq, t_us, poses):
    data = []
    for pose in poses:
        data += channel_block(pose)
    data += [1.0, 1.0, 1.0, 0.0, 0.0, 0.0]
    return header(seq, t_us, "emf") + f32s(data)


def flexion(pose, finger):
    v = pose[finger]
    return -v[1] - v[3] if finger == "thumb" else v[1]


def tactile_record(seq, t_us, pose, pressing):
    """The taxels at rest follow the hand's posture (the glove's fabric
    stretches over bent fingers): taxel k of row r lies under finger
    r * 5 // 24 and reads a little more as that finger bends. Each pressing
    fingertip's patch, four rows of five taxels at the far edge, reads the
    contact pressure."""
    values = []
    for k in range(TAXELS):
        row, col = divmod(k, 31)
        finger = FINGERS[row * 5 // 24]
        weight = 0.75 + 0.25 * math.cos(0.4 * col + 0.7 * row)
        values.append(round(BASELINE * (1.0 + 0.5 * weight * flexion(pose, finger)), 6))
    for n, finger in enumerate(FINGERS):
        if finger in pressing:
            for row in range(4):
                for col in range(5):
                    values[row * 31 + 1 + n * 6 + col] = CONTACT
    return header(seq, t_us, "tactile") + f32s(values)


def zones_record(seq, t_us, pressing):
    out = header(seq, t_us, "tactile_zones")
    for name, count in ZONES:
        v = CONTACT if name in pressing else BASELINE
        out += f32s([v] * count)
    return out


def emf_stream(joints, poses_at, seconds):
    """EmfRawData frames at the EMF rate and the coil positions (mm) they carry."""
    records, coils = [], []
    for n in range(int(round(seconds * EMF_RATE_HZ))):
        t = n / EMF_RATE_HZ
        poses = coil_poses(joints, joint_angles(poses_at(t)))
        records.append(emf_record(n, int(t * 1e6), poses))
        coils.append([[round(v * 1000.0, 3) for v in pose[1]] for pose in poses])
    return records, coils


# ---- the IMUs ----------------------------------------------------------------

DIFF_S = 1e-3


def imu_reading(frame_at, t, up):
    """(gyro, specific force) of a sensor whose pose in the inertial frame
    (rotation to it, position in metres) frame_at(t) gives; up: the unit
    vector against gravity in that frame."""
    (r0, p0), (r1, p1), (r2, p2) = frame_at(t - DIFF_S), frame_at(t), frame_at(t + DIFF_S)
    gyro = [v / (2.0 * DIFF_S) for v in rotation_vector(matmul(transpose(r0), r2))]
    acc = [(p2[i] - 2.0 * p1[i] + p0[i]) / (DIFF_S * DIFF_S) + GRAVITY * up[i] for i in range(3)]
    return gyro, matvec(transpose(r1), acc)


def gravity_up(joints):
    """Up in the transmitter frame: the index finger's abduction axis."""
    tx = inverse(link_pose(joints, "emf_tx_base", {}))
    joint = next(j for j in joints.values() if j["name"] == JOINTS["index"][0])
    axis_root = matvec(compose(link_pose(joints, joint["parent"], {}), joint["origin"])[0], joint["axis"])
    up = matvec(tx[0], axis_root)
    n = math.sqrt(sum(v * v for v in up))
    return [v / n for v in up]


def finger_imu_frame(joints, finger, poses_at):
    """The finger IMU's pose in the transmitter frame at t."""
    mount = rows(R_RX_IMU[finger])
    tx = inverse(link_pose(joints, "emf_tx_base", {}))

    def frame_at(t):
        rot, pos = compose(tx, link_pose(joints, finger + "_rx_coil", joint_angles(poses_at(t))))
        return matmul(rot, mount), pos

    return frame_at


def imu_stream(frame_at, up, seconds, rate, segment):
    return [imu_record(n, int(round(n * 1e6 / rate)), "imu_%s" % segment, *imu_reading(frame_at, n / rate, up))
            for n in range(int(round(seconds * rate)))]


def hand_imu_streams(joints, poses_at, seconds, up):
    """ImuData frames of the six IMUs, the wrist still."""
    palm = rows(B_PALM_PLANTED)
    files = {"palm": imu_stream(lambda t: (palm, [0.0, 0.0, 0.0]), up, seconds, IMU_RATE_HZ, "palm")}
    for finger in FINGERS:
        files[finger] = imu_stream(finger_imu_frame(joints, finger, poses_at), up, seconds, IMU_RATE_HZ, finger)
    return files


def smooth_cycles(t, length, period):
    """0 outside [0, length]; inside, a sine of the period under a window
    that starts and ends still."""
    if t <= 0.0 or t >= length:
        return 0.0
    return math.sin(2.0 * math.pi * t / period) * 0.5 * (1.0 - math.cos(2.0 * math.pi * t / length))


def finger_mount_pose(finger, t):
    """The hand during a finger's IMU-mount motion: still, flexion sweeps,
    still, sideways sweeps with the finger straight, still."""
    abd_start = MOUNT_LEAD_S + MOUNT_FLEX_S + MOUNT_BETWEEN_S
    u = t - MOUNT_LEAD_S
    flex = MOUNT_FLEX_RAD * 0.5 * (1.0 - math.cos(2.0 * math.pi * u / MOUNT_FLEX_PERIOD_S)) \
        if 0.0 < u < MOUNT_FLEX_S else 0.0
    abd = MOUNT_ABD_RAD * smooth_cycles(t - abd_start, MOUNT_ABD_S, MOUNT_ABD_PERIOD_S)
    pose = dict(FLAT)
    pose[finger] = (0.0, -0.6 * flex, abd, -0.6 * flex) if finger == "thumb" else (abd, flex)
    return pose


def finger_mount_length():
    return MOUNT_LEAD_S + MOUNT_FLEX_S + MOUNT_BETWEEN_S + MOUNT_ABD_S + MOUNT_TAIL_S


def palm_turn(t):
    """The palm's orientation in the inertial frame at t: turns about the
    three axes under a window that starts and ends still."""
    u = t - PALM_LEAD_S
    r = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    for axis, amplitude, period, phase in PALM_TURNS:
        angle = 0.0
        if 0.0 < u < PALM_TURN_S:
            ramp = min(1.0, u / 0.5, (PALM_TURN_S - u) / 0.5)
            angle = amplitude * math.sin(2.0 * math.pi * u / period + phase) * ease(ramp)
        r = matmul(r, axis_angle(axis, angle))
    return r


def mount_streams(joints, up):
    """Per segment of the IMU-mount calibration: its motion's EMF frames and
    its IMU's frames."""
    files = {}
    for finger in FINGERS:
        poses_at = lambda t, f=finger: finger_mount_pose(f, t)
        length = finger_mount_length()
        files["motion_imu_mount_%s_emf_raw.bin" % finger], _ = emf_stream(joints, poses_at, length)
        files["motion_imu_mount_%s_imu.bin" % finger] = imu_stream(
            finger_imu_frame(joints, finger, poses_at), up, length, IMU_MOUNT_RATE_HZ, finger)
    # The palm: the transmitter turns with it about its origin, the planted
    # receivers stay where the flat hand put them.
    planted = coil_poses(joints, joint_angles(FLAT))
    length = PALM_LEAD_S + PALM_TURN_S + PALM_TAIL_S
    records = []
    for n in range(int(round(length * EMF_RATE_HZ))):
        t = n / EMF_RATE_HZ
        back = transpose(palm_turn(t))
        poses = [(matmul(back, rot), matvec(back, pos)) for rot, pos in planted]
        records.append(emf_record(n, int(t * 1e6), poses))
    files["motion_imu_mount_palm_emf_raw.bin"] = records
    mount = rows(B_PALM_PLANTED)
    files["motion_imu_mount_palm_imu.bin"] = imu_stream(lambda t: (matmul(palm_turn(t), mount), [0.0, 0.0, 0.0]),
                                                        up, length, IMU_MOUNT_RATE_HZ, "palm")
    return files


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    joints = load_joints(URDF)
    files = {}

    length = sequence_length(LOOP)
    files["motion_emf_raw.bin"], coils = emf_stream(joints, lambda t: state_at(LOOP, t)[0], length)
    ticks = [n / TACTILE_RATE_HZ for n in range(int(round(length * TACTILE_RATE_HZ)))]
    files["motion_tactile.bin"] = [tactile_record(n, int(t * 1e6), *state_at(LOOP, t)) for n, t in enumerate(ticks)]
    files["motion_tactile_zones.bin"] = [zones_record(n, int(t * 1e6), state_at(LOOP, t)[1])
                                         for n, t in enumerate(ticks)]

    up = gravity_up(joints)
    for segment, records in hand_imu_streams(joints, lambda t: state_at(LOOP, t % length)[0], length, up).items():
        files["motion_imu_%s.bin" % segment] = records
    files.update(mount_streams(joints, up))

    files["motion_calibration_emf_raw.bin"], _ = emf_stream(joints, lambda t: state_at(CALIBRATION, t)[0],
                                                            sequence_length(CALIBRATION))
    for name, pose in TACTILE_POSES.items():
        # A slow sway of every finger about the pose, one period per loop;
        # nothing presses.
        def swayed(t, p=pose):
            return bent(p, 0.08 * math.sin(2.0 * math.pi * t / TACTILE_POSE_S))

        files["motion_tactile_%s_emf_raw.bin" % name], _ = emf_stream(joints, swayed, TACTILE_POSE_S)
        files["motion_tactile_%s.bin" % name] = [
            tactile_record(n, int(n * 1e6 / TACTILE_RATE_HZ), swayed(n / TACTILE_RATE_HZ), ())
            for n in range(int(round(TACTILE_POSE_S * TACTILE_RATE_HZ)))]

    for name, records in files.items():
        write_replay(os.path.join(out_dir, name), records)
    with open(os.path.join(out_dir, "motion_coils.json"), "w") as f:
        json.dump({"rate_hz": EMF_RATE_HZ, "fingers": FINGERS, "positions_mm": coils}, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
