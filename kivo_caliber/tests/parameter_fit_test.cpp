/*
 * Runs optimize_hand_model on a quadratic cost with a known minimum, so the fitted vector, the
 * printed lines and the errors can all be compared with computed values. run_fit builds the start
 * point and the box, passes them on with the chosen NloptApi, cost and fixed indices, and returns
 * the result with every line collected. Tests pass a null NloptApi where the minimum must really
 * be reached, and StubNlopt where the evaluation count, the final code or a refused setting has to
 * be dictated. The closing test takes FixedProjection alone, the mapping between full and reduced
 * vectors.
 */
#include "kivo_caliber/parameter_fit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kivo_caliber {
namespace {

constexpr std::size_t kFull = 187;  // 61 parameters and six poses
// Not in ascending order, so the fit may not rely on sorted indices. Ten entries leave 187 - 10 =
// 177 to optimize.
constexpr std::size_t kDriverFixed[] = {51, 6, 40, 17, 29, 7, 50, 28, 39, 18};

// Stands in for NLopt: calls the objective a set number of times from the
// start point (or until it is stopped) and answers a chosen code.
class StubNlopt final : public kivo_numerics::NloptApi {
 public:
  nlopt_result answer = NLOPT_SUCCESS;
  int calls = 1;
  bool null_gradient = false;
  int reject_setting = -1;  // 0 lower, 1 upper, 2 ftol, 3 maxeval
  // Mutable because the interface's methods are const; the tests read these counters after the
  // run.
  mutable int created = 0, destroyed = 0, stops = 0;
  mutable double ftol = 0;
  mutable int maxeval = 0;

  nlopt_opt create_lbfgs(unsigned n) const override {
    ++created;
    n_ = n;
    // The address of a static byte serves as a non-null handle; the stub never reads through it.
    static char handle = 0;
    return reinterpret_cast<nlopt_opt>(&handle);
  }
  nlopt_opt create_slsqp(unsigned) const override { return nullptr; }
  void destroy(nlopt_opt) const override { ++destroyed; }
  nlopt_result set_min_objective(nlopt_opt, nlopt_func f, void* data) const override {
    f_ = f;
    data_ = data;
    return NLOPT_SUCCESS;
  }
  nlopt_result set_lower_bounds(nlopt_opt, const double*) const override { return setting(0); }
  nlopt_result set_upper_bounds(nlopt_opt, const double*) const override { return setting(1); }
  nlopt_result set_ftol_rel(nlopt_opt, double tol) const override {
    ftol = tol;
    return setting(2);
  }
  nlopt_result set_ftol_abs(nlopt_opt, double) const override { return NLOPT_SUCCESS; }
  nlopt_result set_maxeval(nlopt_opt, int m) const override {
    maxeval = m;
    return setting(3);
  }
  nlopt_result optimize(nlopt_opt, double* x, double* opt_f) const override {
    std::vector<double> grad(n_);
    // x is never written, so the final point is the start point. stops is tested before each call:
    // a force_stop made inside the callback lets that evaluation finish and prevents the next. The
    // chosen answer is returned even then.
    for (int i = 0; i < calls && stops == 0; ++i) *opt_f = f_(n_, x, null_gradient ? nullptr : grad.data(), data_);
    return answer;
  }
  nlopt_result force_stop(nlopt_opt) const override {
    ++stops;
    return NLOPT_SUCCESS;
  }

 private:
  // The default reject_setting of -1 matches no index, so every setting is accepted. set_ftol_abs
  // does not come through here and cannot be refused.
  nlopt_result setting(int i) const { return i == reject_setting ? NLOPT_INVALID_ARGS : NLOPT_SUCCESS; }
  mutable unsigned n_ = 0;
  mutable nlopt_func f_ = nullptr;
  mutable void* data_ = nullptr;
};

// A quadratic bowl around 0.5 + i / 1000 in the box [-1, 2].
CostValue bowl(std::span<const double> x, const CostContext&) {
  CostValue v{0, std::vector<double>(x.size())};
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Each coordinate has its own term, so holding some entries fixed does not move the best value
    // of the others. The largest centre, 0.5 + 186 / 1000 = 0.686, lies well inside the box, so no
    // bound is active at the minimum.
    const double d = x[i] - (0.5 + static_cast<double>(i) / 1000);
    v.cost += d * d;
    v.gradient[i] = 2 * d;
  }
  return v;
}

