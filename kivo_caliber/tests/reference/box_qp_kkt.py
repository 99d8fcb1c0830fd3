#!/usr/bin/env python3
"""Checks the box-constrained QP solver against a brute-force KKT oracle.

Runs the test program's BoxQpReference case, which writes random strictly
convex problems (n 1 to 5, some with an empty or single-value range) and the
solver's answers. For every problem the oracle fixes the variables whose range
is empty (at min(hi, max(lo, 0))) or a
single value, then tries each of the 3^k assignments free / at lower / at upper
of the others, solves the free block with numpy and keeps the assignment that
satisfies the KKT conditions. Answers must agree within 1e-9.

Then problems this script makes itself (n 1 to 5): strictly convex ones whose
unconstrained minimum lies far outside the box (several bounds active), ones
with infinite bounds, and degenerate ones (H zero, of low rank, with a zero
row or a curvature below the pivot floor, bounds met exactly by the full step, empty and single-value ranges).
The program solves them; every answer must equal, within 1e-10, that of the
primal active set written here from its definition (pinning, Cholesky pivot
floor 1e-12, ratio test, multiplier test with its tolerance, 4n + 8 passes),
and on the strictly convex ones with finite bounds also the KKT oracle's.

Usage: box_qp_kkt.py TEST_PROGRAM WORK_DIR
"""
import itertools
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

TOL = 1e-9
KKT_TOL = 1e-10
OWN_TOL = 1e-10


def oracle(h, g, lo, hi):
    n = len(g)
    x = np.zeros(n)
    fixed = []
    for i in range(n):
        if lo[i] > hi[i] + 1e-9:
            x[i] = min(hi[i], max(lo[i], 0.0))
            fixed.append(i)
        elif hi[i] - lo[i] <= 1e-9:
            x[i] = (lo[i] + hi[i]) / 2
            fixed.append(i)
    rest = [i for i in range(n) if i not in fixed]
    found = []
    for states in itertools.product((0, 1, 2), repeat=len(rest)):
        y = x.copy()
        free = [i for i, s in zip(rest, states) if s == 0]
        for i, s in zip(rest, states):
            if s == 1:
                y[i] = lo[i]
            elif s == 2:
                y[i] = hi[i]
        if free:
            others = [i for i in range(n) if i not in free]
            rhs = -(g[free] + h[np.ix_(free, others)] @ y[others])
            y[free] = np.linalg.solve(h[np.ix_(free, free)], rhs)
        if any(y[i] < lo[i] - KKT_TOL or y[i] > hi[i] + KKT_TOL for i in free):
            continue
        r = g + h @ y
        ok = True
        for i, s in zip(rest, states):
            if s == 1 and r[i] < -KKT_TOL * max(1.0, abs(r).max()):
                ok = False
            if s == 2 and r[i] > KKT_TOL * max(1.0, abs(r).max()):
                ok = False
        if ok:
            found.append(y)
    if not found:
        raise RuntimeError("no active set satisfies the KKT conditions")
    return found[0]


def cholesky_solve(a, b):
    """Solves a y = b by Cholesky; None when a pivot is at most 1e-12."""
    n = len(b)
    lo = np.zeros((n, n))
    for j in range(n):
        d = a[j, j] - lo[j, :j] @ lo[j, :j]
        if d <= 1e-12:
            return None
        lo[j, j] = math.sqrt(d)
        for i in range(j + 1, n):
            lo[i, j] = (a[i, j] - lo[i, :j] @ lo[j, :j]) / lo[j, j]
    z = np.zeros(n)
    for i in range(n):
        z[i] = (b[i] - lo[i, :i] @ z[:i]) / lo[i, i]
    y = np.zeros(n)
    for i in reversed(range(n)):
        y[i] = (z[i] - lo[i + 1:, i] @ y[i + 1:]) / lo[i, i]
    return y


FREE, LOWER, UPPER, PINNED = range(4)


def active_set(h, g, lo, hi):
    """The box QP's primal active set as its definition states it."""
    n = len(g)
    x = np.minimum(hi, np.maximum(lo, 0.0))
    state = [FREE] * n
    for i in range(n):
        if lo[i] > hi[i] + 1e-9:
            state[i] = PINNED
        elif hi[i] - lo[i] <= 1e-9:
            x[i] = (lo[i] + hi[i]) / 2
            state[i] = PINNED
    for _ in range(4 * n + 8):
        free = [i for i in range(n) if state[i] == FREE]
        if free:
            others = [i for i in range(n) if i not in free]
            rhs = -(g[free] + h[np.ix_(free, others)] @ x[others])
            y = cholesky_solve(h[np.ix_(free, free)], rhs)
            if y is not None:
                alpha, block = 1.0, None
                for k, i in enumerate(free):
                    d = y[k] - x[i]
                    cand = (hi[i] - x[i]) / d if d > 1e-12 else (lo[i] - x[i]) / d if d < -1e-12 else None
                    if cand is not None and cand < alpha:
                        alpha, block = cand, (i, d > 0)
                x[free] += max(alpha, 0.0) * (y - x[free])
                if block is not None:
                    i, upper = block
                    x[i] = hi[i] if upper else lo[i]
                    state[i] = UPPER if upper else LOWER
                    continue
        r = g + h @ x
        tol = 1e-9 * max(1.0, float(np.max(np.abs(r))))
        best, which = tol, None
        for i in range(n):
            v = -r[i] if state[i] == LOWER else r[i] if state[i] == UPPER else None
            if v is not None and v > best:
                best, which = v, i
        if which is None:
            break
        state[which] = FREE
    return x


