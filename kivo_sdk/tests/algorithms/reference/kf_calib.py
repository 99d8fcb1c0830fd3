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

Then inputs of this script's own, computed by the program's
KfCalibReference.SolvesScriptCases and checked against transcriptions of the
blocks' definitions: median and percentiles of empty, single, tied and long
samples (NaN when empty; percentiles exactly, including p where the rank is
whole); moving averages for odd and even windows and windows longer than the
series (within 1e-12); rotation logs at 0, below the 1e-9 angle, small and up
to a milliradian short of a half turn (within 1e-9 of the transcription, 1e-6
of SciPy); axis-angle rotations about unnormalised axes (within 1e-12);
Kabsch fits of pairs from a known rotation, exact, noisy, with 40 %
outliers, coplanar and mirrored (the reflection corrected), within 1e-9 of
the transcription and of the truth for exact pairs (1e-9) and within 1.5
degrees for the noisy ones with outliers (robust fit); axis fits with sign
flips and heavy-tailed spread around a known axis (within 1e-9 of the
transcription, three standard errors of a mean direction from the truth) and of no vectors (axis 0, coherence
0, cone 90 degrees).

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


def median_definition(v):
    v = sorted(v)
    n = len(v)
    if n == 0:
        return math.nan
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def percentile_definition(v, p):
    v = sorted(v)
    if not v:
        return math.nan
    k = p * (len(v) - 1) / 100
    lo = int(math.floor(k))
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (k - lo) * (v[hi] - v[lo])


