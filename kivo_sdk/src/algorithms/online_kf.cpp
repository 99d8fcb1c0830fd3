/*
 * Estimates finger flexion and abduction from a finger and a palm motion sensor with an unscented
 * Kalman filter. The state groups abduction, MCP and PIP angles at 0 to 2, their rates at 3 to 5
 * and their accelerations at 6 to 8. feed_palm keeps the palm attitude current; step_imu updates
 * the finger attitude, derives the rotation between the two and turns it into an eight-value
 * measurement. It then predicts, corrects and applies ramp tracking, limits and coupling in that
 * order. Both entry points integrate with the one dt given at construction, so samples must arrive
 * at that interval.
 */
#include "kivo_sdk/algorithms/online_kf.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "kivo_rt/log.hpp"

namespace kivo_sdk::algorithms {

using namespace kf;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;

// Scalar-first order (w, x, y, z), unlike the Quatf used by the mesh skinner.
Vec4 hamilton(const Vec4& a, const Vec4& b) noexcept {
  return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3], a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
          a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1], a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

Mat3 rot_z(double a) noexcept {
  Mat3 r;
  r << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1;
  return r;
}

bool finite(const Vec3& v) noexcept { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Projects a (MCP, PIP) pair so that it does not push further past the bound
// it sits at, keeping its total-flexion part.
void project_pair(double& a, double& b, bool at_lo, bool at_hi) noexcept {
  // t is the total flexion and o the direction orthogonal to it, and 3.25 = 1 + 1.5 * 1.5 inverts
  // the pair. With a = 1.5 and b = -1, t is 0 and o is 3.25; at the lower PIP bound o is cut to 0,
  // so both rates become 0.
  const double t = a + 1.5 * b;
  double o = 1.5 * a - b;
  if (at_lo) o = std::min(o, 0.0);
  if (at_hi) o = std::max(o, 0.0);
  a = (1.5 * o + t) / 3.25;
  b = (1.5 * t - o) / 3.25;
}

}  // namespace

// The small term in the divisor makes a zero quaternion yield the identity matrix instead of NaN.
Mat3 quat_to_rotation(const Vec4& q_in) noexcept {
  const Vec4 q = q_in / (q_in.norm() + 1e-12);
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  Mat3 r;
  r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
  return r;
}

