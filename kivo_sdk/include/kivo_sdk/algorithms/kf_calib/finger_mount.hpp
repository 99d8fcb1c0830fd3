// The mounting rotation of a finger IMU on the distal segment (R_dh, finger
// IMU frame to distal frame) from a flexion sweep and a sideways sweep done
// with the finger straight, the sign fixed by gravity in the leading rest.
#pragma once

#include <cstddef>
#include <span>

#include "kivo_core/result.hpp"
#include "kivo_sdk/algorithms/kf_calib/blocks.hpp"
#include "kivo_sdk/algorithms/kf_calib/identification_error.hpp"
#include "kivo_sdk/algorithms/kf_calib/samples.hpp"

namespace kivo_sdk::algorithms::kf_calib {

struct FingerMountResult {
  Mat3 r_dh = Mat3::Identity();
  Vec3 flex_axis = Vec3::Zero();  // n_f, IMU frame
  Vec3 abd_axis = Vec3::Zero();   // n_a, IMU frame
  double swept_flex_deg = 0, swept_abd_deg = 0;
  double coherence_flex = 0, coherence_abd = 0;
  double cone_flex_p90_deg = 0, cone_abd_p90_deg = 0;
  double sep_deg = 0;
  double grav_y = 0;
  double grav_norm = 0;           // m/s², leading rest
  double abd_grav_angle_deg = 0;  // abduction axis to gravity, about n_f
  std::size_t abd_dropped = 0;
  double stray_max_deg = 0;
  Vec3 gyro_bias_dps = Vec3::Zero();
  bool grav_flip = false;
  bool grav_weak = false;
};

// grav_up_sign +1 or -1; rho in [0, 1] scales the stray-flexion correction
// of the sideways sweep.
kivo::Result<FingerMountResult, IdentificationError> identify_finger_mount(std::span<const ImuSample> imu,
                                                                           double grav_up_sign, double rho);

}  // namespace kivo_sdk::algorithms::kf_calib
