// The bounded SLSQP minimiser: budgets, bounds, and an objective that throws.
#include "kivo_numerics/sqp_minimiser.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_numerics {
namespace {

// sum (x_i - c_i)^2 with c outside the box on some coordinates.
class Bowl final : public SqpObjective {
 public:
  int evaluations = 0;
  // Compared after the counter is incremented, so it is 1-based: 3 throws on the third call. The
  // default -1 never matches.
  int throw_at = -1;
  // Needs at least as many entries as x, since evaluate indexes it without a check.
  std::vector<double> centre;
  double evaluate(std::span<const double> x, std::span<double> g) override {
    if (++evaluations == throw_at) throw std::runtime_error("objective failed");
    double f = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      f += (x[i] - centre[i]) * (x[i] - centre[i]);
      // An empty g means no gradient is wanted, so only the value is computed.
      if (!g.empty()) g[i] = 2 * (x[i] - centre[i]);
    }
    return f;
  }
};

TEST(SqpMinimiser, NoBudgetRunsToTheBoundedMinimum) {
  Bowl f;
  f.centre = {0.5, 3.0, -2.0, 0.25};
  std::vector<double> x(4, 0.0), lower(4, -1.0), upper(4, 1.0);
  const SqpOutcome outcome = minimise_bounded(system_nlopt(), f, x, lower, upper, {0, 1e-12});
  ASSERT_TRUE(outcome.success);
  // Each term depends on one coordinate alone, so the bounded minimum is the centre clamped to
  // [-1, 1]: 3.0 becomes 1.0 and -2.0 becomes -1.0.
  const std::vector<double> expected{0.5, 1.0, -1.0, 0.25};
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], expected[i], 1e-6);
  EXPECT_GT(f.evaluations, 1);
}

TEST(SqpMinimiser, BudgetOfOneReturnsTheStart) {
  Bowl f;
  f.centre = {0.5, 0.5};
  std::vector<double> x{0.1, -0.2}, lower(2, -1.0), upper(2, 1.0);
  const SqpOutcome outcome = minimise_bounded(system_nlopt(), f, x, lower, upper, {1, 1e-4});
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(f.evaluations, 1);
  // Compared exactly, without a tolerance: the start must come back unchanged although its value,
  // 0.16 + 0.49 = 0.65, is not the minimum.
  EXPECT_EQ(x, (std::vector<double>{0.1, -0.2}));
}

TEST(SqpMinimiser, AnObjectiveExceptionStopsNloptAndIsRethrownAfterIt) {
  Bowl f;
  f.centre = {0.5, 0.5, 0.5};
  f.throw_at = 3;
  std::vector<double> x(3, 0.0), lower(3, -1.0), upper(3, 1.0);
  EXPECT_THROW(minimise_bounded(system_nlopt(), f, x, lower, upper, {0, 1e-12}), std::runtime_error);
  // The throwing call is counted too, so 3 shows that no evaluation followed the exception.
  EXPECT_EQ(f.evaluations, 3);
}

TEST(SqpOutcome, ResultCodes) {
  for (int code = 1; code <= 6; ++code) EXPECT_TRUE(sqp_outcome(code).success) << code;
  // 0, -6 and 7 lie just outside the named ranges -5 to -1 and 1 to 6, and share one fallback
  // name.
  const std::vector<std::pair<int, std::string_view>> failures{
      {-1, "Failure"},    {-2, "InvalidArgs"},    {-3, "OutOfMemory"},     {-4, "RoundoffLimited"},
      {-5, "ForcedStop"}, {0, "UnexpectedError"}, {-6, "UnexpectedError"}, {7, "UnexpectedError"}};
  for (const auto& [code, name] : failures) {
    EXPECT_FALSE(sqp_outcome(code).success);
    EXPECT_EQ(sqp_outcome(code).status, name);
  }
}

}  // namespace
}  // namespace kivo_numerics
