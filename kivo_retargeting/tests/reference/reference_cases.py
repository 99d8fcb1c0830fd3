"""Runs the test program's RetargetingReference.WriteCases and loads what it
wrote: generated hand models, configurations, keypoints, joint vectors and the
library's results for them."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402


def load_cases(program, work):
    cases = write_and_load(program, work, "retargeting_cases.json", "KIVO_RETARGETING_REFERENCE_OUT",
                           "RetargetingReference.WriteCases")
    if not cases:
        raise RuntimeError("no cases written")
    return cases
