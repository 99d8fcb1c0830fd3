// The finger kinematics of the EMF-IMU fusion: a finger as a base point and
// three segments hanging along -z, its forward kinematics from five angles,
// the rotation-to-quaternion conversion of its frames, and the thumb solve
// that turns a fingertip target into thumb angles (damped Gauss-Newton over
// the first three angles, the last two following the filter).
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>

namespace kivo_sdk::algorithms::finger_fusion {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using Angles = std::array<double, 5>;

// A finger's base position and segment lengths (m).
struct FingerGeometry {
  Vec3 base = Vec3::Zero();
  std::array<double, 3> lengths{};
};

// Joint positions p0 (base) to p3 (tip) and the segment rotations R1 to R3.
struct FingerFk {
  std::array<Vec3, 4> positions;
  std::array<Mat3, 3> rotations;
};

// Thumb: R1 = Rz(q0) Rx(q1) Ry(q2), R2 = R1 Rx(q3), R3 = R2 Rx(q4); other
// fingers: R1 = Rx(q0) Ry(q1), R2 = R1 Rx(q2), R3 = R2 Rx(q3); each segment
// i ends at p(i) + R(i+1) (0, 0, -L(i)).
FingerFk finger_fk(bool thumb, const FingerGeometry& g, const Angles& q) noexcept;

// (x, y, z, w) of a rotation matrix, computed in f32 by the largest of the
// trace and the three diagonal entries.
std::array<float, 4> rotation_to_quaternion(const Mat3& m) noexcept;

// The bounds of thumb angles 1, 3 and 4 around the anchor angles `a`:
// mirrored (right hand) or not. The other angles are free.
struct ThumbBounds {
  std::array<double, 5> lower{};
  std::array<double, 5> upper{};
};
ThumbBounds thumb_bounds(const Angles& a, bool mirror) noexcept;

struct ThumbSolve {
  Angles angles{};
  int iterations = 0;   // steps taken
  double residual = 0;  // |target - tip| at the end (m)
};

// The thumb angles whose tip reaches `target`: angle 3 follows the filter's
// PIP change since the anchor (f - f_anchor), angle 4 half of angle 3's
// change, then angles 0 to 2 by damped Gauss-Newton (at most 20 steps of at
// most 0.3 rad, forward-difference Jacobian, angle 1 kept in its bounds).
ThumbSolve solve_thumb(const FingerGeometry& g, bool mirror, const Angles& anchor, const Angles& f,
                       const Angles& f_anchor, const Vec3& target) noexcept;

inline constexpr int kThumbMaxIterations = 20;
inline constexpr double kThumbTolerance = 1e-4;  // m

}  // namespace kivo_sdk::algorithms::finger_fusion
