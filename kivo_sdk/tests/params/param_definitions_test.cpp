/*
 * Pins the table of parameters defined for the glove: its keys, their order and their value types,
 * with two of the help texts. It then checks the lookup by key against that same table, and that
 * other device classes have no definitions at all.
 */
#include "kivo_sdk/params/param_definitions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kivo_sdk::params {
namespace {

TEST(ParamDefinitions, GloveTableInOrder) {
  const auto defs = param_definitions(kGloveDeviceClass);
  struct Row {
    std::string_view key;
    kivo_core::SchemaId type;
  };
  // The order is part of the check, so inserting a definition in the middle means changing this
  // list and the indexes 3 and 16 used below.
  const std::vector<Row> expected = {
      {"visualization.waist_to_wrist_offset.position", 0x15},
      {"visualization.waist_to_wrist_offset.rpy", 0x15},
      {"calibration.hand_model_path", 0x0C},
      {"imu_mount.thumb.r_dh_imu", 0x15},
      {"imu_mount.thumb.r_rx_imu", 0x15},
      {"imu_mount.index.r_dh_imu", 0x15},
      {"imu_mount.index.r_rx_imu", 0x15},
      {"imu_mount.middle.r_dh_imu", 0x15},
      {"imu_mount.middle.r_rx_imu", 0x15},
      {"imu_mount.ring.r_dh_imu", 0x15},
      {"imu_mount.ring.r_rx_imu", 0x15},
      {"imu_mount.pinky.r_dh_imu", 0x15},
      {"imu_mount.pinky.r_rx_imu", 0x15},
      {"imu_mount.palm.b_palm", 0x15},
      {"imu_mount.palm.b_palm_emf", 0x15},
      {"imu_mount.palm.b_palm_planted", 0x15},
      {"imu_mount.meta", 0x0C},
      {"calibration.tip_offsets", 0x15},
      {"hand_model_content", 0x0C},
      {"algorithms.tactile_binary.sensitivity", 0x0A},
  };
  // A fatal check, because the loop indexes both lists with the same counter.
  ASSERT_EQ(defs.size(), expected.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(defs[i].key, expected[i].key);
    EXPECT_EQ(defs[i].value_type, expected[i].type) << defs[i].key;
    EXPECT_FALSE(defs[i].help.empty());
  }
  EXPECT_EQ(defs[3].help, "IMU mounting: thumb bone frame <- thumb IMU rotation, row-major 3x3 flattened to 9 values");
  EXPECT_EQ(defs[16].help,
            "IMU mounting calibration metadata (JSON: created, source, per-step quality); informational only");
  // Compares addresses: the lookup must return the table's own entry, not a copy. Only a full key
  // in its exact case is found; the group name "imu_mount" is no parameter.
  EXPECT_EQ(param_definition(kGloveDeviceClass, "imu_mount.meta"), &defs[16]);
  EXPECT_EQ(param_definition(kGloveDeviceClass, "imu_mount"), nullptr);
  EXPECT_EQ(param_definition(kGloveDeviceClass, "IMU_MOUNT.META"), nullptr);
  // For a class without definitions, even a key the glove defines gives null.
  for (std::uint8_t cls : {0, 2, 3, 254}) {
    EXPECT_TRUE(param_definitions(cls).empty());
    EXPECT_EQ(param_definition(cls, "imu_mount.meta"), nullptr);
  }
}

}  // namespace
}  // namespace kivo_sdk::params
