// The second-generation hand's virtual resources: joint states and joint
// diagnostics split from its realtime stream, and each fingertip sensor's
// information read in chunks.
#pragma once

#include "kivo_sdk/resource_table/resource_table.hpp"

namespace kivo_sdk::devices::kivo_hand_2 {

resource_table::VirtualTable hand2_virtual_resources();

}  // namespace kivo_sdk::devices::kivo_hand_2
