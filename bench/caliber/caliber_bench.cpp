// The calibration objective, the whole fit on the synthetic pose set, and the
// whole calibration from recorded frames (the fit with the pose averaging,
// IK seeding, URDF texts and evaluation around it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <vector>

#include "kivo_caliber/calibration_cost.hpp"
#include "kivo_caliber/calibration_driver.hpp"
#include "kivo_caliber/parameter_fit.hpp"
#include "kivo_testing/caliber/caliber_test_frames.hpp"
#include "kivo_testing/caliber/caliber_test_poses.hpp"
#include "kivo_testing/caliber/fit_fixtures.hpp"

namespace {

using namespace kivo_caliber;

testing::FitProblem fit_problem() { return testing::synthetic_fit_problem(testing::synthetic_set()); }

void BM_CostAndGradientSixPoses(benchmark::State& state) {
  const testing::FitProblem p = fit_problem();
  for (auto _ : state) benchmark::DoNotOptimize(hand_model_cost(p.x0, p.ctx));
}
BENCHMARK(BM_CostAndGradientSixPoses)->Unit(benchmark::kMicrosecond);

// Argument 0: the template-proportioned hand (bones 5% long); 1: a hand up
// to 12% off the template (long fingers, short thumb). Beside the time, the
// largest error of the recovered bones and the final cost.
void BM_FitSyntheticSet(benchmark::State& state) {
  const testing::SyntheticSet set =
      state.range(0) == 0 ? testing::synthetic_set()
                          : testing::synthetic_set(testing::off_template_truth(testing::kOffTemplateHand));
  const testing::FitProblem p = testing::synthetic_fit_problem(set);
  FitSeams quiet;
  quiet.progress = [](std::string_view) {};
  double bone_error = 0, cost = 0;
  for (auto _ : state) {
    auto r = optimize_hand_model(p.ctx, p.x0, p.lower, p.upper, testing::kDriverFixedIndices, quiet);
    benchmark::DoNotOptimize(r);
    if (!r) {
      state.SkipWithError("fit failed");
      return;
    }
    const HandModel fitted = HandModel::from_vec(p.ctx.base_model, std::span<const double>(r->x).first(NUM_PARAMS));
    bone_error = testing::worst_bone_error(fitted, set.truth);
    cost = r->cost;
  }
  state.counters["worst_bone_err_mm"] = bone_error;
  state.counters["final_cost"] = cost;
}
BENCHMARK(BM_FitSyntheticSet)->ArgName("off_template")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

// 20 frames per pose with 0.2 mm noise; the calibration's standard-error
// lines go to /dev/null meanwhile.
void BM_CalibrateHandModel20Frames(benchmark::State& state) {
  testing::FrameOptions opt;
  opt.noise_mm = 0.2;
  opt.flip_signs = true;
  const CalibrationPoseMap frames = testing::synthetic_frames(testing::synthetic_set(), opt);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  bool ok = true;
  for (auto _ : state) {
    auto r = calibrate_hand_model(frames, false, false);
    ok = ok && r.ok();
    benchmark::DoNotOptimize(r);
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  if (!ok) state.SkipWithError("calibration failed");
}
BENCHMARK(BM_CalibrateHandModel20Frames)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
