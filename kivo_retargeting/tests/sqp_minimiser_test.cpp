// The bounded SLSQP minimiser: budgets, bounds, and an objective that throws.
#include "kivo_retargeting/sqp_minimiser.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_retargeting {
namespace {

// sum (x_i - c_i)^2 with c outside the box on some coordinates.
class Bowl final : public SqpObjective {
 public:
  int evaluations = 0;
  // The count starts at 1 on the first call, so -1 never matches and the objective does not throw.
  int throw_at = -1;
  std::vector<double> centre;
  double evaluate(std::span<const double> x, std::span<double> g) override {
    // Counted before the comparison, so the throwing call is included in `evaluations`.
    if (++evaluations == throw_at) throw std::runtime_error("objective failed");
    double f = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      f += (x[i] - centre[i]) * (x[i] - centre[i]);
      // An empty span means no gradient is wanted, and writing to it would be out of bounds.
      if (!g.empty()) g[i] = 2 * (x[i] - centre[i]);
    }
    return f;
  }
};

TEST(SqpMinimiser, NoBudgetRunsToTheBoundedMinimum) {
  Bowl f;
  f.centre = {0.5, 3.0, -2.0, 0.25};
  std::vector<double> x(4, 0.0), lower(4, -1.0), upper(4, 1.0);
  // A budget of 0 means no limit. The coordinates are independent, so the bounded minimum is the
  // centre clamped to the box: 3.0 becomes 1.0 and -2.0 becomes -1.0.
  const SqpOutcome outcome = minimise_bounded(kivo_caliber::system_nlopt(), f, x, lower, upper, {0, 1e-12});
  ASSERT_TRUE(outcome.success);
  const std::vector<double> expected{0.5, 1.0, -1.0, 0.25};
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], expected[i], 1e-6);
  EXPECT_GT(f.evaluations, 1);
}

TEST(SqpMinimiser, BudgetOfOneReturnsTheStart) {
  Bowl f;
  f.centre = {0.5, 0.5};
  std::vector<double> x{0.1, -0.2}, lower(2, -1.0), upper(2, 1.0);
  // The one evaluation is spent on the start point, which must come back bit for bit and still
  // count as success.
  const SqpOutcome outcome = minimise_bounded(kivo_caliber::system_nlopt(), f, x, lower, upper, {1, 1e-4});
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(f.evaluations, 1);
  EXPECT_EQ(x, (std::vector<double>{0.1, -0.2}));
}

TEST(SqpMinimiser, AnObjectiveExceptionStopsNloptAndIsRethrownAfterIt) {
  Bowl f;
  f.centre = {0.5, 0.5, 0.5};
  f.throw_at = 3;
  std::vector<double> x(3, 0.0), lower(3, -1.0), upper(3, 1.0);
  EXPECT_THROW(minimise_bounded(kivo_caliber::system_nlopt(), f, x, lower, upper, {0, 1e-12}), std::runtime_error);
  // Exactly three calls: nothing is evaluated after the throw.
  EXPECT_EQ(f.evaluations, 3);
}

}  // namespace
}  // namespace kivo_retargeting