struct FitRun {
  // Starts as an error because a Result must hold something before run_fit assigns the real one.
  kivo::Result<FitResult, FitError> result = kivo::Err(FitError{});
  std::vector<std::string> lines;
};

FitRun run_fit(std::span<const std::size_t> fixed, const kivo_numerics::NloptApi* nlopt, CostFunction cost = bowl,
               std::size_t n = kFull) {
  std::vector<double> x0(n), lower(n, -1.0), upper(n, 2.0);
  for (std::size_t i = 0; i < n; ++i) x0[i] = 0.1 * static_cast<double>(i % 7);
  FitRun run;
  // The sink copies each line into a string, since a string_view need not outlive the call. It
  // refers to the local run, which is valid because the fit finishes before run_fit returns.
  FitSeams seams{nlopt, std::move(cost), [&run](std::string_view line) { run.lines.emplace_back(line); }};
  run.result = optimize_hand_model(CostContext{}, x0, lower, upper, fixed, seams);
  return run;
}

TEST(ParameterFit, FixedEntriesKeepTheirStartValues) {
  const FitRun free_run = run_fit({}, nullptr);
  ASSERT_TRUE(free_run.result) << free_run.result.error().message;
  EXPECT_EQ(free_run.lines.front(), "[optimize] fixed projection: full dims=187, optimized dims=187, fixed dims=0\n");

  const FitRun run = run_fit(kDriverFixed, nullptr);
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(run.lines.front(), "[optimize] fixed projection: full dims=187, optimized dims=177, fixed dims=10\n");
  const std::vector<double>& x = run.result->x;
  ASSERT_EQ(x.size(), kFull);
  for (std::size_t i = 0; i < kFull; ++i) {
    if (std::find(std::begin(kDriverFixed), std::end(kDriverFixed), i) != std::end(kDriverFixed)) {
      // Compared exactly, as a fixed entry must be carried over and not recomputed. Index 51 stays
      // at 0.1 * (51 % 7) = 0.2, although its free minimum would be 0.551.
      EXPECT_EQ(x[i], 0.1 * static_cast<double>(i % 7)) << i;
    } else {
      EXPECT_NEAR(x[i], 0.5 + static_cast<double>(i) / 1000, 1e-6) << i;
    }
  }
  // The cost covers the full vector, fixed entries included: index 51 alone adds (0.2 - 0.551)^2,
  // about 0.123.
  EXPECT_NEAR(run.result->cost, bowl(x, {}).cost, 1e-12);
  // The last line: evaluations, seconds with two decimals, cost with four.
  EXPECT_TRUE(std::regex_match(
      run.lines.back(),
      std::regex(R"(\[optimize\] done: [1-9][0-9]* evals in [0-9]+\.[0-9]{2}s, final cost = [0-9]+\.[0-9]{4}\n)")))
      << run.lines.back();
}

TEST(ParameterFit, BadFixedIndicesFailBeforeNlopt) {
  const struct {
    std::vector<std::size_t> fixed;
    const char* message;
  } cases[] = {
      {{3, 187}, "fixed parameter index 187 out of bounds for full length 187"},
      {{6, 9, 6, 500}, "duplicate fixed parameter index 6"},
  };
  // Index 187 is one past the last valid 186. In the second list the repeated 6 comes before 500
  // and is the one reported, so the first offending entry decides the message.
  for (const auto& c : cases) {
    StubNlopt stub;
    const FitRun run = run_fit(c.fixed, &stub);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message, c.message);
    EXPECT_EQ(stub.created, 0);
    EXPECT_TRUE(run.lines.empty());
  }
}

