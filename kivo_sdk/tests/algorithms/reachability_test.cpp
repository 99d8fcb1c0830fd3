#include "kivo_sdk/algorithms/reachability.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kivo_sdk/devices/kivo_glove/model/builtin_models.hpp"

namespace kivo_sdk::algorithms {
namespace {

using kivo_formats::urdf::Joint;

JointMap builtin_joints(Handedness side) {
  auto robot = kivo_formats::urdf::parse_urdf(devices::kivo_glove::model::builtin_hand_urdf(side));
  EXPECT_TRUE(robot.ok());
  return joint_map(robot.value()).value();
}

float dot(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Every combination of the chain's samples, the first joint slowest.
std::vector<std::vector<float>> sample_grid(std::size_t chain, Handedness side) {
  std::vector<std::vector<float>> grid{{}};
  for (const auto& joint : reach_samples(chain, side)) {
    std::vector<std::vector<float>> next;
    for (const auto& prefix : grid) {
      for (float a : joint) {
        next.push_back(prefix);
        next.back().push_back(a);
      }
    }
    grid = std::move(next);
  }
  return grid;
}

TEST(ReachabilityPlanes, SamplesCoverEachRangeMirroredForTheLeftHand) {
  const float deg = 0.017453292f;
  // Thumb cmc_rot (-45, 45): the midpoint is 0, so no extra sample.
  EXPECT_EQ(reach_samples(0, Handedness::Right)[0], (std::vector<float>{-45 * deg, -45 * deg + 0.25f * 90 * deg, 0.0f,
                                                                        -45 * deg + 0.75f * 90 * deg, 45 * deg}));
  // Index mcp_flex (-10, 89.5) gains 0; mirrored for the left hand.
  const auto right = reach_samples(1, Handedness::Right)[0];
  const auto left = reach_samples(1, Handedness::Left)[0];
  ASSERT_EQ(right.size(), 6u);
  EXPECT_EQ(right.front(), -10 * deg);
  EXPECT_EQ(right.back(), 0.0f);
  EXPECT_EQ(left.front(), -89.5f * deg);
  EXPECT_EQ(left[4], 10 * deg);
  // Abduction is not mirrored; pip and dip (0.5, 89.5) hold no zero.
  EXPECT_EQ(reach_samples(1, Handedness::Left)[1], reach_samples(1, Handedness::Right)[1]);
  EXPECT_EQ(reach_samples(1, Handedness::Right)[2].size(), 5u);
  for (Handedness side : {Handedness::Left, Handedness::Right}) {
    EXPECT_EQ(sample_grid(0, side).size(), 6480u);
    for (std::size_t k = 1; k < 5; ++k) EXPECT_EQ(sample_grid(k, side).size(), 900u);
  }
}

TEST(ReachabilityPlanes, BuiltInModelsGiveFivePlanesWithEverySampleOnItsSide) {
  for (Handedness side : {Handedness::Left, Handedness::Right}) {
    SCOPED_TRACE(to_string(side));
    const JointMap joints = builtin_joints(side);
    auto planes = reachability_planes(joints, side);
    ASSERT_TRUE(planes.ok()) << planes.error();
    const Pose tx = joint_transform(joints.at("emf_tx_base_fixed"), 0).value();
    for (std::size_t k = 0; k < 5; ++k) {
      SCOPED_TRACE(k);
      const ReachPlane& p = planes.value()[k];
      ASSERT_TRUE(std::isfinite(p.d));
      EXPECT_NEAR(dot(p.n, p.n), 1.0f, 1e-5f);
      // The lowest sample sits exactly at the margin, every other above it.
      float lowest = INFINITY;
      for (const auto& angles : sample_grid(k, side)) {
        const Vec3f w = chain_forward_kinematics(joints, finger_chains()[k], angles).value().t;
        const Vec3f c = rotate(conjugate(tx.q), Vec3f{w[0] - tx.t[0], w[1] - tx.t[1], w[2] - tx.t[2]});
        lowest = std::min(lowest, dot(p.n, c) + p.d);
      }
      EXPECT_NEAR(lowest, k == 0 ? 0.0f : 0.02f, 1e-6f);
    }
  }
}

// A hand whose transmitter sits on the wrist and whose index chain is a
// single offset `tip` from its base, every other origin of it zero.
JointMap straight_index(const Vec3f& tip) {
  JointMap joints = builtin_joints(Handedness::Right);
  joints.at("emf_tx_base_fixed").origin = {};
  const FingerChain& index = finger_chains()[1];
  joints.at(std::string(index.metacarpal)).origin.rpy = {0, 0, 0};
  for (auto name : index.movable) joints.at(std::string(name)).origin = {};
  joints.at(std::string(index.trailing[0])).origin = {{tip[0], tip[1], tip[2]}, {0, 0, 0}};
  joints.at(std::string(index.trailing[1])).origin = {};
  return joints;
}

TEST(ReachabilityPlanes, FingerNormalTiltsTowardsItsRestDirection) {
  // δy = 0: the tilt target is r itself.
  auto flat = reachability_planes(straight_index({0.01f, 0, -0.05f}), Handedness::Right);
  ASSERT_TRUE(flat.ok()) << flat.error();
  const float len = std::sqrt(0.01f * 0.01f + 0.05f * 0.05f);
  EXPECT_NEAR(flat.value()[1].n[0], 0.01f / len, 1e-6f);
  EXPECT_EQ(flat.value()[1].n[1], 0.0f);
  EXPECT_NEAR(flat.value()[1].n[2], -0.05f / len, 1e-6f);
  // A steep δy turns the normal by 12 degrees at most, towards -δy.
  auto steep = reachability_planes(straight_index({0, 0.05f, -0.05f}), Handedness::Right);
  ASSERT_TRUE(steep.ok()) << steep.error();
  const Vec3f n = steep.value()[1].n;
  EXPECT_NEAR(n[0], 0.0f, 1e-6f);
  EXPECT_NEAR(n[1], -std::sin(0.20943952f), 1e-6f);
  EXPECT_NEAR(n[2], -std::cos(0.20943952f), 1e-6f);
  // A small δy: turned all the way onto the target.
  auto gentle = reachability_planes(straight_index({0, 0.005f, -0.05f}), Handedness::Right);
  ASSERT_TRUE(gentle.ok());
  const float g = std::sqrt(0.005f * 0.005f + 0.05f * 0.05f);
  EXPECT_NEAR(gentle.value()[1].n[1], -0.005f / g, 1e-6f);
  EXPECT_NEAR(gentle.value()[1].n[2], -0.05f / g, 1e-6f);
}

TEST(ReachabilityPlanes, RestDirectionAlongYHasNoPlane) {
  auto r = reachability_planes(straight_index({0, 0.05f, 0}), Handedness::Right);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "finger chain 'index_finger_metacarpal_fixed' has no TX XZ reach direction");
}

TEST(ReachabilityPlanes, FromUrdfReportsParseAndStructureErrors) {
  EXPECT_EQ(reachability_planes_from_urdf("<robot", Handedness::Right).error().rfind("failed to parse hand URDF: ", 0),
            0u);
  EXPECT_EQ(reachability_planes_from_urdf("<robot name=\"x\"/>", Handedness::Left).error(),
            "URDF is missing required joint 'emf_tx_base_fixed'");
  EXPECT_TRUE(
      reachability_planes_from_urdf(devices::kivo_glove::model::builtin_hand_urdf(Handedness::Left), Handedness::Left)
          .ok());
}

}  // namespace
}  // namespace kivo_sdk::algorithms
