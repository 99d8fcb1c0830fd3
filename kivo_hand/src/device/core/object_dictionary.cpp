/*
 * Maps between joints and their object dictionary keys, in both directions.
 */
#include "kivo_hand/device/core/object_dictionary.hpp"

namespace kivo_hand {

std::array<SdoKey, kJointCount> joint_keys(objects::JointObject object) noexcept {
  std::array<SdoKey, kJointCount> keys{};
  for (std::size_t n = 0; n < kJointCount; ++n) keys[n] = joint_key(n, object);
  return keys;
}

std::optional<JointId> joint_of_key(std::uint16_t index) noexcept {
  if (index < 0x2000 || index > 0x47FF) return std::nullopt;
  // Each finger spans 0x800 indexes and each joint 0x100. For 0x2900 this gives joint 1, and 0x900
  // >> 11 below gives finger 1, both counted from 0.
  const unsigned joint = (index >> 8) & 7u;
  if (joint >= kJointsPerFinger) return std::nullopt;
  return JointId{static_cast<std::uint8_t>((index - 0x2000) >> 11), static_cast<std::uint8_t>(joint)};
}

}  // namespace kivo_hand
