/*
 * Builds the fixed capability map of the hand from a resource table, one node type that owns the
 * table and one node that refers to the type by id.
 */
#include "kivo_sdk/devices/kivo_hand/resource_table.hpp"

#include <cstdint>

#include "kivo_sdk/devices/kivo_hand/resource_entry.hpp"

namespace kivo_sdk::devices::kivo_hand {

namespace {

// Access values are single bits so that they combine: kGet | kSub is 5 and kSet | kPub is 10.
constexpr std::uint8_t kGet = 1;
constexpr std::uint8_t kSet = 2;
constexpr std::uint8_t kSub = 4;
constexpr std::uint8_t kPub = 8;

}  // namespace

std::vector<kivo_client::ZenohResourceInfo> hand_resource_table() {
  // A braced list is evaluated left to right, so ids follow row order: input_voltage gets 1,
  // joint/states gets 6. A row inserted in the middle renumbers those after it.
  std::uint16_t id = 1;
  return {
      resource_entry(id, "input_voltage", 0x09, kGet),
      resource_entry(id, "temperature", 0x09, kGet),
      resource_entry(id, "handedness", 0x01, kGet),
      resource_entry(id, "firmware_version", 0x03, kGet),
      resource_entry(id, "product_sn", 0x0C, kGet),
      resource_entry(id, "joint/states", 0x211, kGet | kSub),
      resource_entry(id, "joint_command", 0x212, kSet | kPub),
      resource_entry(id, "tactile/status", 0x215, kGet | kSub),
      resource_entry(id, "tactile/pressure_frame", 0x220, kGet | kSub),
      resource_entry(id, "tactile/device_info", 0x222, kGet),
      resource_entry(id, "tactile/handedness", 0x01, kGet),
      resource_entry(id, "tactile/diagnostics", 0x221, kGet),
  };
}

kivo_client::CapabilityMap hand_capability() {
  kivo_client::ZenohNodeTypeEntry type;
  type.type_id = 0;
  type.resources = hand_resource_table();
  kivo_client::ZenohNodeInfo node;
  node.node_id = 0;
  // Must equal type.type_id above, which links the node to its resources.
  node.type_id = 0;
  return kivo_client::capability::build_capability_map({std::move(type)}, {std::move(node)});
}

}  // namespace kivo_sdk::devices::kivo_hand
