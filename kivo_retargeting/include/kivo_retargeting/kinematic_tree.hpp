// The robot hand as a kinematic tree built from its URDF: links, the joints
// between them in depth-first pre-order, the revolute joints numbered as the
// joint vector (renumbered finger by finger once the finger tips are known),
// link lookup by name and forward kinematics in the root link's frame.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "kivo_core/result.hpp"
#include "kivo_retargeting/error.hpp"

namespace kivo_retargeting {

// A rigid transform: rotation, then translation.
struct Pose {
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// The URDF origin: translation xyz, rotation Rz(yaw) * Ry(pitch) * Rx(roll).
Pose pose_from_xyz_rpy(const std::array<double, 3>& xyz, const std::array<double, 3>& rpy);

// One joint of the tree.
struct TreeNode {
  bool actuated = false;                // revolute; otherwise fixed
  Eigen::Vector3d axis{0.0, 0.0, 0.0};  // unit length, joint frame (actuated only)
  std::size_t joint = 0;                // position in joint order (actuated only)
  std::size_t parent_link = 0;
  std::size_t child_link = 0;
  Pose origin;
};

struct KinematicTree {
  std::string side_word;  // "left" or "right"; find_link tries "{side}_{name}"
  std::vector<std::string> link_names;
  std::vector<TreeNode> nodes;                              // depth-first pre-order from the root
  std::vector<std::optional<std::size_t>> parent_node;      // per link; none for the root
  std::vector<std::vector<std::size_t>> ancestor_joints;    // per link, actuated joints root first
  std::vector<std::string> joint_names;                     // joint order
  std::vector<std::pair<double, double>> joint_limits;      // (lower, upper), joint order
  std::unordered_map<std::string, std::size_t> link_index;  // a later duplicate name wins
  std::size_t joint_count = 0;
};

// Per actuated joint, in joint order: its axis and origin in the root frame.
struct JointFrame {
  Eigen::Vector3d axis = Eigen::Vector3d::Zero();
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
};

struct ForwardKinematics {
  std::vector<Pose> link_poses;  // per link, root frame
  std::vector<JointFrame> joint_frames;
};

// Builds the tree of a URDF text; every failure is RetargetError::Urdf.
kivo::Result<KinematicTree, RetargetError> build_kinematic_tree(std::string_view urdf, std::string_view side_word);

// Renumbers the actuated joints finger by finger, each from the palm out,
// following the path from each tip link to the root. On failure the tree is
// left as it was.
kivo::Result<kivo::Unit, RetargetError> order_finger_chains(KinematicTree& tree,
                                                            const std::array<std::string, 5>& tip_links);

// The link of that name, or of "{side_word}_{name}".
kivo::Result<std::size_t, RetargetError> find_link(const KinematicTree& tree, std::string_view name);

// The nearest actuated joint on the path from the link to the root (the
// link's own parent joint counts).
kivo::Result<std::size_t, RetargetError> actuated_ancestor(const KinematicTree& tree, std::string_view name);

// Link poses and joint frames at q (tree.joint_count values), one pass over
// the nodes. The second form reuses the buffers of `out`.
ForwardKinematics forward_kinematics(const KinematicTree& tree, std::span<const double> q);
void forward_kinematics(const KinematicTree& tree, std::span<const double> q, ForwardKinematics& out);

}  // namespace kivo_retargeting
