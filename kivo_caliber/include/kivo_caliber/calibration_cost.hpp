// The calibration cost: weighted squared residuals of every pose (coil poses
// against the recordings, reference angles, hyperextension, the pose's shape
// term) and of the global priors, with the gradient over the full vector.
//
// Full vector: the 61 model parameters (HandModel::to_vec order), then 21
// joint angles per pose; pose k's angles start at 61 + 21 k.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_caliber/cost_weights.hpp"
#include "kivo_caliber/hand_model.hpp"
#include "kivo_caliber/joint_limits.hpp"
#include "kivo_caliber/solver_pose.hpp"

namespace kivo_caliber {

struct CostContext {
  HandModel base_model;  // start of the fit: meta_pos y, and the priors' reference
  std::vector<SolverPose> poses;
  CostWeights weights;
  JointLimits limits;
};

struct CostValue {
  double cost = 0;
  std::vector<double> gradient;  // one entry per full-vector entry
};

// A sparse gradient: (full-vector index, value).
using SparseGradient = std::vector<std::pair<std::size_t, double>>;

// Cost and gradient at `x`. Shapes the solver builds (at least 61 + 21 per
// pose entries, five observations, a reference of 21 angles, a known pinch
// name) are the caller's duty; a violation throws std::logic_error.
CostValue hand_model_cost(std::span<const double> x, const CostContext& ctx);

// The target finger (1..4) of "pinchLoop_index".."pinchLoop_pinky"; none for
// a name without the "pinchLoop_" prefix; another name with the prefix is a
// caller's fault ("unknown pinchLoop pose: {}").
std::optional<std::size_t> pinch_target(std::string_view pose_name);

struct PoseFit {
  double weighted = 0;  // w(s0) * pos_sum + w(s1) * rot_sum + w(s5) * ref_sum
  double pos_sum = 0;   // sum of squared coil position errors, mm^2
  double rot_sum = 0;   // sum of squared coil rotation errors, rad^2
  double ref_sum = 0;   // sum of squared deviations from the reference
};

// The coil and reference part of one pose: five observations, 21 angles and
// an optional 21 reference angles.
PoseFit pose_fit(const HandModel& model, std::span<const EmfObservation> observations, std::span<const double> theta,
                 std::optional<std::span<const double>> theta_ref, const CostWeights& weights);

// Per-pose terms over the pose's 21 angles.
double hyperextension_cost(std::span<const double> theta, const JointLimits& limits, double sigma);
SparseGradient hyperextension_gradient(std::span<const double> theta, const JointLimits& limits, double sigma,
                                       std::size_t angle_start);
double coplanar_cost(const HandModel& model, std::span<const double> theta, double sigma);
double orientation_cost(const HandModel& model, std::span<const double> theta, double sigma);
double mcp_x_zero_cost(const HandModel& model, std::span<const double> theta, double sigma);
double pinch_contact_cost(const HandModel& model, std::span<const double> theta, std::size_t target_finger,
                          double sigma);
double tabletop_theta_cost(std::span<const double> theta, double sigma);

// Global priors of the model.
double emf_rx_range_cost(const HandModel& model, double sigma_pos, double sigma_rot);
SparseGradient emf_rx_range_gradient(const HandModel& model, double sigma_pos, double sigma_rot);
double emf_base_ratio_cost(const HandModel& model, double sigma);
double emf_base_abs_cost(const HandModel& model, double sigma);
double emf_base_lateral_cost(const HandModel& model, double sigma);
double emf_base_wrist_cost(const HandModel& model, double sigma);
double skeleton_ratio_cost(const HandModel& model, const HandModel& base, bool legacy_meta_ratio, double sigma);

}  // namespace kivo_caliber
