// One evaluation of the retargeting cost with its gradient on a generated
// 20-joint hand with the built-in hand-1 settings.
#include <random>

#include <benchmark/benchmark.h>

#include "topo_test_models.hpp"

namespace {

using namespace kivo_retargeting;

struct Setup {
  Setup()
      : rng(77),
        core(testing::make_core(testing::make_hand1_urdf(rng, "right"), testing::hand1_config(HandSide::Right))) {
    target = build_frame_target(core, testing::random_human(rng, core)).value();
    q = testing::random_q(rng, core);
    reference = testing::random_q(rng, core);
  }
  std::mt19937_64 rng;
  TopoCore core;
  FrameTarget target;
  JointVector q;
  JointVector reference;
};

void BM_Stage2Objective(benchmark::State& state) {
  const Setup s;
  for (auto _ : state) {
    CostGradient out = stage2_objective(s.core, s.q, s.reference, s.target);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Stage2Objective);

void BM_Stage1Objective(benchmark::State& state) {
  const Setup s;
  for (auto _ : state) {
    CostGradient out = stage1_objective(s.core, s.q, s.reference, s.target);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Stage1Objective);

void BM_FrameTarget(benchmark::State& state) {
  const Setup s;
  for (auto _ : state) {
    auto target = build_frame_target(s.core, s.target.source_points);
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK(BM_FrameTarget);

}  // namespace
