// The glove hand model's joint tree: the five finger chains (thumb first),
// the structure check a hand URDF must pass before its chains are used, joint
// transforms and chain forward kinematics in single precision.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kivo_core/result.hpp"
#include "kivo_formats/urdf/urdf.hpp"

namespace kivo_sdk::algorithms {

using Vec3f = std::array<float, 3>;
using Quatf = std::array<float, 4>;  // x, y, z, w

// Rotation and translation; a · b = (R_a R_b, R_a t_b + t_a).
struct Pose {
  Quatf q{0, 0, 0, 1};
  Vec3f t{0, 0, 0};
};

Pose compose(const Pose& a, const Pose& b);
Vec3f rotate(const Quatf& q, const Vec3f& v);
Quatf conjugate(const Quatf& q);

// Rz(yaw) · Ry(pitch) · Rx(roll) as a unit quaternion.
Quatf rpy_quaternion(float roll, float pitch, float yaw);

// One finger chain: its metacarpal joint (the chain's name in messages), the
// movable joints in order, the trailing fixed joints (tip, then receiver
// coil) and, per movable joint, whether its sampling range is negated for a
// left hand.
struct FingerChain {
  std::string_view metacarpal;
  std::span<const std::string_view> movable;
  std::span<const std::string_view> trailing;
  std::span<const bool> mirrored_left;
};

// Thumb, index, middle, ring, pinky.
const std::array<FingerChain, 5>& finger_chains();

using JointMap = std::unordered_map<std::string, kivo_formats::urdf::Joint>;

// The joints by name. "URDF contains duplicate joint name '{}'".
kivo::Result<JointMap, std::string> joint_map(const kivo_formats::urdf::Robot& robot);

// "URDF is missing required joint '{}'".
kivo::Result<const kivo_formats::urdf::Joint*, std::string> required_joint(const JointMap& joints,
                                                                           std::string_view name);

// The transmitter mount and the five chains, in that order, up to the first
// fault. Contact-point joints and any others are not looked at.
kivo::Result<kivo::Unit, std::string> check_hand_tree(const JointMap& joints);

// The joint's origin, turned by `angle` about its axis when revolute or
// continuous.
kivo::Result<Pose, std::string> joint_transform(const kivo_formats::urdf::Joint& joint, float angle);

// The pose of the chain's last trailing joint's child (the receiver coil) in
// the wrist frame, one angle per movable joint.
kivo::Result<Pose, std::string> chain_forward_kinematics(const JointMap& joints, const FingerChain& chain,
                                                         std::span<const float> angles);

}  // namespace kivo_sdk::algorithms