// The axis comes from the antisymmetric part of the matrix, whose length is twice the sine of the
// angle. It vanishes near zero and also at a half turn, so both give no result. The negated
// comparisons reject NaN too.
std::optional<std::pair<Vec3, double>> rotation_to_axis_angle(const Mat3& r) noexcept {
  const double angle = std::acos(std::clamp((r.trace() - 1) / 2, -1.0, 1.0));
  if (!(angle >= 1e-6)) return std::nullopt;
  const Vec3 axis(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
  const double n = axis.norm();
  if (!(n >= 1e-9)) return std::nullopt;
  return std::pair{Vec3(axis / n), angle};
}

// Orientation of the last segment for abduction a and total flexion f. step_imu recovers the same
// two angles from elements (0, 2), (1, 2), (2, 0) and (2, 1), so the layouts must change together.
Mat3 distal_rotation(double a, double f) noexcept {
  const double ca = std::cos(a), sa = std::sin(a), cf = std::cos(f), sf = std::sin(f);
  Mat3 r;
  r << ca * cf, -ca * sf, sa, sa * cf, -sa * sf, -ca, sf, cf, 0;
  return r;
}

// Derivatives of the tip position (h cos a, h sin a, v) by abduction, MCP, PIP and DIP, one column
// each. Flexions add up along the chain, so a joint moves only the segments after it: with all
// angles zero the last row is 0, 0.093, 0.044, 0.019.
Mat34 fingertip_jacobian(double a, double m, double p, double d) noexcept {
  constexpr double l1 = 0.049, l2 = 0.025, l3 = 0.019;
  const double s1 = m, s2 = m + p, s3 = m + p + d;
  const double h = l1 * std::cos(s1) + l2 * std::cos(s2) + l3 * std::cos(s3);
  // dh and dv by MCP, PIP, DIP.
  const double dh[3] = {-(l1 * std::sin(s1) + l2 * std::sin(s2) + l3 * std::sin(s3)),
                        -(l2 * std::sin(s2) + l3 * std::sin(s3)), -l3 * std::sin(s3)};
  const double dv[3] = {l1 * std::cos(s1) + l2 * std::cos(s2) + l3 * std::cos(s3),
                        l2 * std::cos(s2) + l3 * std::cos(s3), l3 * std::cos(s3)};
  const double ca = std::cos(a), sa = std::sin(a);
  Mat34 j;
  j(0, 0) = -h * sa;
  j(1, 0) = h * ca;
  j(2, 0) = 0;
  for (int k = 0; k < 3; ++k) {
    j(0, k + 1) = dh[k] * ca;
    j(1, k + 1) = dh[k] * sa;
    j(2, k + 1) = dv[k];
  }
  return j;
}

Mat3 rotation_exp(const Vec3& v) noexcept {
  const double n = v.norm();
  // Below this length v / n is unreliable, so the first-order form, identity plus the skew matrix
  // of v, is used.
  if (n < 1e-15) {
    Mat3 r = Mat3::Identity();
    r(0, 1) = -v[2], r(0, 2) = v[1], r(1, 0) = v[2], r(1, 2) = -v[0], r(2, 0) = -v[1], r(2, 1) = v[0];
    return r;
  }
  return Eigen::AngleAxisd(n, v / n).toRotationMatrix();
}

Mat3 nearest_rotation(const Mat3& m) noexcept {
  // Rotation extraction by iterated axis-angle steps from the identity.
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();
  for (int i = 0; i < 100; ++i) {
    const Mat3 r = q.toRotationMatrix();
    // The summed cross products give the turn that brings the columns of r closer to those of m.
    // The tiny constant prevents division by zero. Because the result comes from a unit
    // quaternion, it is a proper rotation even when m is not.
    const Vec3 omega = (r.col(0).cross(m.col(0)) + r.col(1).cross(m.col(1)) + r.col(2).cross(m.col(2))) /
                       (std::abs(r.col(0).dot(m.col(0)) + r.col(1).dot(m.col(1)) + r.col(2).dot(m.col(2))) + 1e-300);
    const double w = omega.norm();
    if (!(w > 1e-17)) break;
    q = Eigen::Quaterniond(Eigen::AngleAxisd(w, omega / w)) * q;
    q.normalize();
  }
  return q.toRotationMatrix();
}

// Maps to [-pi, pi): 3.5 becomes 3.5 - 6.283 = -2.783. The second test catches rounding that lands
// exactly on pi.
double wrap_angle(double a) noexcept {
  double w = a - 2 * kPi * std::floor((a + kPi) / (2 * kPi));
  if (w >= kPi) w -= 2 * kPi;
  return w;
}

// Sets the shortest rotation that takes the measured up direction to world z, leaving heading at
// an arbitrary value. For u = (0, 1, 0), s is 1.414 and q is (0.707, 0.707, 0, 0), a quarter turn
// about x. A near-zero reading leaves the attitude as it was.
void AttitudeFilter::init_from_gravity(const Vec3& a) noexcept {
  const double n = a.norm();
  if (n <= 1e-6) return;
  const Vec3 u = a / (n + 1e-12);
  const double d = u[2];
  if (d > 0.999999) {
    q_ = {1, 0, 0, 0};
  } else if (d < -0.999999) {
    // Here s would approach zero, so a half turn about an axis perpendicular to u is used instead.
    Vec3 axis(0, -u[2], u[1]);
    if (axis.norm() < 1e-6) axis = Vec3(u[2], 0, -u[0]);
    axis.normalize();
    q_ = {0, axis[0], axis[1], axis[2]};
  } else {
    const double s = std::sqrt(2 * (1 + d));
    q_ = {s / 2, u[1] / s, -u[0] / s, 0};
  }
}

void AttitudeFilter::update(const Vec3& w, const Vec3& a, double dt) noexcept {
  Vec3 wc = w - bias_;
  const double an = a.norm();
  if (an > 1e-6) {
    const Vec3 u = a / an;
    // World up as the current attitude predicts it in sensor axes. Its cross product with the
    // measured up is the tilt error; that error has no part along the vertical, so heading is
    // never corrected and drifts with the gyro.
    const Vec3 v = quat_to_rotation(q_).transpose() * Vec3(0, 0, 1);
    const Vec3 e = u.cross(v);
    double weight;
    // Gating trusts the accelerometer only after an unbroken still period, since one moving sample
    // restarts the timer. Without gating the weight falls off smoothly and is 0.5 when the
    // magnitude is off by exactly the tolerance.
    if (still_gating_) {
      if (wc.norm() <= kStillGyro && std::abs(an - kKfGravity) <= kStillAccel) {
        still_timer_ += dt;
      } else {
        still_timer_ = 0;
      }
      weight = still_timer_ >= kStillTime ? 1.0 : 0.0;
    } else {
      const double r = (an - kKfGravity) / (kKfGravity * kAccelTolerance);
      weight = 1.0 / (1.0 + r * r);
    }
    bias_ -= kKi * e * dt * weight;
    wc += kKp * weight * e;
  }
  if (exact_integration_) {
    // Replaces the current raw rate by the mean of the previous and current ones while keeping the
    // bias and tilt corrections in wc. On the first sample the added term is zero.
    const Vec3 v = wc + 0.5 * ((has_prev_ ? w_prev_ : w) - w);
    const double vn = v.norm();
    Vec4 dq;
    if (vn * dt <= 1e-12) {
      dq = {1, v[0] * dt / 2, v[1] * dt / 2, v[2] * dt / 2};
    } else {
      const double s = std::sin(vn * dt / 2) / vn;
      dq = {std::cos(vn * dt / 2), s * v[0], s * v[1], s * v[2]};
    }
    q_ = hamilton(q_, dq);
  } else {
    q_ += 0.5 * dt * hamilton(q_, Vec4(0, wc[0], wc[1], wc[2]));
  }
  q_.normalize();
  w_prev_ = w;
  has_prev_ = true;
}

OnlineJointKf::OnlineJointKf(const OnlineJointKfConfig& config, double dt, const KfExtrinsics& ext)
    : extrinsics(ext),
      split(config.split),
      config_(config),
      dt_(dt),
      finger_att_(config.attitude_still_gating, config.attitude_exact_integration),
      palm_att_(config.attitude_still_gating, config.attitude_exact_integration) {
  Vec9 p0;
  p0 << 1e-4, 0.25, 0.25, 1, 1, 1, 5, 5, 5;
  p_ = p0.asDiagonal();
  f_.setIdentity();
  q_.setZero();
  const double d2 = dt * dt, d3 = d2 * dt, d4 = d3 * dt, d5 = d4 * dt;
  // Process noise of a constant-acceleration model driven by white jerk over dt. The rows are
  // angle, rate and acceleration of one joint, and idx scatters them because the state is grouped
  // by order, not by joint.
  const double blk[3][3] = {{d5 / 20, d4 / 8, d3 / 6}, {d4 / 8, d3 / 3, d2 / 2}, {d3 / 6, d2 / 2, dt}};
  for (int i = 0; i < 3; ++i) {
    f_(i, i + 3) = dt;
    f_(i, i + 6) = d2 / 2;
    f_(i + 3, i + 6) = dt;
    const int idx[3] = {i, i + 3, i + 6};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) q_(idx[r], idx[c]) = config.q * blk[r][c];
  }
  Vec8 rd;
  const double sa = config.sigma_angle * config.sigma_angle, sr = config.sigma_rate * config.sigma_rate,
               sc = config.sigma_accel * config.sigma_accel;
  rd << sa, sa, sr, sr, sr, sc, sc, sc;
  r_ = rd.asDiagonal();
}