def moving_average_definition(v, w):
    """Centred: output i sums v[i - w // 2 .. i + (w - 1) // 2], always over w."""
    n = len(v)
    return [sum(v[max(0, i - w // 2):min(n, i + (w - 1) // 2 + 1)]) / w for i in range(n)]


def log_definition(r):
    theta = math.acos(min(max((np.trace(r) - 1) / 2, -1.0), 1.0))
    v = np.array([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]])
    return v * (0.5 if theta < 1e-9 else theta / (2 * math.sin(theta)))


def rodrigues_definition(axis, angle):
    u = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -u[2], u[1]], [u[2], 0, -u[0]], [-u[1], u[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def kabsch_definition(a, b, w):
    h = (w[:, None] * a).T @ b
    u, sv, vt = np.linalg.svd(h)
    d = 1.0 if np.linalg.det(u @ vt) > 0 else -1.0
    return u @ np.diag([1.0, 1.0, d]) @ vt, sv


def robust_definition(a, b, w):
    kept = np.arange(len(w))
    r, _ = kabsch_definition(a, b, w)
    for _ in range(3):
        res = np.arccos(np.clip(np.einsum("ij,ij->i", a[kept], b[kept] @ r.T), -1.0, 1.0))
        kept = kept[res <= percentile_definition(list(res), 75)]
        r, _ = kabsch_definition(a[kept], b[kept], w[kept])
    return r, kept


def unit_rows(x):
    return x / np.linalg.norm(x, axis=1)[:, None]


def own_cases(rng):
    order = [[], [2.5], [3.0, 1.0], list(rng.integers(0, 3, size=9).astype(float)),
             list(rng.standard_t(2, size=201)), list(rng.normal(size=64))]
    ps = [0, 12.5, 25, 37.5, 50, 62.5, 80, 95, 100]
    series = list(rng.normal(size=15))
    averages = [(series, w) for w in (1, 3, 4, 6, 15, 20)] + [([], 3), ([1.0], 4)]
    logs = [np.eye(3), Rotation.from_rotvec([3e-10, 0, 0]).as_matrix()]
    for angle in (1e-8, 1e-4, 0.7, 2.0, 3.0, math.pi - 1e-2, math.pi - 1e-3):
        logs.append(Rotation.from_rotvec(angle * unit_rows(rng.normal(size=(1, 3)))[0]).as_matrix())
    turns = [(list(rng.normal(size=3) * 3.7), float(rng.uniform(-4, 4))) for _ in range(6)]
    kabsch, truths = [], []
    for n, noise, outliers, kind in ((8, 0.0, 0.0, "exact"), (300, 0.03, 0.0, "noisy"),
                                     (400, 0.03, 0.4, "outliers"), (60, 0.0, 0.0, "coplanar"),
                                     (60, 0.0, 0.0, "mirrored")):
        truth = Rotation.random(random_state=int(rng.integers(1 << 31))).as_matrix()
        b = unit_rows(rng.normal(size=(n, 3)))
        if kind == "coplanar":
            b[:, 2] = 0.0
            b = unit_rows(b)
        a = b @ truth.T
        if kind == "mirrored":
            a = a * np.array([1.0, 1.0, -1.0])  # no rotation does this: the nearest one
        a = unit_rows(a + noise * rng.normal(size=(n, 3)))
        bad = rng.uniform(size=n) < outliers
        a[bad] = unit_rows(rng.normal(size=(int(bad.sum()), 3)))
        kabsch.append({"a": a.tolist(), "b": b.tolist(), "w": list(rng.uniform(0.3, 2.0, size=n)), "kind": kind})
        truths.append(truth)
    axes, axis_truths = [], []
    for n in (40, 400):
        axis = unit_rows(rng.normal(size=(1, 3)))[0]
        v = unit_rows(axis + 0.15 * rng.standard_t(3, size=(n, 3)))
        v[rng.uniform(size=n) < 0.4] *= -1
        axes.append({"v": v.tolist(), "w": list(rng.uniform(0.6, 3.0, size=n))})
        axis_truths.append(axis)
    axes.append({"v": [], "w": []})
    axis_truths.append(None)
    cases = {"order": [{"values": v, "p": ps} for v in order],
             "moving_average": [{"values": v, "window": w} for v, w in averages],
             "rotation_log": [r.tolist() for r in logs],
             "axis_angle": [{"axis": ax, "angle": an} for ax, an in turns],
             "kabsch": kabsch, "axis": axes}
    return cases, truths, axis_truths


def own_check(program, work):
    cases, truths, axis_truths = own_cases(np.random.default_rng(8113))
    got = write_and_load(program, work, "kf_calib_own.json", "KIVO_KF_CALIB_SCRIPT_OUT",
                         "KfCalibReference.SolvesScriptCases", inputs=cases, input_env="KIVO_KF_CALIB_REFERENCE_IN")
    num = lambda x: np.array(x, dtype=float) if isinstance(x, list) else float(x)  # noqa: E731
    # Linear interpolation is not bound to one rounding: a few ulps apart.
    same = lambda a, b: (math.isnan(a) and math.isnan(b)) or abs(a - b) <= 1e-14 * max(1.0, abs(a))  # noqa: E731
    before = len(failures)
    for c, g in zip(cases["order"], got["order"], strict=True):
        check(same(median_definition(c["values"]), num(g["median"])),
              f"median of {len(c['values'])}: {g['median']} != {median_definition(c['values'])}")
        for p, x in zip(c["p"], g["percentile"], strict=True):
            want = percentile_definition(c["values"], p)
            check(same(want, num(x)), f"percentile {p} of {len(c['values'])}: {x} != {want}")
    for c, g in zip(cases["moving_average"], got["moving_average"], strict=True):
        want = moving_average_definition(c["values"], c["window"])
        check(len(g) == len(want) and (not want or np.max(np.abs(np.array(want) - num(g))) < 1e-12),
              f"moving average of {len(c['values'])}, window {c['window']}: {g} != {want}")
    for r, g in zip(cases["rotation_log"], got["rotation_log"], strict=True):
        r = np.array(r)
        scipy_log = Rotation.from_matrix(r).as_rotvec()
        check(np.max(np.abs(log_definition(r) - num(g))) < TOL and np.max(np.abs(scipy_log - num(g))) < 1e-6,
              f"rotation log {g} != {log_definition(r)} (SciPy {scipy_log})")
    for c, g in zip(cases["axis_angle"], got["axis_angle"], strict=True):
        want = rodrigues_definition(c["axis"], c["angle"])
        check(np.max(np.abs(want - num(g))) < 1e-12, f"axis-angle {c}: {g} != {want}")
    for c, g, truth in zip(cases["kabsch"], got["kabsch"], truths, strict=True):
        a, b, w = np.array(c["a"]), np.array(c["b"]), np.array(c["w"])
        r, sv = kabsch_definition(a, b, w)
        rr, kept = robust_definition(a, b, w)
        kind = c["kind"]
        check(np.max(np.abs(r - num(g["r"]))) < TOL and np.max(np.abs(sv - num(g["sigma"]))) < TOL,
              f"kabsch ({kind}): {g['r']} != {r.tolist()}")
        check(abs(np.linalg.det(num(g["r"])) - 1) < 1e-9, f"kabsch ({kind}) is no rotation: {g['r']}")
        if kind in ("exact", "coplanar"):
            # Every residual is rounding: which pairs are kept is noise, the fits are the truth.
            for name in ("r", "robust_r"):
                check(np.max(np.abs(num(g[name]) - truth)) < 1e-9, f"kabsch ({kind}) misses the truth: {g[name]}")
            continue
        check(list(kept) == g["kept"] and np.max(np.abs(rr - num(g["robust_r"]))) < TOL, f"robust kabsch ({kind})")
        if kind != "mirrored":
            err = math.degrees(Rotation.from_matrix(num(g["robust_r"]) @ truth.T).magnitude())
            check(err < 1.5, f"robust kabsch ({kind}) {err:.2f} degrees from the truth")
    for c, g, truth in zip(cases["axis"], got["axis"], axis_truths, strict=True):
        if truth is None:
            check(np.all(num(g["axis"]) == 0) and num(g["coherence"]) == 0 and num(g["cone"]) == 90,
                  f"axis of no vectors: {g}")
            continue
        n, coherence, cone = axis_fit(np.array(c["v"]), np.array(c["w"]))
        got_n = num(g["axis"])
        check(min(np.max(np.abs(n - got_n)), np.max(np.abs(n + got_n))) < TOL
              and abs(coherence - num(g["coherence"])) < TOL and abs(cone - num(g["cone"])) < TOL,
              f"axis of {len(c['w'])}: {g} != {n}, {coherence}, {cone}")
        err = math.degrees(math.acos(min(1.0, abs(got_n @ truth))))
        # Three standard errors of a mean direction: the vectors' RMS angle from the axis over sqrt(n).
        spread = np.degrees(np.arccos(np.minimum(1.0, np.abs(np.array(c["v"]) @ truth))))
        bound = 3 * math.sqrt(np.mean(spread ** 2) / len(spread))
        check(err < bound, f"axis of {len(c['w'])}: {err:.2f} degrees from the truth (bound {bound:.2f})")
    print(f"script's cases: {sum(len(v) for v in cases.values())}, {len(failures) - before} failed")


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
    own_check(program, work)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print(f"kf_calib building blocks match numpy/SciPy: {counts}")


if __name__ == "__main__":
    main()
