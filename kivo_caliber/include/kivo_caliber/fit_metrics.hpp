// How well a fitted hand explains its poses: each pose's cost by kind and
// the breakdown of every cost term, pose by pose and for the global priors.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_caliber/calibration_cost.hpp"
#include "kivo_caliber/urdf_hand_model.hpp"

namespace kivo_caliber {

// The pose's cost by its name: "palmFlat" coils against a reference of 21
// zeros plus its flat-hand terms; "tableTop" coils plus the table-top and
// mcp_x_zero terms; a pinch pose coils plus the contact term; any other
// name coils with the pose's own reference. Hyperextension is not included.
double pose_cost(const HandModel& model, const SolverPose& pose, std::span<const double> theta,
                 const CostWeights& weights);

// One finger of one pose as the calibrated hand's chains see it.
struct FingerEvaluation {
  std::string finger;
  std::vector<double> theta;
  std::vector<std::size_t> hyperextended;  // flexion joints below their lower limit
  std::optional<std::vector<double>> theta_ref;
  double pos_err_mm = 0;
  double rot_err_deg = 0;
  Eigen::Vector3d observed_pos = Eigen::Vector3d::Zero();
  Eigen::Vector3d chain_pos = Eigen::Vector3d::Zero();
};

struct PoseEvaluation {
  std::optional<double> pinch_distance_mm;
  std::string name;
  std::vector<FingerEvaluation> fingers;  // thumb..pinky
  double pos_rms_mm = 0;
  double rot_rms_deg = 0;
  std::size_t hyperext_count = 0;
  double min_hyperext_deg = 0;
  double cost = 0;
};

// Re-checks one pose against the calibrated hand's finger chains (loaded
// from its transmitter-base URDF; the chains' angles are set here): coil
// errors per finger, hyperextended joints (thumb mcp and ip, fingers
// mcp_flex, pip and dip), the pinch distance and the pose's cost. The sums
// behind pos_rms_mm and rot_rms_deg come from the model's own kinematics.
PoseEvaluation evaluate_pose(const HandModel& fitted, const SolverPose& pose, std::span<const double> theta,
                             const CostWeights& weights, const JointLimits& limits, UrdfHandModel& chains);

// evaluate_pose for every pose in order, pose k with angles[k] (one entry
// per pose, a caller's duty).
std::vector<PoseEvaluation> evaluate_poses(const HandModel& fitted, std::span<const SolverPose> poses,
                                           std::span<const std::vector<double>> angles, const CostWeights& weights,
                                           const JointLimits& limits, UrdfHandModel& chains);

struct TermRow {
  std::string raw;  // "1.23 mm" or "4.56°"
  std::string name;
  double weighted = 0;
  double share_pct = 0;
};

struct FingerRow {
  std::string finger;
  double pos_err_mm = 0;
  double rot_err_deg = 0;
  double weighted_pos = 0;
  double weighted_rot = 0;
  double share_pct = 0;
};

struct PoseBreakdown {
  std::string pose;
  std::vector<TermRow> terms;
  std::vector<FingerRow> fingers;
  double total = 0;
};

struct GlobalRow {
  std::string name;
  double weighted = 0;
};

struct CostBreakdown {
  std::vector<PoseBreakdown> poses;
  std::vector<GlobalRow> globals;
  double total = 0;  // pose totals plus global rows
};

// Every cost term of the fitted model and the solved angles. `angles` and
// `evaluations` hold one entry per pose (a caller's duty).
CostBreakdown cost_breakdown(const HandModel& fitted, const HandModel& base, std::span<const SolverPose> poses,
                             std::span<const std::vector<double>> angles, const CostWeights& weights,
                             const JointLimits& limits, std::span<const PoseEvaluation> evaluations);

}  // namespace kivo_caliber
