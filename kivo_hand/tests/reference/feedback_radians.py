#!/usr/bin/python3
"""Reference for the joint angles the driver reads from position counts.

Prints one line per (joint, counts): "k counts radians", radians as Python's
round-trip repr: counts / ((2^31 - 1) / (2 pi)) in float64 (numpy); joint 0
of fingers 1 to 4 (k = 4, 8, 12, 16) negated.
"""
import math

import numpy as np

COUNTS_PER_RADIAN = np.float64((2**31 - 1) / (2 * math.pi))
COUNTS = [0, 1, -1, 1000, -1000, 536870912, -536870912, 2**31 - 1, -(2**31), 123456789, -987654321]

for k in range(20):
    for c in COUNTS + [int(x) for x in np.random.default_rng(k).integers(-(2**31), 2**31, 50)]:
        r = np.float64(c) / COUNTS_PER_RADIAN
        if k % 4 == 0 and k >= 4:
            r = -r
        print(k, c, repr(float(r)))
