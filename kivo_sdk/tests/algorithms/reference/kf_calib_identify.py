#!/usr/bin/env python3
"""Checks the IMU-mount identification end to end against a numpy/SciPy
transcription: motion phases (np.median, np.percentile, np.convolve), the
finger's flexion and abduction axes (np.linalg.eigh), the gravity
arbitration, the receiver and planted-palm fits (Rotation.from_quat,
Rotation.align_vectors) with their consensus and residual figures.

Runs the test program's KfCalibReference.WritesRecordings case, which writes
generated finger recordings (plain, flipped by the gravity sign, with a stray
bend) and a palm recording with one slipping fingertip, with the library's
results and the generator's true mounts. Rotations and axes must agree within
1e-9, figures within 1e-7 (degrees and ratios), counts exactly. Both the
library and the transcription must also recover the true mounts within 2
degrees: the distal mount (turned half a turn about the flexion axis where
the gravity sign disagrees with the palm's tilt, as the arbitration rule
says), the receiver mount and the palm mount. Prints the transcription's time
per finger step, the reference the README sets beside the benchmark's figure.

Then recordings this script synthesises itself from known mounts, identified
by the program's KfCalibReference.IdentifiesScriptRecordings: a finger (IMU
at 400 Hz with gyro bias and noise, its receiver at 100 Hz with orientation
noise and a stretch of low confidence) resting, flexing about the distal
segment's z axis, resting, sweeping sideways about its -y axis and resting,
with the hand held so that gravity has a clear component along that axis:
once with the gravity sign agreeing, once disagreeing (the identified distal
mount is then the truth turned half a turn about the flexion axis), on
other fingers and rho; and the palm moving freely with four fingertips
planted, one of them slipping. The library must match the transcription
above (rotations and axes within 1e-9, counts exactly) and recover the
synthetic truth within 2 degrees. A recording with one sweep and a receiver
stream without confidence must fail with the identification's texts.

Usage: kf_calib_identify.py TEST_PROGRAM WORK_DIR
"""
import math
import os
import sys
import time

import numpy as np
from scipy.spatial.transform import Rotation

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

DEG = 180 / math.pi
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def close(a, b, tol, what):
    a, b = np.asarray(a, float), np.asarray(b, float)
    check(a.shape == b.shape and np.max(np.abs(a - b)) <= tol, f"{what}: {a} != {b}")


TRUTH_DEG = 2.0
HALF_TURN_ABOUT_FLEXION = np.diag([-1.0, -1.0, 1.0])


def angle_deg(a, b):
    c = (np.trace(np.asarray(a, float) @ np.asarray(b, float).T) - 1) / 2
    return math.acos(max(-1.0, min(1.0, c))) * DEG


def recovers(truth, what, **estimates):
    for name, estimate in estimates.items():
        err = angle_deg(estimate, truth)
        check(err < TRUTH_DEG, f"{what}: the {name} is {err:.2f} deg from the truth (tolerance {TRUTH_DEG})")


