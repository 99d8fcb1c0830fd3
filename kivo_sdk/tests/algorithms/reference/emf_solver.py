#!/usr/bin/env python3
"""Checks the EMF solver against a numpy transcription in float32.

Runs the test program's EmfSolverReference case, which writes sequences of
generated five-channel raw frames (gain path and spatial path, with noisy
frames among them) and the solver's poses, and solves every sequence again
here with numpy's float32 SVD. Singular vectors have arbitrary signs, so the
check compares rotation matrices, |p| and confidences, and the sign of p on
every frame after a sequence's first (where the continuity rule fixes it).
Tolerances: rotation matrix 1e-5 per element, |p| 1e-6 relative, confidence
1e-5.

Usage: emf_solver.py TEST_PROGRAM WORK_DIR
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

F = np.float32
TWO_PI = F(6.2831855)
TOL_R, TOL_P, TOL_C = 1e-5, 1e-6, 1e-5


def sign(psi):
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
        fb = data[18 * n:18 * n + 6]
        a_t, phi_t = fb[:3], fb[3:]
        out = []
        for k in range(n):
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
            assert s >= 1e-10
            u, sigma, vt = np.linalg.svd(h)
            assert u.dtype == F
            p = (vt[0] * np.power(s, F(-1.0 / 3.0)) / F(1000)).astype(F)
            r = (u @ np.diag(np.array([1, -1, -1], F)) @ vt).T.astype(F)
            if np.linalg.det(r) < 0:
                r = (r @ np.diag(np.array([1, 1, -1], F))).astype(F)
            q = quat(r)
            mu = sigma.sum() / F(4)
            conf = max(0.0, 1.0 - float(np.linalg.norm(sigma / mu - np.array([2, 1, 1], F)))) if mu > 1e-10 else 0.0
            if self.prev_p[k] is not None and np.linalg.norm(p - self.prev_p[k]) > np.linalg.norm(-p - self.prev_p[k]):
                p = -p
            self.prev_p[k] = p
            if self.prev_q[k] is not None and float(np.dot(q, self.prev_q[k])) < 0:
                q = -q
            self.prev_q[k] = q
            out.append((p, q, conf))
        return out


def main():
    program, work = sys.argv[1], sys.argv[2]
    seqs = write_and_load(program, work, "emf_solver_cases.json", "KIVO_EMF_SOLVER_REFERENCE_OUT",
                          "EmfSolverReference.WritesCases")
    worst_r = worst_p = worst_c = 0.0
    frames = sign_mismatch = spatial_frames = 0
    for seq in seqs:
        solver = Solver(seq["channels"], seq["spatial"])
        for i, fr in enumerate(seq["frames"]):
            ref = solver.solve(fr["data"])
            for (p, q, conf), got in zip(ref, fr["poses"], strict=True):
                gp, gq, gc = np.array(got[:3]), got[3:7], got[7]
                worst_r = max(worst_r, float(np.abs(quat_to_matrix(q) - quat_to_matrix(gq)).max()))
                np_, ng = float(np.linalg.norm(p.astype(np.float64))), float(np.linalg.norm(gp))
                worst_p = max(worst_p, abs(np_ - ng) / np_)
                worst_c = max(worst_c, abs(conf - gc))
                if i > 0 and float(np.dot(p, gp)) <= 0:
                    sign_mismatch += 1
            # The first frame's sign is arbitrary on both sides: adopt the library's.
            if i == 0:
                for k, got in enumerate(fr["poses"]):
                    solver.prev_p[k] = np.array(got[:3], F)
                    solver.prev_q[k] = np.array(got[3:7], F)
            frames += 1
            spatial_frames += 1 if seq["spatial"] else 0
    print(f"{frames} frames ({spatial_frames} spatial): rotation {worst_r:.3g}, |p| relative {worst_p:.3g}, "
          f"confidence {worst_c:.3g}, sign mismatches {sign_mismatch}")
    if frames < 500 or spatial_frames == 0 or worst_r > TOL_R or worst_p > TOL_P or worst_c > TOL_C or sign_mismatch:
        sys.exit(1)


if __name__ == "__main__":
    main()
