"""Commands the second-generation hand: reads its side and hardware version,
enables every joint, sets an effort limit, then closes the index finger over
100 joint-command frames, one per joint-state frame the hand streams, and
disables the joints again.

    KIVO_SDK_LIB=.../libkivo_sdk_c.so python3 hand2.py 127.0.0.1:47911
"""

import ctypes
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from kivo import FrameHeader, P, check, close, connect, declare, lib, main  # noqa: E402

FRAMES = 100


class HwVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint8), ("minor", ctypes.c_uint8), ("patch", ctypes.c_uint8)]


class JointCommand(ctypes.Structure):
    _fields_ = [("position", ctypes.c_float), ("velocity", ctypes.c_float), ("effort", ctypes.c_float)]


class JointStateEntry(ctypes.Structure):
    _fields_ = [("nid", ctypes.c_uint8), ("position", ctypes.c_float), ("velocity", ctypes.c_float),
                ("effort", ctypes.c_float)]


class JointStateFrame(ctypes.Structure):
    _fields_ = [("header", FrameHeader), ("num_joints", ctypes.c_uint8), ("joints", P(JointStateEntry)),
                ("joints_len", ctypes.c_size_t)]


Commands = JointCommand * 20
STATES_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_uint8, P(JointStateFrame), ctypes.c_void_p)
vp = ctypes.c_void_p
declare("kivo_hand_2_get_handedness", ctypes.c_int32, vp, P(ctypes.c_int32))
declare("kivo_hand_2_get_hw_version", ctypes.c_int32, vp, P(HwVersion))
declare("kivo_hand_2_enable", ctypes.c_int32, vp, vp)
declare("kivo_hand_2_disable", ctypes.c_int32, vp, vp)
declare("kivo_hand_2_set_all_effort_limit", ctypes.c_int32, vp, ctypes.c_float)
declare("kivo_hand_2_get_all_effort_limit", ctypes.c_int32, vp, P(ctypes.c_float), P(ctypes.c_uint32))
declare("kivo_hand_2_subscribe_joint_states", ctypes.c_int32, vp, STATES_CALLBACK, vp, P(vp))
declare("kivo_hand_2_joint_command_publish", ctypes.c_int32, vp, P(vp))
declare("kivo_joint_command_publisher_send", ctypes.c_int32, vp, Commands)
declare("kivo_joint_command_publisher_close", None, vp)

states = {"count": 0, "index_s2": 0.0}  # index_s2: the index finger's joint 2 (joint 5)
changed = threading.Condition()


@STATES_CALLBACK
def on_states(status, frame, user_data):
    if status != 0:
        return
    with changed:
        if frame.contents.joints_len > 5:
            states["index_s2"] = frame.contents.joints[5].position
        states["count"] += 1
        changed.notify_all()


def command(dev):
    """Sends FRAMES commands, each after the next joint-state frame."""
    pub = vp()
    check(lib.kivo_hand_2_joint_command_publish(dev, ctypes.byref(pub)), "kivo_hand_2_joint_command_publish")
    try:
        cmds = Commands()
        for frame in range(1, FRAMES + 1):
            with changed:
                seen = states["count"]
                if not changed.wait_for(lambda: states["count"] != seen, timeout=5):
                    print("no joint states within 5 s", file=sys.stderr)
                    return False
            for j in range(5, 8):  # index joints 2-4, radians
                cmds[j].position = 1.2 * frame / FRAMES
            check(lib.kivo_joint_command_publisher_send(pub, cmds), "kivo_joint_command_publisher_send")
    finally:
        lib.kivo_joint_command_publisher_close(pub)
    print(f"sent {FRAMES} joint commands: index joints 2-4 to {cmds[5].position:.2f} rad")
    return True


def run(address):
    dev = connect(address, "hand")
    try:
        side, hw = ctypes.c_int32(), HwVersion()
        check(lib.kivo_hand_2_get_handedness(dev, ctypes.byref(side)), "kivo_hand_2_get_handedness")
        check(lib.kivo_hand_2_get_hw_version(dev, ctypes.byref(hw)), "kivo_hand_2_get_hw_version")
        print(f"{'right' if side.value else 'left'} hand, hardware {hw.major}.{hw.minor}.{hw.patch}")
        check(lib.kivo_hand_2_enable(dev, None), "kivo_hand_2_enable")  # every joint
        limits, valid = (ctypes.c_float * 20)(), ctypes.c_uint32()
        check(lib.kivo_hand_2_set_all_effort_limit(dev, 1.2), "set effort limit")
        check(lib.kivo_hand_2_get_all_effort_limit(dev, limits, ctypes.byref(valid)), "get effort limit")
        print(f"effort limit of joint 0: {limits[0]:.2f} ({'reported' if valid.value & 1 else 'not reported'})")
        sub = vp()
        check(lib.kivo_hand_2_subscribe_joint_states(dev, on_states, None, ctypes.byref(sub)), "subscribe")
        try:
            ok = command(dev)
        finally:
            lib.kivo_sub_close(sub)  # returns once the callback's thread has ended
        print(f"received {states['count']} joint-state frames; index joint 2 reported at {states['index_s2']:.3f} rad")
        check(lib.kivo_hand_2_disable(dev, None), "kivo_hand_2_disable")
        return ok
    finally:
        close(dev)


main(run, "hand2.py IP:PORT", 1)
