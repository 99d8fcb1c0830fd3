"""The glove's computed topics from Python through ctypes, against the device
emulator's stock glove profile (its moving hand, tools/devsim/make_glove_motion.py):
every public computed topic arrives at the rate of its input with plausible
values, and the SDK writes no warning or error while they run.

    python3 glove_topics_ctypes_test.py LIBKIVO_SDK_C KIVO_DEVSIM MOTION_COILS_JSON

Exits 0 when every check holds; prints each failed check otherwise.
"""

import calendar
import ctypes
import glob
import json
import math
import os
import re
import struct
import shutil
import sys
import tempfile
import threading
import time

from kivo_ctypes_common import KivoConnectOptions, KivoConnectTarget, check, connect_by_address, declare, emulator, \
    last_error, report

SECONDS = 10.0
# The topic, the rate of the input it is computed from (Hz).
TOPICS = {
    "emf_poses": 100, "hand_joint_angles": 100, "hand_skeleton": 100, "tip_poses": 100,
    "tactile_point_cloud": 100, "tactile_residual": 50, "tactile_binary": 50, "tf_static": 1,
    "imu_data/palm": 100, "imu_data/thumb": 100, "imu_data/index": 100, "imu_data/middle": 100,
    "imu_data/ring": 100, "imu_data/pinky": 100, "tf": 100,
}
GLOBAL_TOPICS = ("tf", "tf_static")
# The generator's contact pressure of a pressing fingertip.
CONTACT = 0.8

CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t, ctypes.c_uint64,
                            ctypes.c_uint64, ctypes.c_void_p)


