/*
 * Supplies two pieces of finger solver mathematics: a rest pose that respects the joint limits,
 * and the derivative of the rotation logarithm. Both are pure functions of their arguments.
 */
#include "kivo_caliber/qp_ik_core.hpp"

namespace kivo_caliber {

FingerAngles rest_angles(std::size_t finger, const JointLimits& limits, std::size_t n) {
  static constexpr std::array<double, 5> kThumb{0, 0.26, 0, 0.35, 0.17};
  static constexpr std::array<double, 4> kFinger{0.26, 0, 0.35, 0.17};
  const std::span<const double> defaults =
      finger == 0 ? std::span<const double>(kThumb) : std::span<const double>(kFinger);
  const auto pairs = limits.finger(finger);
  FingerAngles out{};
  for (std::size_t i = 0; i < std::min(n, kMaxChainDof); ++i) {
    double r = i < defaults.size() ? defaults[i] : 0.0;
    if (i < pairs.size()) {
      const JointRange& p = pairs[i];
      // Limits lying mostly on the negative side mean the joint bends the other way, so the
      // default is mirrored if it fits. For [-1.5, 0.1] and 0.26, the middle is -0.7 and -0.26 is
      // inside, so r becomes -0.26.
      if (std::abs(r) >= 1e-12 && (p.lower + p.upper) / 2 < 0 && p.lower <= -r && -r <= p.upper) r = -r;
      r = std::clamp(r, p.lower, p.upper);
    }
    out[i] = r;
  }
  return out;
}

// Inverse right Jacobian of the rotation group: for a small δ, log(exp(w) exp(δ)) is about w plus
// this matrix times δ.
Eigen::Matrix3d rotation_log_jacobian(const Eigen::Vector3d& w) {
  const double theta = w.norm();
  Eigen::Matrix3d cross;
  cross << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
  // Both coefficients below divide by theta, so near zero the first-order form is used.
  if (theta < 1e-8) return Eigen::Matrix3d::Identity() + 0.5 * cross;
  const double s = std::sin(theta);
  const double half = std::sin(theta / 2);
  // Equal to 1 - cos(theta), but without the cancellation: at theta = 1e-8 the plain form would
  // round to 0 and be divided by.
  const double one_minus_cos = 2 * half * half;
  const double c0 = theta * s / (2 * one_minus_cos);
  const double c2 = 1 / (theta * theta) - s / (2 * theta * one_minus_cos);
  return c0 * Eigen::Matrix3d::Identity() + c2 * w * w.transpose() + 0.5 * cross;
}

}  // namespace kivo_caliber
