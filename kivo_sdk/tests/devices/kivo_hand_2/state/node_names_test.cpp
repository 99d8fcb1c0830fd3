/*
 * Pins how a node number becomes a bus label, a display name and, for joint nodes, a joint index
 * with its fault label. Nodes 1 to 25 run finger by finger, five to a finger, and the fifth is the
 * tactile board, which has no joint.
 */
#include "kivo_sdk/devices/kivo_hand_2/state/node_names.hpp"

#include <gtest/gtest.h>

namespace kivo_sdk::devices::kivo_hand_2::state {
namespace {

TEST(NodeNamesTest, LabelsAndDisplayNames) {
  struct Case {
    std::uint8_t node;
    const char* label;
    const char* display;
  };
  // Fingers count from 0 and slots from 1: node 13 is finger 12 / 5 = 2, slot 12 % 5 + 1 = 3,
  // hence F2S3. Numbers past 25 get a name made from the number.
  const Case cases[] = {
      {0, "SBOARD", "sboard"},
      {1, "F0S1", "thumb_cmc_flex (F0S1)"},
      {2, "F0S2", "thumb_cmc_abd (F0S2)"},
      {3, "F0S3", "thumb_mcp (F0S3)"},
      {4, "F0S4", "thumb_ip (F0S4)"},
      {5, "F0S5", "thumb_tip_tactile (F0S5)"},
      {6, "F1S1", "index_mcp_flex (F1S1)"},
      {7, "F1S2", "index_mcp_abd (F1S2)"},
      {8, "F1S3", "index_pip (F1S3)"},
      {9, "F1S4", "index_dip (F1S4)"},
      {10, "F1S5", "index_tip_tactile (F1S5)"},
      {13, "F2S3", "middle_pip (F2S3)"},
      {19, "F3S4", "ring_dip (F3S4)"},
      {25, "F4S5", "pinky_tip_tactile (F4S5)"},
      {26, "NODE_26", "node_26 (NODE_26)"},
      {255, "NODE_255", "node_255 (NODE_255)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(node_label(c.node), c.label);
    EXPECT_EQ(node_display_name(c.node), c.display);
  }
  EXPECT_EQ(finger_name(4), "pinky");
  EXPECT_EQ(finger_name(5), "");
}

TEST(NodeNamesTest, JointsOfNodesAndTheirFaultLabels) {
  struct Case {
    std::uint16_t node;
    std::optional<std::uint8_t> joint;
    const char* label;  // of the joint, when there is one
  };
  // Joint indices skip the tactile boards: node 17 is on finger 3, so 17 - 1 - 3 = 13.
  const Case cases[] = {
      {0, std::nullopt, ""}, {1, 0, "thumb_S1"},     {4, 3, "thumb_S4"},     {5, std::nullopt, ""},
      {6, 4, "index_S1"},    {7, 5, "index_S2"},     {17, 13, "ring_S2"},    {20, std::nullopt, ""},
      {24, 19, "pinky_S4"},  {25, std::nullopt, ""}, {26, std::nullopt, ""}, {300, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(joint_index_of_node(c.node), c.joint);
    if (c.joint) {
      EXPECT_EQ(joint_fault_label(*c.joint), c.label);
    }
  }
}

}  // namespace
}  // namespace kivo_sdk::devices::kivo_hand_2::state
