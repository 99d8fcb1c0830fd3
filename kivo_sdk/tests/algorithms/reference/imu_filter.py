#!/usr/bin/env python3
"""Checks the IMU complementary filter against a plain transcription in f64.

Runs the test program's ImuComplementaryFilterReference case, which writes
sequences of random samples (rates, accelerations including free fall and
impacts, repeated, backwards and over-long time steps, now and then a NaN or
infinite component, which the filter skips without any change) with the filter's
output after each, and replays every sequence through the filter below.
Outputs must agree within 1e-12 per component.

Usage: imu_filter.py TEST_PROGRAM WORK_DIR
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

TOL = 1e-12


def mul(a, b):
    x1, y1, z1, w1 = a
    x2, y2, z2, w2 = b
    return (w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
            w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
            w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2,
            w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2)


def normalise(q):
    m = math.sqrt(sum(c * c for c in q))
    if m < 1e-10:
        return (0.0, 0.0, 0.0, 1.0)
    return tuple(c / m for c in q)


class Filter:
    def __init__(self, alpha):
        self.alpha = max(0.0, min(1.0, alpha))
        self.q = (0.0, 0.0, 0.0, 1.0)
        self.last = 0
        self.init = False

    def update(self, t, w, a):
        if not all(math.isfinite(c) for c in list(w) + list(a)):
            return self.q
        n = math.sqrt(sum(c * c for c in a))
        if not self.init:
            if n < 1e-10:
                self.q = (0.0, 0.0, 0.0, 1.0)
            else:
                ax, ay, az = (c / n for c in a)
                roll = math.atan2(ay, az)
                pitch = math.atan2(-ax, math.sqrt(ay * ay + az * az))
                sr, cr = math.sin(roll / 2), math.cos(roll / 2)
                sp, cp = math.sin(pitch / 2), math.cos(pitch / 2)
                self.q = (sr * cp, cr * sp, -sr * sp, cr * cp)
            self.last = t
            self.init = True
            return self.q
        dt = t - self.last if t >= self.last else 0
        self.last = t
        if dt == 0 or dt > 5_000_000:
            return self.q
        s = dt / 1_000_000.0
        p = mul(self.q, (w[0], w[1], w[2], 0.0))
        q1 = normalise(tuple(self.q[i] + 0.5 * s * p[i] for i in range(4)))
        if 1.0 <= n <= 30.0:
            v = mul(mul((-q1[0], -q1[1], -q1[2], q1[3]), (0.0, 0.0, 1.0, 0.0)), q1)
            ax, ay, az = (c / n for c in a)
            e = (ay * v[2] - az * v[1], az * v[0] - ax * v[2], ax * v[1] - ay * v[0])
            k = 0.5 * (1.0 - self.alpha)
            c = normalise((k * e[0], k * e[1], k * e[2], 1.0))
            self.q = normalise(mul(q1, c))
        else:
            self.q = q1
        return self.q


def main():
    program, work = sys.argv[1], sys.argv[2]
    seqs = write_and_load(program, work, "imu_filter_cases.json", "KIVO_IMU_FILTER_REFERENCE_OUT",
                          "ImuComplementaryFilterReference.WritesCases")
    worst, count, bad = 0.0, 0, 0
    for seq in seqs:
        f = Filter(seq["alpha"])
        for s in seq["samples"]:
            t, w, a, q = s[0], s[1:4], s[4:7], s[7:11]
            bad += not all(math.isfinite(c) for c in w + a)
            ref = f.update(t, w, a)
            worst = max(worst, max(abs(ref[i] - q[i]) for i in range(4)))
            if not all(math.isfinite(c) for c in list(q) + list(ref)):
                worst = math.inf
            count += 1
    print(f"{count} samples ({bad} with a non-finite component), largest difference {worst:.3g}")
    if count < 1000 or bad < 10 or worst > TOL:
        sys.exit(1)


if __name__ == "__main__":
    main()
