/*
 * Converts rotations between roll-pitch-yaw angles, matrices and rotation vectors, and builds 4x4
 * poses from them. The conversions back from a matrix treat separately the places where the
 * general formula divides by zero: pitch at a quarter turn, and rotation angles near zero and near
 * a half turn.
 */
#include "kivo_caliber/rotation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivo_caliber {

// The product Rz(yaw) Ry(pitch) Rx(roll): roll about x is applied first, about fixed axes.
Eigen::Matrix3d rpy_matrix(double roll, double pitch, double yaw) {
  const double cr = std::cos(roll), sr = std::sin(roll);
  const double cp = std::cos(pitch), sp = std::sin(pitch);
  const double cy = std::cos(yaw), sy = std::sin(yaw);
  Eigen::Matrix3d r;
  r << cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,  //
      sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,   //
      -sp, cp * sr, cp * cr;
  return r;
}

Eigen::Matrix3d rpy_matrix(const Eigen::Vector3d& rpy) { return rpy_matrix(rpy.x(), rpy.y(), rpy.z()); }

Eigen::Vector3d matrix_rpy(const Eigen::Matrix3d& r) {
  const double r20 = r(2, 0);
  if (std::abs(r20) < 1.0) {
    const double pitch = -std::asin(r20);
    const double c = std::cos(pitch);
    return {std::atan2(r(2, 1) / c, r(2, 2) / c), pitch, std::atan2(r(1, 0) / c, r(0, 0) / c)};
  }
  // At a pitch of ±90 degrees only the difference or the sum of roll and yaw can be recovered, so
  // yaw is set to 0 and roll carries it.
  if (r20 <= -1.0) return {std::atan2(r(0, 1), r(0, 2)), std::numbers::pi / 2, 0.0};
  return {-std::atan2(r(0, 1), -r(0, 2)), -std::numbers::pi / 2, 0.0};
}

Eigen::Vector3d rotation_log(const Eigen::Matrix3d& r) {
  // Rounding can push the cosine just past ±1, where acos would give NaN; the clamp prevents that.
  const double angle = std::acos(std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0));
  if (std::abs(angle) < 1e-10) return Eigen::Vector3d::Zero();
  if (angle > std::numbers::pi - 1e-6) {
    // Near a half turn the antisymmetric part vanishes; R + I = 2 n n^T
    // there, and its longest column is along the axis.
    const Eigen::Matrix3d m = r + Eigen::Matrix3d::Identity();
    int best = 0;
    // Column c has length 2|n_c|, so for a turn about z the first two are zero. Taking the longest
    // avoids dividing by a tiny length.
    for (int c = 1; c < 3; ++c) {
      if (m.col(c).norm() > m.col(best).norm()) best = c;
    }
    const double len = m.col(best).norm();
    if (len < 1e-12) return Eigen::Vector3d::Zero();
    return m.col(best) / len * angle;
  }
  // The differences equal 2 sin(angle) times the axis; the branches above keep the sine away from
  // zero.
  return angle / (2.0 * std::sin(angle)) * Eigen::Vector3d(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
}

Eigen::Matrix4d pose_matrix(const Eigen::Vector3d& rpy, const Eigen::Vector3d& position) {
  Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
  t.topLeftCorner<3, 3>() = rpy_matrix(rpy);
  t.topRightCorner<3, 1>() = position;
  return t;
}

}  // namespace kivo_caliber
