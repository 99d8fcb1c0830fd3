"""Retargets a human right hand closing into a fist onto the second-generation
robot hand, frame by frame and offline (no device), and shows how keypoints
that cannot be retargeted are refused.

    KIVO_SDK_LIB=.../libkivo_sdk_c.so python3 retarget.py

No device is needed; an argument (such as an emulator's address) is ignored.
"""

import ctypes
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from kivo import P, check, declare, lib, main  # noqa: E402

Keypoints, Joints = ctypes.c_float * 63, ctypes.c_float * 20
declare("kivo_retarget_session_create", ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint32, P(ctypes.c_void_p))
declare("kivo_retarget_session_step", ctypes.c_int32, ctypes.c_void_p, Keypoints, Joints)
declare("kivo_retarget_session_free", None, ctypes.c_void_p)

# Where each finger starts (x, y) and how long its first segment is, in metres.
FINGERS = [(0.025, 0.025, 0.035), (0.022, 0.090, 0.040), (0.0, 0.092, 0.045), (-0.020, 0.088, 0.042),
           (-0.038, 0.080, 0.032)]


def hand_keypoints(curl):
    """The 21 keypoints of a right hand, palm facing +z, fingers along +y: the
    wrist, then four points per finger (thumb to little finger) from its base
    to its tip, each finger joint bent by `curl` radians. Turning or moving
    the whole hand gives the same joints; its size and side matter."""
    points = [0.0, 0.0, 0.0]
    for f, (x, y, length) in enumerate(FINGERS):
        p, pitch = [x, y, 0.0], 0.0
        points += p
        for j in range(1, 4):
            pitch += curl
            seg = length * (1.0 if j == 1 else 0.7)
            sideways, along = (0.7, 0.7) if f == 0 else (0.0, 1.0)  # the thumb points out sideways too
            p = [p[0] + seg * sideways * math.cos(pitch), p[1] + seg * along * math.cos(pitch),
                 p[2] + seg * math.sin(pitch)]
            points += p
    return Keypoints(*points)


def run(*_ignored):
    session = ctypes.c_void_p()
    check(lib.kivo_retarget_session_create(1, 1, ctypes.byref(session)), "kivo_retarget_session_create")
    try:
        qpos = Joints()
        for frame in range(5):
            curl = 0.3 * frame
            check(lib.kivo_retarget_session_step(session, hand_keypoints(curl), qpos), "kivo_retarget_session_step")
            # 20 joints, finger by finger from the thumb, each from the palm outwards
            print(f"curl {curl:.1f} rad: index joints " + " ".join(f"{q:6.3f}" for q in qpos[4:8]) + " rad")
        # All points at one place: refused, and the session stays as it was.
        st = lib.kivo_retarget_session_step(session, Keypoints(*([0.1] * 63)), qpos)
        print(f"degenerate keypoints: status {st} ({lib.kivo_last_error().decode() if st else '?'})")
    finally:
        lib.kivo_retarget_session_free(session)
    if st != -11:
        print("degenerate keypoints were not refused as an algorithm error", file=sys.stderr)
    return st == -11


main(run, "retarget.py", 0, 1)
