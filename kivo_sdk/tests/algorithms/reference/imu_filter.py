#!/usr/bin/env python3
"""Checks the IMU complementary filter against a plain transcription in f64.

Runs the test program's ImuComplementaryFilterReference case, which writes
sequences of random samples (rates, accelerations including free fall and
impacts, repeated, backwards and over-long time steps, now and then a NaN or
infinite component, which the filter skips without any change) with the filter's
output after each, and replays every sequence through the filter below.
Outputs must agree within 1e-12 per component.

Then sequences of this script's own, physical: a device
turning about changing axes at 100 Hz with gyro and accelerometer noise
(0.02 rad/s, 0.1 m/s^2), a shake with impacts, a stretch of free fall, one
sample with a NaN and one with an infinite component, a late sample and a
gap. The program filters them (ImuComplementaryFilterReference.
FiltersScriptSamples): its outputs must agree with the transcription within
1e-12, and once settled (after the first second, away from the shake and the
free fall) the gravity direction it implies must be the true one within 3
degrees for alpha 0.98 and 0.9.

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


def rotation(axis, angle):
    x, y, z = axis
    c, s, t = math.cos(angle), math.sin(angle), 1 - math.cos(angle)
    return [[t * x * x + c, t * x * y - s * z, t * x * z + s * y],
            [t * x * y + s * z, t * y * y + c, t * y * z - s * x],
            [t * x * z - s * y, t * y * z + s * x, t * z * z + c]]


def matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def transpose_times(r, v):
    return [sum(r[k][i] * v[k] for k in range(3)) for i in range(3)]


def own_sequences(rng):
    """Per alpha: samples (t, w, a) and per sample the true gravity direction
    in the device frame, or None where the truth is not to be held to."""
    seqs = []
    for alpha in (0.98, 0.9):
        r = rotation((1.0, 0.0, 0.0), rng.uniform(-0.6, 0.6))
        t, samples, truth = 1_000_000, [], []
        for i in range(600):
            t += 10_000
            k = i // 100
            axis = [math.sin(1.3 * k + 0.5), math.cos(0.7 * k), 0.4]
            n = math.sqrt(sum(c * c for c in axis))
            axis = [c / n for c in axis]
            rate = 0.8 * math.sin(0.02 * i)
            w = [rate * c for c in axis]  # in the device frame
            r = matmul(r, rotation(axis, rate * 0.01))
            g = transpose_times(r, [0.0, 0.0, 9.80665])
            a = [c + rng.gauss(0, 0.1) for c in g]
            settled = i >= 100
            if 300 <= i < 320:  # a shake: impacts along one axis
                a = [c * (3.5 if i % 2 else -1.5) for c in a]
                settled = False
            if 400 <= i < 410:  # free fall
                a = [rng.gauss(0, 0.05) for _ in range(3)]
                settled = False
            if 320 <= i < 360 or 410 <= i < 450:
                settled = False  # recovering
            wn = [c + rng.gauss(0, 0.02) for c in w]
            sample = [t, *wn, *a]
            if i == 150:
                sample[2] = "nan"
            if i == 250:
                sample[6] = "-inf"
            if i == 450:
                sample[0] = t - 30_000  # late: no step
            if i == 500:
                t += 6_000_000  # a gap above the longest step
                sample[0] = t
            samples.append(sample)
            n = math.sqrt(sum(c * c for c in g))
            truth.append([c / n for c in g] if settled else None)
        seqs.append({"alpha": alpha, "samples": samples, "truth": truth})
    return seqs


def own_check(program, work):
    import random
    seqs = own_sequences(random.Random(8106))
    results = write_and_load(program, work, "imu_filter_own.json", "KIVO_IMU_FILTER_REFERENCE_OUT",
                             "ImuComplementaryFilterReference.FiltersScriptSamples",
                             inputs=[{"alpha": s["alpha"], "samples": s["samples"]} for s in seqs],
                             input_env="KIVO_IMU_FILTER_REFERENCE_IN")
    worst, worst_tilt = 0.0, 0.0
    for seq, quats in zip(seqs, results, strict=True):
        f = Filter(seq["alpha"])
        for s, q, g in zip(seq["samples"], quats, seq["truth"], strict=True):
            ref = f.update(s[0], [float(c) for c in s[1:4]], [float(c) for c in s[4:7]])
            worst = max(worst, max(abs(ref[i] - q[i]) for i in range(4)))
            if g is not None:
                v = mul(mul((-q[0], -q[1], -q[2], q[3]), (0.0, 0.0, 1.0, 0.0)), q)
                cos = max(-1.0, min(1.0, sum(v[i] * g[i] for i in range(3))))
                worst_tilt = max(worst_tilt, math.degrees(math.acos(cos)))
    print(f"script's sequences: largest difference {worst:.3g}, gravity direction off by at most "
          f"{worst_tilt:.2f} degrees once settled")
    return worst > TOL or worst_tilt > 3.0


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
    failed = count < 1000 or bad < 10 or worst > TOL
    failed = own_check(program, work) or failed
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
