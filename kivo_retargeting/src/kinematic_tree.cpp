/*
 * Turns URDF text into a flat joint tree and computes link poses from joint angles.
 * build_kinematic_tree checks the links and joints and stores the nodes parent before child, the
 * order that lets forward_kinematics work in a single pass. order_finger_chains may then renumber
 * the actuated joints in place, so a joint angle vector must follow the numbering the tree holds
 * at that time. Walks towards the root go through parent_node, which is empty for the root link.
 */
#include "kivo_retargeting/kinematic_tree.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include <fmt/format.h>

#include "kivo_formats/urdf/urdf.hpp"

namespace kivo_retargeting {

namespace {

namespace urdf = kivo_formats::urdf;

kivo::Err<RetargetError> urdf_error(std::string message) {
  return kivo::err(RetargetError(RetargetError::Urdf{std::move(message)}));
}

}  // namespace

// Half-angle products give the quaternion for roll about x, then pitch about y, then yaw about z,
// all about fixed axes. Eigen's constructor takes w first. For rpy {0, 0, pi/2} the result is
// about (0.707, 0, 0, 0.707), a quarter turn about z.
Pose pose_from_xyz_rpy(const std::array<double, 3>& xyz, const std::array<double, 3>& rpy) {
  const double sr = std::sin(rpy[0] / 2), cr = std::cos(rpy[0] / 2);
  const double sp = std::sin(rpy[1] / 2), cp = std::cos(rpy[1] / 2);
  const double sy = std::sin(rpy[2] / 2), cy = std::cos(rpy[2] / 2);
  Pose pose;
  pose.rotation = Eigen::Quaterniond(cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy,
                                     cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy);
  pose.translation = Eigen::Vector3d(xyz[0], xyz[1], xyz[2]);
  return pose;
}

kivo::Result<KinematicTree, RetargetError> build_kinematic_tree(std::string_view text, std::string_view side_word) {
  auto parsed = urdf::parse_urdf(text);
  if (!parsed) return urdf_error(parsed.error().message);
  const urdf::Robot& robot = parsed.value();

  KinematicTree tree;
  tree.side_word = std::string(side_word);
  const std::size_t link_count = robot.links.size();
  for (std::size_t i = 0; i < link_count; ++i) {
    tree.link_names.push_back(robot.links[i].name);
    tree.link_index[robot.links[i].name] = i;
  }

  // Each joint checked in document order, as an unnumbered node.
  std::vector<TreeNode> joints;
  // Runs parallel to robot.joints. A revolute joint that has no limit element keeps {0, 0}, which
  // holds it at zero wherever the limits are applied.
  std::vector<std::pair<double, double>> limits(robot.joints.size(), {0.0, 0.0});
  for (std::size_t j = 0; j < robot.joints.size(); ++j) {
    const urdf::Joint& joint = robot.joints[j];
    TreeNode node;
    const auto parent = tree.link_index.find(joint.parent);
    if (parent == tree.link_index.end()) return urdf_error(fmt::format("unknown parent link '{}'", joint.parent));
    const auto child = tree.link_index.find(joint.child);
    if (child == tree.link_index.end()) return urdf_error(fmt::format("unknown child link '{}'", joint.child));
    node.parent_link = parent->second;
    node.child_link = child->second;
    node.origin = pose_from_xyz_rpy(joint.origin.xyz, joint.origin.rpy);
    if (joint.type == urdf::JointType::Revolute) {
      const Eigen::Vector3d axis(joint.axis[0], joint.axis[1], joint.axis[2]);
      if (axis.norm() < 1e-10) return urdf_error(fmt::format("zero axis vector on joint '{}'", joint.name));
      node.actuated = true;
      // The axis must have unit length: forward_kinematics builds a quaternion from sin(half) *
      // axis, which is a pure rotation only then.
      node.axis = axis / axis.norm();
      if (joint.limit) limits[j] = {joint.limit->lower, joint.limit->upper};
    } else if (joint.type != urdf::JointType::Fixed) {
      return urdf_error(
          fmt::format("unsupported joint type {} on '{}'", urdf::joint_type_name(joint.type), joint.name));
    }
    // Fixed joints are pushed too, so joints[j] and robot.joints[j] stay the same joint; names and
    // limits are looked up by that j later.
    joints.push_back(node);
  }

  std::vector<std::size_t> parent_joints(link_count, 0);
  for (const TreeNode& node : joints) {
    // Fails on the second parent, so past this loop a link has either no parent joint or exactly
    // one.
    if (++parent_joints[node.child_link] == 2) {
      return urdf_error(fmt::format("link '{}' has multiple parent joints", tree.link_names[node.child_link]));
    }
  }
  // The root is the first link that no joint names as its child. None is found when there are no
  // links or when the joints form closed loops through all of them.
  std::size_t root = 0;
  while (root < link_count && parent_joints[root] != 0) ++root;
  if (root == link_count) return urdf_error("no root link found");

  std::vector<std::vector<std::size_t>> children(link_count);
  for (std::size_t j = 0; j < joints.size(); ++j) children[joints[j].parent_link].push_back(j);

  // Depth-first, pre-order: a joint, then everything below its child, then
  // the next joint of the same parent.
  tree.parent_node.assign(link_count, std::nullopt);
  std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};  // (link, next child position)
  while (!stack.empty()) {
    // These are references into the top stack entry, so next++ below records where to resume in
    // this link. The emplace_back at the end of the loop may reallocate the stack, so neither may
    // be used after it.
    auto& [link, next] = stack.back();
    if (next == children[link].size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t j = children[link][next++];
    TreeNode node = joints[j];
    if (node.actuated) {
      // Joint numbers are handed out in visiting order, and name and limits are appended at the
      // same moment, so one number indexes both lists.
      node.joint = tree.joint_names.size();
      tree.joint_names.push_back(robot.joints[j].name);
      tree.joint_limits.push_back(limits[j]);
    }
    // Must come before the push_back, while the current size is still the index the node is about
    // to get.
    tree.parent_node[node.child_link] = tree.nodes.size();
    tree.nodes.push_back(node);
    stack.emplace_back(node.child_link, 0);
  }
  // Joints below a second root, or in a loop cut off from the first root, are never visited and
  // leave the node count short.
  if (tree.nodes.size() < joints.size()) return urdf_error("URDF is not a single connected tree");

  tree.ancestor_joints.assign(link_count, {});
  for (std::size_t link = 0; link < link_count; ++link) {
    std::vector<std::size_t>& path = tree.ancestor_joints[link];
    // Climbs from the link to the root and collects the actuated joints on the way; the reverse
    // below puts the joint nearest the root first.
    for (auto n = tree.parent_node[link]; n; n = tree.parent_node[tree.nodes[*n].parent_link]) {
      if (tree.nodes[*n].actuated) path.push_back(tree.nodes[*n].joint);
    }
    std::reverse(path.begin(), path.end());
  }
  tree.joint_count = tree.joint_names.size();
  return tree;
}

// The exact name wins; only then is the side word tried as a prefix. With side word "left", "palm"
// finds "palm" if it exists and "left_palm" otherwise. The error carries the name as it was asked
// for.
kivo::Result<std::size_t, RetargetError> find_link(const KinematicTree& tree, std::string_view name) {
  auto found = tree.link_index.find(std::string(name));
  if (found == tree.link_index.end()) found = tree.link_index.find(fmt::format("{}_{}", tree.side_word, name));
  if (found == tree.link_index.end()) return kivo::err(RetargetError(RetargetError::LinkNotFound{std::string(name)}));
  return found->second;
}

// Climbs from the link's own parent joint and stops at the first actuated one, passing over fixed
// joints.
kivo::Result<std::size_t, RetargetError> actuated_ancestor(const KinematicTree& tree, std::string_view name) {
  auto link = find_link(tree, name);
  if (!link) return kivo::err(std::move(link).error());
  for (auto n = tree.parent_node[link.value()]; n; n = tree.parent_node[tree.nodes[*n].parent_link]) {
    if (tree.nodes[*n].actuated) return tree.nodes[*n].joint;
  }
  return urdf_error(fmt::format("link '{}' has no actuated ancestor joint", name));
}

// Renumbers joints finger by finger in the order of tip_links. If the first tip hangs from old
// joints 2 and 3 and the second from 0 and 1, the mapping is 2 to 0, 3 to 1, 0 to 2 and 1 to 3.
// The tree is changed only after all checks have passed, so a failure leaves it as it was.
kivo::Result<kivo::Unit, RetargetError> order_finger_chains(KinematicTree& tree,
                                                            const std::array<std::string, 5>& tip_links) {
  std::vector<std::optional<std::size_t>> new_index(tree.joint_count);
  std::size_t n = 0;
  for (const std::string& tip : tip_links) {
    auto link = find_link(tree, tip);
    if (!link) return kivo::err(std::move(link).error());
    std::vector<std::size_t> chain;
    for (auto node = tree.parent_node[link.value()]; node; node = tree.parent_node[tree.nodes[*node].parent_link]) {
      if (tree.nodes[*node].actuated) chain.push_back(tree.nodes[*node].joint);
    }
    // The chain was collected from the tip inwards; reading it backwards gives the joint nearest
    // the root the lowest number.
    for (auto j = chain.rbegin(); j != chain.rend(); ++j) {
      if (new_index[*j])
        return urdf_error(fmt::format("joint '{}' shared by multiple finger chains", tree.joint_names[*j]));
      new_index[*j] = n++;
    }
  }
  // A joint is counted only once, so n equal to joint_count means that each new_index entry is
  // set. The dereferences below depend on this.
  if (n != tree.joint_count) {
    return urdf_error(
        fmt::format("finger chains cover {}/{} actuated joints; URDF/link_naming mismatch", n, tree.joint_count));
  }
  for (TreeNode& node : tree.nodes) {
    if (node.actuated) node.joint = *new_index[node.joint];
  }
  for (auto& path : tree.ancestor_joints) {
    for (std::size_t& j : path) j = *new_index[j];
  }
  // Filled as separate lists because reordering in place would overwrite entries that are still to
  // be read.
  std::vector<std::string> names(tree.joint_count);
  std::vector<std::pair<double, double>> limits(tree.joint_count);
  for (std::size_t j = 0; j < tree.joint_count; ++j) {
    names[*new_index[j]] = std::move(tree.joint_names[j]);
    limits[*new_index[j]] = tree.joint_limits[j];
  }
  tree.joint_names = std::move(names);
  tree.joint_limits = std::move(limits);
  return kivo::Unit{};
}

// Angles in q are in radians and indexed by node.joint. The root link is not the child of a node,
// so it keeps the default pose from assign. Passing the same out again lets its vectors reuse
// their storage.
void forward_kinematics(const KinematicTree& tree, std::span<const double> q, ForwardKinematics& out) {
  assert(q.size() == tree.joint_count);
  out.link_poses.assign(tree.link_names.size(), Pose{});
  out.joint_frames.resize(tree.joint_count);
  for (const TreeNode& node : tree.nodes) {
    // Already final, because the parent's node comes earlier in tree.nodes.
    const Pose& parent = out.link_poses[node.parent_link];
    Pose pose;
    pose.rotation = parent.rotation * node.origin.rotation;
    pose.translation = parent.translation + parent.rotation * node.origin.translation;
    if (node.actuated) {
      // Recorded before the joint's own rotation is applied, and expressed in the root frame. A
      // turn about the axis moves neither the axis nor the origin, so these values also hold for
      // the turned joint, and robot_keypoints builds its Jacobians from them.
      out.joint_frames[node.joint] = {pose.rotation * node.axis, pose.translation};
      const double half = q[node.joint] / 2;
      const Eigen::Vector3d v = std::sin(half) * node.axis;
      pose.rotation = pose.rotation * Eigen::Quaterniond(std::cos(half), v.x(), v.y(), v.z());
    }
    out.link_poses[node.child_link] = pose;
  }
}

ForwardKinematics forward_kinematics(const KinematicTree& tree, std::span<const double> q) {
  ForwardKinematics out;
  forward_kinematics(tree, q, out);
  return out;
}

}  // namespace kivo_retargeting
