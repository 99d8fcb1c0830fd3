/*
 * Solves hand frames one after another for joint angles. create builds the tree and the cost
 * model; retarget checks and preprocesses a frame, has solve_frame run two bounded minimisations,
 * the second starting where the first ended, and low-pass filters the answer. Two pieces of state
 * carry over between frames: the unfiltered previous solution, which starts and anchors the next
 * solve, and the last filtered output. reset clears both, so the next frame counts as the first.
 */
#include "kivo_retargeting/topo_optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "kivo_numerics/sqp_minimiser.hpp"
#include "kivo_retargeting/log_targets.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_retargeting {
namespace {

using StageFn = CostGradient (*)(const TopoCore&, const JointVector&, const JointVector&, const FrameTarget&);

// Adapts a plain stage function to the minimiser's interface. It holds references only, so the
// core, reference and target must outlive it; run_stage builds and drops it within a single call.
class StageObjective final : public kivo_numerics::SqpObjective {
 public:
  StageObjective(StageFn fn, const TopoCore& core, const JointVector& reference, const FrameTarget& target)
      : fn_(fn), core_(core), reference_(reference), target_(target) {}

  double evaluate(std::span<const double> x, std::span<double> gradient) override {
    const JointVector q = Eigen::Map<const JointVector>(x.data());
    const CostGradient cg = fn_(core_, q, reference_, target_);
    // The gradient is written only into a span of full size, so an empty span yields just the
    // cost.
    if (gradient.size() == kJointCount)
      std::copy(cg.gradient.data(), cg.gradient.data() + kJointCount, gradient.data());
    return cg.cost;
  }

 private:
  StageFn fn_;
  const TopoCore& core_;
  const JointVector& reference_;
  const FrameTarget& target_;
};

RetargetError invalid(std::string message) { return RetargetError::InvalidKeypoints{std::move(message)}; }

constexpr std::size_t kWristValue = 0;
// Offset of point 9 in the flat array, values 27 to 29.
constexpr std::size_t kMiddleBaseValue = 3 * 9;

// The hand frame's x axis runs from the middle finger base to the wrist; with
// the two at one point (all points at one point, say) there is no frame.
bool wrist_on_middle_base(const KeypointValues& values) {
  double squared = 0.0;
  for (std::size_t c = 0; c < 3; ++c) {
    const double d = values[kWristValue + c] - values[kMiddleBaseValue + c];
    squared += d * d;
  }
  // Negated so that a NaN sum also counts as having no frame.
  return !(squared > 0.0);
}

}  // namespace

// Rejects NaN, Inf and hands where no coordinate exceeds 1e-8 in magnitude. solve_frame applies
// this after preprocessing, so it also catches bad values that arise there.
kivo::Result<Keypoints, RetargetError> check_keypoints(const KeypointValues& values) {
  double largest = 0.0;
  for (double v : values) {
    const double a = std::abs(v);
    if (!std::isfinite(a)) return kivo::Err(invalid("contains NaN or Inf"));
    largest = std::max(largest, a);
  }
  if (largest <= 1e-8) return kivo::Err(invalid("all zeros"));
  Keypoints points;
  for (std::size_t i = 0; i < points.size(); ++i) {
    points[i] = Eigen::Vector3d(values[3 * i], values[3 * i + 1], values[3 * i + 2]);
  }
  return points;
}

// Needs lower <= upper for each joint, as std::clamp requires.
void clamp_to_joint_limits(const KinematicTree& tree, JointVector& x) {
  const std::size_t n = std::min<std::size_t>(kJointCount, tree.joint_limits.size());
  for (std::size_t j = 0; j < n; ++j) {
    const auto [lower, upper] = tree.joint_limits[j];
    auto& v = x[static_cast<Eigen::Index>(j)];
    v = std::clamp(v, lower, upper);
  }
}

TopoOptimizer::TopoOptimizer(TopoCore core, PreprocessSettings preprocess, float alpha,
                             const kivo_numerics::NloptApi& nlopt)
    : core_(std::move(core)), preprocess_(std::move(preprocess)), nlopt_(&nlopt) {
  low_pass_.alpha = alpha;
}

kivo::Result<TopoOptimizer, RetargetError> TopoOptimizer::create(ResolvedConfig config, std::string_view urdf,
                                                                 bool right_hand,
                                                                 const kivo_numerics::NloptApi& nlopt) {
  const HandSide side = right_hand ? HandSide::Right : HandSide::Left;
  auto tree = build_kinematic_tree(urdf, hand_side_text(side));
  if (!tree) return kivo::Err(std::move(tree).error());
  // Has to come before build_keypoint_model, which merely asserts the same count, and before any
  // fixed-size joint vector is used.
  if (tree->joint_count != kJointCount) {
    return kivo::Err(RetargetError::Config{
        fmt::format("I/O contract expects {} joints, URDF has {}", kJointCount, tree->joint_count)});
  }
  auto core = build_keypoint_model(std::move(tree).value(), config);
  if (!core) return kivo::Err(std::move(core).error());
  PreprocessSettings preprocess = preprocess_settings(config, side);
  return TopoOptimizer(std::move(core).value(), std::move(preprocess), static_cast<float>(config.lp_alpha), nlopt);
}

