#!/usr/bin/python3
"""Reference for the joint target counts of the hand's PDO target frame.

Prints one line per (joint, angle): "k angle counts", the angle as Python's
round-trip repr. counts: angle * (2^31 - 1) / (2 pi) in float64 (numpy),
rounded to the nearest integer with halves away from zero (exactly, on the
float64 product), clamped to the signed 32-bit range, NaN as 0; joint 0 of
fingers 1 to 4 (k = 4, 8, 12, 16) negated and clamped again.
"""
from fractions import Fraction
import math

import numpy as np

COUNTS_PER_RADIAN = np.float64((2**31 - 1) / (2 * math.pi))
I32_MIN, I32_MAX = -(2**31), 2**31 - 1


def round_half_away(x: float) -> int:
    f = Fraction(x)
    n = math.floor(abs(f) + Fraction(1, 2))
    return n if f >= 0 else -n


def counts(k: int, angle: float) -> int:
    scaled = np.float64(angle) * COUNTS_PER_RADIAN
    if np.isnan(scaled):
        c = 0
    elif np.isinf(scaled):
        c = I32_MAX if scaled > 0 else I32_MIN
    else:
        c = min(max(round_half_away(float(scaled)), I32_MIN), I32_MAX)
    if k % 4 == 0 and k >= 4:
        c = min(max(-c, I32_MIN), I32_MAX)
    return c


def angles():
    rng = np.random.default_rng(20261218)
    out = [0.0, -0.0, 1.0, -1.0, math.pi / 2, -math.pi / 2, math.pi, 2 * math.pi, -2 * math.pi, 6.2831853,
           2 * math.pi * 1.0000001, -2 * math.pi * 1.0000001, 1e10, -1e10, math.inf, -math.inf, math.nan,
           0.5 / float(COUNTS_PER_RADIAN), -0.5 / float(COUNTS_PER_RADIAN), 2.5 / float(COUNTS_PER_RADIAN),
           1e-9, -1e-9]
    out += list(rng.uniform(-7.0, 7.0, 40))
    out += list(np.linspace(-6.3, 6.3, 25))
    return [float(a) for a in out]


def main():
    for k in range(20):
        for a in angles():
            print(k, repr(a), counts(k, a))


if __name__ == "__main__":
    main()
