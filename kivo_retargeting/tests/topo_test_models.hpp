// Keypoint models of generated first-generation hands, configured by the
// built-in hand-1 document with the cost settings a test chooses, and
// hand-like human keypoints taken from such a model.
#pragma once

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "builtin_documents.hpp"
#include "hand_urdf_generator.hpp"
#include "kivo_retargeting/topo_cost.hpp"

namespace kivo_retargeting::testing {

inline ResolvedConfig hand1_config(HandSide side) {
  auto raw = parse_raw_config(assets::hand1_topo_yaml());
  EXPECT_TRUE(raw);
  auto resolved = resolve_config(std::move(raw).value(), side);
  EXPECT_TRUE(resolved);
  return std::move(resolved).value();
}

inline TopoCore make_core(const std::string& urdf, const ResolvedConfig& config) {
  auto tree = build_kinematic_tree(urdf, hand_side_text(HandSide::Right));
  EXPECT_TRUE(tree) << tree.error().to_string();
  auto core = build_keypoint_model(std::move(tree).value(), config);
  EXPECT_TRUE(core) << core.error().to_string();
  return std::move(core).value();
}

// A joint vector inside the limits, away from their ends.
inline JointVector random_q(std::mt19937_64& rng, const TopoCore& core) {
  std::uniform_real_distribution<double> unit(0.05, 0.95);
  JointVector q;
  for (std::size_t j = 0; j < kJointCount; ++j) {
    const auto [lower, upper] = core.joint_bounds[j];
    q[static_cast<Eigen::Index>(j)] = lower + unit(rng) * (upper - lower);
  }
  return q;
}

// The robot's keypoints at a random pose, scaled, turned and disturbed.
inline Keypoints random_human(std::mt19937_64& rng, const TopoCore& core) {
  std::normal_distribution<double> noise(0.0, 0.004);
  const RobotKeypoints robot = robot_keypoints(core, random_q(rng, core));
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(noise(rng) * 50, Eigen::Vector3d(noise(rng), noise(rng), 1.0).normalized()).toRotationMatrix();
  Keypoints human;
  for (std::size_t k = 0; k < kKeypointCount; ++k) {
    human[k] = 1.1 * (turn * robot.positions[k]) + Eigen::Vector3d(noise(rng), noise(rng), noise(rng));
  }
  return human;
}

}  // namespace kivo_retargeting::testing
