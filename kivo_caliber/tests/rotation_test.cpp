/*
 * Checks the rotation helpers against Eigen's axis-angle rotations and against each other, on
 * seeded random angles and on the special cases where the formulas change branch. The conversions
 * between roll, pitch, yaw and matrices are tested by round trips, and rotation_log by comparing
 * it with the axis times the angle that built the matrix. Near a half turn the axis is accepted
 * with either sign.
 */
#include "kivo_caliber/rotation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include <Eigen/Geometry>

namespace kivo_caliber {
namespace {

constexpr double kHalfTurn = std::numbers::pi;

Eigen::Matrix3d axis_rotation(const Eigen::Vector3d& axis, double angle) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

TEST(Rotation, RpyIsFixedAxisXThenYThenZ) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-kHalfTurn, kHalfTurn);
  for (int i = 0; i < 200; ++i) {
    const double r = u(rng), p = u(rng), y = u(rng);
    // The rightmost factor acts first, so this product turns about X, then Y, then Z, all fixed
    // axes.
    const Eigen::Matrix3d expected = axis_rotation(Eigen::Vector3d::UnitZ(), y) *
                                     axis_rotation(Eigen::Vector3d::UnitY(), p) *
                                     axis_rotation(Eigen::Vector3d::UnitX(), r);
    EXPECT_LT((rpy_matrix(r, p, y) - expected).cwiseAbs().maxCoeff(), 1e-15);
  }
}

TEST(Rotation, MatrixRpyInvertsRpyMatrixAwayFromGimbalLock) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(-kHalfTurn, kHalfTurn);
  // Pitch stays within a quarter turn, since beyond it a second triple describes the same
  // rotation, and 1e-3 short of the ends, where roll and yaw merge.
  std::uniform_real_distribution<double> up(-kHalfTurn / 2 + 1e-3, kHalfTurn / 2 - 1e-3);
  for (int i = 0; i < 200; ++i) {
    const Eigen::Vector3d rpy(u(rng), up(rng), u(rng));
    EXPECT_LT((matrix_rpy(rpy_matrix(rpy)) - rpy).cwiseAbs().maxCoeff(), 1e-9) << rpy.transpose();
  }
}

// At R[2][0] = -1 (pitch pi/2) and +1 (pitch -pi/2) the yaw is 0 and the roll
// carries the turn: the angles give back the same rotation.
TEST(Rotation, MatrixRpyAtGimbalLock) {
  for (const double yaw : {0.0, 0.7, -2.1}) {
    for (const double roll : {0.3, -1.2}) {
      for (const double pitch : {kHalfTurn / 2, -kHalfTurn / 2}) {
        Eigen::Matrix3d r = rpy_matrix(roll, pitch, yaw);
        r(2, 0) = pitch > 0 ? -1.0 : 1.0;  // exactly on the branch
        // These four entries are multiples of cos(pitch), which rounding leaves slightly off zero.
        r(2, 1) = r(2, 2) = r(0, 0) = r(1, 0) = 0.0;
        const Eigen::Vector3d rpy = matrix_rpy(r);
        EXPECT_EQ(rpy.y(), pitch);
        EXPECT_EQ(rpy.z(), 0.0);
        // At pitch pi/2 the two entries are sin and cos of roll - yaw: 0.3 and 0.7 give -0.4. At
        // -pi/2 the result is roll + yaw, here 1.0.
        const double expected_roll = pitch > 0 ? std::atan2(r(0, 1), r(0, 2)) : -std::atan2(r(0, 1), -r(0, 2));
        EXPECT_EQ(rpy.x(), expected_roll);
        EXPECT_LT((rpy_matrix(rpy) - r).cwiseAbs().maxCoeff(), 1e-12) << yaw << " " << roll << " " << pitch;
      }
    }
  }
}

TEST(Rotation, LogOfIdentityAndHalfTurn) {
  EXPECT_EQ(rotation_log(Eigen::Matrix3d::Identity()), Eigen::Vector3d::Zero());
  const Eigen::Vector3d half = rotation_log(rpy_matrix(0, 0, kHalfTurn));
  EXPECT_LT((half - Eigen::Vector3d(0, 0, kHalfTurn)).norm(), 1e-12) << half.transpose();
  // Half turns about X and about a diagonal: the axis up to its sign.
  const Eigen::Vector3d x = rotation_log(rpy_matrix(kHalfTurn, 0, 0));
  EXPECT_LT((x.cwiseAbs() - Eigen::Vector3d(kHalfTurn, 0, 0)).norm(), 1e-12);
  const Eigen::Vector3d n = Eigen::Vector3d(1, -2, 0.5).normalized();
  const Eigen::Vector3d diag = rotation_log(axis_rotation(n, kHalfTurn));
  // Turning by pi about n or -n gives the same matrix, so the nearer of the two counts.
  EXPECT_LT(std::min((diag - kHalfTurn * n).norm(), (diag + kHalfTurn * n).norm()), 1e-7);
}

TEST(Rotation, LogIsAxisTimesAngle) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  // Stops 2e-6 short of a half turn, outside the special branch, so the sign of the axis is
  // determined here.
  std::uniform_real_distribution<double> ua(1e-6, kHalfTurn - 2e-6);
  for (int i = 0; i < 500; ++i) {
    const Eigen::Vector3d n = Eigen::Vector3d(u(rng), u(rng), u(rng)).normalized();
    const double a = ua(rng);
    EXPECT_LT((rotation_log(axis_rotation(n, a)) - a * n).norm(), 1e-9) << a;
  }
  // Within 1e-6 of a half turn: the longest column of R + I, up to sign.
  const Eigen::Vector3d n = Eigen::Vector3d(0.2, 0.9, -0.4).normalized();
  const double a = kHalfTurn - 5e-7;
  const Eigen::Vector3d v = rotation_log(axis_rotation(n, a));
  EXPECT_LT(std::min((v - a * n).norm(), (v + a * n).norm()), 1e-6);
  EXPECT_NEAR(v.norm(), a, 1e-9);  // acos loses digits next to a half turn
}

TEST(Rotation, PoseMatrixLayout) {
  const Eigen::Vector3d rpy(0.1, -0.2, 0.3), p(1, 2, 3);
  const Eigen::Matrix4d t = pose_matrix(rpy, p);
  EXPECT_EQ(Eigen::Matrix3d(t.topLeftCorner<3, 3>()), rpy_matrix(rpy));
  EXPECT_EQ(Eigen::Vector3d(t.topRightCorner<3, 1>()), p);
  EXPECT_EQ(t.row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

}  // namespace
}  // namespace kivo_caliber
