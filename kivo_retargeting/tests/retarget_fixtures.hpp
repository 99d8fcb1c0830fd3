// Hand-like keypoints for the frame-step tests: a palm and five fingers of
// plausible proportions, slightly bent, turned and placed at random.
#pragma once

#include <array>
#include <random>

#include <Eigen/Geometry>

#include "kivo_retargeting/topo_cost.hpp"
#include "kivo_retargeting/topo_optimizer.hpp"

namespace kivo_retargeting::testing {

inline Keypoints hand_keypoints(std::mt19937_64& rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  Keypoints k;
  k[0] = Eigen::Vector3d::Zero();
  // Finger bases across the palm, then three bones each along the finger.
  const std::array<Eigen::Vector3d, 5> bases{Eigen::Vector3d(0.02, 0.03, 0.01), Eigen::Vector3d(0.025, 0.085, 0.0),
                                             Eigen::Vector3d(0.0, 0.09, 0.0), Eigen::Vector3d(-0.02, 0.085, 0.0),
                                             Eigen::Vector3d(-0.038, 0.075, 0.0)};
  for (std::size_t f = 0; f < 5; ++f) {
    Eigen::Vector3d p = bases[f] + 0.002 * Eigen::Vector3d(n(rng), n(rng), n(rng));
    Eigen::Vector3d dir = f == 0 ? Eigen::Vector3d(0.6, 0.8, 0.0) : Eigen::Vector3d(0.0, 1.0, 0.0);
    k[4 * f + 1] = p;
    for (std::size_t b = 2; b <= 4; ++b) {
      dir = Eigen::AngleAxisd(0.2 + 0.05 * n(rng), Eigen::Vector3d::UnitX()) * dir;
      p += 0.03 * dir;
      k[4 * f + b] = p;
    }
  }
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(n(rng), Eigen::Vector3d(n(rng), n(rng), n(rng)).normalized()).toRotationMatrix();
  const Eigen::Vector3d place(n(rng), n(rng), n(rng));
  for (auto& p : k) p = turn * p + 0.1 * place;
  return k;
}

inline KeypointValues flatten(const Keypoints& k) {
  KeypointValues v{};
  for (std::size_t i = 0; i < k.size(); ++i) {
    for (int c = 0; c < 3; ++c) v[3 * i + static_cast<std::size_t>(c)] = k[i][c];
  }
  return v;
}

// The robot's own keypoints at q (in its root frame), as a tracker frame.
inline KeypointValues robot_frame(const TopoCore& core, const JointVector& q) {
  return flatten(robot_keypoints(core, q).positions);
}

}  // namespace kivo_retargeting::testing