void OnlineJointKf::feed_palm(const Vec3& a, const Vec3& w) {
  if (!finite(a) || !finite(w)) return;
  if (!palm_init_) {
    palm_att_.init_from_gravity(a);
    palm_init_ = true;
  }
  palm_accel = a;
  palm_gyro = w;
  palm_att_.update(w, a, dt_);
}

// Takes the best source available: a calibrated closure, then the seam alignment, then a seam yaw,
// and last the finger attitude alone. The closure or yaw is needed because the two attitude
// filters have unrelated headings.
Mat3 OnlineJointKf::relative_rotation() const noexcept {
  const Mat3 rf = finger_att_.rotation();
  if (palm_init_ && closure_set) return palm_att_.rotation().transpose() * closure * rf;
  if (seam_init) return r_align;
  if (palm_init_ && seam_yaw_valid) return palm_att_.rotation().transpose() * rot_z(seam_yaw) * rf;
  return rf;
}

void OnlineJointKf::seam_step(const Vec3& a_f, const Vec3& w_f, Vec3& w_rel, bool& have) noexcept {
  const Mat3& b = extrinsics.b_palm_emf;
  const double nf = a_f.norm(), np = palm_accel.norm();
  if (!seam_init) {
    // The first alignment matches the two gravity directions, so it needs a usable reading from
    // both sensors. Until then have stays false and step_imu picks another rate.
    if (!(nf > 1e-6 && np > 1e-6)) return;
    const Vec3 uf = a_f / nf;
    const Vec3 up = (b * palm_accel).normalized();
    const Vec3 c = uf.cross(up);
    if (c.squaredNorm() > 4.930380657631324e-32) {
      r_align = Eigen::AngleAxisd(std::acos(std::clamp(uf.dot(up), -1.0, 1.0)), c.normalized()).toRotationMatrix();
    } else {
      r_align.setIdentity();
    }
    seam_init = true;
  }
  // The palm rate is turned into finger axes before subtraction. w_rel is therefore a finger-frame
  // rate and multiplies r_align from the right, while the gravity correction below is in palm axes
  // and multiplies from the left.
  w_rel = (w_f - finger_att_.bias()) - r_align.transpose() * b * (palm_gyro - palm_att_.bias());
  r_align = r_align * rotation_exp(w_rel * dt_);
  if (std::abs(nf - kKfGravity) < 1.5 && std::abs(np - kKfGravity) < 1.5) {
    const Vec3 c = (r_align * a_f / nf).cross(b * palm_accel / np);
    r_align = rotation_exp(c * 0.5 * dt_) * r_align;
  }
  // Repeated products slowly lose orthogonality to rounding, so r_align is pulled back to a true
  // rotation every 256 steps.
  if (++seam_steps % 256 == 0) r_align = nearest_rotation(r_align);
  have = true;
}

