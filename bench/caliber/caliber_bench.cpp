// The calibration objective and the whole fit on the synthetic pose set.
#include <benchmark/benchmark.h>

#include <span>
#include <vector>

#include "caliber_test_poses.hpp"
#include "kivo_caliber/calibration_cost.hpp"
#include "kivo_caliber/parameter_fit.hpp"

namespace {

using namespace kivo_caliber;

testing::FitProblem fit_problem() { return testing::synthetic_fit_problem(testing::synthetic_set()); }

void BM_CostAndGradientSixPoses(benchmark::State& state) {
  const testing::FitProblem p = fit_problem();
  for (auto _ : state) benchmark::DoNotOptimize(hand_model_cost(p.x0, p.ctx));
}
BENCHMARK(BM_CostAndGradientSixPoses)->Unit(benchmark::kMicrosecond);

void BM_FitSyntheticSet(benchmark::State& state) {
  const testing::FitProblem p = fit_problem();
  FitSeams quiet;
  quiet.progress = [](std::string_view) {};
  for (auto _ : state) {
    auto r = optimize_hand_model(p.ctx, p.x0, p.lower, p.upper, testing::kDriverFixedIndices, quiet);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FitSyntheticSet)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
