// The glove's virtual resources: the SDK-kept parameters (visualization,
// calibration, IMU mounts, tactile sensitivity) and the topics computed from
// the glove's EMF, IMU and tactile streams, in their fixed order.
#pragma once

#include "kivo_sdk/resource_table/resource_table.hpp"

namespace kivo_sdk::devices::kivo_glove {

resource_table::VirtualTable glove_virtual_resources();

}  // namespace kivo_sdk::devices::kivo_glove
