// Orientation of one IMU from its raw samples: a complementary filter that
// integrates the gyroscope and pulls the estimate towards the measured
// gravity direction. Quaternions are (x, y, z, w), products Hamilton
// products. Log target "kivo_sdk::algorithms::imu_fusion".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kivo_core/schemas/records.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::algorithms {

inline constexpr std::string_view kImuFusionTarget = log_target::kImuFusionTarget;

using Quatd = std::array<double, 4>;  // x, y, z, w

// a ⊗ b.
Quatd hamilton(const Quatd& a, const Quatd& b) noexcept;
// Unit length; identity with a warning when the norm is below 1e-10.
Quatd normalise(const Quatd& q);

class ImuComplementaryFilter {
 public:
  // Samples between which more time passed than this are not integrated.
  static constexpr std::uint64_t kMaxStepUs = 5'000'000;
  // Acceleration norms (m/s²) that correct the estimate, both inclusive.
  static constexpr double kMinGravity = 1.0;
  static constexpr double kMaxGravity = 30.0;

  // `alpha` weighs the gyroscope path, 1 - alpha the gravity correction; a
  // value outside [0, 1] (or NaN) is clamped with a warning.
  explicit ImuComplementaryFilter(double alpha);

  // One step on a sample; returns the new orientation. The first sample sets
  // roll and pitch from the acceleration (yaw 0); later ones integrate the
  // angular velocity over the time since the previous sample (nothing for a
  // step of 0, backwards or above kMaxStepUs) and, for an acceleration norm in
  // [kMinGravity, kMaxGravity], correct towards gravity. A sample with a NaN
  // or infinite rate or acceleration changes nothing and gives the current
  // orientation back.
  Quatd update(const kivo_core::schemas::ImuData& sample);

  double alpha() const noexcept { return alpha_; }
  const Quatd& orientation() const noexcept { return q_; }

 private:
  double alpha_;
  Quatd q_{0, 0, 0, 1};
  std::uint64_t last_us_ = 0;
  bool initialised_ = false;
};

}  // namespace kivo_sdk::algorithms
