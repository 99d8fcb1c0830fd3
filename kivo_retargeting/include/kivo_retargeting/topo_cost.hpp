// The topology-preserving cost of one retargeting frame over the robot hand's
// 20 joint positions: 21 robot keypoints (origins of chosen links) are held to
// the shape of the 21 human keypoints through bone directions, Laplacian
// coordinates, the bending of a free thumb, a pull towards a reference joint
// vector and a penalty on reversed finger joints. Every term returns its cost
// and its analytic gradient; all arithmetic is f64.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "kivo_core/result.hpp"
#include "kivo_retargeting/config.hpp"
#include "kivo_retargeting/error.hpp"
#include "kivo_retargeting/kinematic_tree.hpp"

namespace kivo_retargeting {

inline constexpr std::size_t kKeypointCount = 21;
inline constexpr std::size_t kJointCount = 20;

using JointVector = Eigen::Matrix<double, kJointCount, 1>;
// Keypoint 0 the wrist (palm link), finger f owns 4f+1 .. 4f+4 from its base.
using Keypoints = std::array<Eigen::Vector3d, kKeypointCount>;
using KeypointJacobian = Eigen::Matrix<double, 3, kJointCount>;
using Edge = std::pair<std::size_t, std::size_t>;  // (parent, child) keypoints

// What the optimiser keeps of the robot model and the configuration.
struct TopoCore {
  KinematicTree tree;  // 20 actuated joints, in finger order
  std::array<std::size_t, kKeypointCount> keypoint_links{};
  std::array<std::optional<std::size_t>, kKeypointCount> keypoint_parent{};
  std::vector<Edge> direction_edges;
  std::array<double, kKeypointCount> neighbor_weights{};
  std::array<double, kKeypointCount> residual_weights{};
  std::vector<std::array<std::size_t, 3>> thumb_triples;
  std::vector<std::size_t> antirev_joints;
  std::vector<std::pair<double, double>> joint_bounds;
  std::optional<JointVector> prev_solution;
  TopoConfig topo;
  std::size_t joint_count = 0;
};

// What one frame's human keypoints give the cost, computed once per frame.
struct FrameTarget {
  Keypoints source_points{};
  std::vector<Eigen::Vector3d> source_dirs;  // one per valid edge
  std::vector<Edge> valid_edges;
  Eigen::Matrix<double, kKeypointCount, kKeypointCount> laplacian;
  Eigen::Matrix<double, kKeypointCount, 3> source_delta;
  std::array<double, kKeypointCount> residual_weights{};
};

// Robot keypoint positions and their 3 x 20 position Jacobians at q.
struct RobotKeypoints {
  Keypoints positions{};
  std::array<KeypointJacobian, kKeypointCount> jacobians{};
};

struct CostGradient {
  double cost = 0.0;
  JointVector gradient = JointVector::Zero();
  CostGradient& operator+=(const CostGradient& other) {
    cost += other.cost;
    gradient += other.gradient;
    return *this;
  }
};

// Orders the finger chains, looks up the keypoint links and sets up the
// terms. The tree must have kJointCount actuated joints.
kivo::Result<TopoCore, RetargetError> build_keypoint_model(KinematicTree tree, const ResolvedConfig& config);

// Valid bones with their directions and the Laplacian of the human keypoints;
// fails with "no valid source direction edges".
kivo::Result<FrameTarget, RetargetError> build_frame_target(const TopoCore& core, const Keypoints& human);

// Forward kinematics, Jacobians and the optional back-off along the bones.
RobotKeypoints robot_keypoints(const TopoCore& core, const JointVector& q);

CostGradient direction_term(const TopoCore& core, const FrameTarget& target, const RobotKeypoints& robot,
                            double lambda);
CostGradient laplacian_term(const FrameTarget& target, const RobotKeypoints& robot, double lambda);
CostGradient smoothness_term(const JointVector& q, const JointVector& reference, double lambda);
CostGradient thumb_relative_term(const TopoCore& core, const FrameTarget& target, const RobotKeypoints& robot);
CostGradient antirev_term(const TopoCore& core, const JointVector& q);

// Stage 1: direction (lambda_warm), smoothness, thumb, anti-reversal.
CostGradient stage1_objective(const TopoCore& core, const JointVector& q, const JointVector& reference,
                              const FrameTarget& target);
// Stage 2: Laplacian, direction (lambda_pose), smoothness, thumb, anti-reversal.
CostGradient stage2_objective(const TopoCore& core, const JointVector& q, const JointVector& reference,
                              const FrameTarget& target);

}  // namespace kivo_retargeting
