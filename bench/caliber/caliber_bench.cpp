// The calibration objective and the whole fit on the synthetic pose set.
#include <benchmark/benchmark.h>

#include <span>
#include <vector>

#include "caliber_test_poses.hpp"
#include "kivo_caliber/calibration_cost.hpp"
#include "kivo_caliber/parameter_fit.hpp"

namespace {

using namespace kivo_caliber;

struct FitProblem {
  CostContext ctx;
  std::vector<double> x0, lower, upper;
};

FitProblem fit_problem() {
  const auto set = testing::synthetic_set();
  FitProblem p{{testing::document_model(false), set.poses, {}, builtin_joint_limits()}, {}, {}, {}};
  p.x0 = p.ctx.base_model.to_vec();
  const auto bounds = p.ctx.base_model.default_bounds();
  p.lower = bounds->lower;
  p.upper = bounds->upper;
  for (const SolverPose& pose : set.poses) {
    const std::vector<double> start = pose.theta_init ? *pose.theta_init : std::vector<double>(21, 0.0);
    for (std::size_t i = 0; i < 21; ++i) {
      const JointRange& r = p.ctx.limits.ranges[i];
      p.x0.push_back(std::clamp(start[i], r.lower, r.upper));
      p.lower.push_back(r.lower);
      p.upper.push_back(r.upper);
    }
  }
  return p;
}

void BM_CostAndGradientSixPoses(benchmark::State& state) {
  const FitProblem p = fit_problem();
  for (auto _ : state) benchmark::DoNotOptimize(hand_model_cost(p.x0, p.ctx));
}
BENCHMARK(BM_CostAndGradientSixPoses)->Unit(benchmark::kMicrosecond);

void BM_FitSyntheticSet(benchmark::State& state) {
  const FitProblem p = fit_problem();
  static constexpr std::size_t kFixed[] = {6, 7, 17, 18, 28, 29, 39, 40, 50, 51};
  FitSeams quiet;
  quiet.progress = [](std::string_view) {};
  for (auto _ : state) {
    auto r = optimize_hand_model(p.ctx, p.x0, p.lower, p.upper, kFixed, quiet);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FitSyntheticSet)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
