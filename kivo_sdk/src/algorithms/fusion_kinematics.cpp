/*
 * Computes joint positions and rotations of a finger from its lengths and angles, turns rotations
 * into quaternions, and solves the thumb angles that bring its tip to a target. The thumb solver
 * takes its limits from thumb_bounds, sets the last two angles once from a measured bend, then
 * improves the first three by damped least squares, calling finger_fk through thumb_tip for the
 * tip and its derivatives. The functions keep no state between calls.
 */
#include "kivo_sdk/algorithms/fusion_kinematics.hpp"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "kivo_sdk/algorithms/online_kf.hpp"

namespace kivo_sdk::algorithms::finger_fusion {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kJacobianStep = 1e-5;
constexpr double kDamping = 1e-4;
constexpr double kMaxStep = 0.3;
constexpr double kBoundSlack = 1e-9;

Mat3 rx(double a) { return Eigen::AngleAxisd(a, Vec3::UnitX()).toRotationMatrix(); }
Mat3 ry(double a) { return Eigen::AngleAxisd(a, Vec3::UnitY()).toRotationMatrix(); }
Mat3 rz(double a) { return Eigen::AngleAxisd(a, Vec3::UnitZ()).toRotationMatrix(); }

Vec3 thumb_tip(const FingerGeometry& g, const Angles& q) { return finger_fk(true, g, q).positions[3]; }

// The solution of the symmetric 3 x 3 system a x = b by cofactors; none when
// it is singular or not finite.
std::optional<Vec3> solve3(const Mat3& a, const Vec3& b) {
  Mat3 adj;
  adj(0, 0) = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1);
  adj(0, 1) = a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2);
  adj(0, 2) = a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1);
  adj(1, 0) = a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2);
  adj(1, 1) = a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0);
  adj(1, 2) = a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2);
  adj(2, 0) = a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0);
  adj(2, 1) = a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1);
  adj(2, 2) = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
  const double det = a(0, 0) * adj(0, 0) + a(0, 1) * adj(1, 0) + a(0, 2) * adj(2, 0);
  if (!std::isfinite(det) || std::abs(det) < 1e-300) return std::nullopt;
  const Vec3 x = adj * b / det;
  // A determinant just above the threshold can still overflow the quotient, so the result is
  // checked as well.
  if (!x.allFinite()) return std::nullopt;
  return x;
}

}  // namespace

// Rotations accumulate from the base outwards and each segment points along its own local -Z. With
// zero angles, a base at the origin and lengths 4, 3, 2, the positions lie at z = 0, -4, -7, -9.
// The thumb reads five angles, three of them at the first joint; other fingers read four.
FingerFk finger_fk(bool thumb, const FingerGeometry& g, const Angles& q) noexcept {
  FingerFk out;
  Mat3& r1 = out.rotations[0];
  Mat3& r2 = out.rotations[1];
  Mat3& r3 = out.rotations[2];
  if (thumb) {
    r1 = rz(q[0]) * rx(q[1]) * ry(q[2]);
    r2 = r1 * rx(q[3]);
    r3 = r2 * rx(q[4]);
  } else {
    r1 = rx(q[0]) * ry(q[1]);
    r2 = r1 * rx(q[2]);
    r3 = r2 * rx(q[3]);
  }
  out.positions[0] = g.base;
  for (std::size_t i = 0; i < 3; ++i)
    out.positions[i + 1] = out.positions[i] + out.rotations[i] * Vec3(0, 0, -g.lengths[i]);
  return out;
}

// Returns x, y, z, w. Each branch divides by a term built from the dominant diagonal entry, which
// keeps s away from zero. A half turn about X has diagonal (1, -1, -1) and trace -1, so the second
// branch gives s = 4, x = 1, w = 0.
std::array<float, 4> rotation_to_quaternion(const Mat3& md) noexcept {
  const Eigen::Matrix3f m = md.cast<float>();
  const float trace = m(0, 0) + m(1, 1) + m(2, 2);
  float x, y, z, w;
  if (trace > 0.0f) {
    const float s = 2.0f * std::sqrt(trace + 1.0f);
    w = s / 4.0f;
    x = (m(2, 1) - m(1, 2)) / s;
    y = (m(0, 2) - m(2, 0)) / s;
    z = (m(1, 0) - m(0, 1)) / s;
  } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
    const float s = 2.0f * std::sqrt(1.0f + m(0, 0) - m(1, 1) - m(2, 2));
    w = (m(2, 1) - m(1, 2)) / s;
    x = s / 4.0f;
    y = (m(0, 1) + m(1, 0)) / s;
    z = (m(0, 2) + m(2, 0)) / s;
  } else if (m(1, 1) > m(2, 2)) {
    const float s = 2.0f * std::sqrt(1.0f + m(1, 1) - m(0, 0) - m(2, 2));
    w = (m(0, 2) - m(2, 0)) / s;
    x = (m(0, 1) + m(1, 0)) / s;
    y = s / 4.0f;
    z = (m(1, 2) + m(2, 1)) / s;
  } else {
    const float s = 2.0f * std::sqrt(1.0f + m(2, 2) - m(0, 0) - m(1, 1));
    w = (m(1, 0) - m(0, 1)) / s;
    x = (m(0, 2) + m(2, 0)) / s;
    y = (m(1, 2) + m(2, 1)) / s;
    z = s / 4.0f;
  }
  return {x, y, z, w};
}

