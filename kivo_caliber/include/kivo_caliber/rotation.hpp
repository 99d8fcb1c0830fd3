// Rotations and rigid transforms of the hand model. An orientation given as
// roll, pitch, yaw is Rz(yaw) * Ry(pitch) * Rx(roll).
#pragma once

#include <Eigen/Core>

namespace kivo_caliber {

// Rz(yaw) * Ry(pitch) * Rx(roll).
Eigen::Matrix3d rpy_matrix(double roll, double pitch, double yaw);
Eigen::Matrix3d rpy_matrix(const Eigen::Vector3d& rpy);

// The roll, pitch and yaw of a rotation. At |R[2][0]| >= 1 (pitch +-pi/2)
// the yaw is 0 and the roll takes the whole turn about the vertical.
Eigen::Vector3d matrix_rpy(const Eigen::Matrix3d& r);

// The rotation vector of R: the axis scaled by the angle (0..pi).
Eigen::Vector3d rotation_log(const Eigen::Matrix3d& r);

// [rpy_matrix(rpy) | position] as a 4 x 4 homogeneous transform.
Eigen::Matrix4d pose_matrix(const Eigen::Vector3d& rpy, const Eigen::Vector3d& position);

}  // namespace kivo_caliber
