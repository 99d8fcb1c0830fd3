#!/usr/bin/env python3
"""Checks the IMU-mount identification's building blocks against numpy and
SciPy: median and percentile equal np.median and np.percentile(method='linear')
exactly; the running mean equals np.convolve(..., 'same') / w within 1e-12;
the rotation log equals Rotation.as_rotvec within 1e-9; the Kabsch fit and its
trimmed variant (three rounds keeping residuals at most their 75th percentile)
match Rotation.align_vectors within 1e-9 with the same kept pairs; the axis
fit (principal eigenvector of np.linalg.eigh up to its sign, coherence and 90 %
weight cone) matches within 1e-9.

Runs the test program's KfCalibReference case, which writes the inputs and
the library's results.

Usage: kf_calib.py TEST_PROGRAM WORK_DIR
"""
import math
import os
import sys

import numpy as np
from scipy.spatial.transform import Rotation

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

TOL = 1e-9
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def fit(a, b, w):
    r, _ = Rotation.align_vectors(a, b, weights=w)
    return r.as_matrix()


def residuals(a, b, r):
    return np.arccos(np.clip(np.einsum("ij,ij->i", a, b @ r.T), -1.0, 1.0))


def robust(a, b, w):
    kept = np.arange(len(w))
    r = fit(a, b, w)
    for _ in range(3):
        res = residuals(a[kept], b[kept], r)
        kept = kept[res <= np.percentile(res, 75, method="linear")]
        r = fit(a[kept], b[kept], w[kept])
    return r, kept


def axis_fit(v, w):
    m = (w[:, None, None] * np.einsum("ij,ik->ijk", v, v)).sum(axis=0) / max(w.sum(), 1e-12)
    _, vecs = np.linalg.eigh(m)
    n = vecs[:, -1]
    s = (w * np.sign(v @ n)) @ v
    n = s / max(np.linalg.norm(s), 1e-12)
    coherence = np.linalg.norm(s) / max(w.sum(), 1e-12)
    ang = np.degrees(np.arccos(np.minimum(1.0, np.abs(v @ n))))
    order = np.argsort(ang, kind="stable")
    cum = np.cumsum(w[order])
    idx = int(np.argmax(cum >= 0.9 * w.sum()))
    return n, coherence, ang[order][idx]


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "kf_calib_cases.json", "KIVO_KF_CALIB_REFERENCE_OUT",
                           "KfCalibReference.WritesCases")
    for c in cases["order"]:
        v = np.array(c["values"])
        check(np.median(v) == c["median"], f"median of {len(v)}: {np.median(v)!r} != {c['median']!r}")
        for p, got in zip(c["p"], c["percentile"]):
            want = np.percentile(v, p, method="linear")
            check(want == got, f"percentile {p} of {len(v)}: {want!r} != {got!r}")
    for c in cases["moving_average"]:
        v, w = np.array(c["values"]), c["window"]
        want = np.convolve(v, np.ones(w), mode="same") / w
        check(np.max(np.abs(want - np.array(c["average"]))) < 1e-12, f"moving average, window {w}")
    for c in cases["rotation_log"]:
        want = Rotation.from_matrix(np.array(c["r"])).as_rotvec()
        check(np.max(np.abs(want - np.array(c["log"]))) < TOL, f"rotation log {want} != {c['log']}")
    for i, c in enumerate(cases["kabsch"]):
        a, b, w = np.array(c["a"]), np.array(c["b"]), np.array(c["w"])
        check(np.max(np.abs(fit(a, b, w) - np.array(c["r"]))) < TOL, f"kabsch case {i}")
        sigma = np.linalg.svd((w[:, None] * a).T @ b, compute_uv=False)
        check(np.max(np.abs(sigma - np.array(c["sigma"]))) < TOL, f"kabsch singular values, case {i}")
        r, kept = robust(a, b, w)
        check(list(kept) == c["kept"], f"robust kabsch kept set, case {i}")
        check(np.max(np.abs(r - np.array(c["robust_r"]))) < TOL, f"robust kabsch case {i}")
    for i, c in enumerate(cases["axis"]):
        n, coherence, cone = axis_fit(np.array(c["v"]), np.array(c["w"]))
        # The eigenvector's sign is either solver's own; the rest follows it.
        got = np.array(c["axis"])
        check(min(np.max(np.abs(n - got)), np.max(np.abs(n + got))) < TOL, f"axis case {i}: {n} != {got}")
        check(abs(coherence - c["coherence"]) < TOL, f"coherence case {i}")
        check(abs(cone - c["cone"]) < TOL, f"cone case {i}: {cone} != {c['cone']}")
    counts = {k: len(v) for k, v in cases.items()}
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print(f"kf_calib building blocks match numpy/SciPy: {counts}")


if __name__ == "__main__":
    main()