// Angles 0 and 2 stay unbounded. One side of each other range stretches to include the anchor a:
// mirrored, a[1] = -70 degrees lowers that bound from -60 to -70, while the upper one stays at 90.
ThumbBounds thumb_bounds(const Angles& a, bool mirror) noexcept {
  constexpr double inf = std::numeric_limits<double>::infinity();
  ThumbBounds b;
  b.lower.fill(-inf);
  b.upper.fill(inf);
  if (mirror) {
    b.lower[1] = std::min(a[1], -60 * kDeg), b.upper[1] = 90 * kDeg;
    b.lower[3] = std::min(a[3], -15 * kDeg), b.upper[3] = 100 * kDeg;
    b.lower[4] = std::min(a[4], -15 * kDeg), b.upper[4] = 100 * kDeg;
  } else {
    b.lower[1] = -90 * kDeg, b.upper[1] = std::max(a[1], 60 * kDeg);
    b.lower[3] = -100 * kDeg, b.upper[3] = std::max(a[3], 15 * kDeg);
    b.lower[4] = -100 * kDeg, b.upper[4] = std::max(a[4], 15 * kDeg);
  }
  return b;
}

ThumbSolve solve_thumb(const FingerGeometry& g, bool mirror, const Angles& a, const Angles& f, const Angles& f_anchor,
                       const Vec3& target) noexcept {
  const ThumbBounds b = thumb_bounds(a, mirror);
  auto clamp_to = [&](std::size_t i, double v) { return std::clamp(v, b.lower[i], b.upper[i]); };
  ThumbSolve out;
  Angles& q = out.angles;
  q = a;
  q[3] = clamp_to(3, wrap_angle(f[2] - f_anchor[2]) + a[3]);
  // The last joint follows at half the change of q[3], measured after clamping: 20 degrees there
  // adds 10 here.
  q[4] = clamp_to(4, a[4] + 0.5 * (q[3] - a[3]));
  q[1] = clamp_to(1, q[1]);
  for (;;) {
    const Vec3 tip = thumb_tip(g, q);
    const Vec3 e = target - tip;
    // Measured before each exit, so the residual belongs to the angles that are returned.
    out.residual = e.norm();
    if (out.residual < kThumbTolerance || out.iterations >= kThumbMaxIterations) break;
    Mat3 j;
    for (std::size_t c = 0; c < 3; ++c) {
      Angles moved = q;
      moved[c] += kJacobianStep;
      j.col(static_cast<Eigen::Index>(c)) = (thumb_tip(g, moved) - tip) / kJacobianStep;
    }
    auto step = [&](const Mat3& jm) {
      // The damping keeps the matrix invertible when the Jacobian loses rank, including when a
      // column is zeroed below.
      return solve3(jm.transpose() * jm + kDamping * Mat3::Identity(), jm.transpose() * e);
    };
    std::optional<Vec3> d = step(j);
    if (!d) break;
    const bool at_upper = q[1] >= b.upper[1] - kBoundSlack;
    const bool at_lower = q[1] <= b.lower[1] + kBoundSlack;
    if (((*d)[1] > 0 && at_upper) || ((*d)[1] < 0 && at_lower)) {
      // With a zero column, the step for q[1] comes out as zero and the other two angles are
      // solved again without counting on a move that the bound would cancel.
      j.col(1).setZero();
      d = step(j);
      if (!d) break;
    }
    const double largest = d->cwiseAbs().maxCoeff();
    // Scaling the whole step keeps its direction; a largest entry of 0.6 halves all three.
    if (largest > kMaxStep) *d *= kMaxStep / largest;
    for (std::size_t i = 0; i < 3; ++i) q[i] += (*d)[static_cast<Eigen::Index>(i)];
    q[1] = clamp_to(1, q[1]);
    ++out.iterations;
  }
  return out;
}

}  // namespace kivo_sdk::algorithms::finger_fusion
