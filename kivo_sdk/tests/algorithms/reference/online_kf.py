#!/usr/bin/env python3
"""Checks the online joint filter and its attitude filters against a numpy
transcription (sigma points from np.linalg.eigh, gains by np.linalg.solve).

Runs the test program's OnlineJointKfReference case, which writes 2 s of
generated finger and palm IMU samples per case (finger only, palm without a
relative mode, seam alignment, EMF-trusted prediction) with the filter's state
after every step, and replays them here. Attitude quaternions and the seam
alignment must agree within 1e-9, joint angles within 1e-6 rad (the sigma
points are not unique where eigenvalues repeat, so the two sides differ in
rounding only).

Then the EMF corrections: this script makes cases of its own (a hand turning
as one body, EMF angle corrections at 50 Hz, the correction ramp seeded and
advanced, receiver orientations for the palm closure, an EMF-trusted
stretch), the program's OnlineJointKfReference.RunsScriptEmfCases runs them
and writes the filter's state after every operation, and the transcription
here (correct_with_emf with its seam yaw estimate, learned split, ramp and
re-anchored mount; seed_ramp, advance_ramp and the ramp's rotation tracking;
update_palm_closure; the relative rotation by closure and seam yaw) repeats
them: angles, mount, closure, seam yaw, split and ramp within 1e-6, counts
and flags exactly, and each case must reach what it is there for (a valid
seam yaw, a closure, a learned split while trusted, the ramp's end).

Usage: online_kf.py TEST_PROGRAM WORK_DIR
"""
import math
import os
import sys

import numpy as np
from scipy.optimize import brentq

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

G = 9.80665
DT = 0.002
DEG = math.pi / 180
TOL_ATT = 1e-9
TOL_ANGLE = 1e-6


def qmul(a, b):
    w1, x1, y1, z1 = a
    w2, x2, y2, z2 = b
    return np.array([w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2, w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
                     w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2, w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2])


def qrot(q):
    w, x, y, z = q / (np.linalg.norm(q) + 1e-12)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def expm_so3(v):
    th = np.linalg.norm(v)
    k = np.array([[0, -v[2], v[1]], [v[2], 0, -v[0]], [-v[1], v[0], 0]])
    if th < 1e-15:
        return np.eye(3) + k
    k = k / th
    return np.eye(3) + math.sin(th) * k + (1 - math.cos(th)) * k @ k


def rz(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1.0]])


def rx(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[1.0, 0, 0], [0, c, -s], [0, s, c]])


def wrap(a):
    return (a + math.pi) % (2 * math.pi) - math.pi


class Attitude:
    def __init__(self):
        self.q = np.array([1.0, 0, 0, 0])
        self.bias = np.zeros(3)

    def init_from_gravity(self, a):
        n = np.linalg.norm(a)
        if n <= 1e-6:
            return
        u = a / (n + 1e-12)
        d = u[2]
        if d > 0.999999:
            self.q = np.array([1.0, 0, 0, 0])
        elif d < -0.999999:
            ax = np.array([0, -u[2], u[1]])
            if np.linalg.norm(ax) < 1e-6:
                ax = np.array([u[2], 0, -u[0]])
            ax = ax / np.linalg.norm(ax)
            self.q = np.array([0.0, *ax])
        else:
            s = math.sqrt(2 * (1 + d))
            self.q = np.array([s / 2, u[1] / s, -u[0] / s, 0.0])

    def update(self, w, a, dt):
        wc = w - self.bias
        n = np.linalg.norm(a)
        if n > 1e-6:
            u = a / n
            v = qrot(self.q).T @ np.array([0, 0, 1.0])
            e = np.cross(u, v)
            r = (n - G) / (G * 0.15)
            weight = 1 / (1 + r * r)
            self.bias = self.bias - 0.08 * e * dt * weight
            wc = wc + 2.5 * weight * e
        q = self.q + 0.5 * dt * qmul(self.q, np.array([0.0, *wc]))
        self.q = q / np.linalg.norm(q)


def nearest_rotation(m):
    u, _, vt = np.linalg.svd(m)
    r = u @ vt
    if np.linalg.det(r) < 0:
        u[:, -1] *= -1
        r = u @ vt
    return r


