/*
 * Tests solve_box_qp, which minimises half x'Hx + g'x with each x(i) held between lo(i) and hi(i).
 * Small cases with known answers check it directly; a larger random set is only solved and written
 * to a JSON file for an outside check, and only when an environment variable names that file.
 * Problems use the first n entries of the fixed-size types, and the rest stay zero.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "kivo_caliber/box_qp.hpp"

namespace kivo_caliber {
namespace {

// Entries beyond the list stay 0, which SmallCases relies on, as its comparison covers the whole
// vector.
QpVector vec(std::initializer_list<double> v) {
  QpVector out = QpVector::Zero();
  std::size_t i = 0;
  for (double x : v) out(static_cast<Eigen::Index>(i++)) = x;
  return out;
}

TEST(BoxQp, SmallCases) {
  struct Case {
    const char* what;
    std::size_t n;
    QpMatrix h;
    QpVector g, lo, hi, x;
  };
  QpMatrix one = QpMatrix::Zero();
  one(0, 0) = 1;
  QpMatrix two = QpMatrix::Zero();
  two.topLeftCorner<2, 2>() << 2, 1, 1, 2;
  // With H = 1 and one variable the free minimum is -g, which is then clamped to the bounds. When
  // lo exceeds hi the expected value is min(max(0, lo), hi): lo = 1 and hi = 0.5 give 0.5, not 1.
  const Case cases[] = {
      {"upper bound holds", 1, one, vec({-5}), vec({0}), vec({2}), vec({2})},
      {"lower bound holds", 1, one, vec({5}), vec({-2}), vec({3}), vec({-2})},
      {"interior", 1, one, vec({-1}), vec({-2}), vec({3}), vec({1})},
      {"lo above hi pins at the clamp of 0", 1, one, vec({-5}), vec({1}), vec({0.5}), vec({0.5})},
      {"lo above hi, both negative", 1, one, vec({5}), vec({-0.2}), vec({-0.7}), vec({-0.7})},
      {"lo equal to hi", 1, one, vec({-5}), vec({0.3}), vec({0.3}), vec({0.3})},
      // Unconstrained minimum (1, -2) of [[2 1][1 2]], g = (0, 3); y bounded below at -1: x = (0.5, -1).
      {"coupled, one bound active", 2, two, vec({0, 3}), vec({-5, -1}), vec({5, 5}), vec({0.5, -1})},
      {"zero variables", 0, one, vec({}), vec({}), vec({}), vec({})},
  };
  for (const Case& c : cases) {
    const QpVector x = solve_box_qp(c.n, c.h, c.g, c.lo, c.hi);
    EXPECT_LT((x - c.x).cwiseAbs().maxCoeff(), 1e-12) << c.what << ": " << x.transpose();
  }
  // A count of 6 has to be refused with an exception.
  EXPECT_THROW((void)solve_box_qp(6, one, vec({}), vec({}), vec({})), std::logic_error);
}

TEST(BoxQp, SingularBlockFallsBackToTheMultipliers) {
  // H = 0: no Newton step; every variable stays at the clamp of 0.
  const QpVector x = solve_box_qp(2, QpMatrix::Zero(), vec({-1, 1}), vec({-1, 0.5}), vec({1, 2}));
  // 0 lies within [-1, 1] and is raised to 0.5 in [0.5, 2]; the comparison is exact.
  EXPECT_EQ(x, vec({0, 0.5}));
}

// Random strictly convex problems for the brute-force KKT oracle
// (tests/reference/box_qp_kkt.py): with KIVO_CALIBER_REFERENCE_OUT set,
// writes H, g, the bounds and the solution.
TEST(BoxQpReference, WriteCasesForKktOracle) {
  const char* out = std::getenv("KIVO_CALIBER_REFERENCE_OUT");
  if (!out) GTEST_SKIP() << "run by box_qp_kkt.py";
  // The fixed seed makes runs repeatable; adding or reordering draws changes the cases from that
  // point on.
  std::mt19937_64 rng(130);
  std::uniform_real_distribution<double> u(-1, 1);
  nlohmann::json cases = nlohmann::json::array();
  for (int set = 0; set < 2000; ++set) {
    const std::size_t n = 1 + static_cast<std::size_t>(set % 5);
    QpMatrix a = QpMatrix::Zero();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) a(i, j) = u(rng);
    QpMatrix h = QpMatrix::Zero();
    // A A^T has no negative eigenvalues, and the 0.05 to 1.05 added to the diagonal below makes H
    // positive definite, so the cost has a single minimum.
    h.topLeftCorner(n, n) = a.topLeftCorner(n, n) * a.topLeftCorner(n, n).transpose();
    for (std::size_t i = 0; i < n; ++i) h(i, i) += 0.05 + 0.5 * (u(rng) + 1);
    QpVector g = QpVector::Zero(), lo = QpVector::Zero(), hi = QpVector::Zero();
    for (std::size_t i = 0; i < n; ++i) {
      g(i) = 3 * u(rng);
      const double c = u(rng), w = 1.5 * (u(rng) + 1);
      lo(i) = c - w / 2;
      hi(i) = c + w / 2;
      // kind runs from 0 to 19, so about one variable in twenty gets each special range.
      const int kind = static_cast<int>((u(rng) + 1) * 10);
      if (kind == 0) std::swap(lo(i), hi(i));  // empty range
      if (kind == 1) hi(i) = lo(i);            // a single value
    }
    const QpVector x = solve_box_qp(n, h, g, lo, hi);
    nlohmann::json hj = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
      nlohmann::json row = nlohmann::json::array();
      for (std::size_t j = 0; j < n; ++j) row.push_back(h(i, j));
      hj.push_back(row);
    }
    // Copies only the n entries in use, so the padding zeros stay out of the file.
    auto v = [n](const QpVector& q) { return std::vector<double>(q.data(), q.data() + n); };
    cases.push_back({{"h", hj}, {"g", v(g)}, {"lo", v(lo)}, {"hi", v(hi)}, {"x", v(x)}});
  }
  std::ofstream file(out);
  file << cases.dump();
  ASSERT_TRUE(file.good());
}

}  // namespace
}  // namespace kivo_caliber