def segment(t, g):
    n = len(t)
    dt = np.median(np.diff(t))
    w = max(int(math.floor(0.25 / dt)), 1) if dt > 0 else 1
    norms = np.linalg.norm(g, axis=1)
    still = (t - t[0] < 2.0) & (norms < 0.5)
    if still.sum() > 20:
        bias = g[still].mean(axis=0)
    else:
        level = np.percentile(norms, 20, method="linear")
        sel = norms < level
        if not sel.any():
            sel = norms <= level
        bias = g[sel].mean(axis=0)

    def classify(bias):
        gc = g - bias
        s = np.linalg.norm(gc, axis=1)
        return gc, s, np.convolve(s, np.ones(w), mode="same") / w < 0.12

    gc, s, rest = classify(bias)
    if rest.sum() > 50:
        bias = bias + gc[rest].mean(axis=0)
        gc, s, rest = classify(bias)
    rests, i = [], 0
    while i < n:
        if not rest[i]:
            i += 1
            continue
        e = i
        while e < n and rest[e]:
            e += 1
        if (e - i) * dt >= 1.2:
            rests.append((i, e))
        i = e
    if not rests:
        rests = [(0, 1)]
    elif rests[0][0] * dt > 0.5:
        rests.insert(0, (0, rests[0][0]))
    cuts = [0] + [(a + b) // 2 for a, b in rests] + [n]
    phases = []
    for a, b in zip(cuts[:-1], cuts[1:]):
        fast = s[a:b] > 0.6
        sweep = np.sum(s[a:b][fast]) * dt * DEG
        if fast.any() and sweep >= 30:
            phases.append((a, b, sweep))
    return dt, bias, gc, s, rests, phases


def axis_fit(v, w):
    m = (w[:, None, None] * np.einsum("ij,ik->ijk", v, v)).sum(axis=0) / max(w.sum(), 1e-12)
    n = np.linalg.eigh(m)[1][:, -1]
    s = (w * np.sign(v @ n)) @ v
    n = s / max(np.linalg.norm(s), 1e-12)
    ang = np.degrees(np.arccos(np.minimum(1.0, np.abs(v @ n))))
    order = np.argsort(ang, kind="stable")
    cum = np.cumsum(w[order])
    return n, np.linalg.norm(s) / max(w.sum(), 1e-12), ang[order][int(np.argmax(cum >= 0.9 * w.sum()))]


def first_excursion(x, limit):
    over = np.nonzero(np.abs(x) > limit)[0]
    return over[0] if len(over) else int(np.argmax(np.abs(x)))


def rodrigues(axis, angle):
    u = axis / np.linalg.norm(axis)
    k = np.array([[0, -u[2], u[1]], [u[2], 0, -u[0]], [-u[1], u[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def finger(t, g, a, sign, rho):
    dt, bias, gc, s, rests, phases = segment(t, g)
    if len(phases) > 2:
        phases = sorted(sorted(phases, key=lambda p: -p[2])[:2])
    (f0, f1, fsweep), (a0, a1, asweep) = phases
    fast = np.arange(f0, f1)[s[f0:f1] > 0.6]
    n_f, coh_f, cone_f = axis_fit(gc[fast] / s[fast, None], s[fast])
    theta = dt * np.cumsum(gc @ n_f)
    if theta[first_excursion(theta, 0.20943951023931956)] > 0:
        n_f, theta = -n_f, -theta
    theta_b = theta[a0]
    base = [r for r in rests if r[0] + 1 >= f1 and r[1] <= a0 + 1]
    if base:
        b0, b1 = base[-1]
        theta_b = theta[(b0 + b1) // 2:b1].mean()
    stray = theta - theta_b
    idx = np.arange(a0, a1)[s[a0:a1] > 0.6]
    keep = np.abs(stray[idx]) * DEG <= 15
    dropped = int((~keep).sum())
    idx = idx[keep]
    tau = max(0.25 * np.median(s[idx]), 1e-6)
    idx = idx[s[idx] > tau]
    u = np.array([rodrigues(n_f, rho * stray[i]) @ (gc[i] / s[i]) for i in idx])
    n_a, coh_a, cone_a = axis_fit(u, s[idx])
    sep = math.degrees(math.acos(min(abs(n_a @ n_f), 1.0)))
    n_a = n_a - (n_a @ n_f) * n_f
    n_a /= np.linalg.norm(n_a)
    phi = dt * np.cumsum(gc[a0:a1] @ n_a)
    if phi[first_excursion(phi, 0.10471975511965978)] < 0:
        n_a = -n_a
    r0, r1 = rests[0]
    length = r1 - r0
    lo = r0 + int(math.floor(0.2 * length))
    hi = min(len(t), max(r0 + int(math.floor(0.8 * length)), lo + 5))
    mean = a[lo:hi].mean(axis=0)
    norm = np.linalg.norm(mean)
    u_g = mean / max(norm, 1e-9)
    gp = u_g - (u_g @ n_f) * n_f
    gp /= max(np.linalg.norm(gp), 1e-12)
    grav_angle = abs(math.degrees(math.atan2(np.cross(n_a, gp) @ n_f, n_a @ gp)))
    axes = np.array([n_f, n_a, np.cross(n_f, n_a)])
    grav_y = sign * (n_a @ u_g)
    flip, weak = grav_y < -0.5, abs(grav_y) <= 0.5
    if flip:
        axes = np.diag([1, -1, -1]) @ axes
        grav_y = -grav_y
    r_dh = np.array([[0, 0, -1], [0, -1, 0], [-1, 0, 0]]) @ axes
    stray_max = np.max(np.abs(stray[a0:a1])) * DEG
    figures = [fsweep, asweep, coh_f, coh_a, cone_f, cone_a, sep, grav_y, norm, grav_angle, stray_max,
               *(bias * DEG)]
    return r_dh, axes[0], axes[1], figures, dropped, bool(flip), bool(weak)


def rotations(e):
    return Rotation.from_quat(e[:, :4]).as_matrix()  # normalised by SciPy


def rot_log(r):
    theta = math.acos(min(max((np.trace(r) - 1) / 2, -1.0), 1.0))
    v = np.array([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]])
    return v * (0.5 if theta < 1e-9 else theta / (2 * math.sin(theta)))


def imu_rate(t, g, bias, t0, t1):
    i0, i1 = np.searchsorted(t, t0, side="left"), np.searchsorted(t, t1, side="left")
    return (g[i0:i1] - bias).mean(axis=0) if i1 >= i0 + 2 else None


def accept(w_emf, w_imu, a, b, w):
    me, mi = np.linalg.norm(w_emf), np.linalg.norm(w_imu)
    if me >= 0.8 and mi >= 0.8 and abs(me - mi) <= max(0.12 * max(me, mi), 0.15):
        a.append(w_emf / me)
        b.append(w_imu / mi)
        w.append(min(me, mi))
        return True
    return False


def fit(a, b, w):
    r, _ = Rotation.align_vectors(a, b, weights=w)
    return r.as_matrix()


def sigma(a, b, w):
    return np.linalg.svd((w[:, None] * a).T @ b, compute_uv=False)


def residuals(a, b, r):
    return np.degrees(np.arccos(np.clip(np.einsum("ij,ij->i", a, b @ r.T), -1.0, 1.0)))


def robust(a, b, w):
    kept = np.arange(len(w))
    r = fit(a, b, w)
    for _ in range(3):
        res = residuals(a[kept], b[kept], r)
        kept = kept[res <= np.percentile(res, 75, method="linear")]
        r = fit(a[kept], b[kept], w[kept])
    return r, kept


def rx_mount(e, t, g):
    bias = g[t - t[0] < 2.0].mean(axis=0)
    rs = rotations(e)
    a, b, w = [], [], []
    for i in range(len(e) - 1):
        if e[i, 5] < 0.85 or e[i + 1, 5] < 0.85:
            continue
        dt = e[i + 1, 4] - e[i, 4]
        if not 0.004 < dt < 0.05:
            continue
        w_imu = imu_rate(t, g, bias, e[i, 4], e[i + 1, 4])
        if w_imu is not None:
            accept(rot_log(rs[i].T @ rs[i + 1]) / dt, w_imu, a, b, w)
    a, b, w = np.array(a), np.array(b), np.array(w)
    r, kept = robust(a, b, w)
    s = sigma(a[kept], b[kept], w[kept])
    fallback = s[1] / s[0] < 0.15
    if fallback:
        kept = np.arange(len(w))
        r = fit(a, b, w)
        s = sigma(a, b, w)
    res = residuals(a[kept], b[kept], r)
    return r, [s[1] / s[0], np.percentile(res, 50), np.percentile(res, 90)], [len(w), len(kept)], bool(fallback)


def palm_mount(streams, t, g):
    bias = g[t - t[0] < 1.5].mean(axis=0)
    rs = [rotations(e) for e in streams]
    times = streams[0][:, 4]
    cos10 = math.cos(math.radians(10))
    used, rejected = [0] * len(streams), 0
    a, b, w = [], [], []
    for k in range(len(times) - 1):
        dt = times[k + 1] - times[k]
        if not 0.004 < dt < 0.05:
            continue
        w_imu = imu_rate(t, g, bias, times[k], times[k + 1])
        if w_imu is None:
            continue
        rates = {f: -rot_log(rs[f][k + 1] @ rs[f][k].T) / dt for f in range(len(streams))
                 if streams[f][k, 5] >= 0.85 and streams[f][k + 1, 5] >= 0.85}
        if len(rates) < 2:
            continue
        agree = []
        for f, x in rates.items():
            for h, y in rates.items():
                mx, my = np.linalg.norm(x), np.linalg.norm(y)
                if f != h and mx >= 1e-9 and my >= 1e-9 and x @ y / (mx * my) >= cos10 \
                        and abs(mx - my) < 0.15 * max(mx, my):
                    agree.append(f)
                    break
        if len(agree) < 2:
            rejected += 1
            continue
        if accept(np.mean([rates[f] for f in agree], axis=0), w_imu, a, b, w):
            for f in agree:
                used[f] += 1
    a, b, w = np.array(a), np.array(b), np.array(w)
    r, kept = robust(a, b, w)
    s = sigma(a[kept], b[kept], w[kept])
    res = residuals(a[kept], b[kept], r)
    swept = w.sum() * np.median(np.diff(times)) * DEG
    figures = [s[1] / s[0], s[2] / s[0], np.percentile(res, 50), np.percentile(res, 90), swept]
    return r, figures, [len(w), len(kept), rejected, *used]


def rot(axis, angle):
    return Rotation.from_rotvec(np.asarray(axis, float) * angle).as_matrix()


def quat_rows(rs, times, conf, rng, noise_rad):
    q = (Rotation.from_matrix(rs) * Rotation.from_rotvec(rng.normal(scale=noise_rad, size=(len(rs), 3)))).as_quat()
    q *= rng.choice([-1.0, 1.0], size=(len(q), 1))  # either sign of the quaternion
    return np.hstack([q, times[:, None], conf[:, None]])


IMU_HZ, EMF_HZ = 400.0, 100.0
G = 9.80665
BIAS = np.array([0.021, -0.013, 0.008])


def finger_recording(rng, r_dh, r_rx, r_wd0, sweeps=2):
    """IMU samples [t, gyro, accel] and the receiver's rows of a finger
    following the protocol: rest, flexion, rest, abduction, rest."""
    t_imu = np.arange(0.0, 15.0, 1 / IMU_HZ) + 100.0
    t_emf = np.arange(0.0, 15.0, 1 / EMF_HZ) + 100.0 + 0.0013

    def motion(t):
        """Flexion angle about the segment's z and abduction about its -y, with their rates."""
        s = t - 100.0
        flex = (2.5 <= s) & (s < 6.25)
        abd = (8.75 <= s) & (s < 12.5) & (sweeps > 1)
        f = 0.8
        th = np.where(flex, 1.0 * np.sin(math.pi * f * (s - 2.5)) ** 2, 0.0)
        dth = np.where(flex, 1.0 * math.pi * f * np.sin(2 * math.pi * f * (s - 2.5)), 0.0)
        ph = np.where(abd, 0.4 * np.sin(2 * math.pi * f * (s - 8.75)), 0.0)
        dph = np.where(abd, 0.4 * 2 * math.pi * f * np.cos(2 * math.pi * f * (s - 8.75)), 0.0)
        return th, dth, ph, dph

    def orientation(th, ph):
        z = Rotation.from_rotvec(np.outer(th, [0.0, 0.0, 1.0])).as_matrix()
        y = Rotation.from_rotvec(np.outer(ph, [0.0, -1.0, 0.0])).as_matrix()
        return np.einsum("ij,njk,nkl->nil", r_wd0, z, y)

    th, dth, ph, dph = motion(t_imu)
    w_d = np.stack([np.zeros_like(th), -dph, dth], axis=1)  # the two sweeps never overlap
    gyro = w_d @ r_dh + BIAS + rng.normal(scale=0.01, size=w_d.shape)  # R_dh^T w per row
    r_wd = orientation(th, ph)
    up = np.einsum("nji,j->ni", r_wd, np.array([0.0, 0.0, G]))  # specific force at rest, segment frame
    accel = up @ r_dh + rng.normal(scale=0.05, size=up.shape)
    th, _, ph, _ = motion(t_emf)
    r_w_rx = orientation(th, ph) @ (r_dh @ r_rx.T)
    conf = np.full(len(t_emf), 0.95)
    conf[700:760] = 0.6  # the receiver was shadowed for a while
    emf = quat_rows(r_w_rx, t_emf, conf, rng, math.radians(0.05))
    imu = [[t, list(g), list(a)] for t, g, a in zip(t_imu, gyro, accel)]
    return imu, emf


def palm_recording(rng, b_palm):
    """Palm IMU samples and four fingertip receivers' rows (index to pinky),
    the fingertips planted in the world while the hand turns; the third slips."""
    t_imu = np.arange(0.0, 12.0, 1 / IMU_HZ) + 50.0
    t_emf = np.arange(0.0, 12.0, 1 / EMF_HZ) + 50.0 + 0.0021

    def rate(t):
        s = t - 50.0
        on = (s >= 2.0)[:, None]
        w = np.stack([2.0 * np.sin(1.3 * s), 1.6 * np.sin(0.9 * s + 1.0), 1.8 * np.sin(1.7 * s + 2.0)], axis=1)
        return np.where(on, w, 0.0)

    gyro = rate(t_imu) @ b_palm + BIAS + rng.normal(scale=0.01, size=(len(t_imu), 3))  # b_palm^T w_E
    # The transmitter's orientation in the world: the rate integrated by
    # midpoint steps of a millisecond from the first frame's time.
    step = 1e-3
    per_frame = int(round(1 / EMF_HZ / step))
    mid = rate(t_emf[0] + (np.arange(len(t_emf) * per_frame) + 0.5) * step)
    turns = Rotation.from_rotvec(mid * step).as_matrix()
    r = np.eye(3)
    r_we = []
    for i, turn in enumerate(turns):
        if i % per_frame == 0:
            r_we.append(r)
        r = r @ turn
    r_we = np.array(r_we)
    streams = [[] for _ in range(5)]
    for f in range(1, 5):
        r_w_rx = Rotation.random(random_state=int(rng.integers(1 << 31))).as_matrix()
        rs = np.einsum("nji,jk->nik", r_we, r_w_rx)  # R_we^T R_w,rx
        if f == 3:
            axis = np.array([0.3, 0.9, 0.1]) / np.linalg.norm([0.3, 0.9, 0.1])
            slip = Rotation.from_rotvec(np.outer(0.6 * np.sin(2.1 * np.arange(len(rs)) / EMF_HZ), axis)).as_matrix()
            rs = rs @ slip
        streams[f] = quat_rows(rs, t_emf, np.full(len(t_emf), 0.93), rng, math.radians(0.05))
    streams[0] = streams[1]
    imu = [[t, list(g), [0.0, 0.0, G]] for t, g in zip(t_imu, gyro)]
    return imu, [s.tolist() for s in streams]


def own_check(program, work):
    rng = np.random.default_rng(8113)
    jobs, truths = [], []
    # Held turned 55 degrees about its x axis: up in the segment frame is
    # (0, -sin 55°, cos 55°), its projection on the abduction axis (-y) 0.82.
    hold = rot([1, 0, 0], math.radians(-55))
    for target, sign, rho in ((1, 1.0, 0.4), (2, -1.0, 0.4), (4, 1.0, 0.7), (0, -1.0, 0.2)):
        r_dh = Rotation.random(random_state=int(rng.integers(1 << 31))).as_matrix()
        r_rx = Rotation.random(random_state=int(rng.integers(1 << 31))).as_matrix()
        wd0 = rot([0, 0, 1], rng.uniform(-3, 3)) @ hold
        imu, emf = finger_recording(rng, r_dh, r_rx, wd0)
        streams = [[] for _ in range(5)]
        streams[target] = emf.tolist()
        u_d = wd0.T @ np.array([0.0, 0.0, 1.0])  # up in the segment frame at rest
        disagrees = sign * -u_d[1] < -0.5
        truths.append((HALF_TURN_ABOUT_FLEXION @ r_dh if disagrees else r_dh, r_rx, disagrees))
        jobs.append({"target": target, "imu": imu, "emf": streams, "sign": sign, "rho": rho})
    b_palm = Rotation.random(random_state=int(rng.integers(1 << 31))).as_matrix()
    imu, streams = palm_recording(rng, b_palm)
    jobs.append({"target": 5, "imu": imu, "emf": streams, "sign": 1.0, "rho": 0.4})
    one_sweep, emf = finger_recording(rng, np.eye(3), np.eye(3), hold, sweeps=1)
    jobs.append({"target": 1, "imu": one_sweep, "emf": [[], emf.tolist(), [], [], []], "sign": 1.0, "rho": 0.4})
    imu, emf = finger_recording(rng, np.eye(3), np.eye(3), hold)
    emf[:, 5] = 0.5
    jobs.append({"target": 1, "imu": imu, "emf": [[], emf.tolist(), [], [], []], "sign": 1.0, "rho": 0.4})
    got = write_and_load(program, work, "kf_calib_own.json", "KIVO_KF_CALIB_SCRIPT_OUT",
                         "KfCalibReference.IdentifiesScriptRecordings", inputs=jobs,
                         input_env="KIVO_KF_CALIB_RECORDINGS_IN")
    before = len(failures)
    for i, (job, g, (r_dh_true, r_rx_true, disagrees)) in enumerate(zip(jobs, got, truths)):
        if "error" in g:
            check(False, f"script finger {i}: {g['error']}")
            continue
        t, gy, a = imu_arrays(job["imu"])
        e = np.array(job["emf"][job["target"]])
        r_dh, n_f, n_a, _, dropped, flip, weak = finger(t, gy, a, job["sign"], job["rho"])
        r_rx, _, rx_counts, fallback = rx_mount(e, t, gy)
        close(g["r_dh"], r_dh, 1e-9, f"script finger {i} R_dh")
        close(g["n_f"], n_f, 1e-9, f"script finger {i} n_f")
        close(g["n_a"], n_a, 1e-9, f"script finger {i} n_a")
        close(g["r_rx"], r_rx, 1e-9, f"script finger {i} R_rx")
        check(g["rx_counts"] == rx_counts and g["rx_fallback"] == fallback and g["dropped"] == dropped,
              f"script finger {i} counts {g['rx_counts']} != {rx_counts}")
        check(g["flip"] == disagrees and not g["weak"] and flip == disagrees and not weak,
              f"script finger {i}: flip {g['flip']} weak {g['weak']}, the setup says flip {disagrees}")
        recovers(r_dh_true, f"script finger {i} R_dh", library=g["r_dh"], transcription=r_dh)
        recovers(r_rx_true, f"script finger {i} R_rx", library=g["r_rx"], transcription=r_rx)
    g = got[4]
    if "error" in g:
        check(False, f"script palm: {g['error']}")
    else:
        t, gy, _ = imu_arrays(jobs[4]["imu"])
        r_palm, _, counts = palm_mount([np.array(s) for s in jobs[4]["emf"][1:5]], t, gy)
        close(g["r_palm"], r_palm, 1e-9, "script palm R")
        check(g["counts"] + g["used"] == counts, f"script palm counts {g['counts'] + g['used']} != {counts}")
        check(g["used"][2] < min(g["used"][0], g["used"][1], g["used"][3]) / 2,
              f"script palm: the slipping fingertip was used {g['used']}")
        recovers(b_palm, "script palm R", library=g["r_palm"], transcription=r_palm)
    check(got[5].get("error", "").startswith("identification failed: only 1 motion phase(s) detected"),
          f"one sweep: {got[5]}")
    check(got[6].get("error", "").startswith("identification failed: only 0 valid sample pairs (need 300): direct "
                                             "R_rx_imu"), f"no confident receiver: {got[6]}")
    print(f"script's recordings: {len(jobs)} jobs, {len(failures) - before} failed")


def imu_arrays(rows):
    return np.array([r[0] for r in rows]), np.array([r[1] for r in rows]), np.array([r[2] for r in rows])


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "kf_calib_recordings.json", "KIVO_KF_CALIB_RECORDINGS_OUT",
                           "KfCalibReference.WritesRecordings")
    spent = 0.0
    for i, c in enumerate(cases["fingers"]):
        t, g, a = imu_arrays(c["imu"])
        e = np.array(c["emf"][0])
        start = time.perf_counter()
        r_dh, n_f, n_a, figures, dropped, flip, weak = finger(t, g, a, c["sign"], c["rho"])
        r_rx, rx_figures, rx_counts, fallback = rx_mount(e, t, g)
        spent += time.perf_counter() - start
        close(r_dh, c["r_dh"], 1e-9, f"finger {i} R_dh")
        close(n_f, c["n_f"], 1e-9, f"finger {i} n_f")
        close(n_a, c["n_a"], 1e-9, f"finger {i} n_a")
        close(figures, c["figures"], 1e-7, f"finger {i} figures")
        check(dropped == c["dropped"] and flip == c["flip"] and weak == c["weak"], f"finger {i} flags")
        close(r_rx, c["r_rx"], 1e-9, f"finger {i} R_rx")
        close(rx_figures, c["rx_figures"], 1e-7, f"finger {i} rx figures")
        check(rx_counts == c["rx_counts"] and fallback == c["rx_fallback"], f"finger {i} rx counts {rx_counts}")
        # The palm turned by tilt_deg about x points gravity along -cos(tilt) in
        # the protocol's frame; a gravity sign that disagrees turns the
        # distal mount half a turn about the flexion axis.
        disagrees = c["sign"] * -math.cos(math.radians(c["tilt_deg"])) < 0
        expected = HALF_TURN_ABOUT_FLEXION @ np.array(c["truth_r_dh"]) if disagrees else np.array(c["truth_r_dh"])
        check(flip == disagrees, f"finger {i}: gravity flip {flip}, the setup says {disagrees}")
        recovers(expected, f"finger {i} R_dh", library=c["r_dh"], transcription=r_dh)
        recovers(c["truth_r_rx"], f"finger {i} R_rx", library=c["r_rx"], transcription=r_rx)
    p = cases["palm"]
    t, g, _ = imu_arrays(p["imu"])
    streams = [np.array(s) for s in p["emf"][1:5]]
    r_palm, figures, counts = palm_mount(streams, t, g)
    close(r_palm, p["r_palm"], 1e-9, "palm R")
    close(figures, p["figures"], 1e-7, "palm figures")
    check(counts == p["counts"], f"palm counts {counts} != {p['counts']}")
    recovers(p["truth"], "palm R", library=p["r_palm"], transcription=r_palm)
    own_check(program, work)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    per_step = spent / len(cases["fingers"]) * 1e3
    print(f"identification matches the numpy transcription and recovers the true mounts; transcription "
          f"{per_step:.0f} ms per finger step")


if __name__ == "__main__":
    main()
