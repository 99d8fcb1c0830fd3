"""Streams a glove's raw tactile frames and two topics the SDK computes from
its raw EMF data: the sensor poses and the finger joint angles.

    KIVO_SDK_LIB=.../libkivo_sdk_c.so python3 stream.py 127.0.0.1:47911
"""

import ctypes
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from kivo import FrameHeader, P, check, close, connect, declare, lib, main  # noqa: E402

WANTED = 20  # messages to receive on each topic


class TactileFrame(ctypes.Structure):
    _fields_ = [("header", FrameHeader), ("data", P(ctypes.c_float)), ("data_len", ctypes.c_size_t)]


class EmfPose(ctypes.Structure):
    _fields_ = [("position", ctypes.c_float * 3), ("orientation", ctypes.c_float * 4), ("confidence", ctypes.c_float)]


class EmfPoseArray(ctypes.Structure):
    _fields_ = [("header", FrameHeader), ("poses", P(EmfPose)), ("poses_len", ctypes.c_size_t)]


class FingerJointAngles(ctypes.Structure):
    _fields_ = [("angles", ctypes.c_double * 5), ("confidence", ctypes.c_double)]


class JointAngles(ctypes.Structure):
    _fields_ = [("header", FrameHeader), ("fingers", P(FingerJointAngles)), ("fingers_len", ctypes.c_size_t)]


counts = {"tactile": 0, "emf_poses": 0, "hand_joint_angles": 0}
changed = threading.Condition()


def subscriber(topic, record, describe):
    """A typed callback for `topic` that counts messages and describes the first one."""
    @ctypes.CFUNCTYPE(None, ctypes.c_uint8, P(record), ctypes.c_void_p)
    def on_message(status, msg, user_data):
        if status != 0:
            return
        with changed:
            if counts[topic] == 0:
                print(f"{topic}: {describe(msg.contents)}", flush=True)
            counts[topic] += 1
            changed.notify_all()
    return on_message


callbacks = {
    "tactile": subscriber("tactile", TactileFrame, lambda f: f"{f.data_len} taxels, first {f.data[0]:.3f}"),
    "emf_poses": subscriber("emf_poses", EmfPoseArray,
                            lambda p: f"{p.poses_len} sensors, first at "
                                      + " ".join(f"{v:.3f}" for v in p.poses[0].position) + " m"),
    "hand_joint_angles": subscriber("hand_joint_angles", JointAngles,
                                    lambda a: f"{a.fingers_len} fingers, index "
                                              + " ".join(f"{v:.3f}" for v in a.fingers[1].angles[:3]) + " rad"),
}


def run(address):
    dev = connect(address, "glove")
    subs = []
    try:
        for topic, callback in callbacks.items():
            subscribe = declare(f"kivo_glove_subscribe_{topic}", ctypes.c_int32, ctypes.c_void_p, type(callback),
                                ctypes.c_void_p, P(ctypes.c_void_p))
            sub = ctypes.c_void_p()
            check(subscribe(dev, callback, None, ctypes.byref(sub)), f"subscribe {topic}")
            subs.append(sub)
        with changed:
            ok = changed.wait_for(lambda: min(counts.values()) >= WANTED, timeout=5)
    finally:
        for sub in subs:
            lib.kivo_sub_close(sub)  # returns once the callback's thread has ended
        close(dev)
    print("received " + ", ".join(f"{n} {topic}" for topic, n in counts.items()) + " messages")
    if not ok:
        print(f"fewer than {WANTED} messages on a topic within 5 s", file=sys.stderr)
    return ok


main(run, "stream.py IP:PORT", 1)