void OnlineJointKf::step_imu(const Vec3& a_f, const Vec3& w_f) {
  if (!finite(a_f) || !finite(w_f)) return;
  ++imu_steps;
  if (!finger_init_ && a_f.norm() > 1e-6) {
    finger_att_.init_from_gravity(a_f);
    finger_init_ = true;
  }
  finger_gyro_norm = w_f.norm();
  finger_att_.update(w_f, a_f, dt_);

  Vec3 w_rel = Vec3::Zero();
  bool have_seam = false;
  if (palm_init_ && extrinsics.has_b_palm_emf && !extrinsics.closure_complete) seam_step(a_f, w_f, w_rel, have_seam);

  const Mat3& r_dh = extrinsics.r_dh;
  const Mat3 rel = relative_rotation();
  const Mat3 rm = r_mount * rel * r_dh.transpose();
  Vec8 z;
  // Inverts distal_rotation: the first angle is atan2(sin a, cos a), the second atan2(sin f, cos
  // f), both over the full circle.
  z[0] = std::atan2(rm(0, 2), -rm(1, 2));
  z[1] = std::atan2(rm(2, 0), rm(2, 1));
  Vec3 w_meas;
  if (have_seam) {
    w_meas = w_rel;
  } else if (!palm_init_ || (!closure_set && !seam_yaw_valid)) {
    w_meas = w_f;
  } else {
    w_meas = w_f - rel.transpose() * palm_gyro;
  }
  relative_speed = w_meas.norm();
  z.segment<3>(2) = r_dh * w_meas;
  const Mat3 rf = finger_att_.rotation();
  // Subtracting gravity as seen in finger axes leaves the motion part, which measure predicts from
  // the joint accelerations.
  z.segment<3>(5) = r_dh * (a_f - rf.transpose() * Vec3(0, 0, kKfGravity));
  z_ = z;

  predict();
  corrected_ = false;
  // With emf_trusted set the motion sensor measurement is kept in z_ but not applied, and the
  // state only advances by prediction.
  if (!emf_trusted) correct(z);
  if (ramp_active) track_ramp();
  if (config_.limits_on) apply_limits();
  if (config_.coupling_on) apply_coupling();
  if (!x_.allFinite() || !p_.allFinite()) {
    KIVO_WARN(kOnlineKfTarget, "online_kf: state no longer finite, resetting the filter (calibration kept)");
    reset();
  }
}

