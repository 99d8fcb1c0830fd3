// The per-finger QP inverse kinematics over any finger kinematics: each step
// linearises the coil pose, solves a box-constrained QP over the joint-angle
// increments (weighted pose task with Levenberg-Marquardt damping, rest-pose
// and temporal-smoothing terms, joint-limit and velocity bounds) and accepts
// it by a backtracking line search on the true pose error.
//
// A kinematics type K provides, for finger f:
//   std::size_t dof(f) const;                         // joints, at most 5
//   void set_angles(f, std::span<const double>);      // recompute the coil pose
//   const Eigen::Matrix3d& coil_rotation(f) const;    // root frame
//   const Eigen::Vector3d& coil_position(f) const;    // model length unit
//   CoilJacobianMatrix coil_jacobian(f) const;        // 6 x 5, root frame
//   double length_to_m() const;                       // model unit to metres
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <stdexcept>

#include <Eigen/Core>

#include "kivo_caliber/box_qp.hpp"
#include "kivo_caliber/joint_limits.hpp"
#include "kivo_caliber/qp_ik_config.hpp"
#include "kivo_caliber/rotation.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"

namespace kivo_caliber {

using FingerAngles = std::array<double, kMaxChainDof>;

struct FingerSolveResult {
  FingerAngles angles{};  // the first `dof` are the finger's
  std::size_t dof = 0;
  double position_error = 0;     // m
  double orientation_error = 0;  // rad
  std::size_t trials = 0;        // trial evaluations spent (all runs of a solve)

  std::span<const double> finger_angles() const { return std::span<const double>(angles).first(dof); }
};

// The rest angles of finger f with `n` joints: the defaults (thumb 0, 0.26,
// 0, 0.35, 0.17; a finger 0.26, 0, 0.35, 0.17), negated where a joint's range
// lies mostly below 0 and holds the negated value (a mirrored hand), clamped
// into the range.
FingerAngles rest_angles(std::size_t finger, const JointLimits& limits, std::size_t n);

// L(w) of the rotation-vector residual: maps the coil's angular velocity (in
// the coil frame) to the change of w.
Eigen::Matrix3d rotation_log_jacobian(const Eigen::Vector3d& w);

// When a run stops short of its trial budget. Both stop when the pose is met
// (1e-8 m and 1e-6 rad), the cost is not finite or no trial improves it.
enum class IkStopRule {
  // Nothing else: with the rest-pose pull the pose is never quite met, so a
  // run spends its whole budget.
  FullBudget,
  // Also once the run has settled: the last two full QP increments shrank by
  // a factor of at most rho each (rho < 1) and the movement still to come if
  // they keep shrinking so, |dq| rho / (1 - rho), is below kSettledRad.
  Settled,
};

// The largest joint movement the trials left out by IkStopRule::Settled are
// taken to have made, rad.
inline constexpr double kSettledRad = 1e-7;

template <class K>
class QpIkCore {
 public:
  QpIkCore(K kinematics, const JointLimits& limits, const QpIkConfig& config)
      : kin_(std::move(kinematics)), config_(config) {
    for (std::size_t f = 0; f < kFingers; ++f) {
      FingerState& s = fingers_[f];
      s.n = kin_.dof(f);
      const auto pairs = limits.finger(f);
      s.limit_count = std::min(pairs.size(), kMaxChainDof);
      std::copy_n(pairs.begin(), s.limit_count, s.limits.begin());
      s.rest = rest_angles(f, limits, s.n);
      reset_finger(f);
    }
  }

  K& kinematics() { return kin_; }
  const K& kinematics() const { return kin_; }
  const QpIkConfig& config() const { return config_; }
  std::size_t dof(std::size_t f) const { return fingers_.at(f).n; }
  std::span<const double> last(std::size_t f) const {
    return std::span<const double>(fingers_.at(f).last).first(dof(f));
  }
  std::span<const double> previous(std::size_t f) const {
    return std::span<const double>(fingers_.at(f).previous).first(dof(f));
  }

  void reset_finger(std::size_t f) {
    FingerState& s = fingers_.at(f);
    s.last = s.rest;
    s.previous = s.last;
  }