def distal(a, f):
    return rz(a) @ rx(math.pi / 2) @ rz(f)


def jac(q):
    a, m, p, d = q
    ls = (0.049, 0.025, 0.019)
    s = (m, m + p, m + p + d)
    h = sum(l * math.cos(t) for l, t in zip(ls, s))
    dh = [-sum(ls[i] * math.sin(s[i]) for i in range(k, 3)) for k in range(3)]
    dv = [sum(ls[i] * math.cos(s[i]) for i in range(k, 3)) for k in range(3)]
    j = np.zeros((3, 4))
    j[:, 0] = [-h * math.sin(a), h * math.cos(a), 0]
    for k in range(3):
        j[:, k + 1] = [dh[k] * math.cos(a), dh[k] * math.sin(a), dv[k]]
    return j


def h_of(s):
    q = np.array([s[0], s[1], s[2], 0.5 * s[2]])
    qd = np.array([s[3], s[4], s[5], 0.5 * s[5]])
    qdd = np.array([s[6], s[7], s[8], 0.5 * s[8]])
    phi = s[1] + 1.5 * s[2]
    jd = (jac(q + 1e-5 * qd) - jac(q - 1e-5 * qd)) / 2e-5
    acc = distal(s[0], phi).T @ (jac(q) @ qdd + jd @ qd)
    return np.array([s[0], phi, s[3] * math.sin(phi), s[3] * math.cos(phi), s[4] + 1.5 * s[5], *acc])


def axis_angle(r):
    ang = math.acos(max(-1.0, min(1.0, (np.trace(r) - 1) / 2)))
    if ang < 1e-6:
        return None
    axis = np.array([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]])
    if np.linalg.norm(axis) < 1e-9:
        return None
    return axis / np.linalg.norm(axis), ang


def qrot_xyzw(q):
    x, y, z, w = np.asarray(q, dtype=float) / max(np.linalg.norm(q), 1e-12)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


SPLIT_MIN, SPLIT_MAX = -20 * DEG, 80 * DEG


