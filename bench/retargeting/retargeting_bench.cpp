// One evaluation of the retargeting cost with its gradient on a generated
// 20-joint hand with the built-in hand-1 settings, and the frame step.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "human_hand_paths.hpp"
#include "kivo_retargeting/sqp_minimiser.hpp"
#include "kivo_retargeting/topo_optimizer.hpp"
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

// The frame step of a built-in optimiser (second-generation right hand) on
// the model's own keypoints along a smooth joint path: later frames (budgets
// 1 and 10, with their 99th percentile), first frames (after a reset,
// budgets 50 and 80) and creation from the built-in assets. Beside them,
// NLopt's SLSQP alone on a trivial 20-variable objective with the same
// evaluation budgets.
namespace frame_step {

std::vector<KeypointValues> smooth_path(const TopoCore& core, int frames) {
  std::vector<KeypointValues> out;
  for (int t = 0; t < frames; ++t) {
    JointVector q;
    for (Eigen::Index j = 0; j < q.size(); ++j) {
      const auto [lower, upper] = core.joint_bounds[std::size_t(j)];
      q[j] = (lower + upper) / 2 + 0.3 * (upper - lower) * std::sin(0.03 * t + 0.5 * double(j));
    }
    const RobotKeypoints robot = robot_keypoints(core, q);
    KeypointValues v{};
    for (std::size_t k = 0; k < kKeypointCount; ++k) {
      for (int c = 0; c < 3; ++c) v[3 * k + std::size_t(c)] = robot.positions[k][c];
    }
    out.push_back(v);
  }
  return out;
}

void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_LaterFrame(benchmark::State& state) {
  TopoOptimizer opt = TopoOptimizer::from_builtin(1, 1).value();
  const auto path = smooth_path(opt.core(), 1000);
  (void)opt.retarget(path[0]);
  std::vector<double> us;
  std::size_t i = 1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto q = opt.retarget(path[i]);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(q);
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    if (++i == path.size()) i = 1;
  }
  percentiles(state, us);
}
BENCHMARK(BM_LaterFrame)->Unit(benchmark::kMicrosecond);

void BM_FirstFrame(benchmark::State& state) {
  TopoOptimizer opt = TopoOptimizer::from_builtin(1, 1).value();
  const auto path = smooth_path(opt.core(), 100);
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    opt.reset();
    const auto start = std::chrono::steady_clock::now();
    auto q = opt.retarget(path[i]);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(q);
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    if (++i == path.size()) i = 0;
  }
  percentiles(state, us);
}
BENCHMARK(BM_FirstFrame)->Unit(benchmark::kMicrosecond);

void BM_Create(benchmark::State& state) {
  for (auto _ : state) {
    auto opt = TopoOptimizer::from_builtin(1, 1);
    benchmark::DoNotOptimize(opt);
  }
}
BENCHMARK(BM_Create)->Unit(benchmark::kMicrosecond);

// An extended Rosenbrock function: far from converged within these budgets.
class Trivial final : public SqpObjective {
 public:
  int evaluations = 0;
  double evaluate(std::span<const double> x, std::span<double> g) override {
    ++evaluations;
    double f = 0.0;
    if (!g.empty()) std::fill(g.begin(), g.end(), 0.0);
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
      const double a = x[i + 1] - x[i] * x[i], b = 1.0 - x[i];
      f += 100 * a * a + b * b;
      if (!g.empty()) {
        g[i] += -400 * x[i] * a - 2 * b;
        g[i + 1] += 200 * a;
      }
    }
    return f;
  }
};

void BM_SlsqpTrivial(benchmark::State& state) {
  const std::vector<double> lower(20, -2.0), upper(20, 2.0);
  const SqpSettings settings{static_cast<std::uint64_t>(state.range(0)), 0.0};
  double evaluations = 0, runs = 0;
  for (auto _ : state) {
    std::vector<double> x(20, -1.2);
    Trivial f;
    auto outcome = minimise_bounded(kivo_caliber::system_nlopt(), f, x, lower, upper, settings);
    benchmark::DoNotOptimize(outcome);
    evaluations += f.evaluations;
    runs += 1;
  }
  state.counters["evaluations"] = evaluations / std::max(runs, 1.0);
}
BENCHMARK(BM_SlsqpTrivial)->Arg(11)->Arg(80)->Arg(130)->Unit(benchmark::kMicrosecond);

}  // namespace frame_step

// Every built-in robot kind fed the human-like paths (the glove's hand model
// opening, closing and pinching with 1 mm tracker noise, 60 frames each):
// the time of the four paths (each from a first frame) and the percentiles
// of its later frames, beside the largest output change for 1e-6 m of input
// noise, the largest frame-to-frame change where the hand moves less than
// 2 mm per frame, and how far in cost the first output and the output after
// the last pose is held for 10 frames stay above a fresh full solve.
namespace human_hand {

void BM_HumanHandPaths(benchmark::State& state) {
  const auto model = static_cast<std::uint32_t>(state.range(0) / 2);
  const auto side = static_cast<std::uint32_t>(state.range(0) % 2);
  TopoOptimizer opt = TopoOptimizer::from_builtin(model, side).value();
  const auto paths = testing::human_paths(side != 0);
  double sensitivity = 0.0, step = 0.0, first_gap = 0.0, held_gap = 0.0;
  for (const auto& path : paths) {
    const testing::Continuity c = testing::continuity(opt, path);
    sensitivity = std::max(sensitivity, c.sensitivity);
    step = std::max(step, c.step);
    const testing::Tracking t = testing::tracking(opt, path);
    first_gap = std::max(first_gap, t.first_gap);
    held_gap = std::max(held_gap, t.held_gap);
  }
  std::vector<double> us;
  for (auto _ : state) {
    for (const auto& path : paths) {
      opt.reset();
      for (std::size_t i = 0; i < path.noisy.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto q = opt.retarget(path.noisy[i]);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(q);
        if (i > 0) us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      }
    }
  }
  frame_step::percentiles(state, us);
  state.counters["rad_per_1e-6m"] = sensitivity;
  state.counters["slow_step_rad"] = step;
  state.counters["first_cost_gap"] = first_gap;
  state.counters["held10_cost_gap"] = held_gap;
  state.SetLabel(std::string(model == 0 ? "first" : "second") + " generation, " + (side != 0 ? "right" : "left"));
}
BENCHMARK(BM_HumanHandPaths)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace human_hand
}  // namespace
