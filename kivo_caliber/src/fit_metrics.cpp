/*
 * Measures how well a fitted hand matches the observed poses and splits the cost into its terms.
 * evaluate_pose measures each finger's position and rotation error on the URDF chains, and takes
 * the RMS values and the cost from the HandModel functions. cost_breakdown computes the terms of
 * each pose again, takes the per-finger errors from those evaluations, then adds the terms that
 * belong to no pose. Poses, angles and evaluations are matched by index. The pose name selects the
 * extra terms, so the branches in pose_cost_with and cost_breakdown must change together.
 */
#include "kivo_caliber/fit_metrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "kivo_caliber/finger_kinematics.hpp"
#include "kivo_caliber/rotation.hpp"

namespace kivo_caliber {
namespace {

constexpr double kMetricsRadToDeg = 57.29577951308232;
constexpr double kMetricsDegToRad = 0.017453292519943295;

// The span points into pose, which must outlive it.
std::optional<std::span<const double>> reference_of(const SolverPose& pose) {
  if (!pose.theta_ref) return std::nullopt;
  return std::span<const double>(*pose.theta_ref);
}

double share(double part, double total) { return total > 0 ? part / total * 100 : 0.0; }

std::string mm_text(double v) { return fmt::format("{:.2f} mm", v); }
std::string deg_text(double v) { return fmt::format("{:.2f}°", v); }

// `tabletop_sigma` weighs the table-top term (the evaluation uses another
// sigma than the objective).
double pose_cost_with(const HandModel& model, const SolverPose& pose, std::span<const double> theta,
                      const CostWeights& w, double tabletop_sigma) {
  // palmFlat is held against zeros here, whether or not the pose carries a theta_ref of its own.
  if (pose.name == "palmFlat") {
    static constexpr std::array<double, kNumJointAngles> kZeros{};
    return pose_fit(model, pose.emf, theta, std::span<const double>(kZeros), w).weighted +
           coplanar_cost(model, theta, w.sigma_coplanar) + orientation_cost(model, theta, w.sigma_orientation) +
           mcp_x_zero_cost(model, theta, w.sigma_mcp_x_zero);
  }
  if (pose.name == "tableTop") {
    return pose_fit(model, pose.emf, theta, std::nullopt, w).weighted + tabletop_theta_cost(theta, tabletop_sigma) +
           mcp_x_zero_cost(model, theta, w.sigma_mcp_x_zero);
  }
  // The target is the finger whose tip is compared with the thumb's. Without one, the pose falls
  // through to the plain fit, with its own reference if it has one.
  if (const auto target = pinch_target(pose.name)) {
    return pose_fit(model, pose.emf, theta, std::nullopt, w).weighted +
           pinch_contact_cost(model, theta, *target, w.sigma_contact);
  }
  return pose_fit(model, pose.emf, theta, reference_of(pose), w).weighted;
}

}  // namespace

PoseEvaluation evaluate_pose(const HandModel& fitted, const SolverPose& pose, std::span<const double> theta,
                             const CostWeights& w, const JointLimits& limits, UrdfHandModel& chains) {
  // Joints tested for bending backwards: MCP and IP of the thumb, and MCP flexion, PIP and DIP of
  // the others. The indices count within one finger's angles, so the thumb's CMC joints and the
  // fingers' abduction, index 1, are left out.
  static constexpr std::size_t kThumbChecked[] = {3, 4};
  static constexpr std::size_t kFingerChecked[] = {0, 2, 3};
  const PoseFit fit = pose_fit(fitted, pose.emf, theta, reference_of(pose), w);
  PoseEvaluation out;
  out.name = pose.name;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const std::span<const double> angles = finger_theta(f, theta);
    // The angles must be set first, as coil_pose takes none and depends on the chain's state. The
    // change stays in chains after the call.
    chains.set_finger_angles(f, angles);
    const RigidTransform& coil = chains.coil_pose(f);
    FingerEvaluation fe;
    fe.finger = std::string(finger_name(f));
    fe.theta.assign(angles.begin(), angles.end());
    if (pose.theta_ref) {
      const auto ref = finger_theta(f, *pose.theta_ref);
      fe.theta_ref = std::vector<double>(ref.begin(), ref.end());
    }
    fe.observed_pos = pose.emf[f].pos;
    // The chains work in metres and the observations in millimetres.
    fe.chain_pos = coil.p * 1000;
    fe.pos_err_mm = (fe.chain_pos - fe.observed_pos).norm();
    // Angle of the rotation that takes the observed orientation to the chain's, found as the
    // length of its log vector; 0.1 rad gives 5.73 degrees.
    fe.rot_err_deg = rotation_log(coil.r * pose.emf[f].rot.transpose()).norm() * kMetricsRadToDeg;
    const auto ranges = limits.finger(f);
    for (std::size_t j :
         f == 0 ? std::span<const std::size_t>(kThumbChecked) : std::span<const std::size_t>(kFingerChecked)) {
      // A joint exactly at its lower limit is not counted.
      if (angles[j] < ranges[j].lower) {
        fe.hyperextended.push_back(j);
        ++out.hyperext_count;
        // Keeps the lowest angle itself, not the distance past the limit: with a limit of 0.05 and
        // an angle of -0.1 rad, the candidate is -5.73 degrees.
        out.min_hyperext_deg = std::min(out.min_hyperext_deg, angles[j] * kMetricsRadToDeg);
      }
    }
    out.fingers.push_back(std::move(fe));
  }
  if (const auto target = pinch_target(pose.name)) {
    const auto tip_mm = [&chains, theta](std::size_t f) -> Eigen::Vector3d {
      // Sets the same angles as the loop above, so the tip positions do not depend on that loop
      // having run.
      chains.set_finger_angles(f, finger_theta(f, theta));
      return chains.joint_position(f, chains.chain(f).tip_index) * 1000;
    };
    out.pinch_distance_mm = (tip_mm(0) - tip_mm(*target)).norm();
  }
  // The last argument replaces the sigma of the table-top term, so for tableTop this value can
  // differ from pose_cost when the two sigmas differ. For the other poses the argument has no
  // effect.
  out.cost = pose_cost_with(fitted, pose, theta, w, w.sigma_theta_ref);
  // pos_sum adds the squared errors of the five fingers, so a sum of 20 gives sqrt(4) = 2 mm.
  out.pos_rms_mm = std::sqrt(fit.pos_sum / 5);
  out.rot_rms_deg = std::sqrt(fit.rot_sum / 5) * kMetricsRadToDeg;
  return out;
}

