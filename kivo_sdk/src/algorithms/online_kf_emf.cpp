// The EMF side of the online joint filter: corrections from EMF joint angles
// or fingertip positions, the ramp after a seed, the palm closure, the finger
// geometry and the outputs in the caller's signs.
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "kivo_sdk/algorithms/online_kf.hpp"

namespace kivo_sdk::algorithms {

namespace {

using kf::Mat3;
using kf::Vec3;

bool all_finite(std::initializer_list<double> v) {
  return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

// Angles are in radians; axis 0, 1 or 2 stands for x, y or z.
Mat3 axis_rot(int axis, double a) { return Eigen::AngleAxisd(a, Vec3::Unit(axis)).toRotationMatrix(); }

}  // namespace

// Distance from the finger base to the tip when the middle joint bends by theta and the last joint
// by half of that, hence 1.5 * theta for the last segment. At theta 0 it is l0 + l1 + l2.
double finger_reach(double theta, double l0, double l1, double l2) noexcept {
  return std::hypot(l1 * std::sin(theta) + l2 * std::sin(1.5 * theta),
                    -l0 - l1 * std::cos(theta) - l2 * std::cos(1.5 * theta));
}

Vec3 finger_ik_planar(const Vec3& p, double l0, double l1, double l2) noexcept {
  // A target out of reach is pulled to the nearest distance the finger can make, so the search
  // below has an answer within 0 to 2.4 rad.
  const double d = std::clamp(p.norm(), finger_reach(2.4, l0, l1, l2), finger_reach(0, l0, l1, l2));
  double lo = 0, hi = 2.4;
  // Bisection that relies on the reach shrinking as the bend grows: too long a reach means more
  // bend is needed. Forty halvings of 2.4 rad leave about 2e-12 rad.
  for (int i = 0; i < 40; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (finger_reach(mid, l0, l1, l2) > d) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // Flexion is negative here, so of the two mirror solutions the one with pip at or below zero is
  // chosen; fingertip_to_angles mirrors around this.
  const double pip = -0.5 * (lo + hi);
  const double ex = l1 * std::sin(pip) + l2 * std::sin(1.5 * pip);
  const double ez = -(l0 + l1 * std::cos(pip) + l2 * std::cos(1.5 * pip));
  const double r = std::sqrt(p[0] * p[0] + p[2] * p[2]);
  // Direction of the target minus direction of the bent chain at mcp 0, both in the flexion plane.
  // A straight finger pointing down -z gives -90 - (-90) = 0 degrees.
  const double mcp = wrap_angle(std::atan2(-r, p[1]) - std::atan2(ez, ex));
  const double abd = std::atan2(-r * p[0], -r * p[2]);
  return {mcp, abd, pip};
}

std::array<double, 5> OnlineJointKf::joint_angles() const noexcept {
  // The state holds abduction, mcp, pip, while the output starts with mcp and signs follows the
  // output order. The last joint is not estimated but taken as half of pip.
  return {x_[1] * signs[0], x_[0] * signs[1], x_[2] * signs[2], 0.5 * x_[2] * signs[3], 0.0};
}

void OnlineJointKf::update_emf_angles(double mcp, double abduction, double pip, double dip) {
  if (!all_finite({mcp, abduction, pip, dip})) return;
  const double m = mcp / signs[0];
  const double total = m + pip / signs[2] + dip / signs[3];
  // The filter's distal joint is half of pip, so pip plus dip is 1.5 times its pip. Measured 0.6
  // and 0.0 rad therefore become one pip of 0.4.
  correct_with_emf(abduction / signs[1], m, (total - m) / 1.5, total);
}

void OnlineJointKf::update_emf_fingertip(const Vec3& position) {
  const auto angles = fingertip_to_angles(position);
  if (!angles) return;
  correct_with_emf((*angles)[0], (*angles)[1], (*angles)[2], (*angles)[1] + 1.5 * (*angles)[2]);
}

void OnlineJointKf::correct_with_emf(double a, double m, double p, double t) {
  // Until the closure is complete, the yaw between the two attitude references is learned from
  // motion. This uses the raw EMF angles, so it must come before the ramp changes a and t.
  if (palm_init_ && !seam_init && !extrinsics.closure_complete) {
    const Mat3 rp = palm_att_.rotation();
    const Mat3 c = distal_rotation(a, t) * extrinsics.r_dh * finger_att_.rotation().transpose();
    if (snap_present) {
      const auto ra = rotation_to_axis_angle(rp * snap_palm.transpose());
      // If rp * c is one constant turn S, the palm's motion since the snapshot equals S times this
      // rotation times S transposed. The two axes then differ by S alone, and the angles are
      // equal.
      const auto rb = rotation_to_axis_angle(c.transpose() * snap_c);
      // Small turns have noisy axes and near-vertical axes say little about yaw, so both are
      // refused. Turn angles that differ by 20 percent or more contradict the constant S.
      if (ra && rb && ra->second > 0.026 && ra->first.head<2>().norm() > 0.35 && rb->first.head<2>().norm() > 0.35 &&
          std::abs(rb->second - ra->second) < 0.2 * ra->second) {
        double yaw = wrap_angle(std::atan2(ra->first[1], ra->first[0]) - std::atan2(rb->first[1], rb->first[0]));
        // Smoothing works on the wrapped difference, so values either side of pi blend the short
        // way: 3.1 and -3.1 give about 3.117, not 1.86.
        if (seam_yaw_count > 0) yaw = wrap_angle(seam_yaw + 0.2 * wrap_angle(yaw - seam_yaw));
        seam_yaw = yaw;
        if (++seam_yaw_count >= 5) seam_yaw_valid = true;
      }
    }
    // The snapshot is replaced after the comparison, on the first call and then on every 25th, so
    // that the hand has time to turn between the two samples.
    if (emf_calls++ % 25 == 0) {
      snap_c = c;
      snap_palm = rp;
      snap_present = true;
    }
  }
  // The ratio of pip to mcp means little near a straight finger, so it is learned only above about
  // 10 degrees of combined bend.
  if (std::hypot(m, p) > 0.17) {
    double s = std::atan2(p, m);
    // Folding by pi gives extension the same ratio as flexion: m = p = -1 yields -135 degrees,
    // which becomes 45.
    if (s > std::numbers::pi / 2) s -= std::numbers::pi;
    if (s < -std::numbers::pi / 2) s += std::numbers::pi;
    learned_split =
        std::clamp(s, config_.split_min_deg * std::numbers::pi / 180, config_.split_max_deg * std::numbers::pi / 180);
    learned_split_valid = true;
  }
  // The first correction after a seed records how far the state is from the EMF reading, so the
  // measurement starts where the filter already is.
  if (ramp_active && ramp_just_seeded) {
    ramp_abd_offset = wrap_angle(x_[0] - a);
    ramp_flex_offset = 1.5 * x_[2] + x_[1] - t;
    ramp_just_seeded = false;
  }
  if (ramp_active) {
    if (ramp_progress >= 1) {
      ramp_active = false;
    } else {
      // The offset fades linearly. With a state total of 1.0 and an EMF total of 0.6, t is 0.9 at
      // a progress of 0.25.
      a = wrap_angle(a + ramp_abd_offset * (1 - ramp_progress));
      t = t + (1 - ramp_progress) * ramp_flex_offset;
    }
  }
  // Solves r_mount * relative_rotation() * r_dh^T = distal_rotation(a, t), with the angles as
  // blended by the ramp.
  r_mount = distal_rotation(a, t) * (relative_rotation() * extrinsics.r_dh.transpose()).transpose();

  // EMF supplies only the total flexion; split shares it so that mcp + 1.5 * pip equals t. At 45
  // degrees and t = 1.0 both come out as 0.4.
  const double c = std::cos(split), s = std::sin(split), den = c + 1.5 * s;
  const Vec3 z(a, t * c / den, t * s / den);
  const Mat3 sm = p_.topLeftCorner<3, 3>() + 0.005 * 0.005 * Mat3::Identity();
  const Eigen::FullPivLU<Mat3> lu(sm);
  if (lu.isInvertible()) {
    const Eigen::Matrix<double, 9, 3> k = lu.solve(p_.topRows<3>()).transpose();  // P H^T S^-1, S symmetric
    // Only abduction is wrapped; flexion is a plain difference.
    const Vec3 y(wrap_angle(z[0] - x_[0]), z[1] - x_[1], z[2] - x_[2]);
    x_ += k * y;
    p_ -= k * p_.topRows<3>();
    // Rounding would slowly make the covariance asymmetric. eval() is needed because p_ is read
    // transposed while it is written.
    p_ = 0.5 * (p_ + p_.transpose()).eval();
  }
  emf_updated = true;
}

// Starts the blend but not its offsets, which the next EMF correction takes. A NaN threshold or
// target falls back to its lower bound.
void OnlineJointKf::seed_ramp(double threshold, double target) {
  ramp_active = true;
  ramp_just_seeded = true;
  ramp_progress = 0;
  ramp_accumulated = 0;
  ramp_threshold = threshold > 0 ? threshold : 0;
  ramp_target = target > 1e-4 ? target : 1e-4;
  ramp_reference = relative_rotation();
}

void OnlineJointKf::advance_ramp(double dt, double ramp_time) noexcept {
  if (!ramp_active || !std::isfinite(dt) || !(dt > 0)) return;
  // With dt 0.01 and ramp_time 0.5 the ramp takes 50 steps. Reaching 1 does not clear ramp_active;
  // the next correction does.
  ramp_progress = std::min(ramp_progress + dt / std::max(ramp_time, 0.001), 1.0);
  ramp_accumulated = ramp_progress * ramp_target;
}

void OnlineJointKf::update_palm_closure(const kf::Vec4& q, double confidence) {
  // The negated comparison also refuses a NaN confidence.
  if (!(confidence >= 0.85) || !extrinsics.closure_complete || !palm_init_) return;
  if (finger_gyro_norm > 1.5 || palm_gyro.norm() > 1.5) return;
  // q arrives with its scalar last and is reordered to scalar first.
  const kf::Vec4 wxyz = kf::Vec4(q[3], q[0], q[1], q[2]) / std::max(q.norm(), 1e-12);
  const Mat3 cand = palm_att_.rotation() * extrinsics.b_palm_planted.transpose() * quat_to_rotation(wxyz) *
                    extrinsics.r_rx_imu * finger_att_.rotation().transpose();
  if (!closure_set) {
    closure = cand;
    closure_set = true;
  } else if (const auto aa = rotation_to_axis_angle(cand * closure.transpose())) {
    // The first candidate is taken whole; later ones move the closure by 0.5 percent of the error,
    // so 0.2 rad of disagreement shifts it by 0.001 rad.
    closure = rotation_exp(aa->first * aa->second * 0.005) * closure;
  }
  ++closure_updates;
}

void OnlineJointKf::set_finger_geometry(double roll, double pitch, double yaw, double l0, double l1, double l2,
                                        const Vec3& base) {
  // A length that is too small or NaN rejects the whole call and keeps the earlier geometry.
  if (!(l0 > 1e-4 && l1 > 1e-4 && l2 > 1e-4)) return;
  base_rotation = axis_rot(2, yaw) * axis_rot(1, pitch) * axis_rot(0, roll);
  segment_lengths = Vec3(l0, l1, l2);
  base_offset = base;
  geometry_set = true;
}

std::optional<Vec3> OnlineJointKf::fingertip_position() const noexcept {
  if (!geometry_set) return std::nullopt;
  // Back to the caller's signs, which fingertip_to_angles divides out again.
  const double abd = x_[0] * signs[1], mcp = x_[1] * signs[0], pip = x_[2] * signs[2], dip = 0.5 * x_[2] * signs[3];
  const Mat3 r1 = base_rotation * axis_rot(1, abd) * axis_rot(0, mcp);
  const Mat3 r2 = r1 * axis_rot(0, pip);
  const Mat3 r3 = r2 * axis_rot(0, dip);
  return Vec3(base_offset + r1 * Vec3(0, 0, -segment_lengths[0]) + r2 * Vec3(0, 0, -segment_lengths[1]) +
              r3 * Vec3(0, 0, -segment_lengths[2]));
}

std::optional<Vec3> OnlineJointKf::fingertip_to_angles(const Vec3& position) const noexcept {
  if (!geometry_set) return std::nullopt;
  Vec3 pl = base_rotation.transpose() * (position - base_offset);
  if (mirror) pl[1] = -pl[1];
  Vec3 ik = finger_ik_planar(pl, segment_lengths[0], segment_lengths[1], segment_lengths[2]);
  if (mirror) {
    // Mirroring y reverses turns about x, which are mcp and pip, but not abduction about y.
    ik[0] = -ik[0];
    ik[2] = -ik[2];
  }
  return Vec3(ik[1] / signs[1], ik[0] / signs[0], ik[2] / signs[2]);
}

void OnlineJointKf::reset() {
  // Everything learned or estimated starts over; only what is passed or copied here survives. A
  // new setting that must outlive a reset has to be added to this list.
  OnlineJointKf fresh(config_, dt_, extrinsics);
  fresh.base_rotation = base_rotation;
  fresh.segment_lengths = segment_lengths;
  fresh.base_offset = base_offset;
  fresh.geometry_set = geometry_set;
  fresh.mirror = mirror;
  std::copy(std::begin(signs), std::end(signs), std::begin(fresh.signs));
  fresh.ramp_threshold = ramp_threshold;
  fresh.ramp_target = ramp_target;
  *this = fresh;
}

}  // namespace kivo_sdk::algorithms