class Kf:
    def __init__(self, r_dh, b_palm_emf, seam, trusted, planted=None, r_rx=None):
        self.x = np.zeros(9)
        self.P = np.diag([1e-4, 0.25, 0.25, 1, 1, 1, 5, 5, 5])
        self.F = np.eye(9)
        self.Q = np.zeros((9, 9))
        blk = 60.0 * np.array([[DT**5 / 20, DT**4 / 8, DT**3 / 6], [DT**4 / 8, DT**3 / 3, DT**2 / 2],
                               [DT**3 / 6, DT**2 / 2, DT]])
        for i in range(3):
            self.F[i, i + 3] = DT
            self.F[i, i + 6] = DT * DT / 2
            self.F[i + 3, i + 6] = DT
            idx = [i, i + 3, i + 6]
            self.Q[np.ix_(idx, idx)] = blk
        self.R = np.diag([0.002**2] * 2 + [0.01**2] * 3 + [1000.0**2] * 3)
        self.r_dh = r_dh
        self.b = b_palm_emf
        self.has_b = seam
        self.trusted = trusted
        self.fa = Attitude()
        self.pa = Attitude()
        self.f_init = False
        self.p_init = False
        self.align = np.eye(3)
        self.seam_init = False
        self.seam_n = 0
        self.pw = np.zeros(3)
        self.pacc = np.zeros(3)
        self.split = 0.982793723247329
        # EMF corrections: mount, closure, seam yaw, ramp, learned split.
        self.planted, self.r_rx = planted, r_rx
        self.closure_complete = planted is not None
        self.r_mount = np.eye(3)
        self.closure = None
        self.seam_yaw, self.seam_yaw_count, self.seam_yaw_valid = 0.0, 0, False
        self.emf_calls, self.snap = 0, None
        self.learned = None
        self.ramp_active = self.ramp_just_seeded = False
        self.ramp_progress = self.ramp_accumulated = 0.0
        self.ramp_threshold, self.ramp_target = 0.008726646259971648, 0.5235987755982988
        self.ramp_reference = np.eye(3)
        self.abd_offset = self.flex_offset = 0.0
        self.emf_updated = False
        self.fgn = 0.0

    def feed_palm(self, a, w):
        if not self.p_init:
            self.pa.init_from_gravity(a)
            self.p_init = True
        self.pacc, self.pw = a, w
        self.pa.update(w, a, DT)

    def rel(self):
        rf = qrot(self.fa.q)
        if self.p_init and self.closure is not None:
            return qrot(self.pa.q).T @ self.closure @ rf
        if self.seam_init:
            return self.align
        if self.p_init and self.seam_yaw_valid:
            return qrot(self.pa.q).T @ rz(self.seam_yaw) @ rf
        return rf

    def step(self, a, w):
        if not self.f_init and np.linalg.norm(a) > 1e-6:
            self.fa.init_from_gravity(a)
            self.f_init = True
        self.fgn = float(np.linalg.norm(w))
        self.fa.update(w, a, DT)
        w_rel, have = None, False
        if self.p_init and self.has_b and not self.closure_complete:
            nf, np_ = np.linalg.norm(a), np.linalg.norm(self.pacc)
            usable = True
            if not self.seam_init:
                if nf > 1e-6 and np_ > 1e-6:
                    uf = a / nf
                    up = self.b @ self.pacc
                    up = up / np.linalg.norm(up)
                    c = np.cross(uf, up)
                    if c @ c > 4.930380657631324e-32:
                        ang = math.acos(max(-1.0, min(1.0, uf @ up)))
                        self.align = expm_so3(c / np.linalg.norm(c) * ang)
                    else:
                        self.align = np.eye(3)
                    self.seam_init = True
                else:
                    usable = False
            if usable:
                w_rel = (w - self.fa.bias) - self.align.T @ self.b @ (self.pw - self.pa.bias)
                self.align = self.align @ expm_so3(w_rel * DT)
                if abs(nf - G) < 1.5 and abs(np_ - G) < 1.5:
                    c = np.cross(self.align @ a / nf, self.b @ self.pacc / np_)
                    self.align = expm_so3(c * 0.5 * DT) @ self.align
                self.seam_n += 1
                if self.seam_n % 256 == 0:
                    self.align = nearest_rotation(self.align)
                have = True
        rel = self.rel()
        rm = self.r_mount @ rel @ self.r_dh.T
        z = np.zeros(8)
        z[0] = math.atan2(rm[0, 2], -rm[1, 2])
        z[1] = math.atan2(rm[2, 0], rm[2, 1])
        if have:
            wm = w_rel
        elif not self.p_init or (self.closure is None and not self.seam_yaw_valid):
            wm = w
        else:
            wm = w - rel.T @ self.pw
        speed = np.linalg.norm(wm)
        z[2:5] = self.r_dh @ wm
        z[5:8] = self.r_dh @ (a - qrot(self.fa.q).T @ np.array([0, 0, G]))
        self.x = self.F @ self.x
        self.P = self.F @ self.P @ self.F.T + self.Q
        self.P = 0.5 * (self.P + self.P.T)
        if not self.trusted:
            self.correct(z)
        if self.ramp_active:
            now = self.rel()
            turn = axis_angle(now @ self.ramp_reference.T)
            ang = turn[1] if turn else 0.0
            if ang >= self.ramp_threshold:
                self.ramp_accumulated += ang
                self.ramp_reference = now
                self.ramp_progress = min(self.ramp_accumulated / self.ramp_target, 1.0)
        self.limits()
        self.couple(speed)

    def correct(self, z):
        m = 9 * (0.5 * (self.P + self.P.T) + 1e-9 * np.eye(9))
        lam, v = np.linalg.eigh(m)
        lam = np.maximum(lam, 1e-12)
        cols = v * np.sqrt(lam)
        chi = [self.x] + [self.x + cols[:, i] for i in range(9)] + [self.x - cols[:, i] for i in range(9)]
        wm = np.array([0.0] + [1 / 18] * 18)
        wc = np.array([2.0] + [1 / 18] * 18)
        hs = np.array([h_of(c) for c in chi])
        zh = wm @ hs
        S = self.R.copy()
        pxz = np.zeros((9, 8))
        for i in range(19):
            d = hs[i] - zh
            d[0], d[1] = wrap(d[0]), wrap(d[1])
            S += wc[i] * np.outer(d, d)
            pxz += wc[i] * np.outer(chi[i] - self.x, d)
        y = z - zh
        y[0], y[1] = wrap(y[0]), wrap(y[1])
        sa = S[5:, 5:]
        dist = math.sqrt(y[5:] @ np.linalg.solve(sa, y[5:]))
        if dist > 1000:
            for k in range(5, 8):
                S[k, k] += 1e12 - self.R[k, k]
        K = np.linalg.solve(S.T, pxz.T).T
        self.x = self.x + K @ y
        self.P = self.P - K @ S @ K.T
        self.P = 0.5 * (self.P + self.P.T)

    def limits(self):
        x = self.x
        x[0] = min(max(x[0], -95 * DEG), 95 * DEG)
        m, p = x[1] / DEG, x[2] / DEG
        t = m + 1.5 * p
        lo, hi = max(-10, (t - 100) / 1.5), min(115, (t + 70) / 1.5)
        if lo <= hi:
            np_ = min(max(p, lo), hi)
            nm = t - 1.5 * np_
        elif t >= -85:
            nm, np_ = 100, 115
        else:
            nm, np_ = -70, -10
        if abs(nm - m) >= 1e-6 or abs(np_ - p) >= 1e-6:
            x[1], x[2] = nm * DEG, np_ * DEG
            for i, j in ((4, 5), (7, 8)):
                tt, o = x[i] + 1.5 * x[j], 1.5 * x[i] - x[j]
                if np_ <= lo + 0.5:
                    o = min(o, 0)
                if np_ >= hi - 0.5:
                    o = max(o, 0)
                x[i], x[j] = (1.5 * o + tt) / 3.25, (1.5 * tt - o) / 3.25

    def correct_with_emf(self, a, m, p, t):
        if self.p_init and not self.seam_init and not self.closure_complete:
            rp = qrot(self.pa.q)
            c = distal(a, t) @ self.r_dh @ qrot(self.fa.q).T
            if self.snap is not None:
                ea, eb = axis_angle(rp @ self.snap[1].T), axis_angle(c.T @ self.snap[0])
                if ea and eb and ea[1] > 0.026 and math.hypot(*ea[0][:2]) > 0.35 and math.hypot(*eb[0][:2]) > 0.35 \
                        and abs(eb[1] - ea[1]) < 0.2 * ea[1]:
                    yaw = wrap(math.atan2(ea[0][1], ea[0][0]) - math.atan2(eb[0][1], eb[0][0]))
                    if self.seam_yaw_count:
                        yaw = wrap(self.seam_yaw + 0.2 * wrap(yaw - self.seam_yaw))
                    self.seam_yaw = yaw
                    self.seam_yaw_count += 1
                    self.seam_yaw_valid = self.seam_yaw_valid or self.seam_yaw_count >= 5
            self.emf_calls += 1
            if self.emf_calls % 25 == 1:
                self.snap = (c, rp)
        if math.hypot(m, p) > 0.17:
            sp = math.atan2(p, m)
            sp = sp - math.pi if sp > math.pi / 2 else sp + math.pi if sp < -math.pi / 2 else sp
            self.learned = min(max(sp, SPLIT_MIN), SPLIT_MAX)
        if self.ramp_active and self.ramp_just_seeded:
            self.abd_offset = wrap(self.x[0] - a)
            self.flex_offset = 1.5 * self.x[2] + self.x[1] - t
            self.ramp_just_seeded = False
        if self.ramp_active:
            if self.ramp_progress >= 1:
                self.ramp_active = False
            else:
                a = wrap(a + self.abd_offset * (1 - self.ramp_progress))
                t = t + (1 - self.ramp_progress) * self.flex_offset
        self.r_mount = distal(a, t) @ (self.rel() @ self.r_dh.T).T
        c, s_ = math.cos(self.split), math.sin(self.split)
        z = np.array([a, t * c / (c + 1.5 * s_), t * s_ / (c + 1.5 * s_)])
        S = self.P[:3, :3] + 0.005 ** 2 * np.eye(3)
        if abs(np.linalg.det(S)) > 0:
            K = self.P[:, :3] @ np.linalg.inv(S)
            y = np.array([wrap(z[0] - self.x[0]), z[1] - self.x[1], z[2] - self.x[2]])
            self.x = self.x + K @ y
            self.P = self.P - K @ self.P[:3, :]
            self.P = 0.5 * (self.P + self.P.T)
        self.emf_updated = True

    def seed_ramp(self, threshold, target):
        self.ramp_active = self.ramp_just_seeded = True
        self.ramp_progress = self.ramp_accumulated = 0.0
        self.ramp_threshold = threshold if threshold > 0 else 0.0
        self.ramp_target = target if target > 1e-4 else 1e-4
        self.ramp_reference = self.rel()

    def advance_ramp(self, dt, ramp_time):
        if self.ramp_active and math.isfinite(dt) and dt > 0:
            self.ramp_progress = min(self.ramp_progress + dt / max(ramp_time, 0.001), 1.0)
            self.ramp_accumulated = self.ramp_progress * self.ramp_target

    def update_palm_closure(self, q_xyzw, confidence):
        if not (confidence >= 0.85 and self.closure_complete and self.p_init):
            return
        if self.fgn > 1.5 or np.linalg.norm(self.pw) > 1.5:
            return
        k = qrot(self.pa.q) @ self.planted.T @ qrot_xyzw(q_xyzw) @ self.r_rx @ qrot(self.fa.q).T
        if self.closure is None:
            self.closure = k
        else:
            d = axis_angle(k @ self.closure.T)
            if d:
                self.closure = expm_so3(d[0] * d[1] * 0.005) @ self.closure

    def couple(self, speed):
        target = self.learned if self.trusted and self.learned is not None else 0.982793723247329
        self.split += (target - self.split) * min(speed / 0.5, 1) / 1.0 * DT
        self.split = min(max(self.split, -20 * DEG), 80 * DEG)
        c, s = math.cos(self.split), math.sin(self.split)
        for i in (1, 4, 7):
            t = self.x[i] + 1.5 * self.x[i + 1]
            self.x[i], self.x[i + 1] = t * c / (c + 1.5 * s), t * s / (c + 1.5 * s)


