/*
 * Minimises x'Hx/2 + g'x over a box for up to five variables with an active-set loop. A pass
 * solves for the free variables with the others held, and walks towards that solution until a
 * bound is met, which then joins the active set. When no bound blocks, the gradient shows whether
 * a held variable should be let go; if none should, x is returned.
 */
#include "kivo_caliber/box_qp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace kivo_caliber {
namespace {

enum class VarState { Free, AtLower, AtUpper, Pinned };

// Solves m y = rhs for the leading k x k block by Cholesky; false when a
// pivot (before its square root) is at most 1e-12.
bool cholesky_solve(std::size_t k, QpMatrix& m, QpVector& rhs) {
  for (std::size_t j = 0; j < k; ++j) {
    double pivot = m(j, j);
    for (std::size_t p = 0; p < j; ++p) pivot -= m(j, p) * m(j, p);
    // Written as a negated test so that a NaN pivot fails too.
    if (!(pivot > 1e-12)) return false;
    const double d = std::sqrt(pivot);
    m(j, j) = d;
    for (std::size_t i = j + 1; i < k; ++i) {
      double v = m(i, j);
      for (std::size_t p = 0; p < j; ++p) v -= m(i, p) * m(j, p);
      m(i, j) = v / d;
    }
  }
  for (std::size_t i = 0; i < k; ++i) {
    double v = rhs(i);
    for (std::size_t p = 0; p < i; ++p) v -= m(i, p) * rhs(p);
    rhs(i) = v / m(i, i);
  }
  // Back substitution with the transposed factor, hence m(p, i): only the lower triangle of m was
  // overwritten, the upper still holds input values.
  for (std::size_t i = k; i-- > 0;) {
    double v = rhs(i);
    for (std::size_t p = i + 1; p < k; ++p) v -= m(p, i) * rhs(p);
    rhs(i) = v / m(i, i);
  }
  return true;
}

}  // namespace

QpVector solve_box_qp(std::size_t n, const QpMatrix& h, const QpVector& g, const QpVector& lo, const QpVector& hi) {
  if (n > kMaxQpVars) throw std::logic_error("solve_box_qp: at most 5 variables");
  QpVector x = QpVector::Zero();
  std::array<VarState, kMaxQpVars> state{};
  for (std::size_t i = 0; i < n; ++i) {
    x(i) = std::min(hi(i), std::max(lo(i), 0.0));
    // Crossed bounds leave x at hi, by the clamp above: lo 2 and hi 1 give 1. A pinned variable is
    // skipped by the release loop, so it stays put.
    if (lo(i) > hi(i) + 1e-9) {
      state[i] = VarState::Pinned;
    } else if (hi(i) - lo(i) <= 1e-9) {
      state[i] = VarState::Pinned;
      x(i) = (lo(i) + hi(i)) / 2;
    } else {
      state[i] = VarState::Free;
    }
  }

  // Caps the loop should the active set keep cycling; five variables get 28 passes, after which
  // the current x is returned as it is.
  const std::size_t passes = 4 * n + 8;
  for (std::size_t pass = 0; pass < passes; ++pass) {
    std::array<std::size_t, kMaxQpVars> free{};
    std::size_t nf = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (state[i] == VarState::Free) free[nf++] = i;
    }
    if (nf > 0) {
      QpMatrix m;
      QpVector y;
      for (std::size_t a = 0; a < nf; ++a) {
        double rhs = g(free[a]);
        for (std::size_t j = 0; j < n; ++j) {
          if (state[j] != VarState::Free) rhs += h(free[a], j) * x(j);
        }
        y(a) = -rhs;
        for (std::size_t b = 0; b < nf; ++b) m(a, b) = h(free[a], free[b]);
      }
      if (cholesky_solve(nf, m, y)) {
        double alpha = 1.0;
        std::size_t blocking = kMaxQpVars;
        bool at_upper = false;
        for (std::size_t a = 0; a < nf; ++a) {
          const std::size_t i = free[a];
          const double d = y(a) - x(i);
          double candidate;
          if (d > 1e-12) {
            candidate = (hi(i) - x(i)) / d;
          } else if (d < -1e-12) {
            candidate = (lo(i) - x(i)) / d;
          } else {
            continue;
          }
          // The step stops at the first bound on the way: from x 0 towards 4 with hi 1 the
          // fraction is 0.25.
          if (candidate < alpha) {
            alpha = candidate;
            blocking = i;
            at_upper = d > 0;
          }
        }
        const double step = std::max(alpha, 0.0);
        for (std::size_t a = 0; a < nf; ++a) x(free[a]) += step * (y(a) - x(free[a]));
        if (blocking < kMaxQpVars) {
          // Assigned outright, so that rounding in the step cannot leave x slightly off its bound.
          x(blocking) = at_upper ? hi(blocking) : lo(blocking);
          state[blocking] = at_upper ? VarState::AtUpper : VarState::AtLower;
          continue;
        }
      }
    }

    // Multipliers of the active bounds; the most violated one is released.
    QpVector r = g;
    r.head(static_cast<Eigen::Index>(n)) +=
        h.topLeftCorner(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n)) *
        x.head(static_cast<Eigen::Index>(n));
    double largest = 0;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::abs(r(i)));
    const double tolerance = 1e-9 * std::max(1.0, largest);
    std::size_t release = kMaxQpVars;
    double best = tolerance;
    for (std::size_t i = 0; i < n; ++i) {
      double v;
      // A negative gradient at a lower bound means the cost would fall by moving inwards; at an
      // upper bound the sign is reversed.
      if (state[i] == VarState::AtLower) {
        v = -r(i);
      } else if (state[i] == VarState::AtUpper) {
        v = r(i);
      } else {
        continue;
      }
      if (v > best) {
        best = v;
        release = i;
      }
    }
    if (release == kMaxQpVars) break;
    state[release] = VarState::Free;
  }
  return x;
}

}  // namespace kivo_caliber
