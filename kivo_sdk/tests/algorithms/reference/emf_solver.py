#!/usr/bin/env python3
"""Checks the EMF solver against a numpy transcription in float32.

Two sets of sequences are solved again here with numpy's float32 SVD: the
test program's EmfSolverReference case writes generated five-channel raw
frames (gain path and spatial path, with noisy frames among them) and the
solver's poses; and this script makes sequences of its own from receivers
moving about a transmitter (ideal dipole fields built from the solver's
description backwards, per-channel transmitter coefficients that the solver
must ignore past the first channel, phase noise, frames without TX feedback,
truncated frames, NaN and infinite samples), which the program solves.

Singular vectors have arbitrary signs, so a sequence's first solution of a
channel has no sign of its own on either side. The continuity rules fix
every later one relative to it: whatever the first frame's relation between
the library's and the transcription's position (same or opposite) and
quaternion, it must hold on every later frame of the channel. Beside that
the check compares rotation matrices, |p| and confidences. Tolerances:
rotation matrix 1e-5 per element, |p| 1e-6 relative, confidence 1e-5. On the
script's own noiseless frames the library's poses must also be the truth's
(rotation 1e-4 per element, position 1e-5 relative, up to the sequence's
sign, confidence 1 within 1e-4).

Usage: emf_solver.py TEST_PROGRAM WORK_DIR
"""
import math
import os
import sys

import numpy as np
from scipy.spatial.transform import Rotation

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

F = np.float32
TWO_PI = F(6.2831855)
TOL_R, TOL_P, TOL_C = 1e-5, 1e-6, 1e-5


def sign(psi):
    with np.errstate(invalid="ignore"):  # an infinite phase: the frame's check rejects it
        r = np.fmod(psi, TWO_PI)
    r = np.where(r < 0, r + TWO_PI, r)
    return np.where((r > F(1.5707964)) & (r < F(4.712389)), F(-1), F(1)).astype(F)


def quat(r):
    t = r[0, 0] + r[1, 1] + r[2, 2]
    if t > 0:
        s = F(2) * np.sqrt(t + F(1))
        return np.array([(r[2, 1] - r[1, 2]) / s, (r[0, 2] - r[2, 0]) / s, (r[1, 0] - r[0, 1]) / s, s / 4], F)
    if r[0, 0] > r[1, 1] and r[0, 0] > r[2, 2]:
        s = F(2) * np.sqrt(F(1) + r[0, 0] - r[1, 1] - r[2, 2])
        return np.array([s / 4, (r[0, 1] + r[1, 0]) / s, (r[0, 2] + r[2, 0]) / s, (r[2, 1] - r[1, 2]) / s], F)
    if r[1, 1] > r[2, 2]:
        s = F(2) * np.sqrt(F(1) + r[1, 1] - r[0, 0] - r[2, 2])
        return np.array([(r[0, 1] + r[1, 0]) / s, s / 4, (r[1, 2] + r[2, 1]) / s, (r[0, 2] - r[2, 0]) / s], F)
    s = F(2) * np.sqrt(F(1) + r[2, 2] - r[0, 0] - r[1, 1])
    return np.array([(r[0, 2] + r[2, 0]) / s, (r[1, 2] + r[2, 1]) / s, s / 4, (r[1, 0] - r[0, 1]) / s], F)


