// The recorded streams the IMU-mount identification works on. Times are
// seconds, angular rates rad/s, accelerations m/s².
#pragma once

#include <Eigen/Core>
#include <string_view>
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::algorithms::kf_calib {

inline constexpr std::string_view kKfCalibTarget = log_target::kKfCalibTarget;

struct ImuSample {
  double t = 0;
  Eigen::Vector3d gyro = Eigen::Vector3d::Zero();
  Eigen::Vector3d accel = Eigen::Vector3d::Zero();
};

// One EMF receiver pose: its orientation (x, y, z, w; normalised where used).
struct EmfPoseSample {
  Eigen::Vector4d orientation{0, 0, 0, 1};
  double t = 0;
  double confidence = 0;
};

}  // namespace kivo_sdk::algorithms::kf_calib