class Reader:
    """postcard's pieces, read in order."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def varint(self):
        out, shift = 0, 0
        while True:
            b = self.data[self.at]
            self.at += 1
            out |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return out

    def take(self, fmt):
        size = struct.calcsize(fmt)
        v = struct.unpack_from(fmt, self.data, self.at)
        self.at += size
        return v

    def text(self):
        n = self.varint()
        self.at += n
        return self.data[self.at - n:self.at].decode()

    def header(self):
        return self.varint(), self.varint(), self.text()

    def pose(self):
        return self.take("<3f"), self.take("<4f")


def emf_poses(data):
    r = Reader(data)
    r.header()
    out = []
    for _ in range(r.varint()):
        pos, quat = r.pose()
        out.append((pos, quat, r.take("<f")[0]))
    return out


def joint_angles(data):
    r = Reader(data)
    r.header()
    return [(r.take("<5d"), r.take("<d")[0]) for _ in range(r.varint())]


def skeleton(data):
    r = Reader(data)
    r.header()
    out = []
    for _ in range(r.varint()):
        name = r.text()
        pos, quat = r.pose()
        out.append((name, pos, quat, r.take("<f")[0]))
    return out


def point_pressures(data):
    """The pressure of every point (x, y, z, pressure as f32)."""
    r = Reader(data)
    r.header()
    r.text()
    stride = r.varint()
    for _ in range(r.varint()):
        r.text()
        r.varint()
        r.take("<B")
    n = r.varint()
    return [struct.unpack_from("<f", data, r.at + i + 12)[0] for i in range(0, n, stride)] if stride == 16 else []


def f32_vector(data):
    r = Reader(data)
    r.header()
    n = r.varint()
    return r.take("<%df" % n)


def unit(q):
    return abs(math.sqrt(sum(v * v for v in q)) - 1.0) < 1e-3


class Topic:
    def __init__(self):
        self.lock = threading.Lock()
        self.messages = []
        self.errors = 0

    def on_message(self, status, data, length, _reserved, _lagged, _user):
        with self.lock:
            if status == 0:
                self.messages.append(bytes(data[:length]))
            elif status == 3:
                self.errors += 1


def declare_functions(lib):
    P = ctypes.POINTER
    dev_p = ctypes.c_void_p
    declare(lib, {
        "kivo_init": (ctypes.c_int32, [P(ctypes.c_uint32)]),
        "kivo_last_error": (ctypes.c_char_p, []),
        "kivo_connect_options_default": (None, [P(KivoConnectOptions)]),
        "kivo_connect": (ctypes.c_int32, [P(KivoConnectTarget), ctypes.c_char_p, P(KivoConnectOptions), P(dev_p)]),
        "kivo_sub_open": (ctypes.c_int32, [dev_p, ctypes.c_char_p, CALLBACK, ctypes.c_void_p, P(ctypes.c_void_p)]),
        "kivo_sub_close": (None, [ctypes.c_void_p]),
        "kivo_dev_disconnect": (ctypes.c_int32, [dev_p]),
        "kivo_dev_release": (None, [dev_p]),
        "kivo_shutdown": (None, []),
    })


def nearest_frame_mm(expected, poses):
    """The smallest, over the generated frames, of the largest coil distance (mm)."""
    got = [[1000.0 * v for v in p[0]] for p in poses]
    return min(max(math.dist(g, e) for g, e in zip(got, frame)) for frame in expected)


def check_emf(messages, expected):
    worst = 0.0
    for data in messages[::10]:
        poses = emf_poses(data)
        check(len(poses) == 5, "emf_poses: five receivers")
        check(all(unit(p[1]) for p in poses), "emf_poses: unit quaternions")
        check(all(p[2] > 0.9 for p in poses), "emf_poses: confident")
        worst = max(worst, nearest_frame_mm(expected, poses))
    check(worst < 1.0, f"emf_poses within 1 mm of the generating coil poses (worst {worst:.3f} mm)")


def check_joint_angles(messages):
    for data in messages[::10]:
        fingers = joint_angles(data)
        check(len(fingers) == 5, "hand_joint_angles: five fingers")
        for n, (angles, confidence) in enumerate(fingers):
            check(confidence > 0.5, f"hand_joint_angles: finger {n} confident ({confidence})")
            # The hand model's joint order and signs (flexion turns negative):
            # the thumb's five joints; a finger's knuckle flexion, abduction,
            # middle and distal flexion.
            if n == 0:
                inside = all(-1.6 <= a <= 1.6 for a in angles)
            else:
                inside = all(-2.1 <= angles[j] <= 0.35 for j in (0, 2, 3)) and -0.7 <= angles[1] <= 0.7
            check(inside, f"hand_joint_angles: finger {n} angles inside their limits {angles}")


def check_skeleton(messages):
    lengths = {}
    for data in messages[::5]:
        joints = skeleton(data)
        check(len(joints) > 5, "hand_skeleton: joints")
        check(all(unit(j[2]) for j in joints), "hand_skeleton: unit quaternions")
        for a, b in zip(joints, joints[1:]):
            if a[0].split("_")[0] == b[0].split("_")[0]:
                lengths.setdefault((a[0], b[0]), []).append(math.dist(a[1], b[1]))
    check(bool(lengths), "hand_skeleton: bones")
    for bone, seen in lengths.items():
        check(max(seen) - min(seen) < 5e-4, f"hand_skeleton: bone {bone} keeps its length ({min(seen)}, {max(seen)})")


def check_poses(name, messages):
    for data in messages[::10]:
        r = Reader(data)
        r.header()
        n = r.varint()
        check(n > 0, f"{name}: poses")
        for _ in range(n):
            pos, quat = r.pose()
            r.take("<f")
            check(unit(quat), f"{name}: unit quaternions")


def check_imu(name, messages):
    for data in messages[::10]:
        r = Reader(data)
        r.header()
        check(unit(r.take("<4d")), f"{name}: unit orientation")


def check_transforms(name, messages):
    for data in messages[:: max(1, len(messages) // 10)]:
        r = Reader(data)
        n = r.varint()
        check(n > 0, f"{name}: transforms")
        for _ in range(n):
            r.varint()
            r.text()
            r.text()
            r.take("<3f")
            check(unit(r.take("<4f")), f"{name}: unit rotations")


def check_point_cloud(messages):
    """Points on the skinned hand carry the zones' pressures: the fingertips
    press during the fist and the pinches and rest in between."""
    pressed = 0
    for data in messages[::5]:
        pressures = point_pressures(data)
        check(len(pressures) > 0, "tactile_point_cloud: points")
        check(all(0.0 <= p <= 1.0 for p in pressures), "tactile_point_cloud: pressures of the zones")
        pressed += any(p >= CONTACT for p in pressures)
    frames = len(messages[::5])
    check(0 < pressed < frames, f"tactile_point_cloud: contact while pressing only ({pressed} of {frames} frames)")


def run(lib, address, expected):
    check(lib.kivo_init(None) == 0, "kivo_init")
    options = KivoConnectOptions()
    lib.kivo_connect_options_default(ctypes.byref(options))
    dev = connect_by_address(lib, address, b"glove", options)
    if dev is None:
        return None
    topics, subs, callbacks = {}, [], []
    for name in TOPICS:
        topic = Topic()
        cb = CALLBACK(topic.on_message)
        sub = ctypes.c_void_p()
        st = lib.kivo_sub_open(None if name in GLOBAL_TOPICS else dev, name.encode(), cb, None, ctypes.byref(sub))
        check(st == 0, f"kivo_sub_open {name}: {st} {last_error(lib)}")
        if st == 0:
            topics[name], callbacks = topic, callbacks + [cb]
            subs.append(sub)
    # The first second settles the pipeline (model load, filters); the
    # counted window is the rest.
    time.sleep(1.0)
    for t in topics.values():
        with t.lock:
            t.messages.clear()
    started, window_start = time.monotonic(), time.time()
    time.sleep(SECONDS)
    elapsed, window_end = time.monotonic() - started, time.time()
    for sub in subs:
        lib.kivo_sub_close(sub)
    check(lib.kivo_dev_disconnect(dev) == 0, "disconnect")
    lib.kivo_dev_release(dev)
    window = (window_start, window_end)

    for name, topic in topics.items():
        rate = len(topic.messages) / elapsed
        check(rate >= 0.7 * TOPICS[name], f"{name}: {rate:.1f} Hz of its input's {TOPICS[name]} Hz")
        check(topic.errors == 0, f"{name}: no error callbacks")
        if not topic.messages:
            continue
        if name == "emf_poses":
            check_emf(topic.messages, expected)
        elif name == "hand_joint_angles":
            check_joint_angles(topic.messages)
        elif name == "hand_skeleton":
            check_skeleton(topic.messages)
        elif name == "tip_poses":
            check_poses(name, topic.messages)
        elif name.startswith("imu_data/"):
            check_imu(name, topic.messages)
        elif name in GLOBAL_TOPICS:
            check_transforms(name, topic.messages)
        elif name == "tactile_point_cloud":
            check_point_cloud(topic.messages)
        else:
            frames = [f32_vector(m) for m in topic.messages[::5]]
            check(all(len(f) == 24 * 31 for f in frames), f"{name}: 744 taxels")
            # No contact model is trained: the untrained defaults report none.
            check(all(v == 0.0 for f in frames for v in f), f"{name}: no contact without a contact model")
    return window


LOG_TIME = re.compile(r"^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d) (WARN|ERROR)")


def log_problems(home, window):
    """The SDK log's WARN and ERROR lines written within the counted window
    (whole seconds inside it: the start-up and the teardown are not steady)."""
    first, last = math.ceil(window[0]), math.floor(window[1]) - 1
    lines = []
    for path in glob.glob(os.path.join(home, ".kivo", "logs", "**", "*"), recursive=True):
        if not os.path.isfile(path):
            continue
        with open(path, errors="replace") as f:
            for line in f:
                m = LOG_TIME.match(line)
                if m:
                    at = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S"))
                    if first <= at <= last:
                        lines.append(line.rstrip())
    return lines


def main():
    lib_path, devsim, coils = sys.argv[1:4]
    with open(coils) as f:
        expected = [[[v for v in p] for p in frame] for frame in json.load(f)["positions_mm"]]
    home = tempfile.mkdtemp(prefix="kivo_glove_topics_")
    os.environ["HOME"] = home
    try:
        lib = ctypes.CDLL(lib_path)
        declare_functions(lib)
        with emulator(devsim) as (_sim, address):
            window = run(lib, address, expected)
        lib.kivo_shutdown()
        problems = log_problems(home, window) if window else []
    finally:
        shutil.rmtree(home, ignore_errors=True)
    for line in problems[:20]:
        print("log:", line, file=sys.stderr)
    check(not problems, f"no WARN or ERROR line in the SDK log ({len(problems)})")
    return report()


if __name__ == "__main__":
    sys.exit(main())