// A rejected frame returns before either piece of carried state is updated, so the next good frame
// continues from the last good one.
kivo::Result<JointOutput, RetargetError> TopoOptimizer::retarget(const KeypointValues& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return kivo::Err(invalid("contains NaN or Inf"));
  }
  if (wrist_on_middle_base(values)) return kivo::Err(invalid(kDegenerateKeypoints));
  auto x = solve_frame(preprocess_keypoints(preprocess_, values));
  if (!x) return kivo::Err(std::move(x).error());
  // The first frame has nothing to blend with, so it passes through unfiltered and seeds the
  // filter.
  if (!low_pass_.last) {
    low_pass_.last = *x;
    return *x;
  }
  JointOutput& last = *low_pass_.last;
  // Moves part of the way to the new value: with alpha 0.25, a last value of 1.0 and a new one of
  // 2.0 give 1.25.
  for (std::size_t j = 0; j < kJointCount; ++j) last[j] = last[j] + (((*x)[j] - last[j]) * low_pass_.alpha);
  return last;
}

void TopoOptimizer::reset() {
  low_pass_.last.reset();
  core_.prev_solution.reset();
}

kivo::Result<JointOutput, RetargetError> TopoOptimizer::solve_frame(const Keypoints& keypoints) {
  KeypointValues flat{};
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    for (int c = 0; c < 3; ++c) flat[3 * i + static_cast<std::size_t>(c)] = keypoints[i][c];
  }
  auto points = check_keypoints(flat);
  if (!points) return kivo::Err(std::move(points).error());

  JointVector lower, upper, x0;
  for (std::size_t j = 0; j < kJointCount; ++j) {
    const auto e = static_cast<Eigen::Index>(j);
    std::tie(lower[e], upper[e]) = core_.joint_bounds[j];
    // A first frame starts in the middle of each range; limits of -0.5 and 1.5 give 0.5.
    x0[e] = (lower[e] + upper[e]) / 2.0;
  }
  const bool later = core_.prev_solution.has_value();
  if (later) x0 = *core_.prev_solution;
  // Rounding to float can leave a stored solution just outside a limit, and the minimiser needs a
  // start within its bounds.
  clamp_to_joint_limits(core_.tree, x0);
  // The smoothness term pulls both stages towards this point: the previous solution, or the
  // mid-range pose on a first frame.
  const JointVector reference = later ? *core_.prev_solution : x0;

  auto target = build_frame_target(core_, *points);
  if (!target) return kivo::Err(std::move(target).error());

  const TopoConfig& topo = core_.topo;
  auto run_stage = [&](StageFn fn, std::uint64_t maxeval, const JointVector& start) {
    JointVector x = start;
    StageObjective objective(fn, core_, reference, *target);
    const kivo_numerics::SqpOutcome outcome = kivo_numerics::minimise_bounded(
        *nlopt_, objective, std::span<double>(x.data(), kJointCount),
        std::span<const double>(lower.data(), kJointCount), std::span<const double>(upper.data(), kJointCount),
        kivo_numerics::SqpSettings{maxeval, topo.nlopt_ftol_abs});
    if (!outcome.success) {
      kivo::log::write(kivo::log::Level::Warn, log_target::kTopo, "[TopoOptimizer] stage failed: {}", outcome.status);
      // Discards whatever a failed run left in x. The next stage, or the output, then uses the
      // stage's own start, so a frame still gets an answer.
      x = start;
    }
    clamp_to_joint_limits(core_.tree, x);
    return x;
  };
  // The first frame has its own evaluation budgets, since it starts from mid-range and not from a
  // solved pose.
  const JointVector x1 =
      run_stage(&stage1_objective, later ? topo.later_frame_stage1_maxeval : topo.first_frame_stage1_maxeval, x0);
  const JointVector x2 =
      run_stage(&stage2_objective, later ? topo.later_frame_stage2_maxeval : topo.first_frame_stage2_maxeval, x1);

  JointOutput out{};
  JointVector widened;
  for (std::size_t j = 0; j < kJointCount; ++j) {
    const auto e = static_cast<Eigen::Index>(j);
    out[j] = static_cast<float>(x2[e]);
    // Keeps the value as rounded to float, so the next frame starts from exactly what this call
    // returned, before filtering.
    widened[e] = static_cast<double>(out[j]);
  }
  core_.prev_solution = widened;
  return out;
}

}  // namespace kivo_retargeting
