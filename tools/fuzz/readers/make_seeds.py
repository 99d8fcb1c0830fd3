#!/usr/bin/env python3
"""Seed corpora of the readers' fuzz targets: a few small valid inputs each,
written with the standard library alone from the formats the readers take
(the retargeting configurations and one robot model are the committed
assets).

    make_seeds.py [OUTDIR]

Fills OUTDIR/kivo_<name>_fuzz/ (default: tools/fuzz/seeds)."""
import importlib.util
import io
import json
import os
import random
import shutil
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))


def load_script(path):
    spec = importlib.util.spec_from_file_location(os.path.splitext(os.path.basename(path))[0], path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The calibration bags' second encoder (postcard varints and texts, whole bags).
BAGS = load_script(os.path.join(ROOT, "kivo_tactile_calibrator", "tests", "reference", "bag_writer.py"))
varint = BAGS.varint
postcard_text = BAGS.text


def crc16_ccitt_false(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


# --- URDF -------------------------------------------------------------------

SMALL_URDF = """<?xml version="1.0"?>
<robot name="finger">
  <link name="base"/>
  <link name="proximal"/>
  <link name="tip"/>
  <joint name="mcp" type="revolute">
    <parent link="base"/>
    <child link="proximal"/>
    <origin xyz="0 0 0.05" rpy="0 0 1.5708"/>
    <axis xyz="0 1 0"/>
    <limit lower="-0.2" upper="1.6" effort="1" velocity="2"/>
  </joint>
  <joint name="tip_fixed" type="fixed">
    <parent link="proximal"/>
    <child link="tip"/>
    <origin xyz="0.03 0 0"/>
  </joint>
</robot>
"""


def urdf():
    shutil_copy = [os.path.join(ROOT, "kivo_retargeting", "assets", "robots", "hand1_left.urdf")]
    return {"finger.urdf": SMALL_URDF.encode()} | {os.path.basename(p): open(p, "rb").read() for p in shutil_copy}


# --- NPZ --------------------------------------------------------------------


def npy(descr, shape, payload, fortran=False):
    header = "{'descr': '%s', 'fortran_order': %s, 'shape': (%s), }" % (
        descr, "True" if fortran else "False", "".join("%d," % d for d in shape) if len(shape) != 1 else "%d," % shape[0])
    total = 10 + len(header) + 1
    header += " " * ((64 - total % 64) % 64) + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + payload


def npz(members, method):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in members:
            # A fixed time: the seeds are the same on every run.
            z.writestr(zipfile.ZipInfo(name + ".npy", date_time=(2026, 1, 1, 0, 0, 0)), data, compress_type=method)
    return out.getvalue()


def npz_seeds():
    thresholds = npy("<f4", (2, 3), struct.pack("<6f", 0.5, 1, 1.5, 2, 2.5, 3))
    mean = npy("<f8", (4,), struct.pack("<4d", 0.1, -0.2, 0.3, 1e-9))
    mask = npy("|u1", (5,), bytes([0, 1, 1, 0, 1]))
    scalar = npy("<f4", (), struct.pack("<f", 1.25))
    fortran = npy("<f8", (2, 2), struct.pack("<4d", 1, 2, 3, 4), fortran=True)
    return {
        "stored.npz": npz([("thr", thresholds), ("mean", mean), ("mask", mask)], zipfile.ZIP_STORED),
        "deflated.npz": npz([("thr", thresholds), ("scale", scalar), ("f", fortran)], zipfile.ZIP_DEFLATED),
    }


# --- retargeting YAML -------------------------------------------------------


def retarget_yaml():
    assets = os.path.join(ROOT, "kivo_retargeting", "assets")
    return {n: open(os.path.join(assets, n), "rb").read() for n in ("hand1_topo.yaml", "hand2_topo.yaml")}


# --- bundle manifest --------------------------------------------------------


def manifest_seeds():
    tactile = {"shape": [24, 31], "pixels": 744,
               "model": {"state": "present", "safetensorsSha256": "s1", "npzSha256": "s2", "jsonSha256": "s3"},
               "params": {"sensitivity": 2.0},
               "runs": [{"state": "present", "runId": "run_2", "sourceUserId": "u_1"}]}
    full = {"kind": "kivo_user_data", "manifestVersion": 3, "createdAt": "2026-12-19T07:00:00.123+00:00",
            "owner": {"sdkUserId": "u_1", "displayName": "Ann", "isDefault": False},
            "user": {"handModels": {
                "left": {"state": "present", "path": "user/hand-models/left_hand.urdf", "sha256": "ab"},
                "right": {"state": "missing", "reason": "file_missing"}}},
            "devices": [{"deviceSn": "GL-1", "tactile": tactile,
                         "bags": [{"path": "devices/GL-1/tactile-runs/run_2/step1_fist.bag", "sha256": "cd",
                                   "frames": 7}]}]}
    minimal = {"kind": "kivo_user_data", "manifestVersion": 3, "createdAt": "2026-12-19T07:00:00+00:00",
               "owner": {"sdkUserId": "", "displayName": "Default", "isDefault": True},
               "devices": [{"deviceSn": "GL-1", "tactile": {
                   "shape": [24, 31], "pixels": 744, "model": {"state": "missing", "reason": "incomplete_pair"},
                   "params": {"sensitivity": 2.0}, "runs": []}, "bags": []}]}
    return {"full.json": json.dumps(full, indent=2).encode(), "minimal.json": json.dumps(minimal, indent=2).encode()}


# --- parameter files and the registry ---------------------------------------

PARAMS = """[visualization.waist_to_wrist_offset]
position = [0.1, -0.02, 0.3]
rpy = [0.0, 1.5707963267948966, 0.0]

[calibration]
hand_model_path = "/home/ann/models/left_hand.urdf"
tip_offsets = [0.001, 0.002, 0.003, 0.004, 0.005]

[algorithms.tactile_binary]
sensitivity = 2.5

[imu_mount.thumb]
r_dh_imu = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]

[meta]
device_sn = "GL-1"
last_modified = "2026-12-19T07:00:00Z"
"""

LEGACY_PARAMS = """sensitivity = 1.0
hand_model_content = "<robot name='x'/>"

[ik]
active_profile = "default"

[imu_mount]
meta = 'written 2025-01-01'
"""

REGISTRY = '''current_user_id = "u_2"

[[users]]
user_id = ""
display_name = "Default"
is_default = true
created_at = "2026-12-01T08:00:00Z"
updated_at = "2026-12-01T08:00:00Z"

[[users]]
user_id = "u_2"
display_name = "Ann \\u00e9"
description = "left-handed"
is_default = false
created_at = "2026-12-02T08:00:00+01:00"
updated_at = "2026-12-03T08:00:00.5Z"
external_id = "ext-7"

[[users]]
user_id = "u_3"
display_name = 7
'''


def toml_seeds():
    return ({"glove.toml": PARAMS.encode(), "legacy.toml": LEGACY_PARAMS.encode()},
            {"registry.toml": REGISTRY.encode()})


# --- telemetry queue files --------------------------------------------------


def queue_file(events):
    out = struct.pack("<Q", len(events))
    for e in events:
        for text in e:
            b = text.encode()
            out += struct.pack("<Q", len(b)) + b
    return out


def telemetry_seeds():
    init = ("behavior.sdk_init", "7f0c3a1e", '{"sdk_version":"1.2.0","os":"linux"}', "2026-12-19T07:00:00+00:00")
    conn = ("behavior.device_connected", "7f0c3a1e", '{"device_class":1,"name":"Glove \u00e9"}',
            "2026-12-19T07:00:01.250+00:00")
    return {"one.bin": queue_file([init]), "two.bin": queue_file([init, conn]), "empty.bin": queue_file([])}


# --- flash log --------------------------------------------------------------


def log_frame(ts, level, target, message):
    body = varint(level) + postcard_text(target) + postcard_text(message)
    return struct.pack("<QH", ts, len(body)) + body


def flashlog_seeds():
    stream = (log_frame(1000, 2, "hand::boot", "started v1.4") + log_frame(1500, 3, "hand::motor", "temp \"high\"") +
              log_frame(2000, 4, "hand::can", "bus off\n"))
    head = struct.pack("<IIIQ", 7, len(stream), 0, 0)
    return {"stream.bin": stream, "head_and_stream.bin": head + stream,
            "reply.bin": bytes([1]) + struct.pack("<IIH", 7, 0, len(stream)) + stream}


# --- calibration bags -------------------------------------------------------


def bag_seeds():
    rng = random.Random(1234)
    return {"one_frame.bag": BAGS.encode(BAGS.make_bag(rng, 1, "fist", "left")),
            "empty.bag": BAGS.encode(BAGS.make_bag(rng, 0, "flat", "right"))}


# --- contact.json -----------------------------------------------------------


def contact_seeds():
    info = {"format_version": 1, "contract": {"tactile_pixels": 744, "state_dim": 40},
            "entries": {"contact.npz": {"sha256": "ab" * 32, "bytes": 9120},
                        "contact.safetensors": {"sha256": "cd" * 32, "bytes": 1234567}},
            "provenance": {"device_sn": "GL-1", "run_id": "run_2", "trained_at": "2026-12-19T07:00:00Z"}}
    bare = {"format_version": 1, "contract": {"tactile_pixels": 744, "state_dim": 40}, "entries": {}}
    return {"contact.json": json.dumps(info, indent=2).encode(), "bare.json": json.dumps(bare).encode()}


# --- tactile glove frames ---------------------------------------------------


def tactile_frame(kind, body):
    length = 2 + 2 + len(body) + 2  # sync and kind, the length field, the body, the CRC
    head = struct.pack("<H", length)
    crc = crc16_ccitt_false(head + body)
    return bytes([0xAA, kind]) + head + body + struct.pack("<H", crc)


def tactile_seeds():
    pressures = struct.pack("<768f", *[(i % 50) * 0.25 for i in range(768)])
    data_body = bytes([1, 0, 0, 0]) + pressures + struct.pack("<HI", 42, 123456)
    data = tactile_frame(ord("U"), data_body)
    assert len(data) == 3088, len(data)
    response = tactile_frame(ord("W"), struct.pack("<HHB", 0x0101, 5, 0) + b"GL-1\x00fw1.4")
    request = tactile_frame(ord("V"), struct.pack("<HH", 0x0103, 6))
    # The first byte picks the receive thread's read size.
    return {"data.bin": bytes([7]) + data, "mixed.bin": bytes([3]) + b"\x00\x13" + request + response + data + response,
            "cut.bin": bytes([0]) + data[:1000] + response + data}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tools", "fuzz", "seeds")
    params, registry = toml_seeds()
    corpora = {"urdf": urdf(), "npz": npz_seeds(), "retarget_yaml": retarget_yaml(), "bundle_manifest": manifest_seeds(),
               "params_toml": params, "registry_toml": registry, "telemetry_queue": telemetry_seeds(),
               "flashlog": flashlog_seeds(), "calibration_bag": bag_seeds(), "contact_json": contact_seeds(),
               "tactile_frames": tactile_seeds()}
    for name, files in corpora.items():
        d = os.path.join(out, "kivo_%s_fuzz" % name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for file_name, data in files.items():
            with open(os.path.join(d, file_name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