def quat_to_matrix(q):
    x, y, z, w = (float(c) for c in q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


class Solver:
    def __init__(self, channels, spatial):
        n = len(channels)
        tx0 = np.array(channels[0]["tx"], F)
        self.gain = [np.outer(np.array(c["rx"], F), tx0).astype(F) for c in channels]
        self.fixed = [np.array(c["phase"], F).reshape(3, 3) for c in channels]
        self.spatial = [None] * n
        for e in spatial:
            k = e["rx_id"]
            if k < n and self.spatial[k] is None:
                self.spatial[k] = (np.array(e["rx"], F).reshape(3, 3), np.array(e["tx"], F).reshape(3, 3).T,
                                   np.array(e["phase"], F).reshape(3, 3))
        self.prev_p = [None] * n
        self.prev_q = [None] * n

    def solve(self, data):
        data = np.array(data, F)
        n = len(self.gain)
        fb = data[18 * n:18 * n + 6] if len(data) >= 18 * n + 6 else np.zeros(6, F)
        a_t, phi_t = fb[:3], fb[3:]
        out = []
        for k in range(n):
            if len(data) < 18 * k + 18:
                out.append(None)  # incomplete: the default pose
                continue
            a = data[18 * k:18 * k + 9].reshape(3, 3)
            phi = data[18 * k + 9:18 * k + 18].reshape(3, 3)
            sp = self.spatial[k]
            fixed = sp[2] if sp is not None else self.fixed[k]
            psi = (phi - phi_t[None, :] - fixed).astype(F)
            a_hat = (a / a_t[None, :]).astype(F) if np.all(a_t > F(1e-10)) else a
            m = (a_hat * sign(psi)).astype(F)
            if sp is None:
                h = (m * self.gain[k]).astype(F)
            else:
                if np.linalg.det(m) > 0:
                    m = (np.diag(np.array([1, 1, -1], F)) @ m).astype(F)
                h = (sp[0] @ m @ sp[1]).astype(F)
            s = np.linalg.norm(h)
            if not (np.all(np.isfinite(psi)) and np.all(np.isfinite(h)) and np.isfinite(s)):
                # A NaN or an infinity would reach the SVD: no result, the previous pose stays.
                out.append(None)
                continue
            if s < 1e-10:
                out.append(self.keep(k, np.zeros(3, F), np.array([0, 0, 0, 1], F), 0.0))
                continue
            u, sigma, vt = np.linalg.svd(h)
            assert u.dtype == F
            p = (vt[0] * np.power(s, F(-1.0 / 3.0)) / F(1000)).astype(F)
            r = (u @ np.diag(np.array([1, -1, -1], F)) @ vt).T.astype(F)
            if np.linalg.det(r) < 0:
                r = (r @ np.diag(np.array([1, 1, -1], F))).astype(F)
            q = quat(r)
            mu = sigma.sum() / F(4)
            conf = max(0.0, 1.0 - float(np.linalg.norm(sigma / mu - np.array([2, 1, 1], F)))) if mu > 1e-10 else 0.0
            out.append(self.keep(k, p, q, conf))
        return out

    def keep(self, k, p, q, conf):
        if self.prev_p[k] is not None and np.linalg.norm(p - self.prev_p[k]) > np.linalg.norm(-p - self.prev_p[k]):
            p = -p
        self.prev_p[k] = p
        if self.prev_q[k] is not None and float(np.dot(q, self.prev_q[k])) < 0:
            q = -q
        self.prev_q[k] = q
        return p, q, conf


class Comparison:
    """The library's poses against the transcription's, sequence by sequence."""

    def __init__(self):
        self.worst_r = self.worst_p = self.worst_c = 0.0
        self.frames = self.spatial_frames = self.sign_mismatch = self.missing = 0

    def sequence(self, channels, spatial, frames, poses):
        solver = Solver(channels, spatial)
        relation = {}  # channel -> (position relation, quaternion relation) fixed by its first solution
        for data, got_frame in zip(frames, poses, strict=True):
            ref = solver.solve(data)
            for k, (r, got) in enumerate(zip(ref, got_frame, strict=True)):
                gp, gq, gc = np.array(got[:3], float), np.array(got[3:7], float), got[7]
                if r is None:
                    # No result: the default pose.
                    if list(got) != [0, 0, 0, 0, 0, 0, 1, 0]:
                        self.missing += 1
                    continue
                p, q, conf = r
                self.worst_r = max(self.worst_r, float(np.abs(quat_to_matrix(q) - quat_to_matrix(gq)).max()))
                self.worst_c = max(self.worst_c, abs(conf - gc))
                np_, ng = float(np.linalg.norm(p.astype(np.float64))), float(np.linalg.norm(gp))
                if np_ == 0.0:
                    # Zero as the previous position leaves the next frame's sign to the SVD.
                    self.worst_p = max(self.worst_p, ng)
                    relation.pop(k, None)
                    continue
                self.worst_p = max(self.worst_p, abs(np_ - ng) / np_)
                now = (float(np.dot(p, gp)) > 0, float(np.dot(q, gq)) > 0)
                if relation.setdefault(k, now) != now:
                    self.sign_mismatch += 1
            self.frames += 1
            self.spatial_frames += 1 if spatial else 0

    def failed(self, label, min_frames):
        print(f"{label}: {self.frames} frames ({self.spatial_frames} spatial): rotation {self.worst_r:.3g}, "
              f"|p| relative {self.worst_p:.3g}, confidence {self.worst_c:.3g}, sign relation changes "
              f"{self.sign_mismatch}, unsolved channels not at the default pose {self.missing}")
        return (self.frames < min_frames or self.worst_r > TOL_R or self.worst_p > TOL_P or self.worst_c > TOL_C
                or self.sign_mismatch or self.missing)


def random_rotation(rng):
    q = rng.normal(size=4)
    return quat_to_matrix(q / np.linalg.norm(q))


def dipole_frame(rng, channels, truth, tx_amp, tx_phase, phase_noise):
    """The raw data whose solution is `truth` (per channel a position in
    metres and a rotation): H = R^T c (3 u u^T - I) with |H|_F = (1000 |p|)^-3
    has p along its first right singular vector and R as its rotation; the
    gain path's M = H / G gives the amplitudes (times the TX feedback) and
    the phases (pi where M is negative, plus the fixed and TX phases)."""
    tx0 = np.array(channels[0]["tx"], float)
    data = []
    for ch, (p, r) in zip(channels, truth):
        u = p / np.linalg.norm(p)
        c = (1000 * np.linalg.norm(p)) ** -3 / math.sqrt(6)
        h = r.T @ (c * (3 * np.outer(u, u) - np.eye(3)))
        m = h / np.outer(np.array(ch["rx"], float), tx0)
        amp = np.abs(m) * tx_amp[None, :]
        phase = np.where(m < 0, math.pi, 0.0) + tx_phase[None, :] + np.array(ch["phase"]).reshape(3, 3)
        phase += rng.uniform(-phase_noise, phase_noise, (3, 3))
        data += list(amp.ravel()) + list(phase.ravel())
    return data + list(tx_amp) + list(tx_phase)


def own_sequences(rng):
    """Sequences of the script's own: five receivers on smooth paths 4 to 14
    cm from the transmitter, turning, with damaged frames among clean ones."""
    seqs, truths = [], []
    for n in range(4):
        channels = [{"rx": list(rng.uniform(0.4, 2.5, 3)), "tx": list(rng.uniform(0.4, 2.5, 3)),
                     "phase": list(rng.uniform(-3, 3, 9))} for _ in range(5)]
        tx_amp, tx_phase = rng.uniform(0.3, 3.0, 3), rng.uniform(-3, 3, 3)
        start = [rng.normal(size=3) for _ in range(5)]
        start = [v / np.linalg.norm(v) * rng.uniform(0.04, 0.14) for v in start]
        vel = [rng.normal(size=3) * 0.0015 for _ in range(5)]
        axes = [rng.normal(size=3) for _ in range(5)]
        rot = [random_rotation(rng) for _ in range(5)]
        frames, truth = [], []
        for f in range(40):
            poses = []
            for k in range(5):
                p = start[k] + f * vel[k]
                a = axes[k] / np.linalg.norm(axes[k]) * 0.03 * f
                poses.append((p, rot[k] @ Rotation.from_rotvec(a).as_matrix()))
            noisy = f % 7 == 3
            data = dipole_frame(rng, channels, poses, tx_amp, tx_phase, 0.4 if noisy else 0.0)
            clean = not noisy
            if f == 11:
                data[18 * 2 + 4] = "nan"  # one amplitude of channel 2
                clean = False
            elif f == 17:
                data[18 * 5 + 3] = "inf"  # a TX feedback phase: every channel's phases
                clean = False
            elif f == 23:
                data = data[:18 * 5]  # no TX feedback: amplitudes and phases taken as they are
                clean = False
            elif f == 29:
                data = data[:18 * 4]  # channel 4 incomplete
                clean = False
            elif f == 31:
                data[18 * 5:18 * 5 + 3] = ["inf"] * 3  # infinite TX amplitudes: every channel's amplitudes vanish
                clean = False
            frames.append(data)
            # A vanished channel's zero position, or a frame solved without its
            # feedback, becomes the previous one: the next frame's sign is not
            # the truth's continuation.
            truth.append(poses if clean else "reset" if f in (23, 31) else None)
        seqs.append({"channels": channels, "spatial": [], "frames": frames})
        truths.append(truth)
    return seqs, truths


def as_numbers(data):
    return [float(v) if isinstance(v, str) else v for v in data]


def against_truth(seqs, truths, results):
    """The library's poses on clean frames against the truth, up to a
    per-channel sign that the sequence's first frame fixes."""
    worst_r = worst_p = worst_c = 0.0
    changes = 0
    for seq, truth, frames in zip(seqs, truths, results, strict=True):
        relation = {}
        for poses, expected in zip(frames, truth, strict=True):
            if expected == "reset":
                relation.clear()
            if expected is None or expected == "reset":
                continue
            for k, (got, (p, r)) in enumerate(zip(poses, expected, strict=True)):
                gp = np.array(got[:3], float)
                worst_r = max(worst_r, float(np.abs(quat_to_matrix(got[3:7]) - r).max()))
                worst_p = max(worst_p, min(np.linalg.norm(gp - p), np.linalg.norm(gp + p)) / np.linalg.norm(p))
                worst_c = max(worst_c, abs(got[7] - 1.0))
                if relation.setdefault(k, float(gp @ p) > 0) != (float(gp @ p) > 0):
                    changes += 1
    print(f"script's sequences against the truth: rotation {worst_r:.3g}, position relative {worst_p:.3g}, "
          f"confidence {worst_c:.3g}, sign changes {changes}")
    return worst_r > 1e-4 or worst_p > 1e-5 or worst_c > 1e-4 or changes


def main():
    program, work = sys.argv[1], sys.argv[2]
    seqs = write_and_load(program, work, "emf_solver_cases.json", "KIVO_EMF_SOLVER_REFERENCE_OUT",
                          "EmfSolverReference.WritesCases")
    theirs = Comparison()
    for seq in seqs:
        theirs.sequence(seq["channels"], seq["spatial"], [fr["data"] for fr in seq["frames"]],
                        [fr["poses"] for fr in seq["frames"]])
    failed = theirs.failed("program's sequences", 500)
    if theirs.spatial_frames == 0:
        failed = True
    rng = np.random.default_rng(8107)
    own, truths = own_sequences(rng)
    results = write_and_load(program, work, "emf_solver_own.json", "KIVO_EMF_SOLVER_REFERENCE_OUT",
                             "EmfSolverReference.SolvesScriptFrames", inputs=own,
                             input_env="KIVO_EMF_SOLVER_REFERENCE_IN")
    mine = Comparison()
    for seq, frames in zip(own, results, strict=True):
        mine.sequence(seq["channels"], [], [as_numbers(d) for d in seq["frames"]], frames)
    failed = mine.failed("script's sequences", 160) or failed
    failed = against_truth(own, truths, results) or failed
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
