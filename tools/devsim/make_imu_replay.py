#!/usr/bin/env python3
"""Writes the calibration glove profile's IMU replay files (glove_calibration.json;
the stock glove's IMUs ride on its moving hand, make_glove_motion.py): ImuData records (postcard)
of a sensor turning at a constant rate under gravity, each as a u32
little-endian length and the payload.

The sensor's orientation q(t) starts at identity and turns at the body rate
omega; the accelerometer reads gravity (0, 0, 9.81) m/s² in the world, so in
the sensor frame a = R(q)^T g; the gyroscope reads omega. Timestamps start at
0 and step by 1/rate; the emulator restamps seq and timestamp_us when it
replays them.

Usage: make_imu_replay.py OUT_DIR   (writes imu_<segment>.bin for the six
segments, each with its own rate about its own axis)
"""
import math
import os
import struct
import sys

from replay_records import text, varint, write_replay

GRAVITY = (0.0, 0.0, 9.81)
RATE_HZ = 100
SAMPLES = 100
SEGMENTS = {  # body rate in rad/s
    "palm": (0.0, 0.0, 0.5),
    "thumb": (0.3, 0.0, 0.0),
    "index": (0.0, 0.4, 0.0),
    "middle": (0.2, 0.2, 0.0),
    "ring": (0.0, 0.3, 0.3),
    "pinky": (0.1, 0.0, 0.4),
}


def f64s(*values):
    return struct.pack("<%dd" % len(values), *values)


def mul(a, b):
    x1, y1, z1, w1 = a
    x2, y2, z2, w2 = b
    return (w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2, w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
            w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2, w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2)


def to_sensor(q, v):
    """R(q)^T v: the world vector v in the sensor frame."""
    conj = (-q[0], -q[1], -q[2], q[3])
    r = mul(mul(conj, (v[0], v[1], v[2], 0.0)), q)
    return r[:3]


def imu_record(seq, t_us, frame, omega, acc):
    zeros9 = f64s(*([0.0] * 9))
    return (varint(seq) + varint(t_us) + text(frame) +
            f64s(0.0, 0.0, 0.0, 1.0) + zeros9 + f64s(*omega) + zeros9 + f64s(*acc) + zeros9)


def segment_records(name, omega):
    rate = math.sqrt(sum(w * w for w in omega))
    axis = tuple(w / rate for w in omega) if rate else (0.0, 0.0, 1.0)
    for i in range(SAMPLES):
        t = i / RATE_HZ
        half = 0.5 * rate * t
        q = (axis[0] * math.sin(half), axis[1] * math.sin(half), axis[2] * math.sin(half), math.cos(half))
        yield imu_record(i, round(t * 1e6), f"imu_{name}", omega, to_sensor(q, GRAVITY))


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for name, omega in SEGMENTS.items():
        write_replay(os.path.join(out_dir, f"imu_{name}.bin"), segment_records(name, omega))


if __name__ == "__main__":
    main()
