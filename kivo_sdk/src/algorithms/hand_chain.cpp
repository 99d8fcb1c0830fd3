/*
 * Checks that the joints of a URDF form the expected hand and computes the pose at the end of a
 * finger chain for given angles. joint_map indexes the joints by name, check_hand_tree follows
 * each chain from the wrist outwards, and chain_forward_kinematics multiplies the transforms from
 * joint_transform along the same name tables. The forward pass looks joints up by name without
 * comparing parents, so its result describes a connected finger only for a map that passes
 * check_hand_tree. Quaternions are stored x, y, z, w in single precision.
 */
#include "kivo_sdk/algorithms/hand_chain.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kivo_sdk::algorithms {

using kivo_formats::urdf::Joint;
using kivo_formats::urdf::JointType;

namespace {

constexpr std::string_view kWrist = "wrist";
constexpr std::string_view kTransmitterJoint = "emf_tx_base_fixed";

constexpr std::string_view kThumbMovable[] = {"thumb_cmc_rot", "thumb_cmc_flex", "thumb_cmc_abd", "thumb_mcp",
                                              "thumb_ip"};
constexpr std::string_view kThumbTrailing[] = {"thumb_tip_fixed", "thumb_rx_coil_fixed"};
// Entries run parallel to kThumbMovable, and those of kFingerMirrored to the finger tables below;
// reordering the names means reordering the flags. The abd joint has the false entry in both.
constexpr bool kThumbMirrored[] = {true, true, false, true, true};
constexpr bool kFingerMirrored[] = {true, false, true, true};

// Two prefixes are needed because the coil joint drops part of the finger name:
// index_finger_mcp_flex goes with index_rx_coil_fixed. The order within each table is the order of
// the chain from the palm outwards.
#define KIVO_FINGER_CHAIN(f, s)                                                                         \
  constexpr std::string_view k_##f##_movable[] = {#f "_mcp_flex", #f "_mcp_abd", #f "_pip", #f "_dip"}; \
  constexpr std::string_view k_##f##_trailing[] = {#f "_tip_fixed", #s "_rx_coil_fixed"};
KIVO_FINGER_CHAIN(index_finger, index)
KIVO_FINGER_CHAIN(middle_finger, middle)
KIVO_FINGER_CHAIN(ring_finger, ring)
KIVO_FINGER_CHAIN(pinky, pinky)
#undef KIVO_FINGER_CHAIN

const std::array<FingerChain, 5> kChains = {{
    {"thumb_metacarpal_fixed", kThumbMovable, kThumbTrailing, kThumbMirrored},
    {"index_finger_metacarpal_fixed", k_index_finger_movable, k_index_finger_trailing, kFingerMirrored},
    {"middle_finger_metacarpal_fixed", k_middle_finger_movable, k_middle_finger_trailing, kFingerMirrored},
    {"ring_finger_metacarpal_fixed", k_ring_finger_movable, k_ring_finger_trailing, kFingerMirrored},
    {"pinky_metacarpal_fixed", k_pinky_movable, k_pinky_trailing, kFingerMirrored},
}};

// Prismatic joints do not count, since joint_transform treats the angle of a movable joint as a
// rotation.
bool is_movable(JointType t) { return t == JointType::Revolute || t == JointType::Continuous; }

// The joint named `name`: fixed or movable as asked, hanging from `parent`
// (`wrist_parent`: the messages of a joint on the wrist), with a child link.
kivo::Result<const Joint*, std::string> checked_joint(const JointMap& joints, std::string_view name, bool movable,
                                                      std::string_view parent, bool wrist_parent) {
  const Joint* j = KIVO_TRY(required_joint(joints, name));
  if (movable && !is_movable(j->type)) {
    return kivo::err(fmt::format("required movable joint '{}' must be revolute or continuous, got {}", name,
                                 kivo_formats::urdf::joint_type_name(j->type)));
  }
  if (!movable && j->type != JointType::Fixed) {
    return kivo::err(fmt::format("required fixed joint '{}' must be fixed, got {}", name,
                                 kivo_formats::urdf::joint_type_name(j->type)));
  }
  if (j->parent != parent) {
    if (wrist_parent) {
      return kivo::err(fmt::format("required joint '{}' is not connected to expected parent '{}': got '{}'", name,
                                   parent, j->parent));
    }
    return kivo::err(fmt::format("required joint '{}' is not connected to preceding child '{}': got parent '{}'", name,
                                 parent, j->parent));
  }
  return j;
}

// An empty link name must stop the walk: it would become the expected parent of the next joint,
// and a joint with an empty parent would then match it.
kivo::Result<kivo::Unit, std::string> require_child(const Joint& j) {
  if (j.child.empty()) return kivo::err(fmt::format("required joint '{}' has an empty child link", j.name));
  return kivo::Unit{};
}

// Hamilton product a b: applied to a vector, b turns it first and a second.
Quatf multiply(const Quatf& a, const Quatf& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

bool to_finite_f32(const kivo_formats::urdf::Vec3& in, Vec3f& out) {
  for (std::size_t i = 0; i < 3; ++i) {
    // The check follows the cast because a finite double such as 1e39 becomes infinite as a float.
    out[i] = static_cast<float>(in[i]);
    if (!std::isfinite(out[i])) return false;
  }
  return true;
}

}  // namespace

// Takes b as given in the frame of a. If a is a quarter turn about Z at (1, 0, 0) and b moves by
// (1, 0, 0), the result lies at (1, 1, 0). Swapping the arguments gives a different pose.
Pose compose(const Pose& a, const Pose& b) {
  const Vec3f r = rotate(a.q, b.t);
  return {multiply(a.q, b.q), {r[0] + a.t[0], r[1] + a.t[1], r[2] + a.t[2]}};
}

// Needs a unit quaternion, because the formula does not divide by the norm.
Vec3f rotate(const Quatf& q, const Vec3f& v) {
  // v + 2w (u × v) + 2 u × (u × v), u the vector part.
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  const float cx = y * v[2] - z * v[1], cy = z * v[0] - x * v[2], cz = x * v[1] - y * v[0];
  const float ccx = y * cz - z * cy, ccy = z * cx - x * cz, ccz = x * cy - y * cx;
  return {v[0] + 2 * (w * cx + ccx), v[1] + 2 * (w * cy + ccy), v[2] + 2 * (w * cz + ccz)};
}

// Equals the inverse rotation for unit quaternions.
Quatf conjugate(const Quatf& q) { return {-q[0], -q[1], -q[2], q[3]}; }

// Builds Rz(yaw) Ry(pitch) Rx(roll), so roll acts first, about fixed axes as URDF defines rpy. A
// roll of 90 degrees alone gives about (0.707, 0, 0, 0.707).
Quatf rpy_quaternion(float roll, float pitch, float yaw) {
  const float cr = std::cos(roll * 0.5f), sr = std::sin(roll * 0.5f);
  const float cp = std::cos(pitch * 0.5f), sp = std::sin(pitch * 0.5f);
  const float cy = std::cos(yaw * 0.5f), sy = std::sin(yaw * 0.5f);
  return {sr * cp * cy - cr * sp * sy, sr * cp * sy + cr * sp * cy, cr * cp * sy - sr * sp * cy,
          cr * cp * cy + sr * sp * sy};
}

const std::array<FingerChain, 5>& finger_chains() { return kChains; }

kivo::Result<JointMap, std::string> joint_map(const kivo_formats::urdf::Robot& robot) {
  JointMap joints;
  for (const Joint& j : robot.joints) {
    // Later lookups go by name alone, so a second joint of the same name is refused rather than
    // silently dropped.
    if (!joints.emplace(j.name, j).second) {
      return kivo::err(fmt::format("URDF contains duplicate joint name '{}'", j.name));
    }
  }
  return joints;
}

kivo::Result<const Joint*, std::string> required_joint(const JointMap& joints, std::string_view name) {
  const auto it = joints.find(std::string(name));
  if (it == joints.end()) return kivo::err(fmt::format("URDF is missing required joint '{}'", name));
  // The pointer refers to the entry in the map and must not outlive it.
  return &it->second;
}

kivo::Result<kivo::Unit, std::string> check_hand_tree(const JointMap& joints) {
  KIVO_TRY(checked_joint(joints, kTransmitterJoint, false, kWrist, true));
  for (const FingerChain& chain : kChains) {
    const Joint* meta = KIVO_TRY(checked_joint(joints, chain.metacarpal, false, kWrist, true));
    KIVO_TRY(require_child(*meta));
    // Holds the link that the next joint must hang from. Each accepted joint moves it on to its
    // own child, so a table in the wrong order or a skipped joint fails at the first mismatch.
    std::string_view current = meta->child;
    for (std::string_view name : chain.movable) {
      const Joint* j = KIVO_TRY(checked_joint(joints, name, true, current, false));
      KIVO_TRY(require_child(*j));
      current = j->child;
    }
    // The trailing joints continue the same walk, so the coil joint must hang from the child link
    // of the tip joint, not beside it.
    for (std::string_view name : chain.trailing) {
      const Joint* j = KIVO_TRY(checked_joint(joints, name, false, current, false));
      KIVO_TRY(require_child(*j));
      current = j->child;
    }
  }
  return kivo::Unit{};
}

kivo::Result<Pose, std::string> joint_transform(const Joint& joint, float angle) {
  Pose origin;
  if (!to_finite_f32(joint.origin.xyz, origin.t)) {
    return kivo::err(fmt::format("joint '{}' has non-finite origin xyz", joint.name));
  }
  Vec3f rpy;
  if (!to_finite_f32(joint.origin.rpy, rpy)) {
    return kivo::err(fmt::format("joint '{}' has non-finite origin rpy", joint.name));
  }
  origin.q = rpy_quaternion(rpy[0], rpy[1], rpy[2]);
  // A fixed joint ends here, so its angle and axis have no effect.
  if (!is_movable(joint.type)) return origin;
  Vec3f axis;
  to_finite_f32(joint.axis, axis);
  const float n2 = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
  // The negated comparison also rejects a NaN sum. The limit is on the squared length, so axes of
  // about 1e-6 or shorter fail before the division below.
  if (!(n2 > 1e-12f)) return kivo::err(fmt::format("joint '{}' has a zero-length rotation axis", joint.name));
  const float n = std::sqrt(n2);
  // Dividing by the length here normalises the axis: for axis (0, 0, 2) and a half turn, s is 0.5
  // and the turn becomes (0, 0, 1, 0).
  const float s = std::sin(angle * 0.5f) / n;
  const Quatf turn{axis[0] * s, axis[1] * s, axis[2] * s, std::cos(angle * 0.5f)};
  // Multiplied on the right, the turn happens about the axis in the joint's own frame, after the
  // origin rotation; the translation is unaffected.
  origin.q = multiply(origin.q, turn);
  return origin;
}

kivo::Result<Pose, std::string> chain_forward_kinematics(const JointMap& joints, const FingerChain& chain,
                                                         std::span<const float> angles) {
  // Angles follow the order of chain.movable: five for the thumb, four for the other fingers.
  if (angles.size() != chain.movable.size()) {
    return kivo::err(fmt::format("finger chain '{}' requires {} angles, got {}", chain.metacarpal, chain.movable.size(),
                                 angles.size()));
  }
  const Joint* meta = KIVO_TRY(required_joint(joints, chain.metacarpal));
  // Starting from the metacarpal transform puts the result in the frame of that joint's parent,
  // which is the wrist in a checked tree.
  Pose pose = KIVO_TRY(joint_transform(*meta, 0.0f));
  for (std::size_t i = 0; i < chain.movable.size(); ++i) {
    const Joint* j = KIVO_TRY(required_joint(joints, chain.movable[i]));
    pose = compose(pose, KIVO_TRY(joint_transform(*j, angles[i])));
  }
  for (std::string_view name : chain.trailing) {
    const Joint* j = KIVO_TRY(required_joint(joints, name));
    pose = compose(pose, KIVO_TRY(joint_transform(*j, 0.0f)));
  }
  return pose;
}

}  // namespace kivo_sdk::algorithms
