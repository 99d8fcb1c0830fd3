#!/usr/bin/env python3
"""Checks the channel tracker against a numpy reference.

For every written case and every message: the window (log times no more than
5 s before the newest, evicted on record), the drop count (a gap of more
than 1.5 expected intervals in whole microseconds, after the 1 s warm-up),
exactly; the rate (entries - 1 over the window's span, 0 before the warm-up
ends) to 1e-12 relative; the jitter (population standard deviation of the
window's intervals in microseconds, np.std) to 1e-9 relative or 1e-9 us.

Usage: check_trackers_numpy.py TEST_PROGRAM WORK_DIR
"""
import os
import sys
from collections import deque

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

WINDOW_NS = 5_000_000_000
WARMUP_NS = 1_000_000_000


def close(a, b, rel, abs_tol):
    return abs(a - b) <= max(rel * abs(b), abs_tol)


def check(case):
    rate = case["expected_rate_hz"]
    interval_us = 1_000_000 // rate if rate else 0
    window = deque()
    deadline = None
    drops = 0
    problems = []
    for i, step in enumerate(case["steps"]):
        t = int(step["t"])
        if deadline is None:
            deadline = t + WARMUP_NS
        while window and max(t - window[0], 0) > WINDOW_NS:
            window.popleft()
        if window and interval_us and max(t - window[-1], 0) // 1000 > (3 * interval_us) // 2 and t > deadline:
            drops += 1
        window.append(t)
        times = np.array(window, dtype=np.int64)
        if len(times) < 2 or times[-1] < deadline:
            want_rate = 0.0
        else:
            span = (int(times[-1]) - int(times[0])) / 1e9
            want_rate = (len(times) - 1) / span if span > 0 else 0.0
        want_jitter = float(np.std(np.maximum(np.diff(times), 0) / 1000.0)) if len(times) >= 2 else 0.0
        if step["drops"] != drops or step["frames"] != i + 1 or step["window"] != len(times):
            problems.append(f"message {i}: drops/frames/window {step['drops']}/{step['frames']}/{step['window']}"
                            f" against {drops}/{i + 1}/{len(times)}")
        if not close(step["rate_hz"], want_rate, 1e-12, 0.0):
            problems.append(f"message {i}: rate {step['rate_hz']} against {want_rate}")
        if not close(step["jitter_us"], want_jitter, 1e-9, 1e-9):
            problems.append(f"message {i}: jitter {step['jitter_us']} against {want_jitter}")
    return problems


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "tracker_cases.json", "KIVO_RECORDING_REFERENCE_OUT",
                           "ChannelTrackerReference.WriteCases")
    if not cases:
        print("no cases written")
        return 1
    failed = 0
    for n, case in enumerate(cases):
        problems = check(case)
        if problems:
            failed += 1
            print(f"case {n} (rate {case['expected_rate_hz']} Hz):", *problems[:5], sep="\n  ")
    steps = sum(len(c["steps"]) for c in cases)
    print(f"{len(cases)} cases, {steps} messages, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