TEST(ParameterFit, ProgressLineEveryThousandEvaluations) {
  const struct {
    int calls;
    std::vector<std::string> evals;
  } cases[] = {{1, {"#0"}}, {999, {"#0"}}, {1001, {"#0", "#1000"}}, {2001, {"#0", "#1000", "#2000"}}};
  // Evaluations are numbered from 0: 1001 calls are the fewest that reach #1000, while 999 calls
  // end at #998 and print only #0. The closing line gives the count, one more than the last
  // number.
  for (const auto& c : cases) {
    StubNlopt stub;
    stub.calls = c.calls;
    const FitRun run = run_fit({}, &stub);
    ASSERT_TRUE(run.result);
    std::vector<std::string> seen;
    const std::regex line(R"(\[optimize\] eval (#[0-9]+), cost = [0-9]+\.[0-9]{4}\n)");
    for (const std::string& l : run.lines) {
      std::smatch m;
      // The projection and closing lines do not match the pattern and are passed over.
      if (std::regex_match(l, m, line)) seen.push_back(m[1]);
    }
    EXPECT_EQ(seen, c.evals) << c.calls;
    EXPECT_NE(run.lines.back().find("done: " + std::to_string(c.calls) + " evals"), std::string::npos);
    EXPECT_EQ(stub.ftol, 1e-10);
    EXPECT_EQ(stub.maxeval, 20000);
    EXPECT_EQ(stub.destroyed, 1);
  }
}

TEST(ParameterFit, FailureCodeIsNoError) {
  StubNlopt stub;
  stub.answer = NLOPT_ROUNDOFF_LIMITED;
  stub.calls = 3;
  const FitRun run = run_fit({}, &stub);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->x.size(), kFull);
  const double start_cost = bowl(run.result->x, {}).cost;
  // Four lines: the projection, evaluation #0, the final code and the closing summary. The code is
  // reported in a line while the result still holds a point.
  ASSERT_EQ(run.lines.size(), 4u);
  EXPECT_EQ(run.lines[2],
            fmt::format("[optimize] NLopt finished with code RoundoffLimited, cost = {:.4f}\n", start_cost));
  EXPECT_EQ(run.lines[3].rfind("[optimize] done: 3 evals in ", 0), 0u);
}

TEST(ParameterFit, RejectedSettingStopsTheRun) {
  const char* messages[] = {"NLopt rejected lower bounds: InvalidArgs", "NLopt rejected upper bounds: InvalidArgs",
                            "NLopt rejected relative function tolerance: InvalidArgs",
                            "NLopt rejected max evaluations: InvalidArgs"};
  for (int i = 0; i < 4; ++i) {
    StubNlopt stub;
    stub.reject_setting = i;
    const FitRun run = run_fit({}, &stub);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message, messages[i]);
    // The handle exists before the first setting is made, so each refusal must still release it,
    // exactly once.
    EXPECT_EQ(stub.destroyed, 1);
  }
}

TEST(ParameterFit, ShortGradientFailsAfterASuccessfulRun) {
  for (const bool stub_run : {true, false}) {
    StubNlopt stub;
    stub.calls = 5;
    int evaluations = 0;
    const auto short_gradient = [&evaluations](std::span<const double> x, const CostContext& ctx) {
      ++evaluations;
      CostValue v = bowl(x, ctx);
      // Leaves 186 derivatives for 187 entries.
      v.gradient.pop_back();
      return v;
    };
    const FitRun run = run_fit({}, stub_run ? &stub : nullptr, short_gradient);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), (FitError{"full gradient length 186 does not match full vector length 187", {}}));
    // All five stub calls take place, so the wrong length does not cut the run short; it turns a
    // successful finish into an error. With a null NloptApi the count is up to the optimizer,
    // hence the weaker bound.
    EXPECT_GE(evaluations, stub_run ? 5 : 1);
  }
}

