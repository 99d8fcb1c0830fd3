// The kinematic view of a calibrated hand URDF in transmitter-base form: five
// serial chains from the root (the EMF transmitter frame) to each finger's
// receiver coil, their landmark joints and the wrist pose. Metres and radians.
//
// The movable joints of a chain are the finger's joints in the order of the
// 21 joint angles (thumb cmc_rot, cmc_flex, cmc_abd, mcp, ip; a finger
// mcp_flex, mcp_abd, pip, dip), so a thumb chain has exactly 5 and every other
// chain exactly 4; loading refuses any other count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "kivo_core/result.hpp"

namespace kivo_caliber {

// A rigid transform: rotation and translation (metres).
struct RigidTransform {
  Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
  Eigen::Vector3d p = Eigen::Vector3d::Zero();

  RigidTransform operator*(const RigidTransform& o) const { return {r * o.r, r * o.p + p}; }
  RigidTransform inverse() const { return {r.transpose(), -(r.transpose() * p)}; }
  Eigen::Quaterniond quaternion() const { return Eigen::Quaterniond(r).normalized(); }
};

enum class ChainJointKind : std::uint8_t { Fixed = 0, Revolute = 1, Prismatic = 2 };

struct ChainJoint {
  std::string name;
  ChainJointKind kind = ChainJointKind::Fixed;
  Eigen::Vector3d axis = Eigen::Vector3d::UnitX();  // unit, in the joint frame
  RigidTransform origin;                            // the URDF joint origin
};

inline constexpr std::size_t kMaxChainDof = 5;

using CoilJacobianMatrix = Eigen::Matrix<double, 6, static_cast<int>(kMaxChainDof)>;

// One finger: every joint from the root to the coil joint, root first.
struct UrdfFingerChain {
  std::vector<ChainJoint> joints;
  std::size_t dof = 0;
  std::size_t tip_index = 0;
  std::array<std::size_t, 4> landmark_index{};

  // Forward kinematics of the last set_finger_angles.
  std::vector<Eigen::Vector3d> joint_positions;  // world position after each joint
  std::array<Eigen::Vector3d, kMaxChainDof> axis_origins{};
  std::array<Eigen::Vector3d, kMaxChainDof> axes{};
  std::array<bool, kMaxChainDof> prismatic{};
  RigidTransform coil;
};

class UrdfHandModel {
 public:
  // Reads and loads a URDF file; failures are messages ("Failed to load URDF
  // {path}: {reason}", "URDF missing joint '{}'", ...).
  static kivo::Result<UrdfHandModel, std::string> load(const std::string& path);
  // The same from text; `source` names it in the parse failure message.
  static kivo::Result<UrdfHandModel, std::string> from_str(std::string_view text, std::string_view source);

  std::size_t finger_dof(std::size_t finger) const { return chains_.at(finger).dof; }
  const UrdfFingerChain& chain(std::size_t finger) const { return chains_.at(finger); }

  // Forward kinematics of chain `finger` with one angle per movable joint
  // (chain order); refreshes that chain's cached state. Fewer angles than
  // movable joints are a caller's fault (std::logic_error).
  void set_finger_angles(std::size_t finger, std::span<const double> angles);
  // The coil pose of the last update, root frame.
  const RigidTransform& coil_pose(std::size_t finger) const { return chains_.at(finger).coil; }
  // The coil's geometric Jacobian of the last update, root frame: rows 0..2
  // linear, 3..5 angular; columns from finger_dof on are zero.
  CoilJacobianMatrix coil_jacobian(std::size_t finger) const;
  // The four landmark joints' poses in the wrist frame for `angles`; leaves the
  // cached state alone.
  std::array<RigidTransform, 4> landmark_poses(std::size_t finger, std::span<const double> angles) const;
  // World position of chain joint `index` after the last update.
  const Eigen::Vector3d& joint_position(std::size_t finger, std::size_t index) const {
    return chains_.at(finger).joint_positions.at(index);
  }
  // The inverse of the world pose of `emf_tx_to_wrist`.
  const RigidTransform& wrist_inverse() const { return wrist_inverse_; }

 private:
  std::array<UrdfFingerChain, 5> chains_;
  RigidTransform wrist_inverse_;
};

}  // namespace kivo_caliber
