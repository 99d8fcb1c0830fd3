#!/usr/bin/env python3
"""Writes the replay files of the glove calibration profile
(profiles/glove_calibration.json), each payload a u32 little-endian length
and a postcard record; the emulator restamps header seq and timestamp_us.

For each of the four tactile calibration poses, one second at 100 Hz of
- calib_joints_<pose>.bin: HandJointAngles, five fingers of five angles
  (rad) and a confidence, moving slowly around the pose's posture;
- calib_tactile_<pose>.bin: TactileFrame, 24 x 31 taxels, a pose-dependent
  pressure pattern that follows the joints sample by sample, so that a
  tactile frame and the joint frame sent with it belong together;
and calib_tactile_legacy768.bin, the first pose's frames with 768 taxels as
legacy firmware sends them, and calib_emf_poses.bin, EmfPoseArray frames of
the five fingertip receivers moving on small circles.

Usage: make_glove_calibration_replay.py OUT_DIR
"""
import math
import os
import struct
import sys

from replay_records import text, varint, write_replay

RATE_HZ = 100
SAMPLES = 100
ROWS, COLS = 24, 31
POSES = {  # per finger: base flexion (rad) of its joints, and the amplitude of the motion
    "four_finger_L_thumb_in": ((0.9, 0.2), (0.1, 0.05), (0.1, 0.05), (0.1, 0.05), (0.1, 0.05)),
    "claw_curl": ((0.3, 0.1), (1.1, 0.3), (1.1, 0.3), (1.1, 0.3), (1.1, 0.3)),
    "abduction": ((0.2, 0.05), (0.2, 0.1), (0.1, 0.1), (0.2, 0.1), (0.3, 0.1)),
    "finger_to_palm": ((0.6, 0.2), (1.4, 0.2), (1.4, 0.2), (1.4, 0.2), (1.4, 0.2)),
}


def header(seq, t_us, frame_id):
    return varint(seq) + varint(t_us) + text(frame_id)


def f32s(values):
    return struct.pack("<%df" % len(values), *values)


def joints(pose, i):
    """The five fingers' five angles at sample i."""
    t = i / RATE_HZ
    out = []
    for f, (base, amp) in enumerate(POSES[pose]):
        phase = 2.0 * math.pi * t + 0.7 * f
        out.append([base + amp * math.sin(phase + 0.3 * j) * (1.0 if j < 4 else 0.0) for j in range(5)])
    return out


def pressure(angles, taxels):
    """Taxel k of row r lies under finger r // 5 (rows 20-23 the palm);
    its pressure grows with that finger's mean flexion."""
    out = []
    for k in range(taxels):
        r, c = divmod(k, COLS)
        finger = min(r // 5, 4)
        flex = sum(angles[finger][:4]) / 4.0
        weight = 0.5 + 0.5 * math.cos(0.2 * c + 0.5 * r)
        out.append(round(10.0 * flex * weight + 0.1 * (k % 7), 4))
    return out


def joint_record(seq, t_us, angles):
    body = varint(len(angles))
    for a in angles:
        body += struct.pack("<5d", *a) + struct.pack("<d", 0.95)
    return header(seq, t_us, "hand") + body


def tactile_record(seq, t_us, values):
    return header(seq, t_us, "tactile") + varint(len(values)) + f32s(values)


def emf_record(seq, t_us):
    t = seq / RATE_HZ
    body = varint(5)
    for f in range(5):
        a = 2.0 * math.pi * t + f
        pos = (0.02 * f + 0.005 * math.cos(a), 0.09 + 0.005 * math.sin(a), 0.01 * f)
        body += f32s(pos) + f32s((0.0, 0.0, 0.0, 1.0)) + f32s((0.9,))
    return header(seq, t_us, "emf") + body


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    files = {}
    for pose in POSES:
        angles = [joints(pose, i) for i in range(SAMPLES)]
        files[f"calib_joints_{pose}.bin"] = [
            joint_record(i, i * 1_000_000 // RATE_HZ, angles[i]) for i in range(SAMPLES)]
        files[f"calib_tactile_{pose}.bin"] = [
            tactile_record(i, i * 1_000_000 // RATE_HZ, pressure(angles[i], ROWS * COLS)) for i in range(SAMPLES)]
    first = next(iter(POSES))
    files["calib_tactile_legacy768.bin"] = [
        tactile_record(i, i * 1_000_000 // RATE_HZ, pressure(joints(first, i), 768)) for i in range(SAMPLES)]
    files["calib_emf_poses.bin"] = [emf_record(i, i * 1_000_000 // RATE_HZ) for i in range(SAMPLES)]
    for name, records in files.items():
        write_replay(os.path.join(out_dir, name), records)

if __name__ == "__main__":
    main()
