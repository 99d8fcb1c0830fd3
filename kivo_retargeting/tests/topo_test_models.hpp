// Keypoint models of generated first-generation hands, configured by the
// built-in hand-1 document with the cost settings a test chooses, and
// hand-like human keypoints taken from such a model.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <Eigen/Geometry>

#include "builtin_documents.hpp"
#include "hand_urdf_generator.hpp"
#include "kivo_retargeting/topo_cost.hpp"

namespace kivo_retargeting::testing {

// The models here are built from generated, valid inputs; a failure is a
// broken fixture, not a case under test.
template <class T>
T fixture(kivo::Result<T, RetargetError> result) {
  if (!result) {
    std::fprintf(stderr, "test fixture failed: %s\n", result.error().to_string().c_str());
    std::abort();
  }
  return std::move(result).value();
}

inline ResolvedConfig hand1_config(HandSide side) {
  return fixture(resolve_config(fixture(parse_raw_config(assets::hand1_topo_yaml())), side));
}

inline TopoCore make_core(const std::string& urdf, const ResolvedConfig& config) {
  return fixture(build_keypoint_model(fixture(build_kinematic_tree(urdf, hand_side_text(HandSide::Right))), config));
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
