#!/usr/bin/env python3
"""Writes the hand2 profile's realtime-stream replay file: RealtimeStreamFrame
records (postcard) of the 20 joint nodes, each as a u32 little-endian length
and the payload.

Every frame holds the joints in joint order (bus nodes 5f+1 to 5f+4 of
finger f); joint j's position is 0.01 j + 0.001 i rad in frame i, its
velocity 0.1 rad/s, its effort 0.05 j. The error codes are scripted: joint 4
(index_S1, node 6) reports 0, 0x1003, 0x1003, 0x0007, 0 in frames 0-4 and 0
after; joint 9 (middle_S2, node 12) reports 0x1201, a code outside the
catalogue, in frame 6 only. The emulator restamps seq and timestamp_us when
it replays them.

Usage: make_hand2_replay.py OUT_DIR   (writes hand2_realtime.bin)
"""
import os
import struct
import sys

from replay_records import text, varint, write_replay

FRAMES = 10
RATE_HZ = 200
JOINT4_CODES = [0, 0x1003, 0x1003, 0x0007, 0]
JOINT9_UNKNOWN = (6, 0x1201)


def f32s(*values):
    return struct.pack("<%df" % len(values), *values)


def error_code(frame, joint):
    if joint == 4 and frame < len(JOINT4_CODES):
        return JOINT4_CODES[frame]
    if joint == 9 and frame == JOINT9_UNKNOWN[0]:
        return JOINT9_UNKNOWN[1]
    return 0


def frame_record(i):
    t_us = round(i * 1e6 / RATE_HZ)
    out = bytearray(varint(i) + varint(t_us) + text("hand2"))
    out += bytes([20]) + varint(20)  # num_joints, then the entry count
    for j in range(20):
        nid = j + j // 4 + 1
        out += bytes([nid]) + varint(0x0027)  # node, status word
        out += f32s(0.01 * j + 0.001 * i, 0.1, 0.05 * j, 0.2, 24.0, 35.0)
        out += varint(error_code(i, j))
    return bytes(out)


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    write_replay(os.path.join(out_dir, "hand2_realtime.bin"), (frame_record(i) for i in range(FRAMES)))

if __name__ == "__main__":
    main()
