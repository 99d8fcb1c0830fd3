// The stability window: its fill, variance, threshold, differing frame
// sizes and clearing.
#include "kivo_sdk/executors/calibrate/stability.hpp"

#include <gtest/gtest.h>

#include "kivo_rt/log.hpp"
#include "kivo_testing/sdk/emf_calibration_frames.hpp"

namespace kivo_sdk::executors::calibrate {
namespace {

using testing::moving_frame;
using testing::pose_frame;

TEST(StabilityWindow, EqualFramesAreStableOnceTheWindowIsFull) {
  StabilityWindow w(20, 2e-4);
  const auto still = emf_positions(pose_frame("flat_open"));
  for (int i = 0; i < 19; ++i) {
    EXPECT_FALSE(w.push(still));
    EXPECT_EQ(w.last_variance(), StabilityWindow::kUnknown);
  }
  EXPECT_TRUE(w.push(still));
  EXPECT_EQ(w.last_variance(), 0.0);
  EXPECT_EQ(w.frames(), 20u);
  w.clear();
  EXPECT_EQ(w.frames(), 0u);
  EXPECT_EQ(w.last_variance(), StabilityWindow::kUnknown);
  EXPECT_FALSE(w.push(still));
}

TEST(StabilityWindow, AnAlternatingCoordinateIsNotStable) {
  StabilityWindow w(20, 2e-4);
  const auto base = pose_frame("flat_open");
  for (std::size_t k = 0; k < 20; ++k) w.push(emf_positions(moving_frame(base, k)));
  // x alternates by ±0.02 m around its mean: a population variance of 4e-4 m².
  EXPECT_NEAR(w.last_variance(), 4e-4, 1e-9);
  EXPECT_FALSE(w.push(emf_positions(moving_frame(base, 20))));
  // Twenty still frames push the movement out again.
  for (int i = 0; i < 20; ++i) w.push(emf_positions(base));
  EXPECT_EQ(w.last_variance(), 0.0);
}

TEST(StabilityWindow, TheThresholdIsInclusiveAndNoiseDecides) {
  std::mt19937 rng(7);
  StabilityWindow quiet(20, 2e-4), noisy(20, 2e-4);
  bool q = false, n = true;
  for (int i = 0; i < 20; ++i) {
    q = quiet.push(emf_positions(pose_frame("pinch_index", {.sigma = 0.002, .rng = &rng})));
    n = noisy.push(emf_positions(pose_frame("pinch_index", {.sigma = 0.05, .rng = &rng})));
  }
  EXPECT_TRUE(q);
  EXPECT_FALSE(n);
  // Two values x apart have the population variance (x/2)²: a window whose
  // threshold is exactly that is stable.
  const float x = 0.02f;
  StabilityWindow at(2, 0.25 * static_cast<double>(x) * x);
  at.push({{0.0f, 0, 0}});
  EXPECT_TRUE(at.push({{x, 0, 0}}));
}

TEST(StabilityWindow, FramesOfDifferentSizesAreNeverStable) {
  kivo::log::ScopedCapture capture(kivo::log::Level::Warn);
  StabilityWindow w(3, 1.0);
  w.push(emf_positions(pose_frame("flat_open")));
  w.push(emf_positions(pose_frame("flat_open", {.fingers = 4})));
  EXPECT_FALSE(w.push(emf_positions(pose_frame("flat_open"))));
  EXPECT_EQ(w.last_variance(), StabilityWindow::kUnknown);
  EXPECT_TRUE(capture->contains(kivo::log::Level::Warn, kStabilityLogTarget,
                                "[stability] Inconsistent frame sizes in window: expected 5 points, got [5, 4, 5]"));
  StabilityWindow empty(2, 1.0);
  empty.push({});
  EXPECT_FALSE(empty.push({}));
}

}  // namespace
}  // namespace kivo_sdk::executors::calibrate
