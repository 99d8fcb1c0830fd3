"""Keypoints of a human hand (21 points in the tracker's order, metres) as a
camera would see it, independent of any robot model: a hand of human
proportions flexing, spreading and pinching, turning and moving, with
tracker jitter."""
import math

import numpy as np


def rot_x(a):
    c, s_ = math.cos(a), math.sin(a)
    return np.array([[1, 0, 0], [0, c, -s_], [0, s_, c]])


def rot_z(a):
    c, s_ = math.cos(a), math.sin(a)
    return np.array([[c, -s_, 0], [s_, c, 0], [0, 0, 1]])


# A human right hand in its own frame (metres): palm in the x-y plane,
# fingers along +y, the palm facing -z. Knuckle positions and bone lengths.
THUMB_BASE, THUMB_BONES = np.array([0.022, 0.028, -0.008]), [0.038, 0.031, 0.027]
KNUCKLES = [np.array([0.021, 0.083, 0.0]), np.array([0.0, 0.087, 0.0]), np.array([-0.018, 0.082, 0.0]),
            np.array([-0.034, 0.072, 0.0])]
BONES = [[0.041, 0.025, 0.021], [0.046, 0.029, 0.022], [0.043, 0.027, 0.021], [0.034, 0.020, 0.018]]


def human_hand(t, rng, right):
    """21 keypoints of a hand at frame t: fingers flexing in waves, spreading,
    the thumb sweeping towards the index tip (a pinch), the hand
    turning and moving in front of a camera, with 1 mm of jitter."""
    pts = [np.zeros(3)]
    # Thumb: out to the side, turning towards the palm and flexing.
    sweep = 0.5 + 0.45 * math.sin(0.08 * t)
    d = rot_z(-0.9 + 0.6 * sweep) @ np.array([0.0, 1.0, 0.0])
    bend = rot_x(-0.25 - 0.5 * sweep)
    p = THUMB_BASE.copy()
    pts.append(p.copy())
    for k, length in enumerate(THUMB_BONES):
        d = bend @ d if k else d
        p = p + length * d
        pts.append(p.copy())
    for f in range(4):
        flex = 0.55 + 0.5 * math.sin(0.06 * t + 0.8 * f)
        spread = (0.12 - 0.08 * f) * (1 + 0.5 * math.sin(0.03 * t))
        base = rot_z(spread)
        p = KNUCKLES[f].copy()
        pts.append(p.copy())
        angles = [flex, 1.1 * flex, 0.75 * flex]
        total = 0.0
        for a, length in zip(angles, BONES[f]):
            total += a
            p = p + length * (base @ rot_x(-total) @ np.array([0.0, 1.0, 0.0]))
            pts.append(p.copy())
    pts = np.array(pts)
    if not right:
        pts[:, 0] = -pts[:, 0]
    turn = rot_z(0.4 * math.sin(0.02 * t)) @ rot_x(0.3 + 0.2 * math.cos(0.03 * t))
    where = np.array([0.05 * math.sin(0.01 * t), 0.02 * t / 100, 0.35])
    pts = pts @ turn.T + where + rng.normal(0, 0.001, pts.shape)
    return pts.reshape(-1).tolist()
