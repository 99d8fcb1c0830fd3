// The first-generation hand's fixed resource table (hand properties, the
// joint streams and command, the paired tactile glove's items) and the
// capability map the SDK builds from it: one node type (0) holding the twelve
// entries, one node (0, type 0, empty path).
#pragma once

#include <vector>

#include "kivo_client/capability/docs.hpp"
#include "kivo_client/capability/map.hpp"

namespace kivo_sdk::devices::kivo_hand {

// The twelve entries, resource ids 1 to 12 in table order.
std::vector<kivo_client::ZenohResourceInfo> hand_resource_table();

kivo_client::CapabilityMap hand_capability();

}  // namespace kivo_sdk::devices::kivo_hand
