// The keypoint preprocessing of a frame: the canonical hand frame, the
// rotation of the built-in configurations and the pinch attractor.
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "kivo_retargeting/canonical_frame.hpp"
#include "kivo_retargeting/preprocess.hpp"
#include "kivo_retargeting/topo_optimizer.hpp"
#include "retarget_fixtures.hpp"

namespace kivo_retargeting {
namespace {

using testing::hand_keypoints;

TEST(CanonicalFrame, WristAtOriginMiddleBaseOnTheThirdAxis) {
  std::mt19937_64 rng(7);
  for (HandSide side : {HandSide::Right, HandSide::Left}) {
    // The generator runs on between the sides, so the left side is tried on a different random
    // hand than the right.
    const Keypoints k = hand_keypoints(rng);
    const Keypoints out = canonical_hand_frame(k, side);
    EXPECT_LT(out[0].norm(), 1e-15);
    const double d = (k[9] - k[0]).norm();
    EXPECT_NEAR(out[9].x(), 0.0, 1e-12);
    EXPECT_NEAR(out[9].y(), 0.0, 1e-12);
    EXPECT_NEAR(out[9].z(), d, 1e-12);
    // With point 9 on the third axis, point 5 fixes the remaining turn about it: it lies in the
    // y-z plane, and the side only picks the sign of y.
    EXPECT_NEAR(out[5].x(), 0.0, 1e-12);
    if (side == HandSide::Right) EXPECT_GE(out[5].y(), 0.0);
    else EXPECT_LE(out[5].y(), 0.0);
  }
}

TEST(CanonicalFrame, RigidMotionLeavesTheOutputAndTheSideNegatesTwoAxes) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> n(0.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    const Keypoints k = hand_keypoints(rng);
    const Eigen::Matrix3d turn =
        Eigen::AngleAxisd(n(rng) * 2, Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized()).toRotationMatrix();
    const Eigen::Vector3d shift(n(rng), n(rng), n(rng));
    Keypoints moved;
    for (std::size_t i = 0; i < k.size(); ++i) moved[i] = turn * k[i] + shift;
    const Keypoints right = canonical_hand_frame(k, HandSide::Right);
    const Keypoints right_moved = canonical_hand_frame(moved, HandSide::Right);
    const Keypoints left = canonical_hand_frame(k, HandSide::Left);
    for (std::size_t i = 0; i < k.size(); ++i) {
      // The moved hand has been through a rotation and a shift, whose rounding needs the looser
      // bound. The left and right outputs below come from the same input and differ only in sign,
      // hence 1e-15.
      EXPECT_LT((right[i] - right_moved[i]).norm(), 1e-12) << "point " << i;
      EXPECT_NEAR(left[i].x(), -right[i].x(), 1e-15);
      EXPECT_NEAR(left[i].y(), -right[i].y(), 1e-15);
      EXPECT_NEAR(left[i].z(), right[i].z(), 1e-15);
    }
  }
}

TEST(CanonicalFrame, DegenerateOrHugeInputGivesNaNPoints) {
  // Coinciding points give no direction to build axes from. In the huge hand each coordinate of
  // point 9 minus point 0 is 2e308 in size, beyond the largest double (about 1.8e308), so the
  // difference is infinite.
  Keypoints same;
  same.fill(Eigen::Vector3d(0.1, 0.2, 0.3));
  std::mt19937_64 rng(3);
  Keypoints huge = hand_keypoints(rng);
  huge[9] = Eigen::Vector3d(1e308, -1e308, 1e308);
  huge[0] = Eigen::Vector3d(-1e308, 1e308, -1e308);
  for (const Keypoints& k : {same, huge}) {
    const Keypoints out = canonical_hand_frame(k, HandSide::Right);
    EXPECT_FALSE(out[9].allFinite());
  }
}

TEST(Pinch, WeightsWithTheBuiltInSettings) {
  struct Case {
    double mm;
    double weight;
  };
  // The figures fit tanh((9 - mm) / 3) / tanh(3), cut off at zero from 9 mm on: at 8 mm that is
  // 0.3215 / 0.9951 = 0.3231.
  for (const Case c :
       {Case{0.0, 1.0}, Case{2.0, 0.9862}, Case{4.5, 0.9096}, Case{8.0, 0.3231}, Case{9.0, 0.0}, Case{20.0, 0.0}}) {
    EXPECT_NEAR(pinch_weight(c.mm / 1000.0, 0.009, 0.0015), c.weight, 5e-5) << c.mm << " mm";
  }
  // An infinite distance must give a plain zero, not NaN, which would spread into the keypoints.
  EXPECT_EQ(pinch_weight(std::numeric_limits<double>::infinity(), 0.009, 0.0015), 0.0);
}

TEST(Pinch, OnlyTheCloseFingertipAndTheThumbMoveTowardsTheirMidpoint) {
  Keypoints k;
  // These points lie in the plane z = 0 while both tips below are set at z = 0.1, so the remaining
  // fingertips are at least 10 cm from the thumb tip, far outside the 9 mm range.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = Eigen::Vector3d(0.02 * double(i % 4), 0.03 * double(i / 4), 0.0);
  k[4] = Eigen::Vector3d(0.0, 0.0, 0.1);
  k[8] = Eigen::Vector3d(0.004, 0.0, 0.1);  // 4 mm from the thumb tip
  const Keypoints before = k;
  const double w = pinch_weight(0.004, 0.009, 0.0015);
  const Eigen::Vector3d mid = (before[4] + before[8]) / 2;

  PinchAttractor pinch{true, 0.009, 0.0015};
  apply_pinch(k, pinch);
  // Both tips cover the share w of their way to the midpoint taken before either moved. Here w is
  // about 0.936, so the 4 mm gap shrinks to about 0.26 mm and the tips do not meet.
  EXPECT_LT((k[4] - (before[4] + w * (mid - before[4]))).norm(), 1e-15);
  EXPECT_LT((k[8] - (before[8] + w * (mid - before[8]))).norm(), 1e-15);
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (i != 4 && i != 8) {
      EXPECT_EQ(k[i], before[i]) << "point " << i;
    }
  }