  // One run from the finger's last angles toward the target (model units),
  // at most `cap` trial evaluations, joint speed limit `v_max`.
  FingerSolveResult run(std::size_t f, const Eigen::Vector3d& p_t, const Eigen::Matrix3d& r_t, std::size_t cap,
                        double v_max, IkStopRule rule = IkStopRule::FullBudget);

  // A run, retried from the same start with twice and four times the speed
  // limit while the position error exceeds `tolerance` (m); the smallest
  // error wins and becomes both last and previous angles.
  FingerSolveResult solve(std::size_t f, const Eigen::Vector3d& p_t, const Eigen::Matrix3d& r_t, std::size_t cap,
                          double tolerance, IkStopRule rule = IkStopRule::Settled) {
    FingerState& s = fingers_.at(f);
    const FingerAngles saved = s.last;
    FingerSolveResult best = run(f, p_t, r_t, cap, config_.v_max, rule);
    std::size_t trials = best.trials;
    for (const double scale : {2.0, 4.0}) {
      if (best.position_error <= tolerance) break;
      s.last = saved;
      s.previous = saved;
      const FingerSolveResult again = run(f, p_t, r_t, 36, scale * config_.v_max, rule);
      trials += again.trials;
      if (again.position_error < best.position_error) best = again;
    }
    s.last = best.angles;
    s.previous = best.angles;
    best.trials = trials;
    return best;
  }

 private:
  static constexpr std::size_t kFingers = 5;

  struct FingerState {
    std::size_t n = 0;
    FingerAngles last{};
    FingerAngles previous{};
    FingerAngles rest{};
    std::array<JointRange, kMaxChainDof> limits{};
    std::size_t limit_count = 0;
  };

  // The pose error at the finger's current kinematic state.
  struct Residual {
    Eigen::Matrix<double, 6, 1> e;
    double cost = 0;
    Eigen::Vector3d w_conv;  // the rotation vector used by the Jacobian and the stop test
    double theta = 0;
    double distance_m = 0;
  };

  Residual residual(std::size_t f, const Eigen::Vector3d& p_t, const Eigen::Matrix3d& r_t,
                    const Eigen::Matrix<double, 6, 1>& weights, double k) const {
    Residual out;
    const Eigen::Matrix3d& r_c = kin_.coil_rotation(f);
    const Eigen::Vector3d d = p_t - kin_.coil_position(f);
    out.e.template head<3>() = k * d;
    const Eigen::Vector3d w = rotation_log(r_c.transpose() * r_t);
    out.e.template tail<3>() = w;
    out.cost = (weights.cwiseProduct(out.e)).squaredNorm();
    out.w_conv = w.norm() > 3.141591653589793 ? rotation_log(r_t.transpose() * r_c) : w;
    out.theta = out.w_conv.norm();
    out.distance_m = kin_.length_to_m() * d.norm();
    return out;
  }