def reach(th, l0=0.049, l1=0.025, l2=0.019):
    return math.hypot(l1 * math.sin(th) + l2 * math.sin(1.5 * th), -l0 - l1 * math.cos(th) - l2 * math.cos(1.5 * th))


def finger_ik_ref(p):
    """PIP of finger_ik_planar: the root of reach(theta) = |p| (clamped), by brentq."""
    d = min(max(np.linalg.norm(p), reach(2.4)), reach(0.0))
    if d >= reach(0.0):
        return -0.0
    if d <= reach(2.4):
        return -2.4
    return -brentq(lambda th: reach(th) - d, 0.0, 2.4, xtol=1e-14, rtol=4 * np.finfo(float).eps)


def random_rotation(rng):
    return expm_so3(rng.normal(size=3))


def emf_cases(rng):
    """Cases of this script's own for the EMF corrections: a hand turning as
    one body (palm and finger IMUs, 2 ms apart, with gyro noise), EMF angle
    corrections at 50 Hz (flexion changing, with noise), the ramp seeded and
    advanced; one case without closure constants (the seam yaw is estimated
    from the corrections and takes over the relative rotation), one with
    them (receiver orientations build the closure, some with low confidence,
    some while the hand turns too fast), with an EMF-trusted stretch in
    which the learned split steers the coupling."""
    cases = []
    for name, closure in (("seam_yaw_ramp", False), ("closure_trusted", True)):
        r_dh = random_rotation(rng)
        planted, r_rx = (random_rotation(rng), random_rotation(rng)) if closure else (None, None)
        axis = np.array([1.0, 0.5, 0.3]) / np.linalg.norm([1.0, 0.5, 0.3])
        r0, mount = random_rotation(rng), random_rotation(rng)
        receiver = random_rotation(rng)
        ops = []
        angle = 0.0
        for k in range(900):
            rate = 2.2 if 600 <= k < 660 else 1.0  # a fast turn: the closure waits
            angle += rate * DT
            rp = expm_so3(axis * angle) @ r0
            rf = rp @ mount
            w_world = axis * rate
            for kind, r in (("palm", rp), ("imu", rf)):
                ops.append([kind, list(r.T @ np.array([0, 0, G]) + rng.normal(0, 0.02, 3)),
                            list(r.T @ w_world + rng.normal(0, 0.01, 3))])
            if k == 100:
                ops.append(["seed", 0.008726646259971648, 0.5235987755982988])
            if k % 10 == 5 and k > 20:
                m = 0.5 + 0.3 * math.sin(0.004 * k)
                pip = 0.4 + 0.2 * math.cos(0.003 * k)
                a = 0.1 + rng.normal(0, 0.003)
                ops.append(["emf", a, m, pip, m + 1.5 * pip + rng.normal(0, 0.003)])
                ops.append(["advance", 0.02, 1.5])
                if closure:
                    q = Rotation_from_matrix(rp @ receiver @ expm_so3(rng.normal(0, 0.01, 3)))
                    ops.append(["closure", q, 0.5 if k % 70 == 5 else 0.95])
            if closure and k == 400:
                ops.append(["trust", True])
            if closure and k == 750:
                ops.append(["trust", False])
        cases.append({"name": name, "r_dh": r_dh.tolist(), "b_palm_emf": None,
                      "b_palm_planted": None if planted is None else planted.tolist(),
                      "r_rx_imu": None if r_rx is None else r_rx.tolist(), "ops": ops})
    return cases


