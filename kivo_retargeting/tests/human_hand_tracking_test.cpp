// Whether the retargeting output follows a human hand: a session's first
// output must be nearly as good, in cost, as a fresh full solve of the same
// frame, whatever pose the hand is in. The first frame's smoothness term
// pulls towards the middle of the joint ranges; a weight much above the
// built-in one would hold the first output there.
#include <gtest/gtest.h>

#include "human_hand_paths.hpp"

namespace kivo_retargeting {
namespace {

TEST(HumanHandTracking, FirstOutputIsAsGoodAsAFreshFullSolve) {
  // With the built-in weight the pull costs up to 3% (a fist), and the
  // first-frame budgets stop a few 1e-3 short of convergence.
  constexpr double kAbsolute = 5e-3, kRelative = 0.05;
  for (std::uint32_t side = 0; side < 2; ++side) {
    const std::vector<testing::HumanPath> paths = testing::human_paths(side != 0);
    for (std::uint32_t model = 0; model < 2; ++model) {
      TopoOptimizer opt = TopoOptimizer::from_builtin(model, side).value();
      for (const testing::HumanPath& path : paths) {
        for (const bool last : {false, true}) {
          const KeypointValues& frame = last ? path.noisy.back() : path.noisy.front();
          opt.reset();
          const JointOutput q = opt.retarget(frame).value();
          const FrameTarget target =
              build_frame_target(opt.core(), preprocess_keypoints(opt.preprocessing(), frame)).value();
          const double fresh = testing::converged_pose_cost(opt.core(), target);
          EXPECT_LT(testing::pose_cost(opt.core(), target, testing::widen(q)), fresh * (1.0 + kRelative) + kAbsolute)
              << "generation " << model + 1 << (side != 0 ? ", right, " : ", left, ") << path.name
              << (last ? ", last" : ", first") << " frame";
        }
      }
    }
  }
}

}  // namespace
}  // namespace kivo_retargeting