  // The tips are still 4 mm apart here, so only the switch can keep them unmoved.
  Keypoints off = before;
  pinch.enabled = false;
  apply_pinch(off, pinch);
  EXPECT_EQ(off, before);
}

TEST(Preprocess, BuiltInRotationsAndNoOffsets) {
  auto hand1 = TopoOptimizer::from_builtin(0, 1);
  auto hand2 = TopoOptimizer::from_builtin(1, 0);
  ASSERT_TRUE(hand1 && hand2);
  EXPECT_FALSE(hand1->preprocessing().has_offsets);
  EXPECT_FALSE(hand2->preprocessing().has_offsets);
  EXPECT_FALSE(any_nonzero(hand1->preprocessing().rotation_deg));

  const Eigen::Matrix3d r = rotation_from_degrees(hand2->preprocessing().rotation_deg);
  const Eigen::Vector3d p(0.3, -0.7, 1.1);
  // The rotation maps (x, y, z) to (y, -x, z), a turn of -90 degrees about the third axis.
  EXPECT_LT((r * p - Eigen::Vector3d(-0.7, -0.3, 1.1)).norm(), 1e-15);

  // Hand 1 is the canonical frame alone (its pinch aside, which these
  // fingertips are too far apart for).
  std::mt19937_64 rng(5);
  const Keypoints k = hand_keypoints(rng);
  const KeypointValues values = testing::flatten(k);
  const Keypoints canonical = canonical_hand_frame(k, HandSide::Right);
  const Keypoints pre1 = preprocess_keypoints(hand1->preprocessing(), values);
  // Exact equality: a zero rotation and an idle pinch must not alter even the last bit. The side
  // is Right because hand 1 was made with side 1.
  for (std::size_t i = 0; i < k.size(); ++i) EXPECT_EQ(pre1[i], canonical[i]);
}

}  // namespace
}  // namespace kivo_retargeting
