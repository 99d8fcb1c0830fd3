// Forward kinematics of the fingers of a HandModel: segment, tip and coil
// poses for 21 joint angles, and the coil pose's derivatives with respect to
// the model parameters and the angles.
//
// Joint angles (radians), fingers thumb..pinky: thumb cmc_rot, cmc_flex,
// cmc_abd, mcp, ip (offsets 0..4); index, middle, ring, pinky each mcp_flex,
// mcp_abd, pip, dip (offsets 5, 9, 13, 17).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "kivo_caliber/hand_model.hpp"

namespace kivo_caliber {

inline constexpr std::size_t kNumJointAngles = 21;

// 0, 5, 9, 13 or 17; finger 5 and above are a caller's fault
// (std::logic_error).
std::size_t theta_offset(std::size_t finger);
// 5 for the thumb, 4 otherwise.
std::size_t finger_dof(std::size_t finger);
// The finger's angles within all 21 (or a longer vector); a slice too short
// to hold them is a caller's fault.
std::span<const double> finger_theta(std::size_t finger, std::span<const double> theta);

struct Frame {
  Eigen::Vector3d p = Eigen::Vector3d::Zero();  // mm
  Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
};

struct FingerFk {
  // 0 base joint, 1 after the first two joint rotations (thumb: before the
  // abduction turns), 2 thumb MCP / finger PIP, 3 thumb IP / finger DIP,
  // 4 fingertip, 5 receiver coil.
  std::array<Frame, 6> frames;
  // Per joint, the rotation axis and position before the joint turns.
  std::vector<Eigen::Vector3d> joint_axes;
  std::vector<Eigen::Vector3d> joint_origins;

  const Frame& tip() const { return frames[4]; }
  const Frame& coil() const { return frames[5]; }
};

// One non-zero column of a coil Jacobian: the variable's index in the
// solver's full vector and the derivative.
struct JacobianEntry {
  std::size_t index = 0;
  Eigen::Vector3d d = Eigen::Vector3d::Zero();
};

struct CoilJacobian {
  std::vector<JacobianEntry> pos_jacobian;  // coil position, mm per unit
  std::vector<JacobianEntry> rot_jacobian;  // coil angular velocity, rad per unit
};

// The chain of `finger` in the transmitter frame. The thumb takes 5 angles,
// a finger 4; fewer are a caller's fault ("thumb FK requires 5 DOF",
// "four-finger FK requires 4 DOF").
FingerFk finger_fk(const HandModel& model, std::size_t finger, std::span<const double> angles);

// The six frames of finger_fk in the hand frame.
std::array<Frame, 6> finger_frames_in_hand(const HandModel& model, std::size_t finger, std::span<const double> angles);

struct EmfBasePose {
  Eigen::Vector3d pos = Eigen::Vector3d::Zero();
  Eigen::Vector3d rpy = Eigen::Vector3d::Zero();
};
// The transmitter origin in the hand frame: the inverse of emf_tx_pos/rpy.
EmfBasePose emf_base_in_hand(const HandModel& model);

// finger_fk and the coil Jacobian. `param_start` is the finger's block in the
// full vector (finger_block_start(finger)); `angle_start` the index of the
// finger's first angle there (the pose's first angle index plus
// theta_offset(finger)).
std::pair<FingerFk, CoilJacobian> finger_fk_with_jacobian(const HandModel& model, std::size_t finger,
                                                          std::span<const double> angles, std::size_t param_start,
                                                          std::size_t angle_start);

}  // namespace kivo_caliber