TEST(ParameterFit, BrokenContractInTheCostStopsTheRun) {
  StubNlopt stub;
  stub.calls = 50;
  int evaluations = 0;
  const auto throwing = [&evaluations](std::span<const double>, const CostContext&) -> CostValue {
    // The throw must be caught within the callback and turned into a force_stop: of the 50 calls
    // allowed only two happen. The stub still answers success, so the error has to come from the
    // kept exception, whose text becomes the second field of FitError.
    if (++evaluations == 2) throw std::logic_error("expected flat 21-DOF theta_ref slice");
    return CostValue{1.0, std::vector<double>(kFull)};
  };
  const FitRun run = run_fit({}, &stub, throwing);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), (FitError{"NLopt objective callback failed", "expected flat 21-DOF theta_ref slice"}));
  EXPECT_EQ(evaluations, 2);
  EXPECT_EQ(stub.stops, 1);
  EXPECT_EQ(stub.destroyed, 1);
}

TEST(ParameterFit, NullGradientBufferStillEvaluates) {
  StubNlopt stub;
  // NLopt may pass a null gradient when it wants only the value, so the callback must not write
  // through it.
  stub.null_gradient = true;
  stub.calls = 2;
  int evaluations = 0;
  const auto counted = [&evaluations](std::span<const double> x, const CostContext& ctx) {
    ++evaluations;
    return bowl(x, ctx);
  };
  const FitRun run = run_fit({}, &stub, counted);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(evaluations, 2);
  EXPECT_EQ(run.result->cost, bowl(run.result->x, {}).cost);
}

TEST(ParameterFit, InvalidStartIsRefused) {
  std::vector<double> x0(10, 0.0), lower(10, -1.0), upper(10, 1.0);
  x0[4] = 3;
  const auto r = optimize_hand_model(CostContext{}, x0, lower, upper, {}, FitSeams{nullptr, bowl, [](auto) {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "x0[4]=3 is outside bounds [-1, 1]");
}

TEST(FixedProjection, RoundTrips) {
  const std::vector<double> base = {0, 1, 2, 3, 4, 5};
  const std::size_t fixed[] = {4, 1};
  const FixedProjection p(base, fixed);
  EXPECT_EQ(p.reduced_len(), 4u);
  // Indices 1 and 4 drop out and the rest keep their ascending order, whatever the order of the
  // fixed list.
  EXPECT_EQ(p.project(base), (std::vector<double>{0, 2, 3, 5}));
  EXPECT_EQ(p.expand(p.project(base)), base);
  EXPECT_EQ(p.expand(std::vector<double>{10, 12, 13, 15}), (std::vector<double>{10, 1, 12, 13, 4, 15}));
  // expand fills the fixed places from base, not from the projected vector, so the 9s at 1 and 4
  // come back as 1 and 4. Projecting after expanding, by contrast, gives back any reduced vector.
  EXPECT_EQ(p.expand(p.project(std::vector<double>{9, 9, 9, 9, 9, 9})), (std::vector<double>{9, 1, 9, 9, 4, 9}));
  const std::vector<double> reduced = {7, 8, 9, 10};
  EXPECT_EQ(p.project(p.expand(reduced)), reduced);
  const FixedProjection identity(base, {});
  EXPECT_EQ(identity.project(base), base);

  const auto what = [](auto&& f) -> std::string {
    // Only logic_error is turned into text; another exception type would leave the lambda and fail
    // the test.
    try {
      f();
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(what([&] { p.expand(std::vector<double>(5)); }), "reduced vector length 5 != projection reduced length 4");
  EXPECT_EQ(what([&] { p.project(std::vector<double>(5)); }), "full vector length 5 != projection full length 6");
  const std::size_t out[] = {6};
  EXPECT_EQ(what([&] { FixedProjection(base, out); }), "fixed parameter index 6 out of bounds for full len 6");
  const std::size_t twice[] = {2, 2};
  EXPECT_EQ(what([&] { FixedProjection(base, twice); }), "duplicate fixed parameter index 2");
}

}  // namespace
}  // namespace kivo_caliber