def Rotation_from_matrix(r):
    """(x, y, z, w) of a rotation matrix."""
    w = math.sqrt(max(0.0, 1 + r[0, 0] + r[1, 1] + r[2, 2])) / 2
    x = math.copysign(math.sqrt(max(0.0, 1 + r[0, 0] - r[1, 1] - r[2, 2])) / 2, r[2, 1] - r[1, 2])
    y = math.copysign(math.sqrt(max(0.0, 1 - r[0, 0] + r[1, 1] - r[2, 2])) / 2, r[0, 2] - r[2, 0])
    z = math.copysign(math.sqrt(max(0.0, 1 - r[0, 0] - r[1, 1] + r[2, 2])) / 2, r[1, 0] - r[0, 1])
    return [x, y, z, w]


def check_emf_cases(program, work, rng):
    cases = emf_cases(rng)
    results = write_and_load(program, work, "online_kf_emf.json", "KIVO_ONLINE_KF_EMF_OUT",
                             "OnlineJointKfReference.RunsScriptEmfCases", inputs=cases,
                             input_env="KIVO_ONLINE_KF_EMF_IN")
    failed = False
    for case, states in zip(cases, results, strict=True):
        m = lambda key: None if case[key] is None else np.array(case[key])
        kf = Kf(np.array(case["r_dh"]), np.eye(3), False, False, m("b_palm_planted"), m("r_rx_imu"))
        worst = {"angles": 0.0, "mount": 0.0, "closure": 0.0, "yaw": 0.0, "split": 0.0, "ramp": 0.0}
        flags = 0
        seen = {"yaw valid": False, "closure": False, "ramp ended": False, "learned": False}
        for op, st in zip(case["ops"], states, strict=True):
            kind = op[0]
            if kind == "palm":
                kf.feed_palm(np.array(op[1]), np.array(op[2]))
            elif kind == "imu":
                kf.step(np.array(op[1]), np.array(op[2]))
            elif kind == "emf":
                kf.correct_with_emf(*op[1:])
            elif kind == "seed":
                kf.seed_ramp(*op[1:])
            elif kind == "advance":
                kf.advance_ramp(*op[1:])
            elif kind == "closure":
                kf.update_palm_closure(op[1], op[2])
            elif kind == "trust":
                kf.trusted = op[1]
            worst["angles"] = max(worst["angles"], np.abs(kf.x[:3] - st["x"][:3]).max())
            worst["mount"] = max(worst["mount"], np.abs(kf.r_mount.ravel() - st["r_mount"]).max())
            if (kf.closure is None) != (st["closure"] is None):
                flags += 1
            elif kf.closure is not None:
                worst["closure"] = max(worst["closure"], np.abs(kf.closure.ravel() - st["closure"]).max())
            worst["yaw"] = max(worst["yaw"], abs(wrap(kf.seam_yaw - st["seam_yaw"])))
            worst["split"] = max(worst["split"], abs(kf.split - st["split"]))
            if (kf.learned is None) != (st["learned_split"] is None):
                flags += 1
            elif kf.learned is not None:
                worst["split"] = max(worst["split"], abs(kf.learned - st["learned_split"]))
            worst["ramp"] = max(worst["ramp"], abs(kf.ramp_progress - st["ramp_progress"]),
                                abs(kf.ramp_accumulated - st["ramp_accumulated"]))
            flags += (kf.seam_yaw_count != st["seam_yaw_count"]) + (kf.seam_yaw_valid != st["seam_yaw_valid"]) \
                + (kf.ramp_active != st["ramp_active"]) + (kf.emf_updated != st["emf_updated"])
            seen["yaw valid"] |= kf.seam_yaw_valid
            seen["closure"] |= kf.closure is not None
            seen["ramp ended"] |= kf.emf_updated and not kf.ramp_active
            seen["learned"] |= kf.learned is not None and kf.trusted
        # What each case is there to exercise must have happened.
        wanted = ["closure", "learned"] if case["b_palm_planted"] is not None else ["yaw valid"]
        missing = [k for k in wanted + ["ramp ended"] if not seen[k]]
        ok = (worst["angles"] <= TOL_ANGLE and max(worst["mount"], worst["closure"], worst["yaw"], worst["split"],
                                                   worst["ramp"]) <= TOL_ANGLE and flags == 0 and not missing)
        print(f"{case['name']}: {len(case['ops'])} operations, angles {worst['angles']:.3g}, mount "
              f"{worst['mount']:.3g}, closure {worst['closure']:.3g}, seam yaw {worst['yaw']:.3g} "
              f"({kf.seam_yaw_count} estimates), split {worst['split']:.3g}, ramp {worst['ramp']:.3g}, "
              f"flag differences {flags}{', never reached: ' + ', '.join(missing) if missing else ''} "
              f"{'ok' if ok else 'FAILED'}")
        failed |= not ok
    return failed


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "online_kf_cases.json", "KIVO_ONLINE_KF_REFERENCE_OUT",
                           "OnlineJointKfReference.WritesCases")
    failed = False
    for case in cases:
        r_dh = np.array(case["r_dh"]).reshape(3, 3, order="F")
        b = np.array(case["b_palm_emf"]).reshape(3, 3, order="F")
        kf = Kf(r_dh, b, case["seam"], case["trusted"])
        att, ang, full = 0.0, 0.0, 0.0
        for s in case["steps"]:
            if case["palm"]:
                kf.feed_palm(np.array(s["pa"]), np.array(s["pg"]))
            kf.step(np.array(s["fa"]), np.array(s["fg"]))
            att = max(att, np.abs(kf.fa.q - s["qf"]).max(), np.abs(kf.pa.q - s["qp"]).max(),
                      np.abs(kf.align - np.array(s["align"]).reshape(3, 3, order="F")).max())
            ang = max(ang, np.abs(kf.x[:3] - s["x"][:3]).max())
            full = max(full, np.abs(kf.x - s["x"]).max())
        ok = len(case["steps"]) >= 1000 and att <= TOL_ATT and ang <= TOL_ANGLE
        print(f"{case['name']}: {len(case['steps'])} steps, attitude {att:.3g}, angles {ang:.3g}, "
              f"state {full:.3g} {'ok' if ok else 'FAILED'}")
        failed |= not ok
    ik = write_and_load(program, work, "finger_ik_cases.json", "KIVO_FINGER_IK_REFERENCE_OUT",
                        "OnlineJointKfReference.WritesIkCases")
    worst = 0.0
    for x, y, z, mcp, abd, pip in ik:
        pip_ref = finger_ik_ref(np.array([x, y, z]))
        worst = max(worst, abs(pip_ref - pip))
    ok = len(ik) >= 200 and worst <= 1e-9
    print(f"finger_ik_planar: {len(ik)} positions, PIP against brentq {worst:.3g} {'ok' if ok else 'FAILED'}")
    failed |= not ok
    failed |= check_emf_cases(program, work, np.random.default_rng(8117))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
