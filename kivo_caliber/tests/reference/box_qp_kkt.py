#!/usr/bin/env python3
"""Checks the box-constrained QP solver against a brute-force KKT oracle.

Runs the test program's BoxQpReference case, which writes random strictly
convex problems (n 1 to 5, some with an empty or single-value range) and the
solver's answers. For every problem the oracle fixes the variables whose range
is empty (at min(hi, max(lo, 0))) or a
single value, then tries each of the 3^k assignments free / at lower / at upper
of the others, solves the free block with numpy and keeps the assignment that
satisfies the KKT conditions. Answers must agree within 1e-9.

Usage: box_qp_kkt.py TEST_PROGRAM WORK_DIR
"""
import itertools
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "python"))
from kivo_reference_cases import write_and_load  # noqa: E402

TOL = 1e-9
KKT_TOL = 1e-10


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


def main():
    program, work = sys.argv[1], sys.argv[2]
    cases = write_and_load(program, work, "box_qp_cases.json", "KIVO_CALIBER_REFERENCE_OUT",
                           "BoxQpReference.WriteCasesForKktOracle")
    if not cases:
        print("no cases written")
        return 1
    failures = 0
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
