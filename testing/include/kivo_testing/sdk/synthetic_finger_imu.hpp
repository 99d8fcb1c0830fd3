// Synthetic finger and palm IMU samples from known joint trajectories: the
// finger's distal frame follows distal_rotation(abduction, MCP + 1.5 PIP)
// under a fixed palm attitude, the finger IMU sits in it rotated by R_dh, and
// each sample carries gravity, a gyro bias and white noise.
#pragma once

#include <Eigen/Geometry>
#include <functional>
#include <random>
#include <vector>

#include "kivo_sdk/algorithms/online_kf.hpp"

namespace kivo_sdk::testing {

struct JointAngles {
  double abduction = 0, mcp = 0, pip = 0;
};

struct ImuPair {
  Eigen::Vector3d finger_accel, finger_gyro, palm_accel, palm_gyro;
};

struct SyntheticFingerImu {
  std::function<JointAngles(double)> joints = [](double) { return JointAngles{}; };
  Eigen::Matrix3d r_dh = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d palm = Eigen::Matrix3d::Identity();  // palm IMU to world
  double gravity = algorithms::kKfGravity;
  Eigen::Vector3d finger_bias = Eigen::Vector3d::Zero(), palm_bias = Eigen::Vector3d::Zero();
  double gyro_noise = 0, accel_noise = 0;
  unsigned seed = 70;

  // World attitude of the finger IMU at time t.
  Eigen::Matrix3d finger_attitude(double t) const {
    const JointAngles j = joints(t);
    return palm * algorithms::distal_rotation(j.abduction, j.mcp + 1.5 * j.pip) * r_dh;
  }

  std::vector<ImuPair> generate(double dt, int steps) const {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n01(0.0, 1.0);
    auto noise = [&](double s) { return Eigen::Vector3d(s * n01(rng), s * n01(rng), s * n01(rng)); };
    const Eigen::Vector3d up(0, 0, gravity);
    std::vector<ImuPair> out;
    out.reserve(static_cast<std::size_t>(steps));
    for (int i = 0; i < steps; ++i) {
      const double t = i * dt;
      const Eigen::Matrix3d r0 = finger_attitude(t), r1 = finger_attitude(t + dt);
      const Eigen::AngleAxisd step(r0.transpose() * r1);
      ImuPair s;
      s.finger_gyro = step.axis() * step.angle() / dt + finger_bias + noise(gyro_noise);
      s.finger_accel = r0.transpose() * up + noise(accel_noise);
      s.palm_gyro = palm_bias + noise(gyro_noise);
      s.palm_accel = palm.transpose() * up + noise(accel_noise);
      out.push_back(s);
    }
    return out;
  }
};

}  // namespace kivo_sdk::testing
