/*
 * Builds five finger chains from a URDF robot and computes coil poses, Jacobians and landmark
 * poses from them. Loading parses the text, follows parent links from each finger's coil joint up
 * to the root, and stores the inverse of the wrist pose. Setting a finger's angles stores its
 * joint frames in the chain, and the Jacobian is computed from those, so it belongs to the angles
 * last set. Landmark poses walk the chain afresh with their own angles and leave the stored frames
 * alone. Coil results are in the root frame, landmarks in the wrist frame.
 */
#include "kivo_caliber/urdf_hand_model.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "kivo_caliber/hand_model.hpp"
#include "kivo_caliber/rotation.hpp"
#include "kivo_formats/urdf/urdf.hpp"

namespace kivo_caliber {
namespace {

namespace urdf = kivo_formats::urdf;

// Joint names that pick out one finger. The coil joint ends the chain, so the tip and the
// landmarks must lie on the path from the root to it.
struct FingerJointNames {
  std::string_view coil;
  std::string_view tip;
  std::array<std::string_view, 4> landmarks;
};

// Indexed by finger, thumb first. The tip joint is also the last landmark of each finger.
constexpr std::array<FingerJointNames, 5> kChainJointNames{{
    {"thumb_rx_coil_fixed", "thumb_tip_fixed", {"thumb_metacarpal_fixed", "thumb_mcp", "thumb_ip", "thumb_tip_fixed"}},
    {"index_rx_coil_fixed",
     "index_finger_tip_fixed",
     {"index_finger_mcp_abd", "index_finger_pip", "index_finger_dip", "index_finger_tip_fixed"}},
    {"middle_rx_coil_fixed",
     "middle_finger_tip_fixed",
     {"middle_finger_mcp_abd", "middle_finger_pip", "middle_finger_dip", "middle_finger_tip_fixed"}},
    {"ring_rx_coil_fixed",
     "ring_finger_tip_fixed",
     {"ring_finger_mcp_abd", "ring_finger_pip", "ring_finger_dip", "ring_finger_tip_fixed"}},
    {"pinky_rx_coil_fixed", "pinky_tip_fixed", {"pinky_mcp_abd", "pinky_pip", "pinky_dip", "pinky_tip_fixed"}},
}};

constexpr std::string_view kWristJoint = "emf_tx_to_wrist";

Eigen::Vector3d to_vec(const urdf::Vec3& v) { return {v[0], v[1], v[2]}; }

ChainJoint chain_joint(const urdf::Joint& j) {
  ChainJoint out;
  out.name = j.name;
  switch (j.type) {
    case urdf::JointType::Revolute:
    case urdf::JointType::Continuous: out.kind = ChainJointKind::Revolute; break;
    case urdf::JointType::Prismatic: out.kind = ChainJointKind::Prismatic; break;
    // Joint types other than the three above are treated as rigid and take no angle.
    default: out.kind = ChainJointKind::Fixed; break;
  }
  const Eigen::Vector3d axis = to_vec(j.axis);
  // The rotation and Jacobian formulas need a unit axis. A zero axis cannot be normalised, so the
  // default of ChainJoint is kept.
  if (axis.norm() > 0) out.axis = axis.normalized();
  out.origin.r = rpy_matrix(to_vec(j.origin.rpy));
  out.origin.p = to_vec(j.origin.xyz);
  return out;
}

// The robot's joints by name and by child link (first of each).
class JointTree {
 public:
  explicit JointTree(const urdf::Robot& robot) : robot_(robot) {
    for (std::size_t i = 0; i < robot.joints.size(); ++i) {
      // emplace ignores a key that is already present, which is why the first joint wins.
      by_name_.emplace(robot.joints[i].name, i);
      by_child_.emplace(robot.joints[i].child, i);
    }
  }

  std::optional<std::size_t> find(std::string_view name) const {
    const auto it = by_name_.find(std::string(name));
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
  }