  K kin_;
  QpIkConfig config_;
  std::array<FingerState, kFingers> fingers_;
};

template <class K>
FingerSolveResult QpIkCore<K>::run(std::size_t f, const Eigen::Vector3d& p_t, const Eigen::Matrix3d& r_t,
                                   std::size_t cap, double v_max, IkStopRule rule) {
  FingerState& s = fingers_.at(f);
  const std::size_t n = s.n;
  const auto ni = static_cast<Eigen::Index>(n);
  FingerAngles q = s.last;
  const FingerAngles q_last = s.last;
  const FingerAngles q_prev = s.previous;
  const QpIkConfig& c = config_;

  const double k = 1000.0 * kin_.length_to_m();
  Eigen::Matrix<double, 6, 1> weights;
  weights << c.position_cost, c.position_cost, c.position_cost, c.orientation_cost, c.orientation_cost,
      c.orientation_cost;
  const double step_limit = v_max * c.dt;
  const double w_rest = c.rest_pose_weight * (f == 0 ? c.rest_pose_weight_thumb_scale : 1.0);
  const bool rest_on = c.rest_pose_weight > 0 && w_rest > 0;
  const bool smooth_on = c.temporal_smooth_weight > 0;

  kin_.set_angles(f, std::span<const double>(q).first(n));
  Residual res = residual(f, p_t, r_t, weights, k);

  std::size_t trials = 0;
  // Largest component of the last full QP increments, newest first; -1: none yet.
  double step = -1, step_before = -1;
  double ratio_before = 2;
  while (trials < cap) {
    if (!std::isfinite(res.cost)) break;
    if (res.distance_m < 1e-8 && res.theta < 1e-6) break;

    const CoilJacobianMatrix jac = kin_.coil_jacobian(f);
    Eigen::Matrix<double, 6, 5> d;
    d.topRows<3>() = -k * jac.topRows<3>();
    d.bottomRows<3>() = -rotation_log_jacobian(res.w_conv) * kin_.coil_rotation(f).transpose() * jac.bottomRows<3>();
    const Eigen::Matrix<double, 6, 5> a = weights.asDiagonal() * d;
    const Eigen::Matrix<double, 6, 1> b = -c.gain * weights.cwiseProduct(res.e);
    const double mu = c.lm_damping * b.squaredNorm();

    QpMatrix h = QpMatrix::Zero();
    QpVector g = QpVector::Zero();
    h.topLeftCorner(ni, ni) = a.leftCols(ni).transpose() * a.leftCols(ni);
    g.head(ni) = -(a.leftCols(ni).transpose() * b);
    QpVector lower = QpVector::Zero(), upper = QpVector::Zero();
    for (std::size_t u = 0; u < n; ++u) {
      h(u, u) += mu + c.global_damping;
      if (rest_on && !(f != 0 && u == 3)) {
        h(u, u) += w_rest;
        g(u) += w_rest * (q[u] - s.rest[u]);
      }
      if (smooth_on) {
        h(u, u) += c.temporal_smooth_weight;
        g(u) += c.temporal_smooth_weight * (q[u] - 2 * q_last[u] + q_prev[u]);
      }
      const JointRange range = u < s.limit_count ? s.limits[u] : JointRange{-std::numbers::pi, std::numbers::pi};
      lower(u) = std::max(c.config_limit_gain * (range.lower - q[u]), -step_limit);
      upper(u) = std::min(c.config_limit_gain * (range.upper - q[u]), step_limit);
    }
    const QpVector dq = solve_box_qp(n, h, g, lower, upper);
    step_before = step;
    step = dq.head(ni).cwiseAbs().maxCoeff();

    const double threshold = res.cost + 1e-12 * std::max(1.0, std::abs(res.cost));
    bool accepted = false;
    bool full_step = false;
    for (const double alpha : {1.0, 0.5, 0.25, 0.125}) {
      if (trials >= cap) break;
      ++trials;
      FingerAngles q_try = q;
      for (std::size_t u = 0; u < n; ++u) q_try[u] = q[u] + alpha * dq(u);
      kin_.set_angles(f, std::span<const double>(q_try).first(n));
      const Residual r_try = residual(f, p_t, r_t, weights, k);
      if (std::isfinite(r_try.cost) && r_try.cost <= threshold) {
        q = q_try;
        res = r_try;
        accepted = true;
        full_step = alpha == 1.0;
        break;
      }
    }
    if (!accepted) {
      kin_.set_angles(f, std::span<const double>(q).first(n));
      res = residual(f, p_t, r_t, weights, k);
      break;
    }
    if (rule == IkStopRule::Settled && full_step) {
      if (step == 0) break;
      if (step_before > 0) {
        const double ratio = step / step_before;
        const double rho = std::max(ratio, ratio_before);
        ratio_before = ratio;
        if (rho < 1 && step * rho / (1 - rho) < kSettledRad) break;
      }
    } else {
      ratio_before = 2;  // a halved step says nothing about the contraction
    }
  }

  FingerSolveResult out;
  out.angles = q;
  out.dof = n;
  out.position_error = res.distance_m;
  out.orientation_error = res.theta;
  out.trials = trials;
  s.previous = q_last;
  s.last = q;
  return out;
}

}  // namespace kivo_caliber
