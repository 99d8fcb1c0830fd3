// Retargeting of human-like hands (the glove's hand model opening, closing
// and pinching, with tracker noise) by every built-in robot hand: the output
// follows the input continuously, and a slowly moving hand moves the robot
// slowly.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "human_hand_paths.hpp"

namespace kivo_retargeting {
namespace {

struct RobotKind {
  std::uint32_t model;
  std::uint32_t side;
  const char* name;
};

constexpr RobotKind kKinds[] = {
    {0, 1, "first generation, right"},
    {0, 0, "first generation, left"},
    {1, 1, "second generation, right"},
    {1, 0, "second generation, left"},
};

class HumanHandContinuity : public ::testing::TestWithParam<RobotKind> {};

TEST_P(HumanHandContinuity, OutputIsContinuousAndFollowsSlowMotionSlowly) {
  const RobotKind kind = GetParam();
  auto opt = TopoOptimizer::from_builtin(kind.model, kind.side);
  ASSERT_TRUE(opt) << opt.error().to_string();
  for (const auto& path : testing::human_paths(kind.side != 0)) {
    const testing::Continuity c = testing::continuity(*opt, path);
    SCOPED_TRACE(path.name);
    std::printf("%s, %s: %.3g rad per 1e-6 m, %.3g rad per slow frame (%d slow frames)\n", kind.name, path.name.c_str(),
                c.sensitivity, c.step, c.slow_frames);
    EXPECT_GT(c.slow_frames, 10);
    EXPECT_LT(c.sensitivity, 1e-3);
    EXPECT_LT(c.step, 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(BuiltInRobots, HumanHandContinuity, ::testing::ValuesIn(kKinds), [](const auto& info) {
  return std::string(info.param.model == 0 ? "Hand1" : "Hand2") + (info.param.side != 0 ? "Right" : "Left");
});

}  // namespace
}  // namespace kivo_retargeting