  // The joints from the root to `joint`, root first; a loop in the parent
  // links ends the walk where it closes.
  std::vector<const urdf::Joint*> path_to(std::size_t joint) const {
    std::vector<const urdf::Joint*> path;
    std::size_t at = joint;
    // A path without a loop holds at most as many joints as the robot, so the bound matters only
    // for a loop, where it ends the walk after one entry more than that.
    while (path.size() <= robot_.joints.size()) {
      path.push_back(&robot_.joints[at]);
      // The joint above is the one whose child link is this joint's parent link. If there is none,
      // the root is reached.
      const auto up = by_child_.find(robot_.joints[at].parent);
      if (up == by_child_.end()) break;
      at = up->second;
    }
    return {path.rbegin(), path.rend()};
  }

 private:
  // Held by reference, and path_to returns pointers into it, so the robot must outlive both the
  // tree and its paths.
  const urdf::Robot& robot_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::unordered_map<std::string, std::size_t> by_child_;
};

// Copies what it needs from the robot, so the chain stays valid after the robot is gone. Failures
// name the joint or count at fault.
kivo::Result<UrdfFingerChain, std::string> build_chain(const JointTree& tree, std::size_t finger) {
  const FingerJointNames& names = kChainJointNames[finger];
  const auto coil = tree.find(names.coil);
  if (!coil) return kivo::err(fmt::format("URDF missing joint '{}'", names.coil));

  UrdfFingerChain chain;
  std::optional<std::size_t> tip;
  std::array<std::optional<std::size_t>, 4> landmarks;
  for (const urdf::Joint* j : tree.path_to(*coil)) {
    // Positions are counted within this chain, not in the robot's joint list.
    const std::size_t index = chain.joints.size();
    chain.joints.push_back(chain_joint(*j));
    if (chain.joints.back().kind != ChainJointKind::Fixed) ++chain.dof;
    if (j->name == names.tip) tip = index;
    for (std::size_t k = 0; k < 4; ++k) {
      if (j->name == names.landmarks[k]) landmarks[k] = index;
    }
  }
  if (chain.dof > kMaxChainDof) {
    return kivo::err(fmt::format("finger chain has {} DOF, maximum supported is {}", chain.dof, kMaxChainDof));
  }
  // Missing here means not on the path to the coil, so a tip joint on another branch is reported
  // as well.
  if (!tip) return kivo::err(fmt::format("URDF missing joint '{}'", names.tip));
  for (std::size_t k = 0; k < 4; ++k) {
    if (!landmarks[k]) return kivo::err(fmt::format("URDF missing landmark joint '{}'", names.landmarks[k]));
    chain.landmark_index[k] = *landmarks[k];
  }
  // Five angles for the thumb and four for the other fingers, the same counts as in the joint
  // limit tables.
  const std::size_t expected = finger == 0 ? 5 : 4;
  if (chain.dof != expected) {
    return kivo::err(
        fmt::format("finger chain '{}' has {} DOF, expected {}", finger_name(finger), chain.dof, expected));
  }
  chain.tip_index = *tip;
  // Sized now because set_finger_angles writes to it by index.
  chain.joint_positions.assign(chain.joints.size(), Eigen::Vector3d::Zero());
  return chain;
}

// The transform of a movable joint at `angle`.
RigidTransform joint_motion(const ChainJoint& j, double angle) {
  RigidTransform m;
  // Callers pass movable joints only, so what is not revolute is prismatic.
  if (j.kind == ChainJointKind::Revolute) {
    m.r = Eigen::AngleAxisd(angle, j.axis).toRotationMatrix();
  } else {
    m.p = j.axis * angle;
  }
  return m;
}

void check_angles(const UrdfFingerChain& chain, std::span<const double> angles) {
  // Too few angles is a caller's mistake and throws. Extra ones are ignored, so an array of
  // kMaxChainDof values suits every finger.
  if (angles.size() < chain.dof) {
    throw std::logic_error(fmt::format("finger chain needs {} angles, got {}", chain.dof, angles.size()));
  }
}

}  // namespace

kivo::Result<UrdfHandModel, std::string> UrdfHandModel::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kivo::err(fmt::format("Failed to load URDF {}: cannot open the file", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return kivo::err(fmt::format("Failed to load URDF {}: read error", path));
  // The path doubles as the source name in parse errors.
  return from_str(text.str(), path);
}

kivo::Result<UrdfHandModel, std::string> UrdfHandModel::from_str(std::string_view text, std::string_view source) {
  auto robot = urdf::parse_urdf(text);
  if (!robot) return kivo::err(fmt::format("Failed to load URDF {}: {}", source, robot.error().text()));
  const JointTree tree(*robot);

  UrdfHandModel model;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    auto chain = build_chain(tree, f);
    if (!chain) return kivo::err(std::move(chain).error());
    model.chains_[f] = std::move(*chain);
    // Puts each finger at its zero pose, so the stored frames and the coil pose are filled before
    // a caller sets any angles.
    const std::array<double, kMaxChainDof> zeros{};
    model.set_finger_angles(f, zeros);
  }

  const auto wrist = tree.find(kWristJoint);
  if (!wrist) return kivo::err(fmt::format("URDF missing joint '{}'", kWristJoint));
  // Moving joints above the wrist (none in a hand URDF) count at angle 0.
  RigidTransform world;
  for (const urdf::Joint* j : tree.path_to(*wrist)) world = world * chain_joint(*j).origin;
  // Inverted once here, since landmark_poses needs it for every landmark.
  model.wrist_inverse_ = world.inverse();
  return model;
}

// Walks from the root to the coil, multiplying transforms. i counts the joints and k only the
// movable ones, so angles are taken in root-to-coil order and fixed joints use none.
void UrdfHandModel::set_finger_angles(std::size_t finger, std::span<const double> angles) {
  UrdfFingerChain& chain = chains_.at(finger);
  check_angles(chain, angles);
  RigidTransform t;
  std::size_t k = 0;
  for (std::size_t i = 0; i < chain.joints.size(); ++i) {
    const ChainJoint& j = chain.joints[i];
    t = t * j.origin;
    if (j.kind != ChainJointKind::Fixed) {
      // Recorded after the fixed offset but before the joint's own motion, the frame in which the
      // URDF axis is given. Taken later, a prismatic joint's origin would already have slid along.
      chain.axis_origins[k] = t.p;
      chain.axes[k] = t.r * j.axis;
      chain.prismatic[k] = j.kind == ChainJointKind::Prismatic;
      t = t * joint_motion(j, angles[k]);
      ++k;
    }
    chain.joint_positions[i] = t.p;
  }
  // The coil joint is the last in the chain, so the accumulated transform is the coil's pose.
  chain.coil = t;
}

CoilJacobianMatrix UrdfHandModel::coil_jacobian(std::size_t finger) const {
  const UrdfFingerChain& chain = chains_.at(finger);
  CoilJacobianMatrix jac = CoilJacobianMatrix::Zero();
  for (std::size_t k = 0; k < chain.dof; ++k) {
    const Eigen::Vector3d& z = chain.axes[k];
    // Sliding moves the coil along the axis without turning it, so the angular rows stay zero.
    if (chain.prismatic[k]) {
      jac.block<3, 1>(0, static_cast<Eigen::Index>(k)) = z;
    } else {
      // A turn moves the coil by axis × lever arm, measured from the joint's origin to the coil.
      jac.block<3, 1>(0, static_cast<Eigen::Index>(k)) = z.cross(chain.coil.p - chain.axis_origins[k]);
      jac.block<3, 1>(3, static_cast<Eigen::Index>(k)) = z;
    }
  }
  return jac;
}

// Being const, it can try out angles without disturbing the pose that coil_jacobian relies on. The
// poses come in the order of the landmark names.
std::array<RigidTransform, 4> UrdfHandModel::landmark_poses(std::size_t finger, std::span<const double> angles) const {
  const UrdfFingerChain& chain = chains_.at(finger);
  check_angles(chain, angles);
  std::array<RigidTransform, 4> out;
  RigidTransform t;
  std::size_t k = 0;
  for (std::size_t i = 0; i < chain.joints.size(); ++i) {
    const ChainJoint& j = chain.joints[i];
    t = t * j.origin;
    // The index moves on only for movable joints, matching set_finger_angles.
    if (j.kind != ChainJointKind::Fixed) t = t * joint_motion(j, angles[k++]);
    for (std::size_t l = 0; l < 4; ++l) {
      // Taken after the joint's motion, then changed from the root frame to the wrist frame.
      if (chain.landmark_index[l] == i) out[l] = wrist_inverse_ * t;
    }
  }
  return out;
}

}  // namespace kivo_caliber
