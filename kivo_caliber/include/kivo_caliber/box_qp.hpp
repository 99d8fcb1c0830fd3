// A dense box-constrained quadratic programme of at most five variables,
// solved exactly by a primal active set: minimise 1/2 x'Hx + g'x subject to
// lo <= x <= hi. Fixed-size buffers, no heap allocation.
#pragma once

#include <cstddef>

#include <Eigen/Core>

namespace kivo_caliber {

inline constexpr std::size_t kMaxQpVars = 5;

using QpMatrix = Eigen::Matrix<double, 5, 5>;
using QpVector = Eigen::Matrix<double, 5, 1>;

// Uses the leading n x n block of `h` (symmetric) and the first n entries of
// the vectors; the rest of the result is 0. A variable with lo > hi is pinned
// at min(hi, max(lo, 0)); one with a range of at most 1e-9 at its middle. A
// singular free block ends that pass's Newton step. n above 5 is a caller's
// fault (std::logic_error).
QpVector solve_box_qp(std::size_t n, const QpMatrix& h, const QpVector& g, const QpVector& lo, const QpVector& hi);

}  // namespace kivo_caliber