double pose_cost(const HandModel& model, const SolverPose& pose, std::span<const double> theta,
                 const CostWeights& weights) {
  return pose_cost_with(model, pose, theta, weights, weights.sigma_tabletop_theta);
}

std::vector<PoseEvaluation> evaluate_poses(const HandModel& fitted, std::span<const SolverPose> poses,
                                           std::span<const std::vector<double>> angles, const CostWeights& weights,
                                           const JointLimits& limits, UrdfHandModel& chains) {
  if (angles.size() != poses.size()) throw std::logic_error("evaluate_poses: one angle list per pose");
  std::vector<PoseEvaluation> out;
  out.reserve(poses.size());
  for (std::size_t k = 0; k < poses.size(); ++k) {
    out.push_back(evaluate_pose(fitted, poses[k], angles[k], weights, limits, chains));
  }
  return out;
}

CostBreakdown cost_breakdown(const HandModel& fitted, const HandModel& base, std::span<const SolverPose> poses,
                             std::span<const std::vector<double>> angles, const CostWeights& w,
                             const JointLimits& limits, std::span<const PoseEvaluation> evaluations) {
  if (angles.size() != poses.size() || evaluations.size() != poses.size()) {
    throw std::logic_error(
        fmt::format("cost breakdown needs one entry per pose: {} poses, {} angle lists, {} "
                    "evaluations",
                    poses.size(), angles.size(), evaluations.size()));
  }
  CostBreakdown out;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const SolverPose& pose = poses[k];
    const std::span<const double> t = angles[k];
    const PoseFit fit = pose_fit(fitted, pose.emf, t, reference_of(pose), w);
    const double h = hyperextension_cost(t, limits, w.sigma_hyperext);
    // Terms that do not apply to the pose stay 0, so the total can add them all without asking for
    // the pose again.
    double c = 0, o = 0, m = 0, kc = 0, tt = 0;
    if (pose.name == "palmFlat") {
      c = coplanar_cost(fitted, t, w.sigma_coplanar);
      o = orientation_cost(fitted, t, w.sigma_orientation);
      m = mcp_x_zero_cost(fitted, t, w.sigma_mcp_x_zero);
    } else if (pose.name == "tableTop") {
      tt = tabletop_theta_cost(t, w.sigma_tabletop_theta);
      m = mcp_x_zero_cost(fitted, t, w.sigma_mcp_x_zero);
    } else if (pose.name.starts_with("pinchLoop_")) {
      const auto target = pinch_target(pose.name);
      // A pinchLoop_ name without a known finger is an error here, while pose_cost_with would fall
      // back to the plain fit.
      if (!target) throw std::logic_error("internal error: entered unreachable code");
      kc = pinch_contact_cost(fitted, t, *target, w.sigma_contact);
    }
    const double wp = sigma_weight(w.sigma_emf_pos) * fit.pos_sum;
    const double wr = sigma_weight(w.sigma_emf_rot) * fit.rot_sum;
    const double wz = sigma_weight(w.sigma_theta_ref) * fit.ref_sum;

    PoseBreakdown pb;
    pb.pose = pose.name;
    // Must be set before the first call of row, which reads pb.total through its reference to
    // compute the share.
    pb.total = wp + wr + wz + h + c + o + m + kc + tt;
    const auto row = [&pb](std::string raw, const char* name, double weighted) {
      pb.terms.push_back({std::move(raw), name, weighted, share(weighted, pb.total)});
    };
    row(mm_text(std::sqrt(fit.pos_sum)), "FK pos (5 指 L2: √Σ‖dp‖²)", wp);
    row(deg_text(std::sqrt(fit.rot_sum) * kMetricsRadToDeg), "FK rot (5 指 L2: √Σ‖dr‖²)", wr);
    if (pose.theta_ref) row(deg_text(std::sqrt(fit.ref_sum) * kMetricsRadToDeg), "theta_ref deviation", wz);
    const auto sq = [](double s) { return s * s; };
    // Undoes the weighting to show the residual in its own unit: h = 4 and a sigma of 0.1 give
    // sqrt(4 * 0.01) = 0.2 rad, or 11.46 degrees. The rows below work alike, those in mm without
    // the step to degrees.
    row(deg_text(std::sqrt(h * sq(w.sigma_hyperext)) * kMetricsRadToDeg), "hyperextension", h);
    // From here on a zero term gets no row, which keeps the terms of other poses out of the table.
    if (c > 0) row(mm_text(std::sqrt(c * sq(w.sigma_coplanar))), "coplanar (palmFlat)", c);
    if (o > 0) row(deg_text(std::sqrt(o * sq(w.sigma_orientation)) * kMetricsRadToDeg), "orientation (palmFlat)", o);
    if (m > 0) row(mm_text(std::sqrt(m * sq(w.sigma_mcp_x_zero))), "mcp_x_zero (palmFlat / tableTop)", m);
    if (kc > 0) row(mm_text(std::sqrt(kc * sq(w.sigma_contact))), "pinch_contact (pinchLoop_*)", kc);
    if (tt > 0)
      row(deg_text(std::sqrt(tt * sq(w.sigma_tabletop_theta)) * kMetricsRadToDeg), "tabletop_theta (tableTop)", tt);

    for (const FingerEvaluation& fe : evaluations[k].fingers) {
      FingerRow fr;
      // Stays in place when the evaluation's name matches none of the known fingers.
      fr.finger = "?";
      for (std::size_t f = 0; f < kFingerCount; ++f) {
        if (fe.finger == finger_name(f)) fr.finger = fe.finger;
      }
      fr.pos_err_mm = fe.pos_err_mm;
      fr.rot_err_deg = fe.rot_err_deg;
      fr.weighted_pos = sigma_weight(w.sigma_emf_pos) * sq(fe.pos_err_mm);
      // Degrees go back to radians before squaring, since sigma_emf_rot weighs radians.
      fr.weighted_rot = sigma_weight(w.sigma_emf_rot) * sq(fe.rot_err_deg * kMetricsDegToRad);
      // The parts come from the URDF chains and the total from pose_fit, so the shares add up to
      // 100 only as closely as the two models agree. Parts worth 3 out of 12 give 25.
      fr.share_pct = share(fr.weighted_pos + fr.weighted_rot, wp + wr);
      pb.fingers.push_back(std::move(fr));
    }
    out.total += pb.total;
    out.poses.push_back(std::move(pb));
  }

  // Adds the value to the grand total as well as to the list, so the total covers the poses and
  // the globals once each. The order of the calls below is the order of the report's rows.
  const auto global = [&out](const char* name, double value) {
    out.globals.push_back({name, value});
    out.total += value;
  };
  global("emf_rx_range", emf_rx_range_cost(fitted, w.sigma_rx_pos, w.sigma_rx_rot));
  global("emf_base_ratio", emf_base_ratio_cost(fitted, w.sigma_emf_base_ratio));
  global("emf_base_abs", emf_base_abs_cost(fitted, w.sigma_emf_base_abs));
  global("emf_base_lateral", emf_base_lateral_cost(fitted, w.sigma_emf_base_lateral));
  global("emf_base_wrist_abs", emf_base_wrist_cost(fitted, w.sigma_emf_base_wrist));
  // When switched off, this term is still listed, with 0; the two conditional ones below are left
  // out instead.
  global("emf_tx_rpy → 0 (整体)",
         sigma_on(w.sigma_emf_tx_rpy) ? sigma_weight(w.sigma_emf_tx_rpy) * fitted.emf_tx_rpy.squaredNorm() : 0.0);
  // Pulls towards the base model's value, not towards zero: a base of 10 and a fitted 12 give a
  // squared difference of 4, times the weight.
  if (w.sigma_emf_tx_pos_x > 0 && sigma_on(w.sigma_emf_tx_pos_x)) {
    global("emf_tx_pos.x → base",
           sigma_weight(w.sigma_emf_tx_pos_x) * std::pow(fitted.emf_tx_pos.x() - base.emf_tx_pos.x(), 2));
  }
  if (w.sigma_emf_tx_pitch > 0 && sigma_on(w.sigma_emf_tx_pitch)) {
    global("emf_tx_pitch → base",
           sigma_weight(w.sigma_emf_tx_pitch) * std::pow(fitted.emf_tx_rpy.y() - base.emf_tx_rpy.y(), 2));
  }
  // This term also takes base, for which build_calibration_report passes the model from before the
  // fit.
  global("skeleton_ratio",
         skeleton_ratio_cost(fitted, base, w.enable_legacy_skeleton_meta_ratio, w.sigma_skeleton_ratio));
  return out;
}

}  // namespace kivo_caliber
