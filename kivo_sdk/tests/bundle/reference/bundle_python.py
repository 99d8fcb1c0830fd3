#!/usr/bin/env python3
"""Reads an exported user-data bundle with Python's zipfile, json and hashlib.

Runs the test program's UserDataBundleReference case, which exports a user
with hand models, a contact model, a sensitivity and a complete run, and
writes the bundle's path and the bytes of every source file by entry. The
checks:
  - the archive passes zipfile's CRC check, every entry is deflated and
    manifest.json is the first entry;
  - the manifest has no repeated key, its members are in the written order,
    and its text is json.dumps(indent=2) of itself;
  - createdAt is RFC 3339 UTC with 0, 3, 6 or 9 fraction digits;
  - every sha256 of the manifest is hashlib's of its entry, every entry holds
    its source's bytes, and each bag's frames is the count in its bytes.

Usage: bundle_python.py TEST_PROGRAM WORK_DIR
"""
import hashlib
import json
import os
import re
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing",
                                "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

CREATED_AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$")
failures = []


def check(ok, text):
    if not ok:
        failures.append(text)


def no_repeats(pairs):
    keys = [k for k, _ in pairs]
    check(len(keys) == len(set(keys)), f"repeated key among {keys}")
    return dict(pairs)


def ordered(pairs):
    return list(pairs)


def varint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def bag_frames(data):
    at = 0
    for _ in range(4):  # schema, pose, hand_side, recorded_at
        n, at = varint(data, at)
        at += n
    frames, _ = varint(data, at)
    return frames


def main():
    program, work = sys.argv[1], sys.argv[2]
    case = write_and_load(program, work, "bundle_case.json", "KIVO_USER_DATA_BUNDLE_REFERENCE_OUT",
                          "UserDataBundleReference.WritesBundle")
    with zipfile.ZipFile(case["bundle"]) as z:
        check(z.testzip() is None, "an entry fails its CRC")
        infos = z.infolist()
        check(infos[0].filename == "manifest.json", f"first entry {infos[0].filename}")
        for info in infos:
            check(info.compress_type == zipfile.ZIP_DEFLATED, f"{info.filename} is not deflated")
        text = z.read("manifest.json").decode("utf-8")
        manifest = json.loads(text, object_pairs_hook=no_repeats)
        top = [k for k, _ in json.loads(text, object_pairs_hook=ordered)]
        check(top == ["kind", "manifestVersion", "createdAt", "owner", "user", "devices"], f"member order {top}")
        check(text == json.dumps(manifest, indent=2, ensure_ascii=False), "not json.dumps(indent=2) of itself")
        check(CREATED_AT.match(manifest["createdAt"]) is not None, f"createdAt {manifest['createdAt']}")
        names = {i.filename for i in infos}
        check(names - {"manifest.json"} == set(case["sources"]), f"entries {sorted(names)}")
        for entry, hex_bytes in case["sources"].items():
            check(z.read(entry) == bytes.fromhex(hex_bytes), f"{entry} differs from its source")

        def sha(entry):
            return hashlib.sha256(z.read(entry)).hexdigest()

        digests = 0
        for side in ("left", "right"):
            meta = manifest["user"]["handModels"][side]
            if meta["state"] == "present":
                check(meta["sha256"] == sha(meta["path"]), f"{side} sha256")
                digests += 1
        for dev in manifest["devices"]:
            model = dev["tactile"]["model"]
            base = f"devices/{dev['deviceSn']}/tactile/contact."
            if model["state"] == "present":
                for key, ext in (("safetensorsSha256", "safetensors"), ("npzSha256", "npz"), ("jsonSha256", "json")):
                    check(model[key] == sha(base + ext), f"{dev['deviceSn']} {key}")
                    digests += 1
            for bag in dev["bags"]:
                check(bag["sha256"] == sha(bag["path"]), f"{bag['path']} sha256")
                check(bag["frames"] == bag_frames(z.read(bag["path"])), f"{bag['path']} frames")
                digests += 1
        check(digests == case["digests"], f"{digests} digests, want {case['digests']}")
    for f in failures:
        print(f)
    print(f"{len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
