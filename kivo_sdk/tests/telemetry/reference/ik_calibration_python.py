#!/usr/bin/env python3
"""Checks the calibration record against Python's hashlib, base64 and gzip.

Runs the test program's IkCalibrationReference case, which writes profile and
calibration texts, the postcard bytes of each pose's frames and the record the
library built from them. The checks:
  - profile_ref is sha256(profile), calibration_ref is
    sha256(sha256(profile).digest() + calibration);
  - each action_data text is standard base64 whose bytes are one gzip member
    that gunzips to the pose's postcard bytes.

Usage: ik_calibration_python.py TEST_PROGRAM WORK_DIR
"""
import base64
import binascii
import gzip
import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "ik_calibration.json", "KIVO_IK_CALIBRATION_REFERENCE_OUT",
                           "IkCalibrationReference.WritesCases")
    failures = 0
    for case in cases:
        profile = bytes.fromhex(case["profile_hex"])
        calibration = bytes.fromhex(case["calibration_hex"])
        digest = hashlib.sha256(profile)
        if case["profile_ref"] != digest.hexdigest():
            print(f"{case['name']}: profile_ref {case['profile_ref']} != {digest.hexdigest()}")
            failures += 1
        chained = hashlib.sha256(digest.digest() + calibration).hexdigest()
        if case["calibration_ref"] != chained:
            print(f"{case['name']}: calibration_ref {case['calibration_ref']} != {chained}")
            failures += 1
        for pose, text in case["action_data"].items():
            raw = base64.b64decode(text, validate=True)
            if base64.b64encode(raw).decode() != text:
                print(f"{case['name']}/{pose}: not canonical padded base64")
                failures += 1
            packed = gzip.decompress(raw)
            if binascii.hexlify(packed).decode() != case["postcard_hex"][pose]:
                print(f"{case['name']}/{pose}: gunzipped bytes differ from the postcard bytes")
                failures += 1
    print(f"{len(cases)} cases, {failures} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
