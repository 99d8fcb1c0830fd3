/*
 * Checks the synthetic poses themselves and then that the optimiser, started away from the true
 * hand, recovers it from them. The first test matters to the second: poses outside the joint
 * limits or with open pinches would pull the fit away from the recorded hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/parameter_fit.hpp"
#include "kivo_core/number_text.hpp"
#include "kivo_testing/caliber/caliber_test_poses.hpp"

namespace kivo_caliber {
namespace {

TEST(SyntheticSet, PinchesCloseAndAnglesStayInside) {
  const auto set = testing::synthetic_set();
  ASSERT_EQ(set.poses.size(), 6u);
  const JointLimits& limits = builtin_joint_limits();
  for (std::size_t k = 0; k < set.poses.size(); ++k) {
    for (std::size_t i = 0; i < kNumJointAngles; ++i) {
      // Angles keep one degree away from both limits; the 1e-12 only absorbs rounding.
      EXPECT_GE(set.angles[k][i], limits.ranges[i].lower + testing::kOneDegree - 1e-12) << k << " " << i;
      EXPECT_LE(set.angles[k][i], limits.ranges[i].upper - testing::kOneDegree + 1e-12) << k << " " << i;
    }
    // Poses that are not pinches give no target and are skipped.
    if (const auto target = pinch_target(set.poses[k].name)) {
      EXPECT_LT(pinch_contact_cost(set.truth, set.angles[k], *target, 1.0), 1e-12) << set.poses[k].name;
    }
  }
}

// The fit from document A finds the hand the poses were recorded from.
TEST(SyntheticFit, RecoversTheRecordedHand) {
  const auto set = testing::synthetic_set();
  const testing::FitProblem p = testing::synthetic_fit_problem(set);
  std::vector<std::string> lines;
  FitSeams seams;
  seams.progress = [&lines](std::string_view l) { lines.emplace_back(l); };
  const auto fit = optimize_hand_model(p.ctx, p.x0, p.lower, p.upper, testing::kDriverFixedIndices, seams);
  ASSERT_TRUE(fit) << fit.error().message;
  // The solution holds the 61 hand parameters first, then 21 joint angles for each pose.
  const HandModel fitted = HandModel::from_vec(p.ctx.base_model, std::span<const double>(fit->x).first(NUM_PARAMS));
  double worst_bone = 0;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const Bones& b = fitted.finger(f).bones;
    worst_bone = std::max({worst_bone, std::abs(b.proximal - set.truth.finger(f).bones.proximal),
                           std::abs(b.middle - set.truth.finger(f).bones.middle),
                           std::abs(b.distal - set.truth.finger(f).bones.distal)});
    // Bones are in millimetres here, so each may be off by 1 mm, while the coil positions the fit
    // observes directly must agree to 0.1 mm below.
    const Bones& t = set.truth.finger(f).bones;
    EXPECT_NEAR(b.proximal, t.proximal, 1.0) << finger_name(f);
    EXPECT_NEAR(b.middle, t.middle, 1.0) << finger_name(f);
    EXPECT_NEAR(b.distal, t.distal, 1.0) << finger_name(f);
  }
  double worst = 0;
  for (std::size_t k = 0; k < set.poses.size(); ++k) {
    // Pose k starts at 61 + 21 * k: pose 2 takes entries 103 to 123, and pose 5 ends at 186, the
    // last of 187.
    const std::span<const double> theta = std::span<const double>(fit->x).subspan(NUM_PARAMS + 21 * k, 21);
    for (std::size_t f = 0; f < kFingerCount; ++f) {
      // Runs the fitted hand forward with its fitted angles, so errors in bones and angles that
      // cancel at the coil do not count here.
      const double err = (finger_fk(fitted, f, finger_theta(f, theta)).coil().p - set.poses[k].emf[f].pos).norm();
      EXPECT_LT(err, 0.1) << set.poses[k].name << " " << finger_name(f);
      worst = std::max(worst, err);
    }
  }
  RecordProperty("worst_bone_error_mm", kivo_core::sci_number(worst_bone, 2));
  RecordProperty("worst_coil_error_mm", kivo_core::sci_number(worst, 2));
  RecordProperty("final_cost", kivo_core::sci_number(fit->cost, 4));
  ASSERT_FALSE(lines.empty());
  // 61 + 6 * 21 = 187 entries in full; the 10 held fixed leave 177 to optimise. A change to the
  // fixed indices or the parameter count changes this line.
  EXPECT_EQ(lines.front(), "[optimize] fixed projection: full dims=187, optimized dims=177, fixed dims=10\n");
}

}  // namespace
}  // namespace kivo_caliber