void OnlineJointKf::predict() noexcept {
  x_ = f_ * x_;
  p_ = f_ * p_ * f_.transpose() + q_;
  // Restores the symmetry that rounding erodes. eval is needed because p_ is read transposed while
  // it is being written.
  p_ = 0.5 * (p_ + p_.transpose()).eval();
}

Vec8 OnlineJointKf::measure(const Vec9& s) const noexcept {
  // DIP is taken as half of PIP, so total flexion is MCP + 1.5 PIP. MCP 0.4 and PIP 0.6 give DIP
  // 0.3 and phi 1.3.
  const Vec4 q(s[0], s[1], s[2], 0.5 * s[2]);
  const Vec4 qd(s[3], s[4], s[5], 0.5 * s[5]);
  const Vec4 qdd(s[6], s[7], s[8], 0.5 * s[8]);
  const double phi = s[1] + 1.5 * s[2];
  const Mat34 j = fingertip_jacobian(q[0], q[1], q[2], q[3]);
  const Vec4 qp = q + 1e-5 * qd, qm = q - 1e-5 * qd;
  // Rate of change of the Jacobian by a central difference along the joint velocity. The tip
  // acceleration needs this term in addition to the Jacobian times the joint accelerations.
  const Mat34 jd =
      (fingertip_jacobian(qp[0], qp[1], qp[2], qp[3]) - fingertip_jacobian(qm[0], qm[1], qm[2], qm[3])) / 2e-5;
  Vec8 h;
  h[0] = s[0];
  h[1] = phi;
  h[2] = s[3] * std::sin(phi);
  h[3] = s[3] * std::cos(phi);
  h[4] = s[4] + 1.5 * s[5];
  h.segment<3>(5) = distal_rotation(s[0], phi).transpose() * (j * qdd + jd * qd);
  return h;
}

void OnlineJointKf::correct(const Vec8& z) noexcept {
  constexpr int n = 9;
  // The factor 9 scales the spread of the 19 sigma points. An eigendecomposition serves as the
  // square root because slightly negative eigenvalues can be raised to a floor and the step still
  // goes ahead.
  const Mat9 m = 9.0 * (0.5 * (p_ + p_.transpose()) + 1e-9 * Mat9::Identity());
  Eigen::SelfAdjointEigenSolver<Mat9> eig(m);
  if (eig.info() != Eigen::Success) return;  // keep P, no update this step
  const Vec9 lambda = eig.eigenvalues().cwiseMax(1e-12);
  Eigen::Matrix<double, 9, 19> chi;
  chi.col(0) = x_;
  for (int i = 0; i < n; ++i) {
    const Vec9 c = std::sqrt(lambda[i]) * eig.eigenvectors().col(i);
    chi.col(1 + i) = x_ + c;
    chi.col(1 + n + i) = x_ - c;
  }
  // The centre point has mean weight 0, so the mean loop starts at 1 and the other 18 weights of
  // 1/18 sum to 1. wc0 weighs the centre in the covariances only.
  constexpr double wi = 1.0 / 18.0, wc0 = 2.0;
  Eigen::Matrix<double, 8, 19> h;
  for (int i = 0; i < 19; ++i) h.col(i) = measure(chi.col(i));
  Vec8 z_hat = Vec8::Zero();
  for (int i = 1; i < 19; ++i) z_hat += wi * h.col(i);
  Mat8 s = r_;
  Eigen::Matrix<double, 9, 8> pxz = Eigen::Matrix<double, 9, 8>::Zero();
  for (int i = 0; i < 19; ++i) {
    Vec8 d = h.col(i) - z_hat;
    d[0] = wrap_angle(d[0]);
    d[1] = wrap_angle(d[1]);
    const double w = i == 0 ? wc0 : wi;
    s += w * d * d.transpose();
    pxz += w * (chi.col(i) - x_) * d.transpose();
  }
  Vec8 y = z - z_hat;
  y[0] = wrap_angle(y[0]);
  y[1] = wrap_angle(y[1]);

  const Eigen::FullPivLU<Mat3> acc_lu(s.block<3, 3>(5, 5));
  if (acc_lu.isInvertible()) {
    const Vec3 ya = y.segment<3>(5);
    gate_distance = std::sqrt(std::max(0.0, ya.dot(acc_lu.solve(ya))));
    gate_rejected = gate_distance > kGateThreshold;
    if (gate_rejected) {
      const double rej = kRejectedAccelSigma * kRejectedAccelSigma;
      // Swaps the normal acceleration noise already in s for a much larger one. An outlier then
      // barely moves the state, while angles and rates still correct it.
      for (int k = 5; k < 8; ++k) s(k, k) += rej - r_(k, k);
    }
  } else {
    gate_distance = 0;
  }

  const Eigen::FullPivLU<Mat8> s_lu(s);
  if (!s_lu.isInvertible()) return;
  const Eigen::Matrix<double, 9, 8> k = s_lu.solve(pxz.transpose()).transpose();  // P_xz S^-1 (S symmetric)
  x_ += k * y;
  p_ -= k * s * k.transpose();
  p_ = 0.5 * (p_ + p_.transpose()).eval();
  corrected_ = true;
}

