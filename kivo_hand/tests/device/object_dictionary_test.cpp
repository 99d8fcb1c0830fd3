/*
 * Checks the mapping between joints and object indices in both directions. An index is 0x2000 +
 * 0x800 * finger + 0x100 * joint + offset, so joint 18 (finger 4, joint 2) with offset 0x64 gives
 * 0x4264.
 */
#include "kivo_hand/device/core/object_dictionary.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kivo_hand {
namespace {

TEST(ObjectDictionaryTest, JointBlocks) {
  const auto keys = joint_keys(objects::kJointEffortLimit);
  EXPECT_EQ(keys[0], (SdoKey{0x2007, 2}));   // thumb joint 0
  EXPECT_EQ(keys[4], (SdoKey{0x2807, 2}));   // index joint 0
  EXPECT_EQ(keys[19], (SdoKey{0x4307, 2}));  // pinky joint 3
  EXPECT_EQ(joint_key(18, objects::kJointActualPosition), (SdoKey{0x4264, 0}));
}

TEST(ObjectDictionaryTest, JointOfKey) {
  struct Case {
    std::uint16_t index;
    std::optional<JointId> joint;
  };
  // Each finger spans 0x800 indices but its four joints fill only the first 0x400. So 0x43FF still
  // belongs to finger 4, joint 3, while 0x2400, 0x27FF and 0x47FF fall in gaps and give no joint.
  const Case cases[] = {
      {0x2000, JointId{0, 0}}, {0x2007, JointId{0, 0}}, {0x2340, JointId{0, 3}}, {0x2864, JointId{1, 0}},
      {0x43FF, JointId{4, 3}}, {0x2400, std::nullopt},  {0x27FF, std::nullopt},  {0x47FF, std::nullopt},
      {0x1FFF, std::nullopt},  {0x4800, std::nullopt},  {0x52A4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(joint_of_key(c.index), c.joint);
  }
  for (std::size_t n = 0; n < kJointCount; ++n) {
    EXPECT_EQ(joint_of_key(joint_key(n, objects::kJointFirmware).index),
              (JointId{static_cast<std::uint8_t>(n / 4), static_cast<std::uint8_t>(n % 4)}));
  }
}

}  // namespace
}  // namespace kivo_hand