def own_problems(rng):
    """Problems of this script's own: (h, g, lo, hi, strictly convex)."""
    out = []
    for k in range(350):
        n = 1 + k % 5
        kind = (k // 5) % 7
        a = rng.uniform(-1, 1, (n, n))
        centre = rng.uniform(-1, 1, n)
        width = rng.uniform(0.1, 2.0, n)
        lo, hi = centre - width / 2, centre + width / 2
        g = rng.uniform(-3, 3, n)
        convex = True
        if kind == 0:  # the unconstrained minimum far outside: many active bounds
            h = a @ a.T + 0.05 * np.eye(n)
            g = 40 * g
        elif kind == 1:  # infinite bounds on some sides
            h = a @ a.T + 0.1 * np.eye(n)
            for i in range(n):
                if rng.random() < 0.4:
                    lo[i] = -math.inf
                if rng.random() < 0.4:
                    hi[i] = math.inf
        elif kind == 2:  # no curvature at all
            h = np.zeros((n, n))
            convex = False
        elif kind == 3:  # low rank
            v = rng.uniform(-1, 1, (n, 1))
            h = v @ v.T
            convex = n == 1
        elif kind == 4:  # a zero row and column, empty and single-value ranges
            h = a @ a.T + 0.1 * np.eye(n)
            z = int(rng.integers(n))
            h[z, :] = 0
            h[:, z] = 0
            convex = False
            for i in range(n):
                u = rng.random()
                if u < 0.15:
                    lo[i], hi[i] = hi[i], lo[i]
                elif u < 0.3:
                    hi[i] = lo[i]
        elif kind == 5:  # a curvature below the pivot floor
            h = a @ a.T + 0.1 * np.eye(n)
            z = int(rng.integers(n))
            h[z, :] = 0
            h[:, z] = 0
            h[z, z] = 10 ** rng.uniform(-15, -12.2)
            convex = False
        else:  # the full step lands exactly on a bound
            h = np.diag(rng.uniform(0.5, 2.0, n))
            target = rng.uniform(-1, 1, n)
            g = -h @ target
            i = int(rng.integers(n))
            hi[i] = max(target[i], lo[i] + 0.1)
            target[i] = hi[i]
            g = -h @ target
        out.append((h, g, lo, hi, convex and np.all(np.isfinite(lo)) and np.all(np.isfinite(hi))))
    return out


def bound(v):
    return v if math.isfinite(v) else ("inf" if v > 0 else "-inf")


def check_own(program, work):
    problems = own_problems(np.random.default_rng(1307))
    inputs = [{"h": h.tolist(), "g": g.tolist(), "lo": [bound(v) for v in lo], "hi": [bound(v) for v in hi]}
              for h, g, lo, hi, _ in problems]
    answers = write_and_load(program, work, "box_qp_script_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                             "BoxQpReference.SolvesScriptProblems", inputs=inputs, input_env="KIVO_CALIBER_SCRIPT_IN")
    failures = 0
    worst = 0.0
    active = 0
    for n, ((h, g, lo, hi, convex), x) in enumerate(zip(problems, answers, strict=True)):
        x = np.array(x)
        ours = active_set(h, g, lo, hi)
        expected = [ours, oracle(h, g, lo, hi)] if convex else [ours]
        d = max(float(abs(e - x).max()) for e in expected)
        active += int(np.sum((np.abs(x - lo) < 1e-12) | (np.abs(x - hi) < 1e-12)))
        worst = max(worst, d)
        if d > OWN_TOL:
            failures += 1
            print(f"own problem {n} (n {len(g)}): off by {d:.3e}: got {x}, definition {ours}")
    print(f"{len(problems)} problems of this script's, {active} variables at a bound; worst difference {worst:.3e} "
          f"(tolerance {OWN_TOL})")
    return failures


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "box_qp_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                           "BoxQpReference.WriteCasesForKktOracle")
    if not cases:
        print("no cases written")
        return 1
    failures = check_own(program, work)
    worst = 0.0
    for n, case in enumerate(cases):
        h, g = np.array(case["h"]), np.array(case["g"])
        lo, hi, x = np.array(case["lo"]), np.array(case["hi"]), np.array(case["x"])
        expected = oracle(h, g, lo, hi)
        d = float(abs(expected - x).max())
        worst = max(worst, d)
        if d > TOL:
            failures += 1
            print(f"case {n} (n {len(g)}): off by {d:.3e}: got {x}, oracle {expected}")
    print(f"{len(cases)} problems; worst difference {worst:.3e} (tolerance {TOL})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
