"""Runs the test program's RetargetingReference.WriteCases and loads what it
wrote: generated hand models, configurations, keypoints, joint vectors and the
library's results for them."""
import json
import os
import subprocess


def load_cases(program, work):
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "retargeting_cases.json")
    if os.path.exists(out):
        os.remove(out)
    env = dict(os.environ, KIVO_RETARGETING_REFERENCE_OUT=out)
    subprocess.run([program, "--gtest_filter=RetargetingReference.WriteCases"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    with open(out) as f:
        cases = json.load(f)
    if not cases:
        raise RuntimeError("no cases written")
    return cases
