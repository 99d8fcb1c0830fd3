/*
 * Creates a HandIk from URDF text by reading the origin of the joint named kEmfTxJoint as a
 * single-precision pose. Text that does not parse is an error, while a missing joint produces a
 * warning and a default pose.
 */
#include "kivo_sdk/algorithms/hand_ik_solver.hpp"

#include <fmt/format.h>

#include <cmath>

#include "kivo_formats/urdf/urdf.hpp"
#include "kivo_rt/log.hpp"

namespace kivo_sdk::algorithms {

namespace {

// Rz(yaw) · Ry(pitch) · Rx(roll), computed in double and stored as f32.
Quatf rpy_quaternion_f64(const kivo_formats::urdf::Vec3& rpy) {
  const double cr = std::cos(rpy[0] / 2), sr = std::sin(rpy[0] / 2);
  const double cp = std::cos(rpy[1] / 2), sp = std::sin(rpy[1] / 2);
  const double cy = std::cos(rpy[2] / 2), sy = std::sin(rpy[2] / 2);
  return {static_cast<float>(sr * cp * cy - cr * sp * sy), static_cast<float>(cr * sp * cy + sr * cp * sy),
          static_cast<float>(cr * cp * sy - sr * sp * cy), static_cast<float>(cr * cp * cy + sr * sp * sy)};
}

}  // namespace

kivo::Result<HandIk, SdkError> HandIk::from_urdf(std::string_view urdf) {
  auto robot = kivo_formats::urdf::parse_urdf(urdf);
  if (!robot.ok()) {
    return kivo::err(
        SdkError(SdkError::Internal{fmt::format("Failed to parse URDF string: {}", robot.error().text())}));
  }
  for (const auto& joint : robot.value().joints) {
    // The first joint with this name ends the search, so a later duplicate has no effect.
    if (joint.name != kEmfTxJoint) continue;
    Pose p;
    p.q = rpy_quaternion_f64(joint.origin.rpy);
    for (int i = 0; i < 3; ++i) p.t[i] = static_cast<float>(joint.origin.xyz[i]);
    return HandIk(p);
  }
  // A missing joint still returns a successful result, so the log entry is what tells this case
  // apart from a real identity origin.
  KIVO_WARN(kHandIkTarget,
            "hand_ik: URDF missing 'emf_tx_base_fixed' joint, using identity wrist→emf_tx (downstream tf_static / "
            "tip_poses will be wrong)");
  return HandIk(Pose{});
}

}  // namespace kivo_sdk::algorithms