void OnlineJointKf::track_ramp() noexcept {
  const Mat3 rel = relative_rotation();
  const auto aa = rotation_to_axis_angle(rel * ramp_reference.transpose());
  const double angle = aa ? aa->second : 0.0;
  // Turns below the threshold leave the reference in place, so jitter adds nothing but slow motion
  // still builds up. With a threshold of 0.1, turns of 0.04, 0.08 and 0.12 from the reference add
  // only 0.12.
  if (angle >= ramp_threshold) {
    ramp_accumulated += angle;
    ramp_reference = rel;
    ramp_progress = std::min(ramp_accumulated / ramp_target, 1.0);
  }
}

void OnlineJointKf::apply_limits() noexcept {
  const double ab = config_.abduction_limit_deg * kDeg;
  x_[0] = std::clamp(x_[0], -ab, ab);
  const double mcp = x_[1] / kDeg, pip = x_[2] / kDeg;
  const double t = mcp + 1.5 * pip;
  // The PIP interval that keeps both joints in range at unchanged total flexion. With ranges 0 to
  // 90 and 0 to 110, MCP 100 and PIP 20 total 130, so lo is 26.7 and the result is PIP 26.7, MCP
  // 90. An empty interval means the total is out of reach, and both joints go to the same end.
  const double lo = std::max(config_.pip_min_deg, (t - config_.mcp_max_deg) / 1.5);
  const double hi = std::min(config_.pip_max_deg, (t - config_.mcp_min_deg) / 1.5);
  double nm, np;
  if (lo <= hi) {
    np = std::clamp(pip, lo, hi);
    nm = t - 1.5 * np;
  } else if (t >= config_.mcp_min_deg + 1.5 * config_.pip_min_deg) {
    nm = config_.mcp_max_deg, np = config_.pip_max_deg;
  } else {
    nm = config_.mcp_min_deg, np = config_.pip_min_deg;
  }
  if (std::abs(nm - mcp) >= 1e-6 || std::abs(np - pip) >= 1e-6) {
    x_[1] = nm * kDeg;
    x_[2] = np * kDeg;
    const bool at_lo = np <= lo + 0.5, at_hi = np >= hi - 0.5;
    project_pair(x_[4], x_[5], at_lo, at_hi);
    project_pair(x_[7], x_[8], at_lo, at_hi);
  }
}

void OnlineJointKf::apply_coupling() noexcept {
  const double target = emf_trusted && learned_split_valid ? learned_split : config_.split;
  // The split moves toward its target in proportion to relative speed, so it holds still while the
  // finger does.
  split += (target - split) * std::min(relative_speed / config_.split_rate_scale, 1.0) / config_.split_tau * dt_;
  split = std::clamp(split, config_.split_min_deg * kDeg, config_.split_max_deg * kDeg);
  const double c = std::cos(split), s = std::sin(split), den = c + 1.5 * s;
  // Visits the angle, rate and acceleration pairs, dividing each total between MCP and PIP as cos
  // to sin. At a split of 45 degrees a total of 1 becomes 0.4 and 0.4, and 0.4 + 1.5 * 0.4 is 1
  // again.
  for (int i = 1; i < 9; i += 3) {
    const double t = x_[i] + 1.5 * x_[i + 1];
    x_[i] = t * c / den;
    x_[i + 1] = t * s / den;
  }
}

}  // namespace kivo_sdk::algorithms
