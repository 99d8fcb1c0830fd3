// Settings of the per-finger QP inverse kinematics.
#pragma once

#include <string>

#include "kivo_core/result.hpp"

namespace kivo_caliber {

struct QpIkConfig {
  double position_cost = 0.3;                   // per millimetre
  double orientation_cost = 5.729577951308232;  // per radian (0.1 per degree)
  double gain = 0.5;
  double lm_damping = 0.0001;
  double global_damping = 1e-6;
  double dt = 0.008333333333333333;  // s
  double v_max = 3.141592653589793;  // rad/s
  double config_limit_gain = 0.5;
  double rest_pose_weight = 1.0;
  double rest_pose_weight_thumb_scale = 0.01;
  double temporal_smooth_weight = 20.0;

  // The first failing check's message, e.g. "QpIkConfig: gain must be in
  // (0, 1] (got 1.5)"; NaN fails every check.
  kivo::Result<kivo::Unit, std::string> validate() const;
};

}  // namespace kivo_caliber
